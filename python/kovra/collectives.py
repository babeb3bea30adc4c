"""Collectives, overlap and idle time across the ranks of a job.

A collective kernel is one whose name a collective library gives it
("ncclDevKernel_AllReduce_Sum_f32_RING_LL", "ncclKernel_AllGather_RING_LL_...").
The ranks' k-th kernels of one name are one call: each rank's kernel starts
when that rank arrives, and none can finish before the last rank arrived.

- **Arrival** of rank r at call k: its kernel's start, on the job's clock
  (see ranks.py). The **spread** of a call is last minus first arrival.
- The **wait imposed** by the last rank at a call is its arrival minus the
  second-last one: how much longer every other rank waited because of it
  alone. Summed over calls it is what that rank cost the job; the
  **straggler** is the rank with the most, per step and over the run.
- **Waiting in collectives**, per rank: the time from its arrival to the
  last arrival, summed over calls.
- **Overlap**, per rank: the share of the time a collective kernel ran
  during which a computation kernel (any other kernel) ran as well.
- **Idle**, per rank, over the span from its first to its last device work:
  time when no copy, set, computation or collective transfer ran, split
  into waiting in collectives (a collective waits for other ranks), waiting
  on the host (nothing had been issued yet: the next work's launch call
  came after the device ran dry) and gaps between kernels (the next work
  was issued, but had not started: dependencies, launch latency).

Reading: each rank's files are read once, by the report's own reading
(model.aggregate), which hands every record it takes to a `RankReader`.
When the rank is read, `RankReader.finish` reduces it to a `RankPart`: its
arrivals at its calls, the overlap and idle figures that do not depend on
the other ranks, and what the figures that do (waiting in collectives and
idle time in them need each call's last arrival) are finished from later:
the rank's collective intervals and its other work inside them. `Job`
matches the calls as the parts come, rank by rank, and keeps those last
pieces in memory up to a megabyte (a few kilobytes a rank), and past that
in a temporary file, until every rank is in.

Memory: what stays is a few numbers per call and per rank; one rank's device
intervals are held while that rank is read, and one rank's collective
intervals while it is finished.
"""

from __future__ import annotations

import itertools
import io
import marshal
import operator
import re
from array import array

from .formatting import clip, fmt_ns, fmt_pct, table

# The kernel names collective libraries give their collective kernels.
COLLECTIVE = re.compile(r"^nccl(?:Dev)?Kernel_(AllReduce|AllGather|ReduceScatter|Broadcast|Reduce|SendRecv|"
                        r"AllToAll|Send|Recv)")
_DEVICE_TYPES = frozenset(("kernel_event", "memcpy_event", "memset_event"))
_SCOPE_TYPES = frozenset(("scope_begin", "scope_end"))
STEP_SCOPE = "step"


def is_collective(name: str) -> bool:
    return COLLECTIVE.match(name) is not None


