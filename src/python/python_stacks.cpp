#include "python/python_stacks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/utf8.h"
#include "platform/file_system.h"
#include "platform/os_names.h"
#include "platform/stack_trace.h"
#include "profiling/call_stack.h"
#include "python/python_frames.h"

// Design. A launch from Python asks for its stack inside the CUDA call, on the
// launching thread, which may have released the interpreter lock. The frames
// of the calling thread cannot change while it is here, so the internal reader
// walks them without the lock and without touching a reference count; the
// public-API reader needs the lock and is used only by a thread that holds it.
//
// The walk yields (code object, instruction) pairs. Their mix is the key of a
// cache of interned stack hashes, so a launch from a call path seen before
// costs the walk and one look-up. A miss resolves each pair to its line once
// (cached per code object), places the native frames of the program's own
// extension modules between the Python frames that called them, and interns
// the text. A code object that dies takes its entries with it, and the cached
// stacks are forgotten, since a new code object may reuse its address.

namespace kovra::python {

int ReadFramesPublic(PyThreadState* thread, FrameRef* out, int max) {
  PyObject* pending = PyErr_GetRaisedException();
  PyFrameObject* frame = PyThreadState_GetFrame(thread);
  int n = 0;
  while (frame != nullptr && n < max) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    const int lasti = PyFrame_GetLasti(frame);  // in bytes; -1 before the first instruction
    // The frame keeps its code alive for as long as the frame is on the stack.
    out[n++] = FrameRef{code, lasti < 0 ? -1 : lasti / static_cast<int>(sizeof(std::uint16_t))};
    Py_DECREF(code);
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_DECREF(frame);
    frame = back;
  }
  Py_XDECREF(frame);
  const bool failed = PyErr_Occurred() != nullptr;
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return failed ? -1 : n;
}

