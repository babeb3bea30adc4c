#pragma once
// Reading the interpreter frames of the calling thread. Two readers return the
// same frames: one through the interpreter's internal frame layout, built only
// against the exact interpreter it runs in, and one through the public C API.

#include <Python.h>

#include <cstdint>

namespace kovra::python {

// One frame: its code object and the index (in code units) of the instruction
// it executes. A null code marks where a native call entered the interpreter:
// the frames between two marks ran in one evaluation loop on the native stack.
struct FrameRef {
  const void* code;
  std::int32_t instruction;
};

// Deepest Python stack read; the innermost frames are kept.
inline constexpr int kMaxPythonFrames = 128;

// True when this module was compiled against the internal frame layout of the
// very interpreter release that runs it.
bool InternalFrameLayoutAvailable();

// The frames of `thread`, innermost first, read through the internal layout:
// no interpreter lock, no Python object created, no reference count touched.
// Only for the calling thread's own state, whose frames cannot change while it
// is here, and only when InternalFrameLayoutAvailable(). Returns the count.
int ReadFramesInternal(PyThreadState* thread, FrameRef* out, int max);

// The same through the public C API, without marks. Needs the interpreter lock
// and creates frame objects. Returns the count, or -1 when reading failed.
int ReadFramesPublic(PyThreadState* thread, FrameRef* out, int max);

}  // namespace kovra::python
