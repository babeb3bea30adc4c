/* Force-included before every file that sees the CUDA toolkit's headers in a
 * Windows build (see KovraGpu.cmake); never part of the recorder's code.
 *
 * cupti.h includes <windows.h> on Windows, whose macros would rename our own
 * functions in the files that see it and not in the others: WriteConsole
 * (the platform's console writer) becomes WriteConsoleA, and min and max
 * break std::min and std::max. windows.h is loaded here, once, without those
 * macros; its include guard keeps the toolkit's include from loading it
 * again.
 *
 * MinGW-w64 only: the toolkit's headers know one compiler on Windows, MSVC.
 * They use its __pragma keyword for the packing of CUPTI's activity records
 * and __declspec(align()) for their alignment. GCC has _Pragma for the first
 * and the aligned attribute for the second; this header supplies both, so
 * the records get the layout MSVC gives them (packed, aligned to 8). */
#ifndef KOVRA_CMAKE_WINDOWS_CUDA_HEADERS_H
#define KOVRA_CMAKE_WINDOWS_CUDA_HEADERS_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#undef WriteConsole

#if defined(__MINGW32__) && !defined(__pragma)
#define __pragma(directive) _Pragma(#directive)
#endif

/* The packing macros are defined in cupti_common.h; load it now and replace
 * the alignment one before any record is declared. */
#include <cupti_common.h>
#if defined(__MINGW32__)
#undef PACKED_ALIGNMENT
#define PACKED_ALIGNMENT __attribute__((aligned(ACTIVITY_RECORD_ALIGNMENT)))
#endif

#endif
