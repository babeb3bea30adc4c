"""The timeline both exporters draw: tracks of slices, counters and flows.

Tracks, per session:
- host: "CUDA API" (the call behind each kernel, copy and set), one
  "scopes: <root>" track per outermost scope name (the recorder does not
  log threads, and threads normally differ in their outermost scope),
  "system periods", and the CPU and RAM counters;
- one process per GPU with one track per stream.

Viewers drop complete events that overlap on one track without nesting,
so every track is split into lanes: a slice goes to the first lane where
it starts after the previous slice ended (or, on nested tracks, fits
inside the slice still open). A lane past the first is shown as its own
track, "<track> #2", with the true times kept.

Memory stays flat however long the log: the first pass turns records into
compact items (arguments already rendered as JSON text) and sorts them in
runs of `RUN_ITEMS`, spilled to temporary files; `Timeline.items` merges
the runs and assigns lanes on the way, so only open slices and the runs'
read-ahead are held.
"""

from __future__ import annotations

import heapq
import json
import marshal
import os
import tempfile
from dataclasses import dataclass

from .logfiles import LogSet, Problems, as_int, clip_example, is_number, issued_in, shown, static_devices
from .memory import InUse
from .model import match_period

RUN_ITEMS = 100_000
_BATCH = 2048

# Item layouts, sorted as tuples: time first; at one time slices before
# counters before instants, longer slices first; `seq` keeps the order
# total and stable.
#   slice:   (start, 0, -duration, seq, track, name, category, args JSON, flow)
#   counter: (ts,    1, 0,         seq, track, value)
#   instant: (ts,    2, 0,         seq, pid,   name, args JSON)
# flow: 0 none, +id the API call of flow id, -id the GPU work of flow id.
# An instant marks a moment of a whole process (records were lost), so it
# has no track.
SLICE, COUNTER, INSTANT = 0, 1, 2


def _args(args: dict) -> str:
    return json.dumps(args, ensure_ascii=False, separators=(",", ":"))


@dataclass
class Track:
    """One source track (before lanes): a stream, the API calls, a scope
    root, the periods, or a counter."""

    pid: int
    name: str
    sort: int
    nested: bool
    counter: bool = False


@dataclass
class Lane:
    """What a viewer shows as one track."""

    pid: int
    tid: int
    name: str
    sort: int
    counter: bool


@dataclass
class Process:
    pid: int
    name: str
    sort: int


class _Session:
    def __init__(self, index: int, sid: str) -> None:
        self.index = index
        self.sid = sid
        self.app = ""
        self.init_seen = False
        self.end_ns = None
        self.last_ns = 0
        self.device_names: dict[int, str] = {}
        self.devices: set[int] = set()
        self.open_scopes: dict[tuple, list] = {}
        self.open_periods: list = []
        self.memory = InUse()


class _Runs:
    """Items sorted in runs; the first runs go to temporary files once the
    buffer fills."""

    def __init__(self) -> None:
        self.buffer: list = []
        self.files: list = []
        self.dir = None

    def add(self, item: tuple) -> None:
        self.buffer.append(item)
        if len(self.buffer) >= RUN_ITEMS:
            self._spill()

    def _spill(self) -> None:
        if self.dir is None:
            self.dir = tempfile.TemporaryDirectory(prefix="kovra-export-")
        self.buffer.sort()
        path = os.path.join(self.dir.name, f"run{len(self.files)}")
        with open(path, "wb") as f:
            for i in range(0, len(self.buffer), _BATCH):
                data = marshal.dumps(self.buffer[i:i + _BATCH])
                f.write(len(data).to_bytes(8, "little"))
                f.write(data)
        self.files.append(path)
        self.buffer = []

    @staticmethod
    def _read(path: str):
        with open(path, "rb") as f:
            while size := f.read(8):
                yield from marshal.loads(f.read(int.from_bytes(size, "little")))

    def merged(self):
        if not self.files:
            self.buffer.sort()
            return iter(self.buffer)
        if self.buffer:
            self._spill()
        return heapq.merge(*(self._read(p) for p in self.files))

    def close(self) -> None:
        if self.dir is not None:
            self.dir.cleanup()
            self.dir = None


