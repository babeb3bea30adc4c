#pragma once
// Counts each thread's heap allocations, for benchmarks that check a path
// allocates nothing of its own once warm. It replaces the global allocation
// operators, so a program includes it from one source file only.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace kovra::bench {

inline thread_local std::uint64_t t_allocations = 0;

// Heap allocations the calling thread has made so far. Other threads (a
// collector, a sampling thread) allocate as they write, which is not the
// cost of the path a benchmark times.
inline std::uint64_t ThreadAllocations() noexcept { return t_allocations; }

}  // namespace kovra::bench

// Every allocation of the process goes through these, so a loop's count on
// its thread is exact. They pair malloc with free behind the operators'
// backs, which GCC flags wherever it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  ++kovra::bench::t_allocations;
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
