// Host memory behind simulated allocations and the control API's scratch
// buffers.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>

namespace kovra::sim {

// The first touch of fresh memory costs a page fault per page, and on a
// virtual machine that can outweigh the whole simulated workload: a run that
// copies tens of megabytes per step would measure the host's page faults, not
// the GPU work or whoever is tracing it. So released blocks are kept (up to a
// bound) and handed out again for requests of a similar size.
class HostBlocks {
 public:
  static HostBlocks& Get();

  // At least `bytes` (> 0), 256-byte aligned, contents unspecified; null when
  // out of memory.
  void* Take(std::size_t bytes);
  // Returns a block from Take; null is a no-op.
  void Give(void* block);
  // Frees every kept block.
  void Clear();

  std::size_t KeptBytes();

 private:
  HostBlocks() = default;

  std::mutex mu_;
  std::multimap<std::size_t, void*> kept_;            // capacity -> block
  std::unordered_map<void*, std::size_t> capacity_;  // every block handed out or kept
  std::size_t kept_bytes_ = 0;
};

}  // namespace kovra::sim