class Timeline:
    def __init__(self) -> None:
        self.processes: list[Process] = []
        self.tracks: list[Track] = []
        self.lanes: list[Lane] = []  # filled while `items` runs
        self.t0 = 0
        self.t1 = 0
        self.sessions: list = []  # (session id, app)
        self.slice_count = 0
        self._runs = _Runs()

    def items(self):
        """Yields, in time order, ("slice", start, end, lane, name, category,
        args JSON, depth, flow), ("counter", ts, lane, value) and
        ("instant", ts, pid, name, args JSON); lanes are indices into
        `self.lanes`, which grows as they appear."""
        lanes_of: dict[int, list] = {}  # track -> [(lane index, stack of open ends)]
        next_tid: dict[int, int] = {}
        try:
            for item in self._runs.merged():
                start, kind, neg_dur, _, track = item[:5]
                if kind == INSTANT:
                    yield ("instant", start, item[4], item[5], item[6])
                    continue
                t = self.tracks[track]
                if kind == COUNTER:
                    lanes = lanes_of.get(track)
                    if lanes is None:
                        lanes = lanes_of[track] = [(self._new_lane(t, 0, next_tid), None)]
                    yield ("counter", start, lanes[0][0], item[5])
                    continue
                end = start - neg_dur
                lanes = lanes_of.setdefault(track, [])
                for lane, stack in lanes:
                    while stack and stack[-1] <= start:
                        stack.pop()
                    if not stack or (t.nested and end <= stack[-1]):
                        break
                else:
                    lane, stack = self._new_lane(t, len(lanes), next_tid), []
                    lanes.append((lane, stack))
                depth = len(stack)
                stack.append(end)
                yield ("slice", start, end, lane, item[5], item[6], item[7], depth, item[8])
        finally:
            self._runs.close()

    def _new_lane(self, t: Track, number: int, next_tid: dict) -> int:
        tid = next_tid.get(t.pid, 1)
        next_tid[t.pid] = tid + 1
        name = t.name if number == 0 else f"{t.name} #{number + 1}"
        self.lanes.append(Lane(t.pid, tid, name, t.sort * 100 + number, t.counter))
        return len(self.lanes) - 1


