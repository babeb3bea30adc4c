#pragma once
// Objects of one thread that are destroyed when the thread ends.
//
// A `thread_local` object whose type has a destructor is not safe in every
// toolchain we build with: MinGW-w64's GCC keeps thread-local storage in
// blocks of its own and may free a thread's block before that thread's
// thread_local destructors run, which then write into freed memory (heap
// corruption in whatever thread allocates next). ThreadObject keeps only a
// pointer in thread-local storage, which needs no destructor, and destroys
// the object through the operating system's own thread-exit hook, which
// hands the object over without reading thread-local storage.
//
// Use it for every per-thread object that owns memory or other resources;
// a thread_local of a trivially destructible type (an int, an array of
// plain structs) is fine as it is.

#include <type_traits>

namespace kovra {

// Calls `destroy(object)` once the calling thread has ended its own work:
// after its thread_local destructors, without touching thread-local storage.
// Several objects registered by one thread are destroyed last first. Not
// called for the threads still running when the process exits.
void DestroyAtThreadExit(void (*destroy)(void*), void* object);

// The calling thread's T, default-constructed on the thread's first call.
// `Tag` tells apart two objects of one type. The reference stays valid until
// the thread ends.
template <class T, class Tag = T>
T& ThreadObject() {
  static_assert(std::is_default_constructible_v<T>);
  thread_local T* object = nullptr;
  if (object == nullptr) [[unlikely]] {
    object = new T();
    DestroyAtThreadExit([](void* p) { delete static_cast<T*>(p); }, object);
  }
  return *object;
}

}  // namespace kovra
