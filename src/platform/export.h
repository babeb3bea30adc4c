#pragma once
// Marks a C function that other modules of the process look up by name in
// ours (an entry point that a library loads us for).

#if defined(_WIN32)
#define KOVRA_EXPORT_C extern "C" __declspec(dllexport)
#else
#define KOVRA_EXPORT_C extern "C" __attribute__((visibility("default")))
#endif
