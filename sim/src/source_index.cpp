#include "source_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "module_image.h"

namespace kovra::sim {
namespace {

constexpr std::size_t kMaxImages = 64;
constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
// Line entries compared besides the one an answer comes from.
constexpr std::size_t kSpread = 16;

std::uint32_t ReadU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

// One image as read at (address, size): its index and a copy of the bytes it
// was built from, to tell whether the caller's bytes are still that image.
struct KeptImage {
  std::uint32_t crc = 0;
  std::vector<std::uint8_t> bytes;  // the image, without what followed it
  SourceIndex index;
  std::size_t line_table_at = 0;
  std::size_t strings_at = 0;

  bool Same(const std::uint8_t* caller, std::size_t from, std::size_t count) const {
    return std::memcmp(caller + from, bytes.data() + from, count) == 0;
  }
  bool SameEntry(const std::uint8_t* caller, std::size_t entry) const {
    return Same(caller, line_table_at + entry * kLineEntryBytes, kLineEntryBytes);
  }
  // Header, function table, string table and a spread of line entries.
  bool LooksUnchanged(const std::uint8_t* caller) const {
    if (!Same(caller, 0, line_table_at) || !Same(caller, strings_at, bytes.size() - strings_at)) return false;
    const std::size_t lines = index.LineCount();
    const std::size_t step = std::max<std::size_t>(lines / kSpread, 1);
    for (std::size_t entry = 0; entry < lines; entry += step) {
      if (!SameEntry(caller, entry)) return false;
    }
    return lines == 0 || SameEntry(caller, lines - 1);
  }
};

struct Binding {
  std::shared_ptr<const KeptImage> image;
  std::uint64_t last_use = 0;
};

struct Cache {
  std::mutex mu;
  std::map<std::pair<const void*, std::size_t>, Binding> bindings;
  std::uint64_t clock = 0;
  SourceLookupCounts counts;
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: look-ups may come late in process exit
  return *cache;
}

std::shared_ptr<const KeptImage> Kept(const void* cubin, std::size_t size) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  const auto it = c.bindings.find({cubin, size});
  if (it == c.bindings.end()) return nullptr;
  it->second.last_use = ++c.clock;
  return it->second.image;
}

void EvictLocked(Cache& c, const void* keep_address, std::size_t keep_size) {
  for (;;) {
    std::size_t bytes = 0;
    auto oldest = c.bindings.end();
    for (auto it = c.bindings.begin(); it != c.bindings.end(); ++it) {
      bytes += it->second.image->bytes.size();
      if (it->first == std::make_pair(keep_address, keep_size)) continue;
      if (oldest == c.bindings.end() || it->second.last_use < oldest->second.last_use) oldest = it;
    }
    if ((c.bindings.size() <= kMaxImages && bytes <= kMaxBytes) || oldest == c.bindings.end()) return;
    c.bindings.erase(oldest);
  }
}

// Reads the image at (cubin, size) and keeps it for that address; null when
// the bytes are not a well-formed image. An image already kept for another
// address with the same bytes is shared rather than parsed again.
std::shared_ptr<const KeptImage> Read(const void* cubin, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(cubin);
  if (size < kHeaderBytes || std::memcmp(p, kImageMagic, sizeof(kImageMagic)) != 0) return nullptr;
  const std::size_t total = ReadU32(p + 16);
  if (total > size || total < kHeaderBytes) return nullptr;
  const std::uint32_t crc = ImageCrc(p, total);
  Cache& c = TheCache();
  std::shared_ptr<const KeptImage> image;
  bool parsed = false;
  {
    std::lock_guard lock(c.mu);
    for (const auto& [key, binding] : c.bindings) {
      const KeptImage& other = *binding.image;
      if (other.crc == crc && other.bytes.size() == total && std::memcmp(other.bytes.data(), p, total) == 0) {
        image = binding.image;
        break;
      }
    }
  }
  if (image == nullptr) {
    std::optional<SourceIndex> index = SourceIndex::Build(p, size);
    if (!index) return nullptr;
    auto fresh = std::make_shared<KeptImage>();
    fresh->crc = crc;
    fresh->bytes.assign(p, p + total);
    fresh->line_table_at = kHeaderBytes + index->FunctionCount() * kFunctionEntryBytes;
    fresh->strings_at = fresh->line_table_at + index->LineCount() * kLineEntryBytes;
    fresh->index = std::move(*index);
    image = std::move(fresh);
    parsed = true;
  }
  std::lock_guard lock(c.mu);
  if (parsed) ++c.counts.image_reads;
  c.bindings[{cubin, size}] = Binding{image, ++c.clock};
  EvictLocked(c, cubin, size);
  return image;
}

}  // namespace

