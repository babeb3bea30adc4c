/*
 * Encodes a module description into a little-endian binary image and parses it back. The layout
 * is: magic, version, flags, total size, function count, line count, fixed-size function entries,
 * line entries, the string-table size and NUL-separated strings. Each function entry refers to its
 * lines by first index and count and to its names by string offset. ImageSizeFromHeader reads only
 * the fixed header to learn the stated size. ParseImage checks every count and offset against that
 * size before reading. ImageCrc computes the table-driven reflected CRC-32 with initial and final
 * inversion.
 */
#include "module_image.h"

#include <array>
#include <cstring>
#include <map>

namespace kovra::sim {
namespace {

// Writes the least significant byte first, so 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads little-endian values sequentially within n bytes. A read that does not fit fails without
// advancing, so pos_ never exceeds n_.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool U32(std::uint32_t& v) {
    // Because pos_ never exceeds n_, n_ - pos_ is the count of bytes left and cannot wrap.
    if (n_ - pos_ < 4 || pos_ > n_) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{p_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
    pos_ += 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::uint32_t lo = 0, hi = 0;
    if (!U32(lo) || !U32(hi)) return false;
    // The low word is stored first, matching PutU64.
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool Skip(std::size_t k) {
    if (n_ - pos_ < k) return false;
    pos_ += k;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Deduplicates strings: Add("a") returns 0, Add("bc") returns 2, and a second Add("a") returns 0
// again. Each stored string ends with a NUL.
struct StringTable {
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint32_t> offsets;
  std::uint32_t Add(const std::string& s) {
    auto it = offsets.find(s);
    if (it != offsets.end()) return it->second;
    auto off = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    offsets.emplace(s, off);
    return off;
  }
};

// Needs the offset inside the table and a NUL at or after it within the table. In a 5-byte table
// "ab\0cd", offset 3 finds no NUL and fails.
bool ReadString(const std::uint8_t* table, std::size_t size, std::uint32_t off, std::string& out) {
  if (off >= size) return false;
  const void* end = std::memchr(table + off, 0, size - off);
  if (end == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(table + off),
             static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (table + off)));
  return true;
}

}  // namespace

std::vector<std::uint8_t> EncodeImage(const ModuleDesc& desc) {
  StringTable strings;
  std::vector<std::uint8_t> funcs;
  std::vector<std::uint8_t> lines;
  std::uint32_t line_count = 0;
  for (const FunctionDesc& f : desc.functions) {
    std::vector<LineEntry> table;
    // Lines are stored only when the description asks for line info. Explicit lines take
    // precedence over synthesised ones.
    if (desc.line_info) {
      if (!f.lines.empty()) {
        table = f.lines;
      } else {
        // Four instructions per source line: a plausible density for compiled code.
        for (std::uint32_t i = 0; i < f.instruction_count; ++i) {
          table.push_back({i * kInstructionBytes, f.source_file, f.source_dir, f.first_line + i / 4});
        }
      }
    }
    PutU32(funcs, strings.Add(f.name));
    PutU32(funcs, static_cast<std::uint32_t>(f.registers));
    PutU32(funcs, static_cast<std::uint32_t>(f.static_shared_bytes));
    PutU32(funcs, static_cast<std::uint32_t>(f.local_bytes_per_thread));
    PutU32(funcs, static_cast<std::uint32_t>(f.max_threads_per_block));
    PutU32(funcs, f.instruction_count);
    // The function's first line index is the running total, so each function's lines sit
    // contiguously in function order.
    PutU32(funcs, line_count);
    PutU32(funcs, static_cast<std::uint32_t>(table.size()));
    PutU64(funcs, f.duration_ns);
    for (const LineEntry& l : table) {
      PutU32(lines, l.pc_offset);
      PutU32(lines, strings.Add(l.file));
      PutU32(lines, strings.Add(l.dir));
      PutU32(lines, l.line);
    }
    line_count += static_cast<std::uint32_t>(table.size());
  }
  std::vector<std::uint8_t> out(kImageMagic, kImageMagic + sizeof(kImageMagic));
  PutU32(out, kImageVersion);
  PutU32(out, desc.line_info ? 1u : 0u);
  // Counts the header, the function entries, the line entries, the 4-byte string-table size and
  // the strings. ParseImage ignores anything after this stated size.
  const std::size_t total = kHeaderBytes + funcs.size() + lines.size() + 4 + strings.bytes.size();
  PutU32(out, static_cast<std::uint32_t>(total));
  PutU32(out, static_cast<std::uint32_t>(desc.functions.size()));
  PutU32(out, line_count);
  out.insert(out.end(), funcs.begin(), funcs.end());
  out.insert(out.end(), lines.begin(), lines.end());
  PutU32(out, static_cast<std::uint32_t>(strings.bytes.size()));
  out.insert(out.end(), strings.bytes.begin(), strings.bytes.end());
  return out;
}

std::optional<std::size_t> ImageSizeFromHeader(const void* image) {
  const auto* p = static_cast<const std::uint8_t*>(image);
  // The magic is compared before any other read, so a buffer that does not start with it is
  // rejected.
  if (p == nullptr || std::memcmp(p, kImageMagic, sizeof(kImageMagic)) != 0) return std::nullopt;
  // Only the fixed header is read here: the caller vouches for it, and the
  // size it states bounds everything ParseImage reads afterwards.
  Reader r(p, kHeaderBytes);
  r.Skip(sizeof(kImageMagic));
  std::uint32_t version = 0, flags = 0, total = 0;
  // A stated size below the header length is rejected, so the result always covers at least the
  // header.
  if (!r.U32(version) || !r.U32(flags) || !r.U32(total) || version != kImageVersion || total < kHeaderBytes) {
    return std::nullopt;
  }
  return total;
}

std::optional<ParsedImage> ParseImage(const void* bytes, std::size_t size) {
  if (bytes == nullptr || size < sizeof(kImageMagic)) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (std::memcmp(p, kImageMagic, sizeof(kImageMagic)) != 0) return std::nullopt;
  Reader r(p, size);
  r.Skip(sizeof(kImageMagic));
  std::uint32_t version = 0, flags = 0, total = 0, nfunc = 0, nlines = 0;
  if (!r.U32(version) || !r.U32(flags) || !r.U32(total) || !r.U32(nfunc) || !r.U32(nlines)) return std::nullopt;
  // A stated size larger than the buffer means the image is truncated.
  if (version != kImageVersion || total > size) return std::nullopt;
  size = total;  // bytes after the stated size are not part of the image
  constexpr std::size_t kFuncBytes = kFunctionEntryBytes, kLineBytes = kLineEntryBytes;
  // Bounds before allocation: a corrupt count must not make us allocate gigabytes.
  if (nfunc > size / kFuncBytes || nlines > size / kLineBytes) return std::nullopt;
  std::size_t func_pos = r.pos();
  std::size_t line_pos = func_pos + nfunc * kFuncBytes;
  std::size_t str_size_pos = line_pos + nlines * kLineBytes;
  Reader sr(p, size);
  std::uint32_t str_size = 0;
  // The string-size word must lie within the image, and the table it announces must fit in the
  // bytes after it.
  if (!sr.Skip(str_size_pos) || !sr.U32(str_size) || size - sr.pos() < str_size) return std::nullopt;
  const std::uint8_t* table = p + sr.pos();

  // Field order mirrors the function entry EncodeImage writes.
  struct RawFunc {
    std::uint32_t name, regs, smem, local, max_threads, instr, first_line, line_count;
    std::uint64_t duration;
  };
  ParsedImage img;
  // Bit 0 of the flags records whether line info was encoded.
  img.line_info = (flags & 1u) != 0;
  Reader fr(p, size);
  // The unchecked skip always succeeds: the header reads above proved func_pos lies within the
  // image.
  fr.Skip(func_pos);
  for (std::uint32_t i = 0; i < nfunc; ++i) {
    RawFunc f{};
    if (!fr.U32(f.name) || !fr.U32(f.regs) || !fr.U32(f.smem) || !fr.U32(f.local) ||
        !fr.U32(f.max_threads) || !fr.U32(f.instr) || !fr.U32(f.first_line) || !fr.U32(f.line_count) ||
        !fr.U64(f.duration)) {
      return std::nullopt;
    }
    ImageFunction out;
    if (!ReadString(table, str_size, f.name, out.name)) return std::nullopt;
    out.registers = f.regs;
    out.static_shared_bytes = f.smem;
    out.local_bytes_per_thread = f.local;
    out.max_threads_per_block = f.max_threads;
    out.instruction_count = f.instr;
    out.duration_ns = f.duration;
    out.first_line_entry = f.first_line;
    // Checks first_line + line_count ≤ nlines without an addition that could overflow. With nlines
    // 10, first 8 and count 3, the check sees 3 > 2 and rejects the image.
    if (f.first_line > nlines || f.line_count > nlines - f.first_line) return std::nullopt;
    Reader lr(p, size);
    // This skip stays in range: the line region ends at the string-size word, which sr has already
    // found within the image.
    lr.Skip(line_pos + std::size_t{f.first_line} * kLineBytes);
    for (std::uint32_t k = 0; k < f.line_count; ++k) {
      std::uint32_t pc = 0, file = 0, dir = 0, line = 0;
      if (!lr.U32(pc) || !lr.U32(file) || !lr.U32(dir) || !lr.U32(line)) return std::nullopt;
      ImageLine l;
      l.pc_offset = pc;
      l.line = line;
      if (!ReadString(table, str_size, file, l.file) || !ReadString(table, str_size, dir, l.dir)) {
        return std::nullopt;
      }
      out.lines.push_back(std::move(l));
    }
    img.functions.push_back(std::move(out));
  }
  return img;
}

std::uint32_t ImageCrc(const void* bytes, std::size_t size) {
  // The 256-entry table is built once, on first call; static local initialisation is thread-safe.
  static const std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::uint32_t crc = 0xFFFFFFFFu;
  // Each byte indexes the table with the low byte of crc xor the input, then shifts the remainder
  // in.
  for (std::size_t i = 0; i < size; ++i) crc = kTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace kovra::sim
