#include "profiling/call_stack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <shared_mutex>
#include <vector>

#include "logging/losses.h"
#include "platform/stack_trace.h"

namespace kovra {

namespace {

// Frames by return address. Symbolisation walks the symbol tables of the
// loaded objects and is not thread-safe, so misses are resolved under the
// exclusive lock; the common case, a call site seen before, takes only the
// shared lock.
struct SymbolNameCache {
  std::shared_mutex mutex;
  std::unordered_map<const void*, NativeFrame> frames;
};

SymbolNameCache& NameCache() {
  static auto* cache = new SymbolNameCache();  // outlives threads still capturing at exit
  return *cache;
}

// The objects of the GPU platform: the CUDA libraries, and the simulated
// platform with its control module. Their frames are never the program's.
bool IsGpuPlatformObject(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.starts_with("libcu") || base.starts_with("libnv") || base.find("kovra_cudasim") != std::string_view::npos ||
         base.starts_with("kovra_sim.") || base.starts_with("libkovra_sim");
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsCudaInternalFrame(std::string_view frame) {
  return frame.starts_with("__device_stub") || Contains(frame, "__cudaLaunch") ||
         Contains(frame, "_cudaGetProc") || Contains(frame, "cupti") || Contains(frame, "driver");
}

bool IsStartupFrame(std::string_view frame) {
  return frame == "mainCRTStartup" || frame == "__scrt_common_main" ||
         frame == "__scrt_common_main_seh" || frame == "invoke_main";
}

bool IsLibraryFrame(std::string_view frame) {
  return frame.starts_with("std::_Func") || frame.starts_with("std::invoke") ||
         frame.starts_with("std::_") || frame.starts_with("kovra::monitor");
}

// The raw stack text of frames[first, n), outermost first.
std::string RawStackText(void* const* frames, std::size_t n, std::size_t first) {
  if (n <= first) return {};
  const std::vector<const NativeFrame*> resolved = ResolveFrames(frames + first, n - first);
  std::string text;
  for (std::size_t i = resolved.size(); i-- > 0;) {
    const NativeFrame& frame = *resolved[i];
    if (frame.gpu_platform) break;
    const std::string& name = frame.name;
    if (name.empty() || Contains(name, "GetCallStack") || Contains(name, "BaseThreadInitThunk") ||
        Contains(name, "RtlUserThreadStart") || IsThreadEntryFrame(name)) {
      continue;
    }
    if (!text.empty()) text.push_back('|');
    text += name;
  }
  return text;
}

std::atomic<InterpreterStackReader> g_interpreter_reader{nullptr};
std::atomic<bool> g_interpreter_stacks{false};

// Stack hashes by the hash of their return addresses, so that a call path
// seen before skips symbolisation, cleaning and interning.
struct AddressStackCache {
  std::shared_mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> stack_hash;
};

AddressStackCache& AddressCache() {
  static auto* cache = new AddressStackCache();  // outlives threads still capturing at exit
  return *cache;
}

// The key of a call path: its return addresses mixed a word at a time, which
// costs a few nanoseconds per frame where a byte-wise hash would cost tens.
std::uint64_t AddressHash(void* const* frames, std::size_t n) {
  std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ n;
  for (std::size_t i = 0; i < n; ++i) {
    hash ^= reinterpret_cast<std::uintptr_t>(frames[i]);
    hash *= 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 31;
  }
  return hash;
}

}  // namespace

[[gnu::noinline]] std::string GetCallStack(int skip) {
  std::array<void*, kMaxStackFrames> frames{};
  // frames[0] is this function, frames[n-1] the outermost frame.
  const std::size_t n = CaptureStackAddresses(frames.data(), frames.size());
  return RawStackText(frames.data(), n, skip > 0 ? static_cast<std::size_t>(skip) : 0);
}

std::vector<const NativeFrame*> ResolveFrames(void* const* frames, std::size_t n) {
  SymbolNameCache& cache = NameCache();
  std::vector<const NativeFrame*> resolved(n, nullptr);
  bool missing = false;
  {
    std::shared_lock lock(cache.mutex);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = cache.frames.find(frames[i]);
      if (it != cache.frames.end()) {
        resolved[i] = &it->second;
      } else {
        missing = true;
      }
    }
  }
  if (missing) {
    std::unique_lock lock(cache.mutex);
    for (std::size_t i = 0; i < n; ++i) {
      if (resolved[i] != nullptr) continue;
      auto [it, inserted] = cache.frames.try_emplace(frames[i]);
      if (inserted) {
        // A return address points just past its call; the byte before it lies
        // inside the calling function even when the call was its last instruction.
        const void* inside = static_cast<const char*>(frames[i]) - 1;
        it->second.name = SymbolizeAddress(inside);
        it->second.object = ObjectPathOf(inside);
        it->second.gpu_platform = IsGpuPlatformObject(it->second.object);
      }
      resolved[i] = &it->second;  // nodes are stable and never changed once filled
    }
  }
  return resolved;
}

void InstallInterpreterStackReader(InterpreterStackReader reader) {
  g_interpreter_reader.store(reader, std::memory_order_release);
}

void SetInterpreterStacks(bool on) { g_interpreter_stacks.store(on, std::memory_order_release); }

bool IsBindingLayerFrame(std::string_view name) {
  // The qualified name ends where the template or parameter list begins; a
  // template function's name starts with its return type ("void pybind11::...").
  const std::size_t open = name.find_first_of("<(");
  std::string_view qualified = name.substr(0, open);
  const std::size_t space = qualified.rfind(' ');
  if (space != std::string_view::npos) qualified = qualified.substr(space + 1);
  return qualified.starts_with("pybind11::");
}

[[gnu::noinline]] std::uint64_t CaptureStackHash(int skip) {
  if (g_interpreter_stacks.load(std::memory_order_acquire)) {
    if (const InterpreterStackReader reader = g_interpreter_reader.load(std::memory_order_acquire)) {
      if (const std::uint64_t hash = reader(); hash != 0) return hash;
    }
  }
  std::array<void*, kMaxStackFrames> frames;
  const std::size_t n = CaptureStackAddresses(frames.data(), frames.size());
  if (n == 0) {
    // The unwinder could not read this thread's stack: the event goes without.
    CountLoss(LossSource::kStack);
    return 0;
  }
  const std::size_t first = std::min(n, skip > 0 ? static_cast<std::size_t>(skip) : std::size_t{0});
  const std::uint64_t key = AddressHash(frames.data() + first, n - first);
  AddressStackCache& cache = AddressCache();
  {
    std::shared_lock lock(cache.mutex);
    auto it = cache.stack_hash.find(key);
    if (it != cache.stack_hash.end()) return it->second;
  }
  const std::uint64_t hash =
      CallStackRegistry::Instance().Intern(CleanCallStack(RawStackText(frames.data(), n, first)));
  std::unique_lock lock(cache.mutex);
  cache.stack_hash.emplace(key, hash);
  return hash;
}

std::string CleanCallStack(std::string_view raw) {
  std::string cleaned;
  bool any = false;
  std::size_t pos = 0;
  while (!raw.empty() && pos <= raw.size()) {
    const std::size_t bar = raw.find('|', pos);
    const std::size_t end = bar == std::string_view::npos ? raw.size() : bar;
    std::string_view token = raw.substr(pos, end - pos);
    pos = end + 1;
    if (IsCudaInternalFrame(token)) break;
    if (!IsStartupFrame(token) && !IsLibraryFrame(token) && !IsBindingLayerFrame(token)) {
      if (Contains(token, "<lambda")) token = "lambda";
      if (any) cleaned.push_back('|');
      cleaned.append(token);
      any = true;
    }
    if (bar == std::string_view::npos) break;
  }
  if (cleaned.empty()) return "global";
  return cleaned;
}

std::uint64_t StackHash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::size_t SymbolisedAddressCount() {
  SymbolNameCache& cache = NameCache();
  std::shared_lock lock(cache.mutex);
  return cache.frames.size();
}

std::uint64_t CallStackRegistry::Intern(std::string text) {
  const std::uint64_t hash = StackHash(text);
  std::lock_guard lock(mutex_);
  stacks_.try_emplace(hash, std::move(text));
  return hash;
}

std::string CallStackRegistry::Lookup(std::uint64_t hash) const {
  std::lock_guard lock(mutex_);
  auto it = stacks_.find(hash);
  return it == stacks_.end() ? std::string("unknown") : it->second;
}

std::string_view CallStackRegistry::LookupView(std::uint64_t hash) const {
  std::lock_guard lock(mutex_);
  auto it = stacks_.find(hash);
  return it == stacks_.end() ? std::string_view("unknown") : std::string_view(it->second);
}

std::size_t CallStackRegistry::Size() const {
  std::lock_guard lock(mutex_);
  return stacks_.size();
}

CallStackRegistry& CallStackRegistry::Instance() {
  static CallStackRegistry registry;
  return registry;
}

}  // namespace kovra
