/* Exits 0 when a CUDA driver library can be loaded on this machine. */
#include <windows.h>
int main(void) { return LoadLibraryA("nvcuda.dll") ? 0 : 1; }
