"""The recordings of several ranks of one distributed job, read together.

Each rank records into a base path of its own (the default one carries
".rank<N>"), and its system file holds one "run_info" record per session:
rank, world size, local rank, host, the job's run id, and one reading of
the wall clock and of the monotonic clock taken together (the anchor).

Clocks. Every time a recording holds is its process's wall clock. Processes
on one machine share one monotonic clock, but their wall clocks can still
disagree (a clock stepped between two process starts, a container whose
clock is shifted), so the ranks of a host are put on the wall clock of the
host's lowest rank through their anchors: a time t of a session with anchor
(realtime, steady) lies at t - realtime + steady on the host's monotonic
clock, which the reference anchor turns back into its wall clock. Across
hosts the wall clocks are taken as they are: synchronise them (NTP, PTP)
for a faithful cross-host timeline. A session without an anchor (a process
that was no rank) is left as recorded.

`kovra report` over several ranks shows per-rank GPU busy time and, per
scope path, which rank spent longest in it, then the collectives, overlap
and idle time of the job (collectives.py). Ranks the job had but the folder
lacks, and ranks whose recording ends without a shutdown, are named; two
recordings that claim one rank are refused.
"""

from __future__ import annotations

import collections
import os

from . import collectives, model
from .formatting import clip, fmt_ns, fmt_pct, table
from .logfiles import LogSet, Problems, read_file, recordings_in
from .progress import Progress


# Plain classes, as in logfiles.py: no dataclasses at start-up.

class Anchor:
    __slots__ = ("realtime_ns", "steady_ns")

    def __init__(self, realtime_ns: int, steady_ns: int) -> None:
        self.realtime_ns, self.steady_ns = realtime_ns, steady_ns

    def __repr__(self) -> str:
        return f"Anchor(realtime_ns={self.realtime_ns!r}, steady_ns={self.steady_ns!r})"

    def __eq__(self, other) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.realtime_ns, self.steady_ns) == (other.realtime_ns, other.steady_ns)

    __hash__ = None


class RankLog:
    _FIELDS = ("logs", "rank", "world_size", "local_rank", "host", "run_id", "anchors", "offsets", "init_ns")

    def __init__(self, logs: LogSet, rank: int | None = None, world_size: int = -1, local_rank: int = -1,
                 host: str = "", run_id: str = "") -> None:
        self.logs = logs
        self.rank = rank
        self.world_size = world_size
        self.local_rank = local_rank
        self.host = host
        self.run_id = run_id
        self.anchors: dict[str, Anchor] = {}  # session id -> its anchor
        self.offsets: dict[str, int] = {}  # session id -> ns to add to its times
        self.init_ns: dict[str, int] = {}  # session id -> its init time as recorded

    def __repr__(self) -> str:
        return "RankLog(" + ", ".join(f"{k}={getattr(self, k)!r}" for k in self._FIELDS) + ")"

    def __eq__(self, other) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return all(getattr(self, k) == getattr(other, k) for k in self._FIELDS)

    __hash__ = None

    @property
    def label(self) -> str:
        name = os.path.basename(self.logs.base)
        return f"rank {self.rank}" if self.rank is not None else name

    def offset(self, session_id) -> int:
        return self.offsets.get(session_id, 0)

    def origin_ns(self) -> int | None:
        """The earliest init of the rank, aligned."""
        times = [ts + self.offset(sid) for sid, ts in self.init_ns.items()]
        return min(times) if times else None


def find_bases(paths) -> list[str]:
    """Base paths named by folders (every recording in them), base paths or
    single files, in the order given, each once."""
    bases: list[str] = []
    for path in paths:
        path = os.fspath(path)
        bases += recordings_in(path) if os.path.isdir(path) else [LogSet.find(path).base]
    seen: set[str] = set()
    return [b for b in bases if not (b in seen or seen.add(b))]


