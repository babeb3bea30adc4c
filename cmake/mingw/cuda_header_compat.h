/* Force-included before every file that sees the CUDA toolkit's headers in
 * a MinGW-w64 build (see KovraGpu.cmake); never part of the recorder's code.
 *
 * The toolkit's headers know two compilers on Windows: MSVC. Under _WIN32
 * they use MSVC's __pragma keyword for the packing of CUPTI's activity
 * records and __declspec(align()) for their alignment. GCC has _Pragma for
 * the first and the aligned attribute for the second; this header supplies
 * both, so the records get the same layout as MSVC gives them (packed,
 * aligned to 8). */
#ifndef KOVRA_CMAKE_MINGW_CUDA_HEADER_COMPAT_H
#define KOVRA_CMAKE_MINGW_CUDA_HEADER_COMPAT_H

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
