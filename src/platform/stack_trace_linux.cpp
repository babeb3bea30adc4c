#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace kovra {

namespace {

// One loaded object's function symbols, from .symtab when the file has one
// (local functions included) and from .dynsym otherwise, sorted by address.
struct ObjectSymbols {
  struct Symbol {
    std::uintptr_t start;  // relative to the object's load bias
    std::uintptr_t size;
    std::uint32_t name;    // offset into names
  };
  std::vector<Symbol> symbols;
  std::string names;
};

struct FoundObject {
  std::uintptr_t bias = 0;
  std::string path;
  bool found = false;
  std::uintptr_t address = 0;
};

int FindObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* found = static_cast<FoundObject*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (found->address >= begin && found->address < begin + ph.p_memsz) {
      found->bias = info->dlpi_addr;
      found->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
      found->found = true;
      return 1;
    }
  }
  return 0;
}

// Reads the function symbols of the ELF file at `path`. An unreadable or
// malformed file gives an empty table.
ObjectSymbols LoadSymbols(const std::string& path) {
  ObjectSymbols table;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    close(fd);
    return table;
  }
  const auto file_size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return table;
  const auto* bytes = static_cast<const unsigned char*>(map);
  const auto in_file = [file_size](std::uint64_t offset, std::uint64_t length) {
    return offset <= file_size && length <= file_size - offset;
  };

  ElfW(Ehdr) eh;
  std::memcpy(&eh, bytes, sizeof eh);
  const bool valid = std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
                     eh.e_shentsize == sizeof(ElfW(Shdr)) &&
                     in_file(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(ElfW(Shdr)));
  if (valid) {
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    std::memcpy(sections.data(), bytes + eh.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
    const auto read_table = [&](ElfW(Word) type) {
      for (const ElfW(Shdr)& sh : sections) {
        if (sh.sh_type != type || sh.sh_link >= sections.size()) continue;
        const ElfW(Shdr)& strings = sections[sh.sh_link];
        if (!in_file(sh.sh_offset, sh.sh_size) || !in_file(strings.sh_offset, strings.sh_size) ||
            sh.sh_entsize != sizeof(ElfW(Sym))) {
          continue;
        }
        const std::size_t count = sh.sh_size / sizeof(ElfW(Sym));
        for (std::size_t k = 0; k < count; ++k) {
          ElfW(Sym) sym;
          std::memcpy(&sym, bytes + sh.sh_offset + k * sizeof sym, sizeof sym);
          const unsigned sym_type = ELF64_ST_TYPE(sym.st_info);
          if ((sym_type != STT_FUNC && sym_type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
              sym.st_value == 0 || sym.st_name >= strings.sh_size) {
            continue;
          }
          const char* name = reinterpret_cast<const char*>(bytes + strings.sh_offset + sym.st_name);
          const std::size_t length = strnlen(name, strings.sh_size - sym.st_name);
          if (length == 0 || length == strings.sh_size - sym.st_name) continue;
          table.symbols.push_back({static_cast<std::uintptr_t>(sym.st_value),
                                   static_cast<std::uintptr_t>(sym.st_size),
                                   static_cast<std::uint32_t>(table.names.size())});
          table.names.append(name, length);
          table.names.push_back('\0');
        }
      }
    };
    read_table(SHT_SYMTAB);
    if (table.symbols.empty()) read_table(SHT_DYNSYM);
  }
  munmap(map, file_size);
  std::sort(table.symbols.begin(), table.symbols.end(),
            [](const ObjectSymbols::Symbol& a, const ObjectSymbols::Symbol& b) {
              return a.start < b.start || (a.start == b.start && a.size > b.size);
            });
  return table;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

// Symbol tables by object path, loaded on the first look-up in each object.
std::map<std::string, std::unique_ptr<ObjectSymbols>>& SymbolCache() {
  static auto* cache = new std::map<std::string, std::unique_ptr<ObjectSymbols>>();
  return *cache;
}

}  // namespace

namespace {

struct UnwindState {
  void** out;
  std::size_t max;
  std::size_t count;
  bool skipped_self;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  const _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  // The first frame is CaptureStackAddresses itself.
  if (!state->skipped_self) {
    state->skipped_self = true;
    return _URC_NO_REASON;
  }
  if (state->count == state->max) return _URC_END_OF_STACK;
  state->out[state->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

}  // namespace

// The unwinder itself rather than backtrace(3): sanitizer runtimes intercept
// backtrace and add frames of their own, which would shift the skip counts.
[[gnu::noinline]] std::size_t CaptureStackAddresses(void** out, std::size_t max) {
  UnwindState state{out, max, 0, false};
  if (max > 0) _Unwind_Backtrace(&CollectFrame, &state);
  return state.count;
}

std::string SymbolizeAddress(const void* code_address) {
  FoundObject found;
  found.address = reinterpret_cast<std::uintptr_t>(code_address);
  dl_iterate_phdr(FindObject, &found);
  if (found.found) {
    // The main program is listed without a name.
    const std::string path = found.path.empty() ? std::string("/proc/self/exe") : found.path;
    auto& slot = SymbolCache()[path];
    if (!slot) slot = std::make_unique<ObjectSymbols>(LoadSymbols(path));
    const ObjectSymbols& table = *slot;
    const std::uintptr_t rel = found.address - found.bias;
    auto it = std::upper_bound(
        table.symbols.begin(), table.symbols.end(), rel,
        [](std::uintptr_t value, const ObjectSymbols::Symbol& s) { return value < s.start; });
    // Walk back over symbols starting at or below the address: an alias or a
    // nested symbol may start later but end before the address.
    for (int tries = 0; it != table.symbols.begin() && tries < 8; ++tries) {
      --it;
      if (rel < it->start + std::max<std::uintptr_t>(it->size, 1)) {
        return Demangle(table.names.c_str() + it->name);
      }
    }
  }
  Dl_info info{};
  if (dladdr(code_address, &info) != 0 && info.dli_sname != nullptr && info.dli_sname[0] != '\0') {
    return Demangle(info.dli_sname);
  }
  return {};
}

std::string ObjectPathOf(const void* code_address) {
  Dl_info info{};
  if (dladdr(code_address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

bool IsThreadEntryFrame(std::string_view name) {
  return name == "_start" || name == "__libc_start_main" || name == "__libc_start_call_main" ||
         name == "start_thread" || name == "clone" || name == "clone3" || name == "__clone" ||
         name == "__clone3";
}

}  // namespace kovra
