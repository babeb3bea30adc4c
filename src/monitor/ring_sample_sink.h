#pragma once

#include "profiling/profile_sample.h"

namespace kovra::monitor {

// Turns profiling's samples into PcSample records in the event ring.
class RingSampleSink final : public IProfileSampleSink {
 public:
  void Push(const ProfileSample& sample) noexcept override;
};

}  // namespace kovra::monitor