class RankReader:
    """What one rank's device and scope records leave for the analyses,
    gathered while the report reads the rank. Times are put on the job's
    clock (the rank's offsets, ranks.py) as they come."""

    def __init__(self, offset, step_scope: str = STEP_SCOPE) -> None:
        self.offset = offset  # session id -> ns to add
        self.step_scope = step_scope
        # Device work that is no collective: start, end, launch call start
        # (0: unknown), and 1 for a kernel, 0 for a copy or set.
        self.starts, self.ends, self.apis, self.kernel = array("q"), array("q"), array("q"), array("b")
        self.calls: list[tuple[str, int, int, int]] = []  # (name, start, end, api start)
        self.steps: list[tuple[int, int, str]] = []
        self._open: dict[tuple, list[tuple[int, str]]] = {}

    def record(self, rec: dict):
        """Takes one record the report read; for a device record returns the
        tag its repeats are handed over with (`repeats`)."""
        kind = rec["type"]
        if kind in _DEVICE_TYPES:
            name = rec.get("name") if kind == "kernel_event" else None
            name = name if isinstance(name, str) else None
            tag = (name if name is not None and is_collective(name) else None,
                   self.offset(str(rec.get("session_id"))), name is not None)
            start, end, api = rec.get("start_ns"), rec.get("end_ns"), rec.get("api_start_ns")
            if type(start) is int and type(end) is int:
                self._add(tag, start, end, api if type(api) is int else 0)
            return tag
        if kind in _SCOPE_TYPES and rec.get("name") == self.step_scope:
            sid = str(rec["session_id"])
            key = (sid, rec.get("pid"), rec.get("scope_depth"))
            ts = rec["ts_ns"] + self.offset(sid)
            if kind == "scope_begin":
                tag = rec.get("tag")
                self._open.setdefault(key, []).append((ts, tag if isinstance(tag, str) else ""))
            elif self._open.get(key):
                begin, tag = self._open[key].pop()
                self.steps.append((begin, ts, tag))
        return None

    def _add(self, tag, start: int, end: int, api: int) -> None:
        if start <= 0 or end < start:
            return
        name, shift, is_kernel = tag
        if name is not None:
            self.calls.append((name, start + shift, end + shift, api + shift if api else 0))
        else:
            self.starts.append(start + shift)
            self.ends.append(end + shift)
            self.apis.append(api + shift if api else 0)
            self.kernel.append(is_kernel)

    def repeats(self, tag, starts: array, ends: array, apis: array) -> None:
        """A batch of records like the one that gave `tag` but for their times."""
        name, shift, is_kernel = tag
        if name is not None:
            for s, e, a in zip(starts, ends, apis):
                self._add(tag, s, e, a)
            return
        if min(starts) <= 0 or not all(map(operator.ge, ends, starts)):
            for s, e, a in zip(starts, ends, apis):
                self._add(tag, s, e, a)
            return
        n = len(starts)
        if shift:
            self.starts.extend(s + shift for s in starts)
            self.ends.extend(e + shift for e in ends)
            self.apis.extend(a + shift if a else 0 for a in apis)
        else:
            self.starts.extend(starts)
            self.ends.extend(ends)
            self.apis.extend(apis)
        self.kernel.extend(array("b", (is_kernel,)) * n)

    def finish(self) -> "RankPart":
        calls = sorted(self.calls, key=lambda c: (c[3] or c[1], c[1], c[2]))
        steps = sorted(self.steps)
        seen: dict[str, int] = {}
        arrivals = []
        si = 0
        for name, start, _, api in calls:
            k = seen.get(name, 0)
            seen[name] = k + 1
            label = None
            if steps:
                t = api or start
                while si < len(steps) and steps[si][1] < t:
                    si += 1
                if si < len(steps) and steps[si][0] <= t:
                    label = steps[si][2] or f"{self.step_scope} {si}"
            arrivals.append((name, k, start, label))
        part = RankPart(arrivals, seen, *_timeline_part(self, calls))
        self.starts = self.ends = self.apis = self.kernel = None
        self.calls = []
        return part


class RankPart:
    """A rank reduced to what the job's analyses need of it."""

    def __init__(self, arrivals, counts, figures, finish) -> None:
        self.arrivals = arrivals  # (name, index of the call among the rank's calls of that name, arrival, step label)
        self.counts = counts  # name -> calls the rank made
        self.figures = figures  # the timeline figures that need no other rank
        self.finish = finish  # (collective intervals with their call, other work inside them), see _timeline_finish


def _union(intervals) -> list[tuple[int, int]]:
    """Sorted, merged intervals."""
    ordered = sorted(intervals)
    return _merge(list(map(operator.itemgetter(0), ordered)), list(map(operator.itemgetter(1), ordered)))


def _merge(starts, ends) -> list[tuple[int, int]]:
    """The union of the intervals (starts[i], ends[i]), each ending at or
    after its start, as sorted, merged intervals. A merged interval ends at
    the furthest end reached so far, and the next one begins at the first
    start past it: the loops run in C, which matters for the thousands of
    kernels of a rank. The report hands a rank's repeats over in batches, one
    kernel shape after another, so the starts are sorted here (by index,
    which is cheaper than sorting pairs) unless they happen to be in order."""
    n = len(starts)
    if n == 0:
        return []
    if not all(map(operator.le, starts, itertools.islice(starts, 1, None))):
        order = sorted(range(n), key=starts.__getitem__)
        starts, ends = list(map(starts.__getitem__, order)), list(map(ends.__getitem__, order))
    reach = list(itertools.accumulate(ends, max))
    begins = list(itertools.compress(range(1, n), map(operator.gt, itertools.islice(starts, 1, None), reach)))
    lasts = list(map(operator.sub, begins, itertools.repeat(1)))
    lasts.append(n - 1)
    begins.insert(0, 0)
    return list(zip(map(starts.__getitem__, begins), map(reach.__getitem__, lasts)))


