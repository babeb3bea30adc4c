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

Memory: the ranks are read one at a time, twice (first the arrivals of the
collectives only, then every device record of the rank, with the last
arrival of each call known). What stays is a few numbers per call and per
rank; one rank's device intervals are held while that rank is read.
"""

from __future__ import annotations

import json
import re
from array import array

from .formatting import clip, fmt_ns, fmt_pct, table
from .logfiles import Problems, read_file

# The kernel names collective libraries give their collective kernels.
COLLECTIVE = re.compile(r"^nccl(?:Dev)?Kernel_(AllReduce|AllGather|ReduceScatter|Broadcast|Reduce|SendRecv|"
                        r"AllToAll|Send|Recv)")
_COLLECTIVE_BYTES = re.compile(rb'"name":"nccl(?:Dev)?Kernel_')
_DEVICE_TYPES = (b'"type":"kernel_event"', b'"type":"memcpy_event"', b'"type":"memset_event"')
STEP_SCOPE = "step"


def is_collective(name: str) -> bool:
    return COLLECTIVE.match(name) is not None


def _text(line: bytes, key: bytes):
    i = line.find(key)
    if i < 0:
        return None
    i += len(key)
    j = line.find(b'"', i)
    return line[i:j].decode("utf-8", "replace") if j >= 0 else None


def _number(line: bytes, key: bytes):
    i = line.find(key)
    if i < 0:
        return None
    i += len(key)
    j = line.find(b",", i)
    if j < 0:
        j = line.find(b"}", i)
    try:
        return int(line[i:j])
    except ValueError:
        return None


def _fields(line: bytes) -> dict | None:
    """The members of a device line that these analyses use, found by their
    keys as the recorder writes them. Lines with an escape go through the
    JSON reader, so that an escaped quote inside a string cannot pass for a
    member; damaged lines are left to the report's own reading, which
    counts them."""
    if b"\\" in line:
        try:
            rec = json.loads(line)
        except ValueError:
            return None
        return rec if isinstance(rec, dict) else None
    return {"type": _text(line, b'"type":"'), "name": _text(line, b'"name":"'),
            "session_id": _text(line, b'"session_id":"'), "start_ns": _number(line, b'"start_ns":'),
            "end_ns": _number(line, b'"end_ns":'), "api_start_ns": _number(line, b'"api_start_ns":')}


def _device_records(r, collectives_only: bool):
    """(name or None, start, end, api_start, session) of the rank's device
    work, in file order, on the rank's own clock."""
    for f in r.logs.files.get("device", ()):
        try:
            fh = open(f.path, "rb")
        except OSError:
            continue  # counted by the report's own reading
        with fh:
            for line in fh:
                if collectives_only and _COLLECTIVE_BYTES.search(line) is None:
                    continue
                if not any(t in line for t in _DEVICE_TYPES):
                    continue
                rec = _fields(line)
                if rec is None:
                    continue
                start, end = rec.get("start_ns"), rec.get("end_ns")
                if type(start) is not int or type(end) is not int or start <= 0 or end < start:
                    continue
                name = rec.get("name") if rec.get("type") == "kernel_event" else None
                api = rec.get("api_start_ns")
                yield (name if isinstance(name, str) else None, start, end,
                       api if type(api) is int else 0, str(rec.get("session_id")))


def _steps(r, step_scope: str) -> list[tuple[int, int, str]]:
    """The rank's steps: (begin, end, tag) of every scope named `step_scope`,
    on the job's clock, in time order."""
    out = []
    open_: dict[tuple, list[tuple[int, str]]] = {}
    for f in r.logs.files.get("scope", ()):
        for rec in read_file(f.path, Problems()):
            kind = rec["type"]
            if kind not in ("scope_begin", "scope_end") or rec["name"] != step_scope:
                continue
            key = (str(rec["session_id"]), rec.get("pid"), rec.get("scope_depth"))
            ts = rec["ts_ns"] + r.offset(str(rec["session_id"]))
            if kind == "scope_begin":
                tag = rec.get("tag")
                open_.setdefault(key, []).append((ts, tag if isinstance(tag, str) else ""))
            elif open_.get(key):
                begin, tag = open_[key].pop()
                out.append((begin, ts, tag))
    out.sort()
    return out


def _calls_of(r) -> list[tuple[str, int, int, int]]:
    """The rank's collective kernels, (name, arrival, end, api start) on the
    job's clock, in launch order."""
    calls = []
    for name, start, end, api, sid in _device_records(r, collectives_only=True):
        if name is not None and is_collective(name):
            shift = r.offset(sid)
            calls.append((name, start + shift, end + shift, api + shift if api else 0))
    calls.sort(key=lambda c: (c[3] or c[1], c[1]))
    return calls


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


def _union(intervals) -> list[tuple[int, int]]:
    """Sorted, merged intervals."""
    out: list[tuple[int, int]] = []
    for s, e in sorted(intervals):
        if out and s <= out[-1][1]:
            if e > out[-1][1]:
                out[-1] = (out[-1][0], e)
        else:
            out.append((s, e))
    return out


def _length(merged) -> int:
    return sum(e - s for s, e in merged)


def _intersection_length(a, b) -> int:
    """Length of the intersection of two merged interval lists."""
    i = j = total = 0
    while i < len(a) and j < len(b):
        s, e = max(a[i][0], b[j][0]), min(a[i][1], b[j][1])
        if e > s:
            total += e - s
        if a[i][1] < b[j][1]:
            i += 1
        else:
            j += 1
    return total