class _Builder:
    def __init__(self, problems: Problems, session: str | None) -> None:
        self.problems = problems
        self.wanted = session
        self.sessions: dict[str, _Session] = {}
        self.track_ids: dict[tuple, int] = {}
        self.tl = Timeline()
        self.runs = self.tl._runs
        self.seq = 0
        self.next_flow = 1
        self.t0 = None
        self.t1 = None
        self.handlers = {
            "init": self._init, "shutdown": self._shutdown, "system_start": self._system_start,
            "system_stop": self._system_stop, "system_sample": self._gpu_counters, "scope_begin": self._scope_begin,
            "scope_end": self._scope_end, "kernel_event": self._kernel_event, "memcpy_event": self._memcpy_event,
            "memset_event": self._memset_event, "memory_event": self._memory_event, "profile_sample": None,
            "records_lost": self._records_lost,
            # A rank's place in its job is for `merge`, which lines ranks up.
            "run_info": None, "session_summary": None}

    def session(self, rec: dict) -> _Session | None:
        sid = str(rec["session_id"])
        if self.wanted is not None and not sid.startswith(self.wanted):
            return None
        s = self.sessions.get(sid)
        if s is None:
            s = self.sessions[sid] = _Session(len(self.sessions), sid)
        if not s.app and isinstance(rec.get("app"), str):
            s.app = rec["app"]
        return s

    @staticmethod
    def host_pid(s: _Session) -> int:
        return 1 + s.index * 1000

    @staticmethod
    def gpu_pid(s: _Session, device: int) -> int:
        return 2 + s.index * 1000 + device

    def track(self, key: tuple, pid: int, name: str, sort: int, nested: bool, counter: bool = False) -> int:
        tid = self.track_ids.get(key)
        if tid is None:
            tid = self.track_ids[key] = len(self.tl.tracks)
            self.tl.tracks.append(Track(pid, name, sort, nested, counter))
        return tid

    def _span(self, a: int, b: int) -> None:
        if self.t0 is None or a < self.t0:
            self.t0 = a
        if self.t1 is None or b > self.t1:
            self.t1 = b

    def slice(self, track: int, start: int, end: int, name: str, cat: str, args: dict, flow: int = 0) -> None:
        self.seq += 1
        self._span(start, end)
        self.tl.slice_count += 1
        self.runs.add((start, SLICE, start - end, self.seq, track, name, cat, _args(args), flow))

    def add(self, rec: dict) -> None:
        handler = self.handlers[rec["type"]]
        if handler is None:
            return
        s = self.session(rec)
        if s is None:
            return
        ts = rec.get("ts_ns")
        if type(ts) is int and ts > s.last_ns:
            s.last_ns = ts
        try:
            handler(s, rec)
        except Exception as e:
            # `read_file` has checked every member the handlers use, so this
            # is a combination nobody foresaw: the record is left out, and
            # counted, rather than the whole export.
            self.problems.skip("unusable record", clip_example(f"{rec['type']}: {type(e).__name__}: {e}"))

    def _host(self, s: _Session, rec: dict) -> None:
        host = rec.get("host")
        ts = rec.get("ts_ns")
        if not isinstance(host, dict) or type(ts) is not int:
            return
        pid = self.host_pid(s)
        for key, name in (("cpu_pct", "CPU %"), ("ram_used_mib", "RAM used MiB")):
            v = host.get(key)
            if is_number(v):
                self.seq += 1
                self._span(ts, ts)
                track = self.track((s.sid, "counter", name), pid, name, 1 << 20, False, counter=True)
                self.runs.add((ts, COUNTER, 0, self.seq, track, v))

    # GPU telemetry: one counter track per device and figure, on the
    # device's own process, from every record that carries the backend's
    # snapshot. The last word of a track's name is its unit.
    GPU_COUNTERS = (("power_mw", "power W", 1000), ("clk_sm", "SM clock MHz", 1), ("temp_c", "temperature °C", 1),
                    ("util_gpu", "utilisation %", 1), ("used_mib", "memory used MiB", 1))

    def _gpu_counters(self, s: _Session, rec: dict) -> None:
        devices = rec.get("devices")
        ts = rec.get("ts_ns")
        if not isinstance(devices, list) or type(ts) is not int:
            return
        for d in devices:
            if not isinstance(d, dict):
                continue
            dev = as_int(d.get("id"), -1)
            s.devices.add(dev)
            for order, (key, name, scale) in enumerate(self.GPU_COUNTERS):
                v = d.get(key)
                if type(v) is not int or not is_number(v):
                    continue
                self.seq += 1
                self._span(ts, ts)
                track = self.track((s.sid, "gpu counter", dev, key), self.gpu_pid(s, dev), name, (1 << 20) + order,
                                   False, counter=True)
                self.runs.add((ts, COUNTER, 0, self.seq, track, v / scale if scale != 1 else v))

    def _init(self, s: _Session, rec: dict) -> None:
        if s.init_seen:  # the same line is in all three files
            return
        s.init_seen = True
        for d in static_devices(rec):
            s.device_names[as_int(d.get("id"), -1)] = str(d.get("name", ""))
        self._host(s, rec)
        self._gpu_counters(s, rec)

    def _shutdown(self, s: _Session, rec: dict) -> None:
        if s.end_ns is None:
            s.end_ns = rec["ts_ns"]

    def _system_start(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        self._gpu_counters(s, rec)
        s.open_periods.append((str(rec["name"]), rec["ts_ns"]))

    def _system_stop(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        self._gpu_counters(s, rec)
        i = match_period(s.open_periods, str(rec["name"]))
        if i is not None:
            name, start = s.open_periods.pop(i)
            self._period(s, name, start, rec["ts_ns"], {})

    def _period(self, s: _Session, name: str, start: int, end: int, args: dict) -> None:
        track = self.track((s.sid, "periods"), self.host_pid(s), "system periods", 2, True)
        self.slice(track, start, max(start, end), name, "system", args)

    def _scope_begin(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        self._gpu_counters(s, rec)
        key = (rec.get("pid"), rec.get("scope_depth"), rec["user_scope"])
        s.open_scopes.setdefault(key, []).append((rec["ts_ns"], shown(rec.get("tag", ""))))

    def _scope_end(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        self._gpu_counters(s, rec)
        key = (rec.get("pid"), rec.get("scope_depth"), rec["user_scope"])
        stack = s.open_scopes.get(key)
        if not stack:
            return
        start, tag = stack.pop()
        if not stack:
            del s.open_scopes[key]
        self._scope(s, key, start, rec["ts_ns"], str(rec["name"]), tag, {})

    def _scope(self, s: _Session, key: tuple, start: int, end: int, name: str, tag, extra: dict) -> None:
        path = str(key[2])
        root = path.split("|", 1)[0]
        args = {"path": path, "depth": key[1]}
        if tag:
            args["tag"] = tag
        args.update(extra)
        track = self.track((s.sid, "scope", root), self.host_pid(s), f"scopes: {root}", 10, True)
        self.slice(track, start, max(start, end), name, "scope", args)

    def _device(self, s: _Session, rec: dict, name: str, cat: str, api_name: str, args: dict) -> None:
        dev = as_int(rec["device_id"])
        stream = as_int(rec["stream_id"])
        start, end = rec["start_ns"], rec["end_ns"]
        if start <= 0 or end < start:
            self.problems.skip("device record with bad times", f"{rec['type']} {name}: {start}..{end}")
            return
        corr = shown(rec.get("corr_id"))  # shown with the API call as well
        if type(corr) is int:
            args["corr_id"] = corr
        scope, issued_by = issued_in(rec)
        if scope:
            args["scope"] = scope
        stack = shown(rec.get("stack_trace"))
        if stack:
            args["stack"] = stack
        flow = 0
        a0, a1 = rec.get("api_start_ns"), rec.get("api_exit_ns")
        if type(a0) is int and type(a1) is int and 0 < a0 <= a1:
            flow = self.next_flow
            self.next_flow += 1
            api = self.track((s.sid, "api"), self.host_pid(s), "CUDA API", 1, False)
            # A copy or set names its API call after the scopes; a kernel
            # names itself there.
            if cat != "kernel" and issued_by:
                api_name = issued_by
            self.slice(api, a0, a1, api_name, "api", {"corr_id": corr, "scope": scope}, flow)
        s.devices.add(dev)
        track = self.track((s.sid, "gpu", dev, stream), self.gpu_pid(s, dev), f"stream {stream}", stream, False)
        self.slice(track, start, end, name, cat, args, -flow)

    def _records_lost(self, s: _Session, rec: dict) -> None:
        ts, source = rec["ts_ns"], rec["source"]
        if ts <= 0:
            self.problems.skip("records_lost with bad time", f"{source} {rec['count']}: {ts}")
            return
        self.seq += 1
        self._span(ts, ts)
        self.runs.add((ts, INSTANT, 0, self.seq, self.host_pid(s), f"records lost: {source}",
                       _args({"source": source, "count": rec["count"]})))

    def _kernel_event(self, s: _Session, rec: dict) -> None:
        args = {}
        if rec.get("has_details") is True:
            for key in ("grid", "block", "num_regs", "static_shared_bytes", "dyn_shared_bytes", "occupancy",
                        "limiting_resource"):
                if key in rec:
                    args[key] = shown(rec[key])
        name = str(rec["name"])
        self._device(s, rec, name, "kernel", "launch " + name, args)

    def _memcpy_event(self, s: _Session, rec: dict) -> None:
        kind = str(rec.get("copy_kind", "Unknown"))
        dur = rec["end_ns"] - rec["start_ns"]
        args = {"kind": kind, "bytes": rec["bytes"], "src_kind": rec.get("src_kind", ""),
                "dst_kind": rec.get("dst_kind", "")}
        if dur > 0:
            args["GB/s"] = round(rec["bytes"] / dur, 3)
        self._device(s, rec, f"memcpy {kind}", "memcpy", f"memcpy {kind}", args)

    def _memset_event(self, s: _Session, rec: dict) -> None:
        self._device(s, rec, "memset", "memset", "memset", {"bytes": rec["bytes"]})

    # Device memory (track_memory): a counter of the memory in use per
    # device, and beside it each allocation and free as a short slice whose
    # details (click) name its size, site and call.
    def _memory_event(self, s: _Session, rec: dict) -> None:
        ts = rec["ts_ns"]
        if ts <= 0:
            return
        dev = as_int(rec.get("device_id"), -1)
        s.devices.add(dev)
        changed = s.memory.apply(rec)
        args = {"op": rec["op"], "bytes": rec["bytes"], "address": shown(rec.get("address")),
                "memory_kind": shown(rec.get("memory_kind")), "api": shown(rec.get("api_name"))}
        if changed is not None:
            args["in_use_bytes"] = changed[1]
            self.seq += 1
            self._span(ts, ts)
            counter = self.track((s.sid, "memory counter", dev), self.gpu_pid(s, dev), "device memory in use MiB",
                                 1 << 19, False, counter=True)
            self.runs.add((ts, COUNTER, 0, self.seq, counter, changed[1] / (1 << 20)))
        scope, _ = issued_in(rec)
        if scope:
            args["scope"] = scope
        stack = shown(rec.get("stack_trace"))
        if stack:
            args["stack"] = stack
        track = self.track((s.sid, "memory", dev), self.gpu_pid(s, dev), "allocations", (1 << 19) + 1, False)
        name = f"{rec['op']} {rec['bytes']} B"
        self.slice(track, ts, ts + 1000, name, "memory", args)

    def finish(self) -> Timeline:
        tl = self.tl
        for s in self.sessions.values():
            end = s.end_ns if s.end_ns is not None else s.last_ns
            for key, stack in s.open_scopes.items():
                for start, tag in stack:
                    name = str(key[2]).rsplit("|", 1)[-1]
                    self._scope(s, key, start, max(start, end), name, tag, {"unterminated": True})
            s.open_scopes.clear()
            for name, start in s.open_periods:
                self._period(s, name, start, max(start, end), {"unterminated": True})
            s.open_periods.clear()
            short = s.sid[:8]
            tl.sessions.append((s.sid, s.app))
            tl.processes.append(Process(self.host_pid(s), f"{s.app or 'app'} [{short}] host", s.index * 1000))
            for d in sorted(s.devices):
                label = s.device_names.get(d, "")
                tl.processes.append(Process(self.gpu_pid(s, d), f"GPU {d}{' ' + label if label else ''} [{short}]",
                                            s.index * 1000 + 1 + d))
        tl.t0 = self.t0 or 0
        tl.t1 = self.t1 if self.t1 is not None else tl.t0
        return tl


def split_lanes(slices: list, nested: bool) -> list[list]:
    """The lanes `Timeline.items` gives slices (start, end, ...) of one track."""
    tl = Timeline()
    tl.tracks.append(Track(1, "t", 0, nested))
    for seq, sl in enumerate(slices):
        tl._runs.add((sl[0], SLICE, sl[0] - sl[1], seq, 0, "x", "t", "{}", 0))
    lanes: dict[int, list] = {}
    for item in tl.items():
        lanes.setdefault(item[3], []).append((item[1], item[2]))
    return [lanes[k] for k in sorted(lanes)]


def build(logs: LogSet, problems: Problems, session: str | None = None) -> Timeline:
    b = _Builder(problems, session)
    for _, rec in logs.records(problems):
        b.add(rec)
    if session is not None and len(b.sessions) != 1:
        what = "matches no session" if not b.sessions else "matches several sessions"
        raise LookupError(f"--session '{session}' {what}")
    return b.finish()
