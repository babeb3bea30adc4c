#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovra {

// Host call stacks of CUDA calls. A handler captures the stack on the thread
// that issues the call (GetCallStack), reduces it to the program's own frames
// (CleanCallStack) and stores the text once under its hash (CallStackRegistry);
// only the hash travels with the event, and the collector turns it back into
// text when it writes the record.

// Deepest stack captured: the innermost frames are kept.
inline constexpr std::size_t kMaxStackFrames = 62;

// The hash of the calling thread's cleaned stack, interned in the registry.
// With interpreter stacks on and a reader installed, the interpreter frames
// of a thread that runs interpreter code stand for its stack. Otherwise
// GetCallStack, CleanCallStack and CallStackRegistry::Intern in one, with the
// same skip count (this function counts as the first frame). A stack whose
// return addresses were seen before costs one stack walk and one look-up.
std::uint64_t CaptureStackHash(int skip);

// Frame names of the calling thread, outermost first, joined by "|". Leaves out
// the `skip` innermost frames, counting GetCallStack itself as the first.
// Frames without a symbol are omitted, and the text ends before the first
// frame of a CUDA library or the simulated platform: what lies inward of it
// is the platform's, never the program's. Safe to call from several threads: symbol
// look-ups are serialised, and every return address is symbolised once per
// process.
std::string GetCallStack(int skip);

// The frames of a raw stack text that belong to the program: stops at the first
// CUDA, CUPTI or launch-stub frame, drops start-up, standard-library and monitor
// frames, names lambdas "lambda", drops the binding layer's template frames.
// Never empty: "global" when nothing is left.
std::string CleanCallStack(std::string_view raw);

// True for the frames of the binding layer's templates (a function whose
// qualified name starts with "pybind11::"), which say nothing about the
// program; a program function that merely takes a binding type survives.
bool IsBindingLayerFrame(std::string_view name);

// What a return address resolves to, cached for the life of the process.
struct NativeFrame {
  std::string name;     // demangled; empty when no symbol covers it
  std::string object;   // the loaded object that holds it
  bool gpu_platform = false;  // inside a CUDA library or the simulated platform
};

// The frames of `n` return addresses, innermost first as captured. Each
// address is symbolised once per process; the pointers stay valid for its life.
std::vector<const NativeFrame*> ResolveFrames(void* const* frames, std::size_t n);

// A reader of the interpreter frames of the calling thread, installed by the
// module that hosts the interpreter. Returns the interned hash of the thread's
// interpreter stack, or 0 when the thread runs no interpreter code (the
// native stack is taken then).
using InterpreterStackReader = std::uint64_t (*)();
void InstallInterpreterStackReader(InterpreterStackReader reader);
// Whether captures ask the installed reader first; set by every `init`.
void SetInterpreterStacks(bool on);

// 64-bit FNV-1a of the text's bytes.
std::uint64_t StackHash(std::string_view text);

// Number of return addresses symbolised so far in the process.
std::size_t SymbolisedAddressCount();

// Cleaned stack texts by hash. An entry is never replaced: on a hash collision
// the first text stored stands for both.
class CallStackRegistry {
 public:
  // Stores the text under its hash unless the hash is known; returns the hash.
  std::uint64_t Intern(std::string text);
  // The stored text, or "unknown" for a hash never interned.
  std::string Lookup(std::uint64_t hash) const;
  // The same without a copy: entries are never removed or changed, so the
  // view stays valid for the life of the registry.
  std::string_view LookupView(std::uint64_t hash) const;
  std::size_t Size() const;

  // The process-wide registry, created on first use.
  static CallStackRegistry& Instance();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> stacks_;
};

}  // namespace kovra