def rank_timeline(work, collectives) -> dict:
    """Overlap and idle figures of one rank.

    `work`: (start, end, api_start) of every device record that is no
    collective (computation kernels, copies, sets); `collectives`: (start,
    end, api_start, last_arrival) of its collective kernels, last_arrival
    None for a call not every rank made (taken as its own arrival)."""
    compute = _union((s, e) for s, e, _, is_kernel in work if is_kernel)
    comm = _union((s, e) for s, e, _, _ in collectives)
    waits, transfers = [], []
    for s, e, _, last in collectives:
        cut = min(max(last if last is not None else s, s), e)
        if cut > s:
            waits.append((s, cut))
        transfers.append((cut, e))
    useful = _union([(s, e) for s, e, _, _ in work] + transfers)
    everything = _union([(s, e) for s, e, _, _ in work] + [(s, e) for s, e, _, _ in collectives])
    wait_union = _union(waits)
    idle_collective = _length(_union(useful + wait_union)) - _length(useful)
    # Gaps with nothing on the device: split by the launch of the work that ends them.
    starts = sorted([(s, api) for s, _, api, _ in work] + [(s, api) for s, _, api, _ in collectives])
    host = between = 0
    k = 0
    for (_, e0), (s1, _) in zip(everything, everything[1:]):
        while k < len(starts) and starts[k][0] < s1:
            k += 1
        api = min((a for s, a in starts[k:k + 64] if s == s1 and a > 0), default=0)
        gap = s1 - e0
        on_host = min(max(api - e0, 0), gap) if api else 0
        host += on_host
        between += gap - on_host
    span = (everything[-1][1] - everything[0][0]) if everything else 0
    comm_ns = _length(comm)
    return {"span_ns": span, "busy_ns": _length(useful), "communication_ns": comm_ns,
            "overlapped_ns": _intersection_length(comm, compute),
            "overlap_share": _intersection_length(comm, compute) / comm_ns if comm_ns else None,
            "idle_ns": idle_collective + host + between,
            "idle_waiting_collectives_ns": idle_collective, "idle_waiting_host_ns": host,
            "idle_gaps_ns": between}


def analyse(ranks, problems: Problems, step_scope: str = STEP_SCOPE, progress=None) -> dict:
    """The collectives, overlap and idle sections of the report over `ranks`
    (RankLogs in rank order)."""
    calls: dict[tuple[str, int], _Call] = {}
    counts: list[dict[str, int]] = []
    step_labels: list[str] = []
    step_index: dict[str, int] = {}
    labels = [r.label for r in ranks]
    for i, r in enumerate(ranks):
        mine = _calls_of(r)
        steps = _steps(r, step_scope)
        seen: dict[str, int] = {}
        si = 0
        for name, arrival, _, api in mine:
            k = seen.get(name, 0)
            seen[name] = k + 1
            c = calls.get((name, k))
            if c is None:
                c = calls[(name, k)] = _Call(name, k)
            c.arrive(i, arrival)
            if c.step is None and steps:
                t = api or arrival
                while si < len(steps) and steps[si][1] < t:
                    si += 1
                if si < len(steps) and steps[si][0] <= t:
                    label = steps[si][2] or f"{step_scope} {si}"
                    if label not in step_index:
                        step_index[label] = len(step_labels)
                        step_labels.append(label)
                    c.step = step_index[label]
        counts.append(seen)
        if progress is not None:
            progress(i)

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

    per_rank = [{"rank": r.rank, "label": r.label, "calls": sum(counts[i].values()), "times_last": 0,
                 "imposed_wait_ns": 0, "waiting_ns": 0} for i, r in enumerate(ranks)]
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

    # Second pass: each rank's device timeline, with the last arrival of its calls known.
    timelines = []
    for i, r in enumerate(ranks):
        work, colls = [], []
        seen = {}
        mine = []
        for name, start, end, api, sid in _device_records(r, collectives_only=False):
            shift = r.offset(sid)
            if name is not None and is_collective(name):
                mine.append((name, start + shift, end + shift, api + shift if api else 0))
            else:
                work.append((start + shift, end + shift, api + shift if api else 0, name is not None))
        mine.sort(key=lambda c: (c[3] or c[1], c[1]))
        for name, start, end, api in mine:
            k = seen.get(name, 0)
            seen[name] = k + 1
            c = matched.get((name, k))
            last = c.last if c is not None else None
            colls.append((start, end, api, last))
            if last is not None:
                per_rank[i]["waiting_ns"] += max(0, min(last, end) - start)
        del mine
        t = rank_timeline(work, colls)
        t.update({"rank": r.rank, "label": r.label})
        timelines.append(t)
        if progress is not None:
            progress(n + i)

    over_run = max(per_rank, key=lambda x: (x["imposed_wait_ns"], -per_rank.index(x)), default=None)
    steps_out = []
    for si, rows in sorted(step_rows.items()):
        worst = max(rows.items(), key=lambda kv: (kv[1], -kv[0]))
        steps_out.append({"step": step_labels[si], "straggler": labels[worst[0]], "straggler_rank": ranks[worst[0]].rank,
                          "imposed_wait_ns": worst[1], "total_imposed_wait_ns": sum(rows.values())})
    spreads.sort()
    by_name: dict[str, list[int]] = {}
    for c in matched.values():
        v = by_name.setdefault(c.name, [0, 0, 0])
        v[0] += 1
        v[1] += c.last - c.first
        v[2] = max(v[2], c.last - c.first)
    return {
        "step_scope": step_scope,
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
