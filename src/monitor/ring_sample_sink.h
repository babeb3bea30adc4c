#pragma once

#include "monitor/event_ring.h"
#include "profiling/profile_sample.h"

namespace kovra::monitor {

// Where the profiler's samples enter the event ring: each becomes one PcSample
// record, written by the collector thread as a "profile_sample" line. A full
// ring drops the sample, like every other record.
class RingSampleSink final : public IProfileSampleSink {
 public:
  explicit RingSampleSink(EventRing& ring) : ring_(ring) {}
  void Push(const ProfileSample& sample) noexcept override;

 private:
  EventRing& ring_;
};

}  // namespace kovra::monitor
