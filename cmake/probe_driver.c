/* Exits 0 when a CUDA driver library can be loaded on this machine. */
#include <dlfcn.h>
int main(void) { return dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL) ? 0 : 1; }