def load(paths, problems: Problems) -> list[RankLog]:
    """The ranks of the recordings named, by rank, with their clock offsets."""
    ranks = []
    for base in find_bases(paths):
        r = RankLog(LogSet.find(base))
        for f in r.logs.files.get("system", ()):
            for rec in read_file(f.path, problems):
                sid = str(rec["session_id"])
                if rec["type"] == "init":
                    r.init_ns.setdefault(sid, rec["ts_ns"])
                elif rec["type"] == "run_info":
                    if r.rank is None:
                        r.rank = rec["rank"]
                        r.world_size = rec.get("world_size", -1)
                        r.local_rank = rec.get("local_rank", -1)
                        r.host = rec.get("host", "")
                        r.run_id = rec.get("run_id", "")
                    r.anchors.setdefault(sid, Anchor(rec["realtime_ns"], rec["steady_ns"]))
        ranks.append(r)
    ranks.sort(key=lambda r: (r.rank is None, r.rank if r.rank is not None else 0, r.logs.base))
    check_unique(ranks)
    align(ranks)
    return ranks


class DuplicateRankError(LookupError):
    """Two recordings claim the same rank of one job: which one is the
    rank cannot be told, so nothing is read."""


def check_unique(ranks: list[RankLog]) -> None:
    claimed: dict[tuple[str, int], RankLog] = {}
    for r in ranks:
        if r.rank is None:
            continue
        other = claimed.setdefault((r.run_id, r.rank), r)
        if other is not r:
            raise DuplicateRankError(
                f"rank {r.rank} is claimed by two recordings, {other.logs.base} and {r.logs.base}: "
                "name the files of one job, each rank once")


def select(ranks: list[RankLog], rank_list: str) -> list[RankLog]:
    """The ranks a list like "0-7,31" names; LookupError for a malformed
    list or one naming no rank of the recordings."""
    wanted: set[int] = set()
    for part in rank_list.split(","):
        part = part.strip()
        try:
            if "-" in part[1:]:
                lo, hi = part.split("-", 1) if not part.startswith("-") else ("-" + part[1:].split("-", 1)[0],
                                                                                part[1:].split("-", 1)[1])
                first, last = int(lo), int(hi)
                if last < first:
                    raise ValueError
                wanted.update(range(first, last + 1))
            else:
                wanted.add(int(part))
        except ValueError:
            raise LookupError(f"--ranks '{rank_list}': give ranks and ranges such as 0-7,31") from None
    chosen = [r for r in ranks if r.rank is not None and r.rank in wanted]
    if not chosen:
        have = sorted(r.rank for r in ranks if r.rank is not None)
        known = f"{have[0]}-{have[-1]}" if have else "none"
        raise LookupError(f"--ranks '{rank_list}' names no rank of these recordings (ranks: {known})")
    return chosen


def align(ranks: list[RankLog]) -> None:
    """Sets each anchored session's offset onto its host's reference clock:
    the first anchor of the host's lowest rank (`ranks` is in rank order)."""
    reference: dict[str, Anchor] = {}
    for r in ranks:
        for sid, a in r.anchors.items():
            ref = reference.setdefault(r.host, a)
            r.offsets[sid] = (a.steady_ns - a.realtime_ns) - (ref.steady_ns - ref.realtime_ns)


# The report over several ranks.

def log_bytes(r: RankLog) -> int:
    """Bytes of the rank's log files (0 for a file that went missing)."""
    total = 0
    for files in r.logs.files.values():
        for f in files:
            try:
                total += os.path.getsize(f.path)
            except OSError:
                pass
    return total


# Bytes of logs from which the ranks are read in worker processes, one
# rank to a worker, when the machine has cores to spare.
PARALLEL_MIN_BYTES = 8 << 20


def jobs_for(ranks: list[RankLog], sizes: list[int]) -> int:
    """Worker processes for reading the ranks: as many as there are idle
    cores (one process's worth of the load average may be this one). On a
    machine that others keep busy a second process gains little time and
    costs the work of handing ranks to it and results back, so then the
    ranks are read here."""
    if len(ranks) < 2 or sum(sizes) < PARALLEL_MIN_BYTES:
        return 1
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    try:
        others = max(0, int(os.getloadavg()[0] + 0.5) - 1)
    except (AttributeError, OSError):  # no load average here (Windows)
        others = 0
    return max(1, min(cores - others, len(ranks)))


