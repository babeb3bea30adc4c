// Maps CUPTI timestamps (the device's clock as CUPTI reports it) onto the host
// clock that API entry and exit times are read with.
//
// A calibration point pairs one CUPTI reading with the host clock read just
// before and just after it; of several such brackets the narrowest is kept,
// and the point takes the bracket's upper end (plus the host clock's
// resolution): the latest host time the CUPTI reading can have been taken at.
// Between two points a timestamp is mapped linearly, which follows a drift
// between the clocks and, as both ends are upper bounds, stays one: a device
// time maps to no earlier a host time than the instant it names, so no device
// start lands before the API entry that caused it. Outside the points the
// nearest segment is extended. Points are added at session start and before
// each activity buffer is walked, so the records of a completed buffer lie
// between points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kovra::monitor {

class ClockMap {
 public:
  using HostNowFn = std::int64_t (*)();          // host clock, ns
  using CuptiNowFn = bool (*)(std::uint64_t*);  // false when CUPTI cannot tell
  static constexpr int kReadings = 7;             // brackets per point
  static constexpr std::size_t kMaxPoints = 512;  // older points are thinned out beyond this

  // `host_resolution_ns`: the step of the host clock (a reading may be up to
  // that much behind the instant it was taken at).
  ClockMap(HostNowFn host_now, CuptiNowFn cupti_now, std::int64_t host_resolution_ns);

  // Adds a point; false when CUPTI gave no reading.
  bool Calibrate();
  // Forgets every point: a new session may meet a clock that started over.
  void Reset();
  // The host time of a CUPTI timestamp. Before any point: the timestamp itself.
  std::int64_t ToHostNs(std::uint64_t cupti_ns) const;

  // The narrowest bracket of the last calibration, for diagnostics and tests.
  std::int64_t LastBracketNs() const;
  std::size_t Points() const;

 private:
  struct Point {
    std::uint64_t cupti;
    std::int64_t host;  // upper bound of the host time `cupti` was read at
  };
  void ThinLocked();

  HostNowFn host_now_;
  CuptiNowFn cupti_now_;
  std::int64_t host_resolution_ns_;
  mutable std::mutex mutex_;
  std::vector<Point> points_;  // ascending in both clocks
  std::int64_t last_bracket_ns_ = 0;
};

// The process's map: host clock of API times, CUPTI's clock.
ClockMap& ApiClockMap();

}  // namespace kovra::monitor
