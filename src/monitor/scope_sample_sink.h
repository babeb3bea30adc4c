#pragma once

#include <cstddef>
#include <string>

#include "logging/gpu_records.h"
#include "profiling/profile_sample.h"

namespace kovra::monitor {

// Writes profiling's samples as "profile_sample" lines straight into the
// scope channel of the running session, in batches: Push formats a line into
// the batch, Flush (and a full batch) hands the batch to the channel in one
// write. Used by one thread at a time (the profiling thread, or a closing
// scope when that thread could not start). Without a session a sample is
// counted as a write loss, as every record drained without one is.
class ScopeSampleSink final : public IProfileSampleSink {
 public:
  // A batch is written once it holds this many bytes.
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  void Push(const ProfileSample& sample) noexcept override;
  void Flush() noexcept override;

  // Test seam: the next Push fails as if memory ran out.
  void FailNextPushForTest() { fail_next_push_ = true; }

 private:
  void Format(const ProfileSample& sample);

  // The session's head members: the session whose head_ is formatted.
  ProfileSampleEvent event_;
  // `{"type":"profile_sample"` and the head members, escaped once per session.
  std::string head_;
  // The batch is batch_[0, used_); the string's size only grows, so a warm
  // batch is written into without being grown (and zeroed) line by line.
  std::string batch_;
  std::size_t used_ = 0;
  std::size_t lines_ = 0;  // in batch_[0, used_)
  bool fail_next_push_ = false;
};

}  // namespace kovra::monitor