def _length(merged) -> int:
    return sum(e - s for s, e in merged)


def _intersection(a, b) -> list[tuple[int, int]]:
    """The intersection of two merged interval lists, merged."""
    i = j = 0
    out = []
    while i < len(a) and j < len(b):
        s, e = max(a[i][0], b[j][0]), min(a[i][1], b[j][1])
        if e > s:
            out.append((s, e))
        if a[i][1] < b[j][1]:
            i += 1
        else:
            j += 1
    return out


def _timeline_part(rd: RankReader, calls) -> tuple[dict, tuple]:
    """The overlap and idle figures of one rank that need no other rank, and
    what the rest is finished from (`_timeline_finish`).

    Work: every device record that is no collective (computation kernels,
    copies, sets); calls: (name, start, end, api start) of its collective
    kernels."""
    starts, ends, apis, kernel = rd.starts, rd.ends, rd.apis, rd.kernel
    work = _merge(starts, ends)
    compute = _merge(list(itertools.compress(starts, kernel)), list(itertools.compress(ends, kernel)))
    comm = _union((s, e) for _, s, e, _ in calls)
    everything = _union(work + comm)
    # Gaps with nothing on the device: split by the launch of the work that
    # ends them, the earliest of the first 64 launches (by time) of the work
    # that starts there.
    gap_ends = {s for s, _ in everything[1:]}
    launched: dict[int, list[int]] = {}
    for s, api in itertools.chain(itertools.compress(zip(starts, apis), map(gap_ends.__contains__, starts)),
                                  ((s, api) for _, s, _, api in calls if s in gap_ends)):
        launched.setdefault(s, []).append(api)
    host = between = 0
    for (_, e0), (s1, _) in zip(everything, everything[1:]):
        api = min((a for a in sorted(launched.get(s1, ()))[:64] if a > 0), default=0)
        gap = s1 - e0
        on_host = min(max(api - e0, 0), gap) if api else 0
        host += on_host
        between += gap - on_host
    del launched
    comm_ns = _length(comm)
    overlapped = _length(_intersection(comm, compute))
    inside = _intersection(work, comm)
    figures = {"span_ns": (everything[-1][1] - everything[0][0]) if everything else 0,
               "communication_ns": comm_ns, "overlapped_ns": overlapped,
               "overlap_share": overlapped / comm_ns if comm_ns else None,
               "idle_waiting_host_ns": host, "idle_gaps_ns": between,
               "everything_ns": _length(everything), "work_ns": _length(work), "inside_ns": _length(inside)}
    return figures, ([(start, end, name) for name, start, end, _ in calls], inside)


def _timeline_finish(figures: dict, finish, last_of) -> tuple[dict, int]:
    """The rank's overlap and idle row and its waiting in collectives, with
    `last_of(i)` the last arrival at the rank's i-th call (in the order of
    `finish`), None for a call not every rank made (taken as its own
    arrival).

    Useful work is the work and the collectives after their call's last
    arrival; the time a collective waits and nothing useful runs is idle in
    collectives. Only the work inside the collectives can meet the waits, so
    that is all that is kept of it."""
    colls, inside = finish
    transfers, waiting = [], 0
    for i, (s, e, _) in enumerate(colls):
        last = last_of(i)
        cut = min(max(last if last is not None else s, s), e)
        transfers.append((cut, e))
        if last is not None:
            waiting += max(0, min(last, e) - s)
    useful = figures["work_ns"] - figures["inside_ns"] + _length(_union(inside + transfers))
    idle_collective = figures["everything_ns"] - useful
    host, between = figures["idle_waiting_host_ns"], figures["idle_gaps_ns"]
    return {"span_ns": figures["span_ns"], "busy_ns": useful, "communication_ns": figures["communication_ns"],
            "overlapped_ns": figures["overlapped_ns"], "overlap_share": figures["overlap_share"],
            "idle_ns": idle_collective + host + between,
            "idle_waiting_collectives_ns": idle_collective, "idle_waiting_host_ns": host,
            "idle_gaps_ns": between}, waiting