std::optional<SourceIndex> SourceIndex::Build(const void* bytes, std::size_t size) {
  std::optional<ParsedImage> parsed = ParseImage(bytes, size);
  if (!parsed) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  SourceIndex index;
  index.image_bytes_ = ReadU32(p + 16);
  index.function_count_ = ReadU32(p + 20);
  index.line_count_ = ReadU32(p + 24);
  std::unordered_map<std::string, std::uint32_t> ids;
  auto id = [&](const std::string& text) {
    const auto [it, added] = ids.try_emplace(text, static_cast<std::uint32_t>(index.strings_.size()));
    if (added) index.strings_.push_back(text);
    return it->second;
  };
  for (const ImageFunction& f : parsed->functions) {
    // A later function of the same name is never found, as in a scan.
    const auto [it, added] = index.functions_.try_emplace(f.name);
    if (!added) continue;
    Function& out = it->second;
    out.end_pc = std::uint64_t{f.instruction_count} * kInstructionBytes;
    out.lines.reserve(f.lines.size());
    for (std::size_t k = 0; k < f.lines.size(); ++k) {
      const ImageLine& l = f.lines[k];
      out.lines.push_back(Line{l.pc_offset, l.line, id(l.file), id(l.dir),
                               f.first_line_entry + static_cast<std::uint32_t>(k)});
    }
    // The first entry of an offset is the one a scan of the table finds.
    std::stable_sort(out.lines.begin(), out.lines.end(),
                     [](const Line& a, const Line& b) { return a.pc_offset < b.pc_offset; });
    out.lines.erase(std::unique(out.lines.begin(), out.lines.end(),
                                [](const Line& a, const Line& b) { return a.pc_offset == b.pc_offset; }),
                    out.lines.end());
  }
  return index;
}

SourceIndex::Answer SourceIndex::Find(std::string_view function, std::uint64_t pc_offset) const {
  const auto it = functions_.find(function);
  if (it == functions_.end() || pc_offset >= it->second.end_pc) return {CUPTI_ERROR_INVALID_PARAMETER, nullptr};
  const std::vector<Line>& lines = it->second.lines;
  const auto line = std::lower_bound(lines.begin(), lines.end(), pc_offset,
                                     [](const Line& l, std::uint64_t pc) { return l.pc_offset < pc; });
  if (line == lines.end() || line->pc_offset != pc_offset) return {CUPTI_SUCCESS, nullptr};
  return {CUPTI_SUCCESS, &*line};
}

CUptiResult LookUpSource(const void* cubin, std::size_t cubin_size, const char* function,
                         std::uint64_t pc_offset, std::uint32_t& line, char*& file, char*& dir) {
  const auto* caller = static_cast<const std::uint8_t*>(cubin);
  std::shared_ptr<const KeptImage> image = Kept(cubin, cubin_size);
  if (image != nullptr && !image->LooksUnchanged(caller)) image = nullptr;
  if (image == nullptr) image = Read(cubin, cubin_size);
  if (image == nullptr) return CUPTI_ERROR_INVALID_MODULE;
  SourceIndex::Answer answer = image->index.Find(function, pc_offset);
  if (answer.line != nullptr && !image->SameEntry(caller, answer.line->entry)) {
    // The entry the answer comes from changed in place: read the image again.
    image = Read(cubin, cubin_size);
    if (image == nullptr) return CUPTI_ERROR_INVALID_MODULE;
    answer = image->index.Find(function, pc_offset);
  }
  if (answer.result != CUPTI_SUCCESS) return answer.result;
  line = 0;
  file = nullptr;
  dir = nullptr;
  if (answer.line != nullptr) {
    // The caller releases both names with free().
    line = answer.line->line;
    file = strdup(image->index.Text(answer.line->file).c_str());
    dir = strdup(image->index.Text(answer.line->dir).c_str());
  }
  return CUPTI_SUCCESS;
}

void CountSourceLookup() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  ++c.counts.lookups;
}

void ForgetImageSources(std::uint32_t crc, std::size_t size) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  std::erase_if(c.bindings, [&](const auto& entry) {
    return entry.second.image->crc == crc && entry.second.image->bytes.size() == size;
  });
}

void ResetSourceLookups() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.bindings.clear();
  c.counts = SourceLookupCounts{};
}

SourceLookupCounts SourceLookupCountsNow() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  SourceLookupCounts counts = c.counts;
  counts.images_held = c.bindings.size();
  return counts;
}

}  // namespace kovra::sim