def in_order(fn, calls: list[tuple], jobs: int):
    """Yields fn(*args) for each args of `calls`, in their order: in `jobs`
    worker processes when more than one, with no more than `jobs` + 1 calls
    under way or done and waiting, so that what waits in memory does not
    grow with the number of calls."""
    pool = None
    if jobs > 1:
        import concurrent.futures  # here: at most loads the ranks are read in this process
        import multiprocessing
        try:
            pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("fork"))
        except (OSError, ValueError, NotImplementedError):
            pool = None  # no process support here (no fork, no semaphores): read in this process
    if pool is None:
        for args in calls:
            yield fn(*args)
        return
    with pool:
        running: collections.deque = collections.deque()
        for args in calls:
            running.append(pool.submit(fn, *args))
            if len(running) > jobs:
                yield running.popleft().result()
        while running:
            yield running.popleft().result()


class _Share:
    """A rank's reading as a part of the progress line over all ranks; in a
    worker process (`progress` None) nothing: the parent counts the rank
    once it is read."""

    def __init__(self, progress: Progress | None = None) -> None:
        self.progress = progress

    def add(self, nbytes: int) -> None:
        if self.progress is not None:
            self.progress.add(nbytes)

    def set(self, nbytes: int) -> None:
        pass  # a read in worker processes of its own: the rank is counted once it is read

    def finish(self) -> None:
        pass


def _read_rank(r: RankLog, analysed: bool, step_scope: str, progress: _Share):
    """One reading of a rank, which feeds its tables and, for a rank of the
    job, its part in the job's analyses: (row, scopes, cut short, part,
    problems)."""
    problems = Problems()
    sink = collectives.RankReader(r.offset, step_scope) if analysed else None
    # In a worker the rank is read by this process alone.
    agg = model.aggregate(r.logs, problems, jobs=None if progress.progress is not None else 1, progress=progress,
                          sink=sink)
    row, scopes, short = rank_tables(r, agg)
    del agg
    return row, scopes, short, sink.finish() if sink is not None else None, problems


def build(ranks: list[RankLog], problems: Problems, step_scope: str = collectives.STEP_SCOPE,
          jobs: int | None = None) -> dict:
    # A recording of a process that was no rank (a data server, say) takes
    # part in no collective: the calls are matched over the ranks alone.
    analysed = {id(r) for r in ([r for r in ranks if r.rank is not None] or ranks)}
    sizes = [log_bytes(r) for r in ranks]
    jobs = jobs_for(ranks, sizes) if jobs is None else jobs
    progress = Progress(sum(sizes))
    job = collectives.Job(step_scope)
    try:
        rows, scopes, cut_short, done = [], {}, [], 0
        share = _Share(progress if jobs == 1 else None)
        calls = [(r, id(r) in analysed, step_scope, share) for r in ranks]
        for i, (r, (row, rank_scopes, short, part, rank_problems)) in enumerate(
                zip(ranks, in_order(_read_rank, calls, jobs))):
            problems.merge(rank_problems)
            if short:
                cut_short.append(r.label)
            row["complete"] = r.label not in cut_short
            rows.append(row)
            for path, v in rank_scopes.items():
                scopes.setdefault(path, {})[i] = v
            if part is not None:
                job.add(r.rank, r.label, part)
            done += sizes[i]
            progress.set(done)
        progress.finish()
        data = job.result()
    finally:
        job.close()
    return {"ranks": rows, "scopes": scope_table(ranks, scopes), "missing_ranks": missing_ranks(ranks),
            "cut_short": cut_short, "collectives": data, "skipped": problems.as_dict()}