class _Call:
    """What is kept of one call across ranks."""

    __slots__ = ("name", "index", "ranks", "first", "last", "last_rank", "second", "arrival_sum", "step")

    def __init__(self, name: str, index: int) -> None:
        self.name, self.index = name, index
        self.ranks = 0
        self.first = self.last = self.second = None
        self.last_rank = None
        self.arrival_sum = 0
        self.step = None  # index into the step labels

    def arrive(self, rank_index: int, t: int) -> None:
        self.ranks += 1
        self.arrival_sum += t
        if self.first is None or t < self.first:
            self.first = t
        if self.last is None or t > self.last:
            self.second, self.last, self.last_rank = self.last, t, rank_index
        elif self.second is None or t > self.second:
            self.second = t


# Bytes of the ranks' last pieces kept in memory before they go to a file.
SPILL_BYTES = 1 << 20


class Job:
    """The collectives, overlap and idle sections of the report, from the
    parts of the ranks (RankParts, given in rank order)."""

    def __init__(self, step_scope: str = STEP_SCOPE) -> None:
        self.step_scope = step_scope
        self.calls: dict[tuple[str, int], _Call] = {}
        self.step_labels: list[str] = []
        self.step_index: dict[str, int] = {}
        self.ranks: list[tuple] = []  # (rank, label)
        self.counts: list[dict[str, int]] = []
        self.figures: list[dict] = []
        self._spill = io.BytesIO()

    def add(self, rank, label: str, part: RankPart) -> None:
        i = len(self.ranks)
        self.ranks.append((rank, label))
        calls = self.calls
        for name, k, arrival, step in part.arrivals:
            c = calls.get((name, k))
            if c is None:
                c = calls[(name, k)] = _Call(name, k)
            c.arrive(i, arrival)
            if c.step is None and step is not None:
                if step not in self.step_index:
                    self.step_index[step] = len(self.step_labels)
                    self.step_labels.append(step)
                c.step = self.step_index[step]
        self.counts.append(part.counts)
        self.figures.append(part.figures)
        # Finished once every rank's arrivals are in.
        marshal.dump(part.finish, self._spill)
        if self._spill.tell() > SPILL_BYTES and isinstance(self._spill, io.BytesIO):
            import tempfile  # here: a job of a few dozen ranks never needs it, and start-up counts
            spill = tempfile.TemporaryFile()
            spill.write(self._spill.getbuffer())
            self._spill = spill

    def close(self) -> None:
        self._spill.close()

    def result(self) -> dict:
        ranks, calls, counts = self.ranks, self.calls, self.counts
        labels = [label for _, label in ranks]
        n = len(ranks)
        matched = {key: c for key, c in calls.items() if c.ranks == n}
        # Calls some ranks never made: matched as far as the ranks agree, the rest listed.
        unmatched = []
        for name in sorted({name for name, _ in calls}):
            have = [cnt.get(name, 0) for cnt in counts]
            if len(set(have)) > 1:
                agreed = min(have)
                unmatched.append({"name": name, "matched_calls": agreed,
                                  "calls_by_rank": {labels[i]: h for i, h in enumerate(have)},
                                  "short_ranks": [labels[i] for i, h in enumerate(have) if h < max(have)]})

        per_rank = [{"rank": rank, "label": label, "calls": sum(counts[i].values()), "times_last": 0,
                     "imposed_wait_ns": 0, "waiting_ns": 0} for i, (rank, label) in enumerate(ranks)]
        step_rows: dict[int, dict[int, int]] = {}
        spreads = []
        for c in matched.values():
            spreads.append(c.last - c.first)
            imposed = c.last - c.second if c.second is not None else 0
            if imposed > 0:
                row = per_rank[c.last_rank]
                row["times_last"] += 1
                row["imposed_wait_ns"] += imposed
                if c.step is not None:
                    s = step_rows.setdefault(c.step, {})
                    s[c.last_rank] = s.get(c.last_rank, 0) + imposed

        # Each rank's timeline, with the last arrival of its calls known.
        timelines = []
        self._spill.seek(0)
        for i, (rank, label) in enumerate(ranks):
            finish = marshal.load(self._spill)
            seen: dict[str, int] = {}
            lasts = []
            for _, _, name in finish[0]:
                k = seen.get(name, 0)
                seen[name] = k + 1
                c = matched.get((name, k))
                lasts.append(c.last if c is not None else None)
            t, waiting = _timeline_finish(self.figures[i], finish, lasts.__getitem__)
            per_rank[i]["waiting_ns"] += waiting
            t.update({"rank": rank, "label": label})
            timelines.append(t)

        over_run = max(per_rank, key=lambda x: (x["imposed_wait_ns"], -per_rank.index(x)), default=None)
        steps_out = []
        for si, rows in sorted(step_rows.items()):
            worst = max(rows.items(), key=lambda kv: (kv[1], -kv[0]))
            steps_out.append({"step": self.step_labels[si], "straggler": labels[worst[0]],
                              "straggler_rank": ranks[worst[0]][0],
                              "imposed_wait_ns": worst[1], "total_imposed_wait_ns": sum(rows.values())})
        spreads.sort()
        by_name: dict[str, list[int]] = {}
        for c in matched.values():
            v = by_name.setdefault(c.name, [0, 0, 0])
            v[0] += 1
            v[1] += c.last - c.first
            v[2] = max(v[2], c.last - c.first)
        return {
            "step_scope": self.step_scope,
            "calls": len(matched),
            "kinds": [{"name": k, "calls": v[0], "mean_spread_ns": v[1] // v[0], "max_spread_ns": v[2]}
                      for k, v in sorted(by_name.items())],
            "spread_p50_ns": spreads[len(spreads) // 2] if spreads else None,
            "spread_max_ns": spreads[-1] if spreads else None,
            "ranks": per_rank,
            "straggler": ({"rank": over_run["rank"], "label": over_run["label"],
                           "imposed_wait_ns": over_run["imposed_wait_ns"], "times_last": over_run["times_last"]}
                          if over_run is not None and over_run["imposed_wait_ns"] > 0 else None),
            "steps": steps_out,
            "unmatched": unmatched,
            "timelines": timelines,
        }


def render_text(data: dict) -> list[str]:
    out = []
    if data["calls"] or data["unmatched"]:
        s = data["straggler"]
        head = (f"Collectives: {data['calls']} calls matched across ranks"
                + (f"; straggler over the run: {s['label']}, last at {s['times_last']} calls, "
                   f"imposed {fmt_ns(s['imposed_wait_ns'])} of waiting" if s else "; no straggler"))
        out += table(head, ["kernel", "calls", "mean spread", "max spread"],
                     [[clip(k["name"]), k["calls"], fmt_ns(k["mean_spread_ns"]), fmt_ns(k["max_spread_ns"])]
                      for k in data["kinds"]], right={1, 2, 3})
        out += table("Arrivals per rank (wait imposed: how much longer the others waited for its late arrivals)",
                     ["rank", "calls", "last", "wait imposed", "waited"],
                     [[r["label"], r["calls"], r["times_last"], fmt_ns(r["imposed_wait_ns"]), fmt_ns(r["waiting_ns"])]
                      for r in data["ranks"]], right={1, 2, 3, 4})
        if data["steps"]:
            out += table(f"Straggler per step (scope \"{data['step_scope']}\")",
                         ["step", "straggler", "wait imposed", "all imposed"],
                         [[clip(s["step"]), s["straggler"], fmt_ns(s["imposed_wait_ns"]),
                           fmt_ns(s["total_imposed_wait_ns"])] for s in data["steps"]], right={2, 3})
        for u in data["unmatched"]:
            counts = ", ".join(f"{k}: {v}" for k, v in u["calls_by_rank"].items())
            out.append(f"  {u['name']}: the ranks made different numbers of calls ({counts}); the first "
                       f"{u['matched_calls']} are matched, the rest left out")
    if data["timelines"]:
        out += table("Overlap and idle time per rank (from its first to its last device work)",
                     ["rank", "span", "comm", "overlapped", "idle", "in collectives", "on host", "gaps"],
                     [[t["label"], fmt_ns(t["span_ns"]), fmt_ns(t["communication_ns"]),
                       fmt_pct(t["overlap_share"]) if t["overlap_share"] is not None else "-",
                       fmt_ns(t["idle_ns"]), fmt_ns(t["idle_waiting_collectives_ns"]),
                       fmt_ns(t["idle_waiting_host_ns"]), fmt_ns(t["idle_gaps_ns"])]
                      for t in data["timelines"]], right={1, 2, 3, 4, 5, 6, 7})
    return out
