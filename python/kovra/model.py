"""The model of a recording: one streaming pass over its files, folded into
per-session totals and tables as plain data, which every tool renders.

`Aggregator.add` folds one record at a time into per-session totals; it
keeps no record. What it holds grows with the number of distinct kernel
names, scope paths, launch configurations and source lines, and with the
scopes open at one moment, not with the length of the log (kernel
durations: see `stats.DurationStats`). `build` returns the tables; the JSON
output of `kovra report` is exactly that.
"""

from __future__ import annotations

import json
import operator
import os
import re
from array import array

from .logfiles import (LOSS_SOURCES, REQUIRED, LogSet, Problems, as_int, clip_example, is_number, issued_in, shown,
                       static_devices)
from .fastread import read_device_file, read_records
from .formatting import short_reason
from .progress import EVERY, Progress
from .stats import DurationStats
from .memory import Memory
from .telemetry import Telemetry

NO_SCOPE = "(no scope)"
SASS_METRIC = "smsp__sass_inst_executed"


class Session:
    def __init__(self, session_id: str) -> None:
        self.session_id = session_id
        self.app = ""
        self.pid = None
        self.log_path = ""
        self.init_ns = None
        self.shutdown_ns = None
        self.first_ns = None
        self.last_ns = None
        self.static_devices: list[dict] = []
        self.counts: dict[str, int] = {}
        self.device_time: dict[int, list[int]] = {}  # device -> [kernels, copies, sets, ns]
        self.kernels: dict[str, DurationStats] = {}
        self.scopes: dict[str, list[int]] = {}  # path -> [kernels, copies, sets, gpu ns, calls, wall ns]
        self.open_scopes: dict[tuple, list[int]] = {}
        self.transfers: dict[tuple, list[int]] = {}  # (kind, src, dst) -> [count, bytes, ns]
        self.launches: dict[tuple, list] = {}
        self.stacks: dict[str, list[int]] = {}  # stack_trace -> [kernels, copies, sets, gpu ns]
        self.pc_lines: dict[tuple, dict[str, int]] = {}
        self.pc_reasons: dict[str, int] = {}
        self.pc_records = 0  # profile_sample records with PC samples; each counts sample_count samples
        self.sass_lines: dict[tuple, list] = {}  # (file, line, function) -> [records, executed]
        self.sass_has_counts = False
        self.periods: dict[str, list[int]] = {}  # name -> [count, ns]
        self.open_periods: list[tuple[str, int]] = []
        self.lines = 0  # every line of the session, init and shutdown in each channel
        self.lost: dict[str, int] = {}  # source -> summed counts of its records_lost lines
        self.summary: dict | None = None  # "written" and "lost" of the session_summary
        self.tracing_failure = ""  # "reason" of the subscribe records_lost line: why GPU tracing did not start
        # Kernels of graph launches: graph id -> node id -> [kernel name, count, ns]
        self.graphs: dict[int, dict[int, list]] = {}
        self.telemetry = Telemetry()  # GPU power, energy, clocks (telemetry.py)
        self.memory = Memory()  # allocations and frees (memory.py)

    def seen(self, ts: int) -> None:
        if ts <= 0:
            return
        if self.first_ns is None or ts < self.first_ns:
            self.first_ns = ts
        if self.last_ns is None or ts > self.last_ns:
            self.last_ns = ts

    def merge(self, o: "Session") -> None:
        """Adds the totals of the same session read from other files."""
        if not self.app:
            self.app = o.app
        if self.pid is None:
            self.pid = o.pid
        if self.init_ns is None and o.init_ns is not None:
            self.init_ns, self.log_path, self.static_devices = o.init_ns, o.log_path, o.static_devices
        if self.shutdown_ns is None:
            self.shutdown_ns = o.shutdown_ns
        for ts in (o.first_ns, o.last_ns):
            if ts is not None:
                self.seen(ts)
        for k, v in o.counts.items():
            # init and shutdown lines repeat in every channel: once is once.
            self.counts[k] = max(self.counts.get(k, 0), v) if k in ("init", "shutdown") else self.counts.get(k, 0) + v
        _add_lists(self.device_time, o.device_time)
        for name, d in o.kernels.items():
            mine = self.kernels.get(name)
            if mine is None:
                self.kernels[name] = d
            else:
                mine.merge(d)
        _add_lists(self.scopes, o.scopes)
        for key, stack in o.open_scopes.items():
            self.open_scopes.setdefault(key, []).extend(stack)
        _add_lists(self.transfers, o.transfers)
        _add_lists(self.stacks, o.stacks)
        for key, v in o.launches.items():
            mine = self.launches.get(key)
            if mine is None:
                self.launches[key] = v
            else:
                mine[0] += v[0]
                mine[1] += v[1]
        for key, reasons in o.pc_lines.items():
            mine = self.pc_lines.setdefault(key, {})
            for r, n in reasons.items():
                mine[r] = mine.get(r, 0) + n
        for r, n in o.pc_reasons.items():
            self.pc_reasons[r] = self.pc_reasons.get(r, 0) + n
        self.pc_records += o.pc_records
        for key, v in o.sass_lines.items():
            mine = self.sass_lines.get(key)
            if mine is None:
                self.sass_lines[key] = v
            else:
                mine[0] += v[0]
                mine[1] += v[1]
        self.sass_has_counts = self.sass_has_counts or o.sass_has_counts
        _add_lists(self.periods, o.periods)
        self.open_periods.extend(o.open_periods)
        self.lines += o.lines
        for source, n in o.lost.items():
            self.lost[source] = self.lost.get(source, 0) + n
        if self.summary is None:
            self.summary = o.summary
        self.tracing_failure = self.tracing_failure or o.tracing_failure
        for graph, nodes in o.graphs.items():
            mine = self.graphs.setdefault(graph, {})
            for node, v in nodes.items():
                if node in mine:
                    mine[node][1] += v[1]
                    mine[node][2] += v[2]
                else:
                    mine[node] = v
        self.telemetry.merge(o.telemetry)
        self.memory.merge(o.memory)

    @property
    def start_ns(self):
        return self.init_ns if self.init_ns is not None else self.first_ns

    @property
    def end_ns(self):
        if self.shutdown_ns is not None:
            return self.shutdown_ns
        return self.last_ns


