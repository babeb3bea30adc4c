#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kovra::monitor {

// The block shape and dynamic shared memory size that the legacy calls
// (cuFuncSetBlockShape, cuFuncSetSharedSize) set on a function for cuLaunch
// and cuLaunchGrid, whose own parameters give only the grid. Any other launch
// of the function invalidates them, as it does in the driver. Legacy launches
// are rare: a mutex guards the map, and until the first legacy call is seen a
// launch of another form pays one relaxed load.
class LegacyLaunchShapes {
 public:
  struct Shape {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint32_t shared_bytes = 0;
  };

  void SetBlock(const void* function, std::int32_t x, std::int32_t y, std::int32_t z) {
    std::lock_guard lock(mu_);
    Shape& s = shapes_[function];
    s.x = x;
    s.y = y;
    s.z = z;
    used_.store(true, std::memory_order_relaxed);
  }
  void SetSharedBytes(const void* function, std::uint32_t bytes) {
    std::lock_guard lock(mu_);
    shapes_[function].shared_bytes = bytes;
    used_.store(true, std::memory_order_relaxed);
  }
  // The shape of `function`; none while its block shape is unset.
  std::optional<Shape> Find(const void* function) const {
    if (!used()) return std::nullopt;
    std::lock_guard lock(mu_);
    const auto it = shapes_.find(function);
    if (it == shapes_.end() || it->second.x <= 0) return std::nullopt;
    return it->second;
  }
  void Forget(const void* function) {
    if (!used()) return;
    std::lock_guard lock(mu_);
    shapes_.erase(function);
  }
  bool used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> used_{false};
  mutable std::mutex mu_;
  std::unordered_map<const void*, Shape> shapes_;
};

}  // namespace kovra::monitor
