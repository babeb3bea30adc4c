#pragma once
// Launch stacks made of Python frames. Installed into the recorder's stack
// capture when the module is executed; used when a session asks for Python
// stacks (`init(..., python_stacks=True)`).

#include <Python.h>

#include <cstdint>
#include <string>

namespace kovra::python {

// Installs the reader and the code-object watcher that keeps its cache sound.
// Runs once per process, with the interpreter lock held; later calls do nothing.
// Returns false with a Python exception set when installing failed.
bool InstallPythonStackReader();

// The calling thread's Python stack, interned: the frames outermost first,
// each "function (dir/file.py:line)", joined by "|", with the native frames of
// the program's own extension modules between the Python frames that called
// them. 0 when the thread runs no Python.
std::uint64_t PythonStackHash();

// Which reader is in use: "internal" or "public".
const char* FrameReaderName();
// Switches readers ("internal" or "public") and forgets the cached stacks.
// False when the name is unknown or the internal layout is not available.
bool UseFrameReader(const std::string& name);

// How many stacks were built from frames: launches that found none cached.
std::uint64_t StacksBuilt();

}  // namespace kovra::python
