#pragma once
// NVTX ranges as user scopes.
//
// Programs and their frameworks mark their work with NVTX ranges. NVTX looks
// for a tool once per process, at its first call: it reads the variable
// NVTX_INJECTION64_PATH, loads that library and calls its exported
// InitializeInjectionNvtx2, which fills NVTX's function tables. This file is
// that tool. StartNvtxCapture points the variable at the shared library this
// code is linked into (the Python module), so a program whose first NVTX
// call comes after `init` is attached; every NVTX copy in the process (each
// library carries its own) calls the entry point once.
//
// Once attached, every push/pop and start/end range of any domain becomes a
// user scope while a capture runs: "scope_begin"/"scope_end" with the range's
// message as name and the domain's name as tag (empty for the default
// domain), on the calling thread's ScopeStack, so kernels launched inside
// carry it in their path. NVTX calls outside a capture (before `init`, after
// `shutdown`) change nothing, and their pops and ends stay harmless: each
// thread keeps its own stack of the ranges it pushed, per domain, and a pop
// only ends what the matching push began.
//
// Push/pop ranges are per thread and per domain: a pop ends the thread's
// latest push of its domain. Start/end ranges may end on another thread and
// out of order. Either kind, and a Scope, leaves only its own entry of the
// ScopeStack it joined, so scopes and ranges may interleave in any order and
// the path stays exactly what is still open. A range that ends on another
// thread (which must not touch a stack that only its owner reads without a
// lock) posts its entry to the owner, which removes it at its next scope,
// range or CUDA call.
//
// Threads: NVTX calls come from any thread, with or without Python's lock.
// A callback announces itself before it reads whether a capture runs, and
// StopNvtxCapture waits for those that saw one, so after it returns no
// callback touches the runtime that Shutdown is about to destroy (the .cpp
// explains why this is no reader-writer lock).

#include <cstdint>
#include <string>

namespace kovra {

// Makes this library the process's NVTX tool (when NVTX has not chosen one
// yet) and records ranges as scopes of the running session from now on.
// Called by Init once the init record is written. Reports on the console
// when NVTX cannot be pointed at us; the session runs on regardless.
void StartNvtxCapture();

// Stops recording ranges; called by Shutdown before the runtime goes. Ranges
// still open leave their thread's stack when they end, writing nothing.
void StopNvtxCapture() noexcept;

// NVTX's wide-character messages as UTF-8: UTF-32 where wchar_t has 32 bits,
// UTF-16 where it has 16. Code units that are no character become U+FFFD.
std::string WideToUtf8(const wchar_t* text);

}  // namespace kovra
