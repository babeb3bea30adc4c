#include "monitor/clock_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <cupti.h>

#include "monitor/api_context.h"

namespace kovra::monitor {

ClockMap::ClockMap(HostNowFn host_now, CuptiNowFn cupti_now, std::int64_t host_resolution_ns)
    : host_now_(host_now), cupti_now_(cupti_now), host_resolution_ns_(host_resolution_ns) {
  points_.reserve(kMaxPoints + 1);
}

bool ClockMap::Calibrate() {
  std::int64_t best_width = std::numeric_limits<std::int64_t>::max();
  Point best{};
  for (int i = 0; i < kReadings; ++i) {
    const std::int64_t before = host_now_();
    std::uint64_t cupti = 0;
    if (!cupti_now_(&cupti) || cupti == 0) return false;
    const std::int64_t after = host_now_();
    if (after - before < best_width) {
      best_width = after - before;
      best = Point{cupti, after + host_resolution_ns_};
    }
  }
  std::lock_guard lock(mutex_);
  last_bracket_ns_ = best_width;
  // Both clocks only go forward; a point that does not (a CUPTI reading older
  // than the newest point, from a racing caller) adds nothing.
  if (!points_.empty() && (best.cupti <= points_.back().cupti || best.host < points_.back().host)) return true;
  points_.push_back(best);
  if (points_.size() > kMaxPoints) ThinLocked();
  return true;
}

void ClockMap::Reset() {
  std::lock_guard lock(mutex_);
  points_.clear();
  last_bracket_ns_ = 0;
}

void ClockMap::ThinLocked() {
  // Every other point of the older half goes: old records are rare, and a
  // longer segment between upper bounds is still an upper bound.
  const std::size_t half = points_.size() / 2;
  std::size_t out = 0;
  for (std::size_t i = 0; i < points_.size(); ++i) {
    if (i < half && i % 2 == 1) continue;
    points_[out++] = points_[i];
  }
  points_.resize(out);
}

namespace {

// Wrapping arithmetic: a damaged timestamp gives a wrong time, never undefined
// behaviour; real ones never come near the limits.
std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t ClampToInt64(double v) {
  constexpr double kLimit = 9.2e18;
  if (!(v > -kLimit)) return static_cast<std::int64_t>(-kLimit);
  if (v > kLimit) return static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t ClockMap::ToHostNs(std::uint64_t cupti_ns) const {
  std::lock_guard lock(mutex_);
  if (points_.empty()) return static_cast<std::int64_t>(cupti_ns);
  if (points_.size() == 1) {
    const Point& p = points_.front();
    return WrapAdd(p.host, static_cast<std::int64_t>(cupti_ns - p.cupti));
  }
  // The segment around the timestamp, or the nearest one at either end.
  auto it = std::upper_bound(points_.begin(), points_.end(), cupti_ns,
                             [](std::uint64_t c, const Point& p) { return c < p.cupti; });
  if (it == points_.begin()) ++it;
  if (it == points_.end()) --it;
  const Point& a = *(it - 1);
  const Point& b = *it;
  const double fraction = (static_cast<double>(static_cast<std::int64_t>(cupti_ns - a.cupti))) /
                          static_cast<double>(b.cupti - a.cupti);
  // Rounded up: the result must stay an upper bound.
  return WrapAdd(a.host, ClampToInt64(std::ceil(fraction * static_cast<double>(b.host - a.host))));
}

std::int64_t ClockMap::LastBracketNs() const {
  std::lock_guard lock(mutex_);
  return last_bracket_ns_;
}

std::size_t ClockMap::Points() const {
  std::lock_guard lock(mutex_);
  return points_.size();
}

ClockMap& ApiClockMap() {
  static auto* map = new ClockMap(
      &ApiClockNs, [](std::uint64_t* now) { return cuptiGetTimestamp(now) == CUPTI_SUCCESS; }, kApiClockResolutionNs);
  return *map;
}

}  // namespace kovra::monitor
