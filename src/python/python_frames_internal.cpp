// The fast frame reader. The internal frame layout changes between interpreter
// releases, so this file reads it only when it was compiled against the
// internal headers of the release that runs it; any other interpreter gets the
// public-API reader.

#define Py_BUILD_CORE_MODULE 1
#include <Python.h>

#include "python/python_frames.h"

// The reads below are written for the frame layout of the 3.13 releases.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#include <internal/pycore_frame.h>
#define KOVRA_INTERNAL_FRAMES 1
#else
#define KOVRA_INTERNAL_FRAMES 0
#endif

namespace kovra::python {

bool InternalFrameLayoutAvailable() {
  // The exact release, patch level included: the headers compiled in must be
  // the running interpreter's own.
  return KOVRA_INTERNAL_FRAMES != 0 && Py_Version == static_cast<unsigned long>(PY_VERSION_HEX);
}

#if KOVRA_INTERNAL_FRAMES
int ReadFramesInternal(PyThreadState* thread, FrameRef* out, int max) {
  int n = 0;
  for (_PyInterpreterFrame* frame = thread->current_frame; frame != nullptr && n < max;
       frame = frame->previous) {
    if (frame->owner == FRAME_OWNED_BY_CSTACK) {
      out[n++] = FrameRef{nullptr, 0};
      continue;
    }
    PyObject* executable = frame->f_executable;
    if (executable == nullptr || !PyCode_Check(executable)) continue;
    auto* code = reinterpret_cast<PyCodeObject*>(executable);
    // As _PyCode_CODE, through void*: the bytecode array is aligned for its
    // code units, which a cast from char* cannot show the compiler.
    const auto* first = static_cast<const _Py_CODEUNIT*>(static_cast<const void*>(code->co_code_adaptive));
    const std::ptrdiff_t index = frame->instr_ptr - first;
    // A frame that has not reached its first traceable instruction is still
    // being set up and is not a call site yet.
    if (frame->owner != FRAME_OWNED_BY_GENERATOR && index < code->_co_firsttraceable) continue;
    out[n++] = FrameRef{code, static_cast<std::int32_t>(index)};
  }
  return n;
}
#else
int ReadFramesInternal(PyThreadState*, FrameRef*, int) { return 0; }
#endif

}  // namespace kovra::python
