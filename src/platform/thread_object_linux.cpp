#include <utility>
#include <vector>

#include "platform/thread_object.h"

namespace kovra {
namespace {

// glibc runs thread_local destructors while the thread's storage is still
// whole, so the list of objects to destroy can itself be one.
class ThreadExits {
 public:
  ~ThreadExits() {
    while (!exits_.empty()) {
      const auto [destroy, object] = exits_.back();
      exits_.pop_back();
      destroy(object);
    }
  }
  void Add(void (*destroy)(void*), void* object) { exits_.emplace_back(destroy, object); }

 private:
  std::vector<std::pair<void (*)(void*), void*>> exits_;
};

}  // namespace

void DestroyAtThreadExit(void (*destroy)(void*), void* object) {
  thread_local ThreadExits exits;
  exits.Add(destroy, object);
}

}  // namespace kovra