namespace {

struct CodeInfo {
  std::string name;
  std::string file;  // the last two components of the code's file name
  bool hidden = false;  // thread and `-m` start-up, interpreter shims
  std::unordered_map<std::int32_t, int> lines;  // instruction -> line
};

struct ReaderState {
  std::shared_mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> stacks;  // frames key -> stack hash
  std::unordered_map<const void*, CodeInfo> codes;
  std::atomic<bool> internal{false};
  // Bumped whenever cached stacks are forgotten; a thread's own cache of
  // recent stacks is valid only for the generation it was filled in.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::uint64_t> built{0};
  // Set once when the reader is installed, read-only afterwards.
  std::string stdlib_dir;  // with a trailing separator, or empty when unknown
  std::string interpreter_library;
  std::string module_object;
};

ReaderState& State() {
  static auto* state = new ReaderState();  // outlives threads still launching at exit
  return *state;
}

// The text of a str object, read from its storage: no encoded copy is asked
// of the interpreter, which would allocate and needs its lock.
std::string TextOf(PyObject* object) {
  std::string out;
  if (object == nullptr || !PyUnicode_Check(object)) return "?";
  const Py_ssize_t length = PyUnicode_GET_LENGTH(object);
  const void* data = PyUnicode_DATA(object);
  if (PyUnicode_IS_COMPACT_ASCII(object)) {
    out.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
    return out;
  }
  const int kind = PyUnicode_KIND(object);
  for (Py_ssize_t i = 0; i < length; ++i) AppendUtf8(out, static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
  return out;
}

// The standard library's modules that start threads and `-m` programs: their
// frames sit below every program's own.
bool IsStartupModule(const ReaderState& state, std::string_view path) {
  if (state.stdlib_dir.empty() || !PathStartsWith(path, state.stdlib_dir)) return false;
  const std::string_view rest = path.substr(state.stdlib_dir.size());
  return rest == "threading.py" || rest == "runpy.py";
}

// Resolves a code object once; the caller holds the exclusive lock.
CodeInfo& CodeOf(ReaderState& state, const void* code_object) {
  auto [it, inserted] = state.codes.try_emplace(code_object);
  CodeInfo& info = it->second;
  if (inserted) {
    const auto* code = static_cast<const PyCodeObject*>(code_object);
    info.name = TextOf(code->co_name);
    const std::string path = TextOf(code->co_filename);
    info.file = std::string(LastPathComponents(path, 2));
    // "<shim>": the interpreter's own frame that finishes a specialised
    // object construction after __init__ returns; not a line of any program.
    info.hidden = path == "<frozen runpy>" || path == "<shim>" || IsStartupModule(state, path);
  }
  return info;
}

int LineOf(CodeInfo& info, const FrameRef& frame) {
  auto [it, inserted] = info.lines.try_emplace(frame.instruction, 0);
  if (inserted) {
    auto* code = static_cast<PyCodeObject*>(const_cast<void*>(frame.code));
    const int offset = frame.instruction < 0 ? -1 : frame.instruction * static_cast<int>(sizeof(std::uint16_t));
    it->second = PyCode_Addr2Line(code, offset);
  }
  return it->second;
}

// Frames inward of one of these are the GPU platform's: launch stubs of a
// module compiled for the GPU, and the CUDA libraries and simulator.
bool EndsProgramFrames(const NativeFrame& frame) {
  return frame.gpu_platform || frame.name.starts_with("__device_stub") ||
         frame.name.find("__cudaLaunch") != std::string::npos;
}

// A native frame of the program's own extension modules, as opposed to the
// interpreter, its standard library, the binding layer, the C and C++ runtime
// and the recorder.
bool IsProgramNativeFrame(const ReaderState& state, const NativeFrame& frame) {
  if (frame.name.empty() || frame.object.empty()) return false;
  if (IsThreadEntryFrame(frame.name) || IsBindingLayerFrame(frame.name) || frame.name.starts_with("std::") ||
      frame.name.starts_with("kovra::")) {
    return false;
  }
  if (frame.object == state.interpreter_library || frame.object == state.module_object) return false;
  if (!state.stdlib_dir.empty() && PathStartsWith(frame.object, state.stdlib_dir)) return false;
  return !IsRuntimeLibrary(frame.object);
}

// The stack text of a call path first seen. `grouped`: the frames carry the
// marks of the evaluation loops they ran in, so native frames can be put
// between them; without marks only the native frames inward of the innermost
// loop are placed (after every Python frame).
std::string BuildStackText(ReaderState& state, const FrameRef* frames, int n, bool grouped) {
  // Python frames per evaluation loop, innermost loop first, each innermost first.
  std::vector<std::vector<std::string>> groups(1);
  {
    std::unique_lock lock(state.mutex);
    for (int i = 0; i < n; ++i) {
      if (frames[i].code == nullptr) {
        groups.emplace_back();
        continue;
      }
      CodeInfo& info = CodeOf(state, frames[i].code);
      if (info.hidden) continue;
      groups.back().push_back(info.name + " (" + info.file + ":" + std::to_string(LineOf(info, frames[i])) + ")");
    }
  }

  std::array<void*, kMaxStackFrames> addresses;
  const std::size_t count = CaptureStackAddresses(addresses.data(), addresses.size());
  const std::vector<const NativeFrame*> native = ResolveFrames(addresses.data(), count);  // innermost first
  std::vector<std::size_t> loops;  // native index of each evaluation loop, innermost first
  for (std::size_t i = 0; i < native.size(); ++i) {
    if (native[i]->name == "_PyEval_EvalFrameDefault") loops.push_back(i);
  }

  std::string text;
  const auto append = [&text](std::string_view frame) {
    if (!text.empty()) text.push_back('|');
    text.append(frame);
  };
  const auto append_group = [&](std::size_t g) {
    if (g >= groups.size()) return;
    for (auto it = groups[g].rbegin(); it != groups[g].rend(); ++it) append(*it);
  };

  // Loops the native walk did not reach (it keeps the innermost frames) come
  // first; without marks, every Python frame counts as the innermost loop's.
  const std::size_t placed = grouped ? loops.size() : std::min<std::size_t>(loops.size(), 1);
  for (std::size_t g = groups.size(); g-- > placed;) append_group(g);
  if (!loops.empty()) {
    std::size_t loop = grouped ? loops.size() : 1;
    for (std::size_t i = grouped ? native.size() : loops[0] + 1; i-- > 0;) {
      const NativeFrame& frame = *native[i];
      if (loop > 0 && i == loops[loop - 1]) {
        append_group(--loop);
      } else if (EndsProgramFrames(frame)) {
        break;
      } else if (IsProgramNativeFrame(state, frame)) {
        append(frame.name);
      }
    }
  }
  if (text.empty()) return "global";
  return text;
}

std::uint64_t FramesKey(const FrameRef* frames, std::size_t n) {
  std::uint64_t hash = std::uint64_t{0x9E3779B97F4A7C15} ^ n;
  for (std::size_t i = 0; i < n; ++i) {
    hash ^= reinterpret_cast<std::uintptr_t>(frames[i].code);
    hash *= std::uint64_t{0xBF58476D1CE4E5B9};
    hash ^= hash >> 31;
    hash ^= static_cast<std::uint32_t>(frames[i].instruction);
    hash *= std::uint64_t{0x94D049BB133111EB};
    hash ^= hash >> 29;
  }
  return hash;
}

// The stacks a thread launched from lately, by key: a launch loop, or a
// model's forward pass launching from a few dozen lines, finds its stack here
// without touching the shared cache's lock, which every launching thread
// would otherwise write to.
struct RecentStack {
  std::uint64_t key = 0;
  std::uint64_t hash = 0;
  std::uint64_t generation = 0;
};
constexpr std::size_t kRecentStacks = 64;
thread_local std::array<RecentStack, kRecentStacks> t_recent{};

RecentStack& RecentSlot(std::uint64_t key) { return t_recent[(key ^ (key >> 32)) % kRecentStacks]; }

// Called with the exclusive lock held.
void ForgetStacks(ReaderState& state) {
  state.stacks.clear();
  // A code object's destruction is announced before its memory can be reused,
  // so no thread can meet a reused address before it sees the new generation.
  state.generation.fetch_add(1, std::memory_order_acq_rel);
}

int OnCodeEvent(PyCodeEvent event, PyCodeObject* code) {
  if (event != PY_CODE_EVENT_DESTROY) return 0;
  ReaderState& state = State();
  std::unique_lock lock(state.mutex);
  if (state.codes.erase(code) != 0) ForgetStacks(state);
  return 0;
}

// The standard library's folder is where `os` came from: `os` is loaded at
// every interpreter's start, so this costs no import, where sysconfig costs
// several milliseconds of every program's start. sysconfig stays the answer
// for an interpreter whose `os` has no file.
std::string StdlibDirOfOs() {
  PyObject* os = PyImport_ImportModule("os");
  PyObject* file = os != nullptr ? PyObject_GetAttrString(os, "__file__") : nullptr;
  std::string dir = file != nullptr && PyUnicode_Check(file) ? ParentDirectory(TextOf(file)) : std::string();
  Py_XDECREF(file);
  Py_XDECREF(os);
  PyErr_Clear();
  return dir;
}

std::string StdlibDir() {
  if (std::string dir = StdlibDirOfOs(); !dir.empty()) return WithTrailingSeparator(std::move(dir));
  PyObject* sysconfig = PyImport_ImportModule("sysconfig");
  PyObject* path = sysconfig != nullptr ? PyObject_CallMethod(sysconfig, "get_path", "s", "stdlib") : nullptr;
  std::string dir = path != nullptr && PyUnicode_Check(path) ? TextOf(path) : std::string();
  Py_XDECREF(path);
  Py_XDECREF(sysconfig);
  PyErr_Clear();  // without it the standard library's start-up frames stay in the stacks
  return WithTrailingSeparator(std::move(dir));
}

}  // namespace

bool InstallPythonStackReader() {
  static bool installed = false;
  if (installed) return true;
  ReaderState& state = State();
  state.stdlib_dir = StdlibDir();
  state.interpreter_library = ObjectPathOf(reinterpret_cast<const void*>(&Py_Initialize));
  state.module_object = ObjectPathOf(reinterpret_cast<const void*>(&PythonStackHash));
  if (PyCode_AddWatcher(&OnCodeEvent) < 0) return false;
  state.internal.store(InternalFrameLayoutAvailable());
  InstallInterpreterStackReader(&PythonStackHash);
  installed = true;
  return true;
}

std::uint64_t PythonStackHash() {
  if (Py_IsFinalizing()) return 0;
  // This thread's own state, also while it has released the interpreter lock.
  PyThreadState* thread = PyGILState_GetThisThreadState();
  if (thread == nullptr) return 0;
  ReaderState& state = State();
  const bool internal = state.internal.load(std::memory_order_relaxed);
  std::array<FrameRef, kMaxPythonFrames> frames;
  int read = 0;
  if (internal) {
    read = ReadFramesInternal(thread, frames.data(), kMaxPythonFrames);
  } else {
    if (PyGILState_Check() == 0) return 0;
    read = ReadFramesPublic(thread, frames.data(), kMaxPythonFrames);
  }
  if (read <= 0) return 0;
  const auto n = static_cast<std::size_t>(read);
  bool python = false;
  for (std::size_t i = 0; i < n && !python; ++i) python = frames[i].code != nullptr;
  if (!python) return 0;

  const std::uint64_t key = FramesKey(frames.data(), n);
  const std::uint64_t generation = state.generation.load(std::memory_order_acquire);
  RecentStack& recent = RecentSlot(key);
  if (recent.key == key && recent.generation == generation) return recent.hash;
  std::uint64_t hash = 0;
  {
    std::shared_lock lock(state.mutex);
    auto it = state.stacks.find(key);
    if (it != state.stacks.end()) hash = it->second;
  }
  if (hash == 0) {
    hash = CallStackRegistry::Instance().Intern(BuildStackText(state, frames.data(), read, internal));
    std::unique_lock lock(state.mutex);
    state.stacks.emplace(key, hash);
    state.built.fetch_add(1, std::memory_order_relaxed);
  }
  recent = RecentStack{key, hash, generation};
  return hash;
}

const char* FrameReaderName() { return State().internal.load() ? "internal" : "public"; }

bool UseFrameReader(const std::string& name) {
  bool internal = false;
  if (name == "internal") {
    if (!InternalFrameLayoutAvailable()) return false;
    internal = true;
  } else if (name != "public") {
    return false;
  }
  ReaderState& state = State();
  std::unique_lock lock(state.mutex);
  state.internal.store(internal);
  ForgetStacks(state);  // keys of one reader mean nothing to the other
  return true;
}

std::uint64_t StacksBuilt() { return State().built.load(); }

}  // namespace kovra::python
