// Private copies of the GPU code modules the process loads while the monitor
// is subscribed, keyed by the CRC CUPTI computes for each image. PC-sample and
// SASS records name their module only by that CRC; mapping an instruction to
// its source line needs the image itself, long after the loader has moved on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra {

struct CubinEntry {
  std::vector<std::uint8_t> image;
  std::uint64_t crc = 0;
};

class CubinStore {
 public:
  // The module-loaded (6) and module-profiled (8) resource callbacks: computes
  // the image's CRC and stores a copy of it. `resource_data` is CUPTI's
  // CUpti_ResourceData; every other callback id is ignored, as is a callback
  // without an image.
  void HandleResourceCallback(std::uint32_t callback_id, const void* resource_data);

  // Stores a copy of `size` bytes at `image` under `crc`, replacing an image
  // stored before under the same CRC.
  void Store(std::uint64_t crc, const void* image, std::size_t size);

  // Runs fn(const CubinEntry&) under the store's lock when `crc` has an entry,
  // so the image cannot be replaced while fn reads it. Returns whether it ran.
  template <typename Fn>
  bool WithEntry(std::uint64_t crc, Fn&& fn) const {
    std::lock_guard lock(cubin_mutex_);
    const auto it = cubin_store_.find(crc);
    if (it == cubin_store_.end()) return false;
    std::forward<Fn>(fn)(it->second);
    return true;
  }

  // The same for a CRC a SASS metrics record carries: CUpti_SassMetrics_Data
  // holds only the low 32 bits of the 64-bit CRC cuptiGetCubinCrc returns, so
  // an image is found by those bits. Two images that share them are told
  // apart by nothing the record gives; the one stored last is used.
  template <typename Fn>
  bool WithEntryByLow32(std::uint32_t crc32, Fn&& fn) const {
    std::lock_guard lock(cubin_mutex_);
    const auto key = by_low32_.find(crc32);
    if (key == by_low32_.end()) return false;
    const auto it = cubin_store_.find(key->second);
    if (it == cubin_store_.end()) return false;
    std::forward<Fn>(fn)(it->second);
    return true;
  }

  std::size_t Size() const;
  // Bytes held by the stored images.
  std::size_t ImageBytes() const;

 private:
  void StoreLocked(std::uint64_t crc, const void* image, std::size_t size);

  mutable std::mutex cubin_mutex_;
  std::unordered_map<std::uint64_t, CubinEntry> cubin_store_;
  std::unordered_map<std::uint32_t, std::uint64_t> by_low32_;  // low 32 bits of a CRC -> the CRC
};

}  // namespace kovra