def _add_lists(mine: dict, other: dict) -> None:
    for key, v in other.items():
        m = mine.get(key)
        if m is None:
            mine[key] = list(v)
        else:
            for i, x in enumerate(v):
                m[i] += x


class Aggregator:
    def __init__(self, problems: Problems) -> None:
        self.problems = problems
        self.sessions: dict[str, Session] = {}
        self._handlers = {kind: getattr(self, "_" + kind) for kind in REQUIRED}
        self._last_sid = None
        self._last = None
        self._scope_of: dict[tuple, str] = {}  # (user_scope, depth) -> scope path

    def session(self, rec: dict) -> Session:
        sid = rec["session_id"]
        if sid == self._last_sid:  # records of one session mostly follow each other
            return self._last
        sid = str(sid)
        s = self.sessions.get(sid)
        if s is None:
            s = self.sessions[sid] = Session(sid)
        if not s.app and isinstance(rec.get("app"), str):
            s.app = rec["app"]
        if s.pid is None and type(rec.get("pid")) is int and is_number(rec["pid"]):
            s.pid = rec["pid"]
        if s.app and s.pid is not None:
            self._last_sid, self._last = sid, s
        return s

    def add(self, channel: str, rec: dict) -> bool:
        """Folds one record in; False when it had to be left out."""
        kind = rec["type"]
        s = self.session(rec)
        s.counts[kind] = s.counts.get(kind, 0) + 1
        s.lines += 1
        try:
            self._handlers[kind](s, rec)
        except Exception as e:
            # `read_file` has checked every member the handlers use, so this
            # is a combination nobody foresaw: the record is left out, and
            # counted, rather than the whole report.
            s.counts[kind] -= 1
            s.lines -= 1
            self.problems.skip("unusable record", clip_example(f"{kind}: {type(e).__name__}: {e}"))
            return False
        return True

    def finish(self) -> None:
        """Closes what the log left open and flags it."""
        for s in self.sessions.values():
            for (_, _, path), stack in s.open_scopes.items():
                for _ in stack:
                    self.problems.add("scope without scope_end", f"session {s.session_id[:8]}: {path}")
            s.open_scopes.clear()
            for name, start in s.open_periods:
                end = s.end_ns
                if end is not None and end >= start:
                    p = s.periods.setdefault(name, [0, 0])
                    p[0] += 1
                    p[1] += end - start
            s.open_periods.clear()
            if s.init_ns is None:
                self.problems.add("session without init record", s.session_id)

    # Lifecycle and system records.

    def _init(self, s: Session, r: dict) -> None:
        # The same init line is written to all three channels.
        s.counts["init"] -= 1
        if s.init_ns is not None:
            return
        s.counts["init"] += 1
        s.init_ns = r["ts_ns"]
        s.seen(r["ts_ns"])
        s.log_path = shown(r.get("log_path", ""))
        s.static_devices = static_devices(r)

    def _shutdown(self, s: Session, r: dict) -> None:
        s.counts["shutdown"] -= 1
        if s.shutdown_ns is not None:
            return
        s.counts["shutdown"] += 1
        s.shutdown_ns = r["ts_ns"]
        s.seen(r["ts_ns"])

    def _run_info(self, s: Session, r: dict) -> None:
        # A rank's place in its job: read by `kovra merge` and the report
        # over several ranks (ranks.py), nothing to add up here.
        s.seen(r["ts_ns"])

    def _system_start(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        s.telemetry.observe(r)
        s.open_periods.append((str(r["name"]), r["ts_ns"]))

    def _system_stop(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        s.telemetry.observe(r)
        i = match_period(s.open_periods, str(r["name"]))
        if i is None:
            self.problems.add("system_stop without system_start", f"session {s.session_id[:8]}: {r['name']}")
            return
        name, start = s.open_periods.pop(i)
        p = s.periods.setdefault(name, [0, 0])
        p[0] += 1
        p[1] += max(0, r["ts_ns"] - start)

    def _system_sample(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        s.telemetry.observe(r)

    # Losses: the recorder writes a records_lost line whenever a counter
    # grew, and one session_summary with the session's totals at shutdown.

    def _records_lost(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        s.lost[r["source"]] = s.lost.get(r["source"], 0) + r["count"]
        if r["source"] == "subscribe" and isinstance(r.get("reason"), str) and not s.tracing_failure:
            s.tracing_failure = r["reason"]

    def _session_summary(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        if s.summary is None:
            s.summary = {"written": r["written"], "lost": r["lost"]}

    # Device records.

    def _device(self, s: Session, r: dict, slot: int) -> int:
        start, end = r["start_ns"], r["end_ns"]
        if start > 0 and (s.first_ns is None or start < s.first_ns):
            s.first_ns = start
        if s.last_ns is None or end > s.last_ns:
            s.last_ns = end
        ns = max(0, end - start)
        dev = s.device_time.setdefault(as_int(r["device_id"]), [0, 0, 0, 0])
        dev[slot] += 1
        dev[3] += ns
        key = (r.get("user_scope"), r.get("scope_depth"))
        path = self._scope_of.get(key) if type(key[0]) is str and type(key[1]) is int else None
        if path is None:
            path = issued_in(r)[0] or NO_SCOPE
            if type(key[0]) is str and type(key[1]) is int:
                self._scope_of[key] = path
        sc = s.scopes.get(path)
        if sc is None:
            sc = s.scopes[path] = [0, 0, 0, 0, 0, 0]
        sc[slot] += 1
        sc[3] += ns
        stack = r.get("stack_trace")
        st = None
        if type(stack) is str and stack:
            st = s.stacks.get(stack)
            if st is None:
                st = s.stacks[stack] = [0, 0, 0, 0]
            st[slot] += 1
            st[3] += ns
        self._device_totals = (dev, sc, st)
        return ns

    def _kernel_event(self, s: Session, r: dict) -> None:
        ns = self._device(s, r, 0)
        name = str(r["name"])
        k = s.kernels.get(name)
        if k is None:
            k = s.kernels[name] = DurationStats()
        k.add(ns)
        graph = as_int(r.get("graph_id"))
        if graph > 0:
            node = s.graphs.setdefault(graph, {}).setdefault(as_int(r.get("graph_node_id")), [name, 0, 0])
            node[1] += 1
            node[2] += ns
        if r.get("has_details") is True:
            key = (name, as_int(r["device_id"]), r.get("grid", ""), r.get("block", ""),
                   as_int(r.get("num_regs")), as_int(r.get("static_shared_bytes")),
                   as_int(r.get("dyn_shared_bytes")))
            entry = s.launches.get(key)
            if entry is None:
                entry = s.launches[key] = [
                    1, ns, shown(r.get("occupancy", 0)), shown(r.get("limiting_resource", "")),
                    as_int(r.get("max_active_blocks")), shown(r.get("reg_occupancy", 0)),
                    shown(r.get("smem_occupancy", 0)), shown(r.get("warp_occupancy", 0)),
                    shown(r.get("block_occupancy", 0))]
            else:
                entry[0] += 1
                entry[1] += ns
        else:
            entry = None
            s.counts["kernel_without_details"] = s.counts.get("kernel_without_details", 0) + 1
        self.kernel_totals = (s, *self._device_totals, k, entry)

    @staticmethod
    def repeat_kernels(totals: tuple, starts: array, ends: array) -> None:
        """What `_kernel_event` does for records that differ from the one it
        took last only in their times (and in members no table uses): the
        totals it left in `kernel_totals` grow by one launch per pair of
        `starts` and `ends`. Kept beside `_kernel_event` so the two stay
        alike."""
        n = len(starts)
        if n == 0:
            return
        s, dev, sc, st, k, launch = totals
        durations = array("q", map(operator.sub, ends, starts))
        if min(durations) < 0:
            durations = array("q", (d if d > 0 else 0 for d in durations))
        ns = sum(durations)
        counts = s.counts
        counts["kernel_event"] += n
        s.lines += n
        first = min(starts)
        if first <= 0:
            first = min((t for t in starts if t > 0), default=None)
        if first is not None and (s.first_ns is None or first < s.first_ns):
            s.first_ns = first
        last = max(ends)
        if s.last_ns is None or last > s.last_ns:
            s.last_ns = last
        dev[0] += n
        dev[3] += ns
        sc[0] += n
        sc[3] += ns
        if st is not None:
            st[0] += n
            st[3] += ns
        k.add_many(durations)
        if launch is None:
            counts["kernel_without_details"] = counts.get("kernel_without_details", 0) + n
        else:
            launch[0] += n
            launch[1] += ns

    def _transfer(self, s: Session, r: dict, key: tuple, slot: int) -> None:
        ns = self._device(s, r, slot)
        t = s.transfers.get(key)
        if t is None:
            t = s.transfers[key] = [0, 0, 0]
        t[0] += 1
        t[1] += r["bytes"]
        t[2] += ns

    def _memcpy_event(self, s: Session, r: dict) -> None:
        key = (str(r.get("copy_kind", "Unknown")), str(r.get("src_kind", "")), str(r.get("dst_kind", "")))
        self._transfer(s, r, key, 1)

    def _memset_event(self, s: Session, r: dict) -> None:
        self._transfer(s, r, ("memset", "", ""), 2)

    def _memory_event(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        s.memory.add(r)

    # Scope channel.

    def _scope_begin(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        key = (r.get("pid"), r.get("scope_depth"), r["user_scope"])
        s.open_scopes.setdefault(key, []).append(r["ts_ns"])
        s.telemetry.begin(r)
        s.telemetry.observe(r)

    def _scope_end(self, s: Session, r: dict) -> None:
        s.seen(r["ts_ns"])
        key = (r.get("pid"), r.get("scope_depth"), r["user_scope"])
        stack = s.open_scopes.get(key)
        if not stack:
            self.problems.add("scope_end without scope_begin", f"session {s.session_id[:8]}: {r['user_scope']}")
            return
        start = stack.pop()
        if not stack:
            del s.open_scopes[key]
        s.telemetry.end(r, r["ts_ns"] - start)
        s.telemetry.observe(r)
        s.memory.scope_call(r["user_scope"], start, r["ts_ns"])
        sc = s.scopes.get(r["user_scope"])
        if sc is None:
            sc = s.scopes[r["user_scope"]] = [0, 0, 0, 0, 0, 0]
        sc[4] += 1
        sc[5] += max(0, r["ts_ns"] - start)

    def _profile_sample(self, s: Session, r: dict) -> None:
        if type(r.get("ts_ns")) is int:
            s.seen(r["ts_ns"])
        file = str(r["source_file"])
        line = r["source_line"]
        count = r.get("sample_count", 0)
        if count > 0:
            s.pc_records += 1
            reason = str(r.get("reason_name", ""))
            key = (file, line, str(r.get("function_name", "")))
            reasons = s.pc_lines.setdefault(key, {})
            reasons[reason] = reasons.get(reason, 0) + count
            s.pc_reasons[reason] = s.pc_reasons.get(reason, 0) + count
        metric = r.get("metric_name")
        if count > 0 and not metric:
            return
        # An instruction-count record: without a metric value each record
        # stands for one patched instruction of that line.
        key = (file, line, str(r.get("function_name", "")))
        entry = s.sass_lines.get(key)
        if entry is None:
            entry = s.sass_lines[key] = [0, 0]
        entry[0] += 1
        if metric == SASS_METRIC and type(r.get("metric_value")) is int:
            entry[1] += r["metric_value"]
            s.sass_has_counts = True


def match_period(open_periods: list, name: str):
    """A stop ends the latest open period of its name; the automatic pair is
    named sampling_start/sampling_end; failing both, the stop ends whatever
    period runs, as the recorder does."""
    for wanted in (name, "sampling_start" if name == "sampling_end" else None):
        if wanted is None:
            continue
        for i in range(len(open_periods) - 1, -1, -1):
            if open_periods[i][0] == wanted:
                return i
    return len(open_periods) - 1 if open_periods else None


# Device files are most of a recording and independent of each other, so
# on a machine with several cores each is read by its own process and the
# totals are merged; the scope and system channels, whose begin and end
# records pair up across files, are read in order meanwhile.
PARALLEL_MIN_BYTES = 64 << 20


# Bytes the worker processes have read, for the progress line; set in each
# worker by `_worker_start`.
_worker_bytes = None


def _worker_start(counter) -> None:
    global _worker_bytes
    _worker_bytes = counter


def _count_worker_bytes(n: int) -> None:
    with _worker_bytes.get_lock():
        _worker_bytes.value += n


def _read_files(paths: list[str]) -> tuple[dict, Problems]:
    problems = Problems()
    agg = Aggregator(problems)
    for path in paths:
        read_device_file(path, problems, agg, _count_worker_bytes if _worker_bytes is not None else None)
    return agg.sessions, problems


def _read_channels(logs: LogSet, channels) -> tuple[dict, Problems]:
    """The files of `channels` in order, in one worker: the scope channel's
    begin and end records pair up across its files."""
    problems = Problems()
    agg = Aggregator(problems)
    _read_in_order(logs, agg, problems, channels, _count_worker_bytes if _worker_bytes is not None else None)
    return agg.sessions, problems


def _file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _jobs(device_files: list[str]) -> int:
    if len(device_files) < 2:
        return 1
    size = sum(_file_size(p) for p in device_files)
    if size < PARALLEL_MIN_BYTES:
        return 1
    return min(len(device_files), len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
               else os.cpu_count() or 1)


def _read_in_order(logs: LogSet, agg: "Aggregator", problems: Problems, channels, progress, sink=None) -> None:
    """Reads the files of `channels` in order into `agg`: device files
    through the fast reader, the others record by record. `progress(n)` is
    told of every n bytes read; `sink` (see `aggregate`) sees every record
    taken."""
    for channel in channels:
        for f in logs.files.get(channel, ()):
            if channel == "device":
                read_device_file(f.path, problems, agg, progress, sink)
                continue
            for rec in read_records(f.path, problems):
                if agg.add(channel, rec) and sink is not None:
                    sink.record(rec)
            if progress is not None:
                progress(_file_size(f.path))


def aggregate(logs: LogSet, problems: Problems, jobs: int | None = None, progress: Progress | None = None,
              sink=None) -> Aggregator:
    """Reads the recording once into an Aggregator. A `sink` is handed every
    record taken in the same reading (`fastread.read_device_file` tells
    how), so that other analyses need not read the files again; it reads
    in this process."""
    device = [f.path for f in logs.files.get("device", ())]
    if progress is None:
        progress = Progress(sum(_file_size(f.path) for files in logs.files.values() for f in files))
    jobs = 1 if sink is not None else _jobs(device) if jobs is None else jobs
    pool = None
    if jobs > 1:
        # Imported here: most reads are done in this process, and these
        # modules are a fair part of a short run's start-up.
        import concurrent.futures
        import multiprocessing
        try:
            ctx = multiprocessing.get_context("fork")
            counter = ctx.Value("q", 0)
            pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx, initializer=_worker_start,
                                                          initargs=(counter,))
        except (OSError, ValueError, NotImplementedError):
            pool = None  # no process support here (no fork, no semaphores): read in this process
    if pool is None:
        logs.check_rotations(problems)
        agg = Aggregator(problems)
        _read_in_order(logs, agg, problems, ("device", "scope", "system"), progress.add, sink)
        progress.finish()
        agg.finish()
        return agg

    logs.check_rotations(problems)
    merged: dict[str, Session] = {}

    def take(part) -> None:
        sessions, part_problems = part.result()
        problems.merge(part_problems)
        for sid, sess in sessions.items():
            if sid in merged:
                merged[sid].merge(sess)
            else:
                merged[sid] = sess

    with pool:
        # The scope and system channels in one worker from the start; the
        # device files a few at a time, their totals merged in file order
        # as they come, so that no more than a few wait in memory.
        rest = pool.submit(_read_channels, logs, ("scope", "system"))
        todo = list(reversed(device))
        running = []
        while todo or running:
            while todo and len(running) < jobs + 1:
                running.append(pool.submit(_read_files, [todo.pop()]))
            while running and running[0].done():
                take(running.pop(0))
            if running:
                progress.set(counter.value)
                concurrent.futures.wait(running[:1], timeout=EVERY)
        while not rest.done():
            progress.set(counter.value)
            concurrent.futures.wait([rest], timeout=EVERY)
        progress.finish()
        take(rest)
    agg = Aggregator(problems)
    agg.sessions = merged
    agg.finish()
    return agg


def pick_sessions(agg: Aggregator, wanted: str | None) -> list[Session]:
    sessions = sorted(agg.sessions.values(), key=lambda s: (s.start_ns or 0, s.session_id))
    if wanted is None:
        return sessions
    chosen = [s for s in sessions if s.session_id.startswith(wanted)]
    if len(chosen) != 1:
        known = ", ".join(s.session_id for s in sessions) or "none"
        what = "matches no session" if not chosen else "matches several sessions"
        raise LookupError(f"--session '{wanted}' {what}; sessions in this log: {known}")
    return chosen


# Tables as plain data: the JSON output is exactly this, the text output
# formats it.

DEVICE_RECORDS = ("kernel_event", "memcpy_event", "memset_event")
_DEVICE_WORK = "kernels, copies and sets"
# What each kind of loss is a share of: a lost record would have been one
# of these. PC sampling loses samples, which PC sample records carry in
# numbers; a failed subscription has no count at all.
LOSS_OF = {"ring": _DEVICE_WORK, "cupti": _DEVICE_WORK, "cupti_buffer": _DEVICE_WORK, "pending": _DEVICE_WORK,
           "pc_sampling": "PC samples", "stack": _DEVICE_WORK, "write": "lines"}
NO_TRACING = "GPU tracing did not start: no kernels, copies or sets were recorded"


def no_tracing_note(reason: str) -> str:
    """The words for a failed subscription, with the recorder's reason (CUPTI's
    result, the tool holding CUPTI) when its line gave one."""
    return f"{NO_TRACING} ({reason})" if reason else NO_TRACING


def losses(s: Session, pc_samples: int) -> dict:
    """What the session lost, by source. The summary has the totals when the
    session shut down; without one (the process ended first) the
    records_lost lines are summed, which may miss the last few losses."""
    if s.summary is not None:
        lost, written = s.summary["lost"], s.summary["written"]
        due = {_DEVICE_WORK: sum(written.get(k, 0) for k in DEVICE_RECORDS), "lines": sum(written.values())}
    else:
        lost = s.lost
        due = {_DEVICE_WORK: sum(s.counts.get(k, 0) for k in DEVICE_RECORDS), "lines": s.lines}
    due["PC samples"] = pc_samples
    order = {name: i for i, name in enumerate(LOSS_SOURCES)}
    sources = {}
    for source in sorted(lost, key=lambda x: (order.get(x, len(order)), x)):
        n = lost[source]
        if source == "subscribe":
            sources[source] = {"count": n, "share": None, "of": None, "written": None,
                               "note": no_tracing_note(s.tracing_failure), "reason": s.tracing_failure}
        elif n > 0:
            of = LOSS_OF.get(source)
            written = due[of] if of else None
            share = n / (n + written) if written is not None else None
            sources[source] = {"count": n, "share": share, "of": of, "written": written}
    return {"complete": not sources, "summary": s.summary is not None,
            "gpu_tracing_started": "subscribe" not in sources, "sources": sources}


def session_tables(s: Session, top: int) -> dict:
    gpu_ns = sum(d[3] for d in s.device_time.values())
    kernel_ns = sum(k.total for k in s.kernels.values())

    kernels = []
    for name, k in sorted(s.kernels.items(), key=lambda kv: (-kv[1].total, kv[0])):
        p50, p95 = k.percentiles(50, 95)
        kernels.append({"name": name, "count": k.count, "total_ns": k.total, "mean_ns": k.mean(),
                        "p50_ns": p50, "p95_ns": p95, "max_ns": k.max,
                        "share": k.total / gpu_ns if gpu_ns else 0.0,
                        "exact_percentiles": k.exact})

    inclusive: dict[str, int] = {}
    for path, v in s.scopes.items():
        if path == NO_SCOPE:
            continue
        parts = path.split("|")
        for i in range(1, len(parts) + 1):
            prefix = "|".join(parts[:i])
            inclusive[prefix] = inclusive.get(prefix, 0) + v[3]
    scopes = []
    for path, v in s.scopes.items():
        scopes.append({"path": path, "kernels": v[0], "copies": v[1], "sets": v[2],
                       "gpu_self_ns": v[3], "gpu_total_ns": inclusive.get(path, v[3]),
                       "share": (inclusive.get(path, v[3]) / gpu_ns) if gpu_ns else 0.0,
                       "calls": v[4], "wall_ns": v[5]})
    scopes.sort(key=lambda x: (x["path"] == NO_SCOPE, x["path"]))

    transfers = []
    for (kind, src, dst), (count, nbytes, ns) in sorted(s.transfers.items(), key=lambda kv: -kv[1][1]):
        transfers.append({"kind": kind, "src_kind": src, "dst_kind": dst, "count": count, "bytes": nbytes,
                          "total_ns": ns, "bandwidth_gbps": nbytes / ns if ns else None})

    launches = []
    for key, v in sorted(s.launches.items(), key=lambda kv: (-kv[1][1], kv[0][0])):
        name, dev, grid, block, regs, static_smem, dyn_smem = key
        launches.append({"name": name, "device_id": dev, "grid": grid, "block": block, "registers": regs,
                         "static_shared_bytes": static_smem, "dynamic_shared_bytes": dyn_smem,
                         "count": v[0], "total_ns": v[1], "occupancy": v[2], "limiting_resource": v[3],
                         "max_active_blocks": v[4], "reg_occupancy": v[5], "smem_occupancy": v[6],
                         "warp_occupancy": v[7], "block_occupancy": v[8]})

    pc_total = sum(s.pc_reasons.values())
    pc_lines = []
    for (file, line, func), reasons in s.pc_lines.items():
        n = sum(reasons.values())
        pc_lines.append({"source_file": file, "source_line": line, "function": func, "samples": n,
                         "share": n / pc_total if pc_total else 0.0,
                         "stall_reasons": dict(sorted(reasons.items(), key=lambda kv: (-kv[1], kv[0])))})
    pc_lines.sort(key=lambda x: (-x["samples"], x["source_file"], x["source_line"]))
    stall_reasons = [{"reason": r, "label": short_reason(r), "samples": n,
                      "share": n / pc_total if pc_total else 0.0}
                     for r, n in sorted(s.pc_reasons.items(), key=lambda kv: (-kv[1], kv[0]))]

    sass_lines = []
    for (file, line, func), (records, instructions) in s.sass_lines.items():
        sass_lines.append({"source_file": file, "source_line": line, "function": func,
                           "instructions": records, "executed": instructions if s.sass_has_counts else None})
    if s.sass_has_counts:
        sass_lines.sort(key=lambda x: (-x["executed"], -x["instructions"], x["source_file"], x["source_line"],
                                       x["function"]))
    else:
        sass_lines.sort(key=lambda x: (-x["instructions"], x["source_file"], x["source_line"], x["function"]))

    launch_sites, launch_stacks = launch_site_tables(s.stacks, gpu_ns)

    periods = [{"name": n, "count": c, "total_ns": ns} for n, (c, ns) in sorted(s.periods.items())]

    # Each launch of a graph runs each of its nodes once.
    graphs = []
    for graph, nodes in s.graphs.items():
        rows = [{"node_id": node, "name": name, "count": count, "total_ns": ns}
                for node, (name, count, ns) in sorted(nodes.items())]
        graphs.append({"graph_id": graph, "launches": max(n["count"] for n in rows),
                       "kernels": sum(n["count"] for n in rows), "total_ns": sum(n["total_ns"] for n in rows),
                       "nodes": rows})
    graphs.sort(key=lambda g: (-g["total_ns"], g["graph_id"]))

    devices = []
    static = {as_int(d.get("id"), -1): d for d in s.static_devices}
    for dev_id in sorted(set(static) | set(s.device_time)):
        d = static.get(dev_id, {})
        t = s.device_time.get(dev_id, [0, 0, 0, 0])
        devices.append({"id": dev_id, "name": d.get("name", ""),
                        "compute_capability": f"{d['compute_major']}.{d.get('compute_minor', 0)}"
                        if "compute_major" in d else "",
                        "multiprocessors": d.get("multi_processor_count"),
                        "kernels": t[0], "copies": t[1], "sets": t[2], "gpu_ns": t[3]})

    def cut(rows):
        return rows if top <= 0 else rows[:top]

    start, end = s.start_ns, s.end_ns
    return {
        "session_id": s.session_id, "app": s.app, "pid": s.pid, "log_path": s.log_path,
        "start_ns": start, "end_ns": end,
        "duration_ns": (end - start) if start is not None and end is not None else None,
        "complete": s.init_ns is not None and s.shutdown_ns is not None,
        "devices": devices,
        "records": {k: v for k, v in sorted(s.counts.items())},
        "gpu_ns": gpu_ns, "kernel_ns": kernel_ns,
        "kernels": cut(kernels), "kernel_names": len(kernels),
        "scopes": scopes,
        "transfers": transfers,
        "launches": cut(launches), "launch_configs": len(launches),
        "launch_sites": cut(launch_sites), "launch_site_count": len(launch_sites),
        "launch_stacks": cut(launch_stacks), "launch_stack_count": len(launch_stacks),
        "stall_reasons": stall_reasons, "pc_samples": pc_total, "pc_sample_records": s.pc_records,
        "sass_records": sum(v[0] for v in s.sass_lines.values()),
        "pc_lines": cut(pc_lines),
        "sass_lines": cut(sass_lines), "sass_has_counts": s.sass_has_counts,
        "system_periods": periods,
        "graphs": graphs,
        "lost": losses(s, pc_total),
        "telemetry": s.telemetry.tables(),
        "memory": s.memory.tables(top),
    }


# A Python frame of a launch stack: "function (dir/file.py:line)".
_PY_FRAME = re.compile(r"\(([^()]*:\d+)\)$")


def launch_site(stack: str) -> str:
    """The innermost frame of the program: the `file.py:line` of the
    innermost Python frame, or the innermost frame of a native stack."""
    frames = stack.split("|")
    for frame in reversed(frames):
        m = _PY_FRAME.search(frame)
        if m:
            return m.group(1)
    return frames[-1]


def launch_site_tables(stacks: dict, gpu_ns: int) -> tuple[list, list]:
    """GPU work per launch site and per whole stack, largest GPU time first."""
    def row(key, name, v):
        return {key: name, "kernels": v[0], "copies": v[1], "sets": v[2], "count": v[0] + v[1] + v[2],
                "gpu_ns": v[3], "share": v[3] / gpu_ns if gpu_ns else 0.0}

    sites: dict[str, list[int]] = {}
    for stack, v in stacks.items():
        m = sites.setdefault(launch_site(stack), [0, 0, 0, 0])
        for i, x in enumerate(v):
            m[i] += x
    order = lambda r: (-r["gpu_ns"], -r["count"], r.get("site", r.get("stack")))  # noqa: E731
    by_site = sorted((row("site", k, v) for k, v in sites.items()), key=order)
    by_stack = sorted((row("stack", k, v) for k, v in stacks.items()), key=order)
    return by_site, by_stack


def build(logs: LogSet, problems: Problems, session: str | None = None, top: int = 20,
          jobs: int | None = None) -> dict:
    agg = aggregate(logs, problems, jobs)
    sessions = pick_sessions(agg, session)
    return {"base_path": logs.base,
            "files": {c: [f.path for f in fs] for c, fs in logs.files.items()},
            "sessions": [session_tables(s, top) for s in sessions],
            "skipped": problems.as_dict()}


def to_json(report: dict) -> str:
    return json.dumps(report, indent=2, ensure_ascii=False)


