"""Duration statistics in bounded memory.

Count, total, min and max are exact. Percentiles are exact (nearest rank)
while a name has at most `EXACT_LIMIT` values, kept in a compact array of
64-bit integers; past that the values move into a log-scale histogram with
1 % wide buckets, so a kernel launched millions of times costs a few
thousand buckets at most and a percentile is off by at most half a bucket
(0.5 %), clamped to the exact min and max.
"""

from __future__ import annotations

import math
from array import array

EXACT_LIMIT = 1 << 16
_RATIO = 1.01
_LOG_RATIO = math.log(_RATIO)


class DurationStats:
    __slots__ = ("count", "total", "min", "max", "_values", "_buckets")

    def __init__(self) -> None:
        self.count = 0
        self.total = 0
        self.min = 0
        self.max = 0
        self._values: array | None = array("q")
        self._buckets: dict[int, int] | None = None

    def add(self, ns: int) -> None:
        if self.count == 0 or ns < self.min:
            self.min = ns
        if self.count == 0 or ns > self.max:
            self.max = ns
        self.count += 1
        self.total += ns
        if self._values is not None:
            self._values.append(ns)
            if len(self._values) > EXACT_LIMIT:
                self._to_histogram()
        else:
            self._bucket_add(ns)

    def add_many(self, values: array) -> None:
        """`add` for each of `values` (an array of 64-bit integers), with the
        sums and extremes taken at C speed."""
        if not values:
            return
        lo, hi = min(values), max(values)
        if self.count == 0 or lo < self.min:
            self.min = lo
        if self.count == 0 or hi > self.max:
            self.max = hi
        self.count += len(values)
        self.total += sum(values)
        if self._values is not None:
            self._values.extend(values)
            if len(self._values) > EXACT_LIMIT:
                self._to_histogram()
        else:
            buckets = self._buckets
            log, log_ratio = math.log, _LOG_RATIO
            for ns in values:
                key = -1 if ns <= 0 else int(log(ns) / log_ratio)
                buckets[key] = buckets.get(key, 0) + 1

    def merge(self, other: "DurationStats") -> None:
        if other.count == 0:
            return
        if self.count == 0 or other.min < self.min:
            self.min = other.min
        if self.count == 0 or other.max > self.max:
            self.max = other.max
        self.count += other.count
        self.total += other.total
        if self._values is not None and other._values is not None:
            self._values.extend(other._values)
            if len(self._values) > EXACT_LIMIT:
                self._to_histogram()
            return
        if self._values is not None:
            self._to_histogram()
        if other._values is not None:
            for v in other._values:
                self._bucket_add(v)
        else:
            for key, n in other._buckets.items():
                self._buckets[key] = self._buckets.get(key, 0) + n

    @property
    def exact(self) -> bool:
        return self._values is not None

    def mean(self) -> float:
        return self.total / self.count if self.count else 0.0

    def percentile(self, p: float) -> int:
        """Nearest rank: the smallest value with at least p % of the values
        at or below it."""
        if self.count == 0:
            return 0
        rank = max(1, math.ceil(p / 100.0 * self.count))
        if self._values is not None:
            return sorted(self._values)[rank - 1]
        seen = 0
        for key in sorted(self._buckets):
            seen += self._buckets[key]
            if seen >= rank:
                estimate = 0 if key < 0 else round(_RATIO ** (key + 0.5))
                return min(max(estimate, self.min), self.max)
        return self.max

    def percentiles(self, *ps: float) -> list[int]:
        if self._values is not None and self.count:
            ordered = sorted(self._values)
            return [ordered[max(1, math.ceil(p / 100.0 * self.count)) - 1] for p in ps]
        return [self.percentile(p) for p in ps]

    def _to_histogram(self) -> None:
        values, self._values = self._values, None
        self._buckets = {}
        for v in values:
            self._bucket_add(v)

    def _bucket_add(self, ns: int) -> None:
        key = -1 if ns <= 0 else int(math.log(ns) / _LOG_RATIO)
        self._buckets[key] = self._buckets.get(key, 0) + 1