def rank_tables(r: RankLog, agg) -> tuple[dict, dict, bool]:
    """The rank's row of busy time, its scopes' figures (path -> [calls,
    wall ns, gpu ns]), and whether its recording is cut short."""
    sessions = [model.session_tables(s, 1) for s in model.pick_sessions(agg, None)]
    short = any(not s["complete"] for s in sessions) or not sessions
    gpu_ns = sum(s["gpu_ns"] for s in sessions)
    kernels = sum(d["kernels"] for s in sessions for d in s["devices"])
    wall_ns = sum(s["duration_ns"] or 0 for s in sessions)
    row = {"rank": r.rank, "label": r.label, "host": r.host, "run_id": r.run_id,
           "base_path": r.logs.base, "sessions": len(sessions), "kernels": kernels,
           "gpu_busy_ns": gpu_ns, "wall_ns": wall_ns,
           "busy_share": gpu_ns / wall_ns if wall_ns else None, "complete": None}
    scopes: dict[str, list[int]] = {}
    for s in sessions:
        for sc in s["scopes"]:
            if sc["path"] == model.NO_SCOPE:
                continue
            v = scopes.setdefault(sc["path"], [0, 0, 0])
            v[0] += sc["calls"]
            v[1] += sc["wall_ns"]
            v[2] += sc["gpu_total_ns"]
    return row, scopes, short


def scope_table(ranks: list[RankLog], scopes: dict) -> list[dict]:
    scope_rows = []
    for path, per_rank in sorted(scopes.items()):
        by_wall = sorted(per_rank.items(), key=lambda kv: (kv[1][1], kv[0]))
        (fast, fv), (slow, sv) = by_wall[0], by_wall[-1]
        scope_rows.append({"path": path, "ranks": len(per_rank), "calls": sum(v[0] for v in per_rank.values()),
                           "fastest_rank": ranks[fast].label, "fastest_wall_ns": fv[1],
                           "slowest_rank": ranks[slow].label, "slowest_wall_ns": sv[1],
                           "spread_ns": sv[1] - fv[1],
                           "wall_ns_by_rank": {ranks[k].label: v[1] for k, v in sorted(per_rank.items())}})
    return scope_rows


def missing_ranks(ranks: list[RankLog]) -> list[int]:
    """Ranks of the job (by the world size its ranks recorded) that no
    recording here claims."""
    sizes = [r.world_size for r in ranks if r.rank is not None and r.world_size > 0]
    if not sizes:
        return []
    have = {r.rank for r in ranks}
    return [k for k in range(max(sizes)) if k not in have]


def render_text(data: dict) -> str:
    out = [f"kovra report: {len(data['ranks'])} ranks"]
    out += table("GPU busy time per rank (kernels, copies and sets)",
                 ["rank", "host", "sessions", "kernels", "GPU busy", "wall", "busy"],
                 [[r["label"], r["host"] or "-", r["sessions"], r["kernels"], fmt_ns(r["gpu_busy_ns"]),
                   fmt_ns(r["wall_ns"]), fmt_pct(r["busy_share"]) if r["busy_share"] is not None else "-"]
                  for r in data["ranks"]], right={2, 3, 4, 5, 6})
    if data["scopes"]:
        out += table("Slowest rank per scope (wall time in the scope, all calls)",
                     ["scope", "ranks", "calls", "slowest", "wall", "fastest", "wall", "spread"],
                     [[clip(s["path"]), s["ranks"], s["calls"], s["slowest_rank"], fmt_ns(s["slowest_wall_ns"]),
                       s["fastest_rank"], fmt_ns(s["fastest_wall_ns"]), fmt_ns(s["spread_ns"])]
                      for s in data["scopes"]], right={1, 2, 4, 6, 7})
    if data.get("collectives"):
        out += collectives.render_text(data["collectives"])
    notes = []
    if data.get("missing_ranks"):
        notes.append(f"  ranks without a recording here: {_ranges(data['missing_ranks'])}; the others are analysed")
    if data.get("cut_short"):
        notes.append(f"  recordings cut short (no shutdown record): {', '.join(data['cut_short'])}; "
                     "what they hold is analysed")
    if notes:
        out += ["", "Incomplete job"] + notes
    return "\n".join(out) + "\n"


def _ranges(numbers: list[int]) -> str:
    parts, start = [], None
    for i, n in enumerate(numbers):
        if start is None:
            start = n
        if i + 1 == len(numbers) or numbers[i + 1] != n + 1:
            parts.append(str(start) if start == n else f"{start}-{n}")
            start = None
    return ",".join(parts)
