#include <windows.h>

#include <cstdlib>

#include "platform/thread_object.h"

namespace kovra {
namespace {

// One registered object; a thread's list lives in a fiber-local slot, whose
// callback Windows runs at thread exit with the slot's value in hand, after
// the C++ runtime's own thread-exit work.
struct ThreadExit {
  void (*destroy)(void*);
  void* object;
  ThreadExit* next;
};

void WINAPI DestroyAll(void* head) {
  auto* exit = static_cast<ThreadExit*>(head);
  while (exit != nullptr) {
    ThreadExit* next = exit->next;
    exit->destroy(exit->object);
    delete exit;
    exit = next;
  }
}

DWORD ExitSlot() {
  static const DWORD slot = [] {
    const DWORD s = ::FlsAlloc(DestroyAll);
    // Without a slot nothing could ever be destroyed; every process has
    // many, so running out means the process is already lost.
    if (s == FLS_OUT_OF_INDEXES) std::abort();
    return s;
  }();
  return slot;
}

}  // namespace

void DestroyAtThreadExit(void (*destroy)(void*), void* object) {
  const DWORD slot = ExitSlot();
  auto* head = static_cast<ThreadExit*>(::FlsGetValue(slot));
  ::FlsSetValue(slot, new ThreadExit{destroy, object, head});
}

}  // namespace kovra
