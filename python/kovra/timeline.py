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

Unlike `report`, the exporters hold one compact tuple per slice: their
output is as large as the input's GPU part anyway, and sorting needs it.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .logfiles import LogSet, Problems, as_int
from .report import match_period

# Slice tuple layout: (start_ns, end_ns, name, category, args, flow id or 0)
START, END, NAME, CAT, ARGS, FLOW = range(6)


@dataclass
class Track:
    pid: int
    tid: int
    name: str
    sort: int
    nested: bool
    slices: list = field(default_factory=list)


@dataclass
class Process:
    pid: int
    name: str
    sort: int


@dataclass
class Timeline:
    processes: list = field(default_factory=list)
    tracks: list = field(default_factory=list)   # lanes, each a Track with slices sorted
    counters: list = field(default_factory=list)  # (pid, name, ts_ns, {series: value})
    flows: list = field(default_factory=list)  # (id, (pid, tid, ts) out, (pid, tid, ts) in)
    t0: int = 0
    t1: int = 0
    sessions: list = field(default_factory=list)  # (session id, app)


class _Session:
    def __init__(self, index: int, sid: str) -> None:
        self.index = index
        self.sid = sid
        self.app = ""
        self.init_seen = False
        self.end_ns = None
        self.last_ns = 0
        self.device_names: dict[int, str] = {}
        self.open_scopes: dict[tuple, list] = {}
        self.open_periods: list = []


class _Builder:
    HOST_TRACKS = {"api": (1, "CUDA API", False), "periods": (2, "system periods", True)}

    def __init__(self, problems: Problems, session: str | None) -> None:
        self.problems = problems
        self.wanted = session
        self.sessions: dict[str, _Session] = {}
        self.raw: dict[tuple, tuple] = {}  # track key -> (pid, name, sort, nested, slices)
        self.counters: list = []
        self.next_flow = 1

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

    def host_pid(self, s: _Session) -> int:
        return 1 + s.index * 1000

    def gpu_pid(self, s: _Session, device: int) -> int:
        return 2 + s.index * 1000 + device

    def track(self, key: tuple, pid: int, name: str, sort: int, nested: bool) -> list:
        entry = self.raw.get(key)
        if entry is None:
            entry = self.raw[key] = (pid, name, sort, nested, [])
        return entry[4]

    def add(self, rec: dict) -> None:
        s = self.session(rec)
        if s is None:
            return
        kind = rec["type"]
        ts = rec.get("ts_ns")
        if type(ts) is int and ts > s.last_ns:
            s.last_ns = ts
        getattr(self, "_" + kind)(s, rec)

    def _host(self, s: _Session, rec: dict) -> None:
        host = rec.get("host")
        if isinstance(host, dict) and type(rec.get("ts_ns")) is int:
            values = {}
            if isinstance(host.get("cpu_pct"), (int, float)):
                values["CPU %"] = host["cpu_pct"]
            if isinstance(host.get("ram_used_mib"), int):
                values["RAM used MiB"] = host["ram_used_mib"]
            if values:
                self.counters.append((self.host_pid(s), rec["ts_ns"], values))

    def _init(self, s: _Session, rec: dict) -> None:
        if s.init_seen:
            return
        s.init_seen = True
        for d in rec.get("cuda_static_devices") or ():
            if isinstance(d, dict):
                s.device_names[as_int(d.get("id"), -1)] = str(d.get("name", ""))
        self._host(s, rec)

    def _shutdown(self, s: _Session, rec: dict) -> None:
        if s.end_ns is None:
            s.end_ns = rec["ts_ns"]

    def _system_start(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        s.open_periods.append((str(rec["name"]), rec["ts_ns"]))

    def _system_stop(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        i = match_period(s.open_periods, str(rec["name"]))
        if i is None:
            return
        name, start = s.open_periods.pop(i)
        self._period(s, name, start, rec["ts_ns"], {})

    def _period(self, s: _Session, name: str, start: int, end: int, args: dict) -> None:
        sort, label, nested = self.HOST_TRACKS["periods"]
        self.track((s.sid, "periods"), self.host_pid(s), label, sort, nested).append(
            (start, max(start, end), name, "system", args, 0))

    def _system_sample(self, s: _Session, rec: dict) -> None:
        pass

    def _scope_begin(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        key = (rec.get("pid"), rec.get("scope_depth"), rec["user_scope"])
        s.open_scopes.setdefault(key, []).append((rec["ts_ns"], rec.get("tag", "")))

    def _scope_end(self, s: _Session, rec: dict) -> None:
        self._host(s, rec)
        key = (rec.get("pid"), rec.get("scope_depth"), rec["user_scope"])
        stack = s.open_scopes.get(key)
        if not stack:
            return
        start, tag = stack.pop()
        self._scope(s, key, start, rec["ts_ns"], rec["name"], tag, {})

    def _scope(self, s: _Session, key: tuple, start: int, end: int, name, tag, extra: dict) -> None:
        path = key[2]
        root = path.split("|", 1)[0]
        args = {"path": path, "depth": key[1]}
        if tag:
            args["tag"] = tag
        args.update(extra)
        self.track((s.sid, "scope", root), self.host_pid(s), f"scopes: {root}", 10, True).append(
            (start, max(start, end), str(name), "scope", args, 0))

    def _device(self, s: _Session, rec: dict, name: str, cat: str, args: dict) -> None:
        dev = as_int(rec["device_id"])
        stream = as_int(rec["stream_id"])
        start, end = rec["start_ns"], rec["end_ns"]
        if start <= 0 or end < start:
            self.problems.add("device record with bad times", f"{rec['type']} {name}: {start}..{end}")
            return
        corr = rec.get("corr_id")
        if type(corr) is int:
            args["corr_id"] = corr
        if rec.get("user_scope"):
            args["scope"] = rec["user_scope"]
        if rec.get("stack_trace"):
            args["stack"] = rec["stack_trace"]
        flow = 0
        a0, a1 = rec.get("api_start_ns"), rec.get("api_exit_ns")
        if type(a0) is int and type(a1) is int and 0 < a0 <= a1:
            flow = self.next_flow
            self.next_flow += 1
            sort, label, nested = self.HOST_TRACKS["api"]
            api_name = {"kernel": "launch ", "memcpy": "memcpy ", "memset": "memset"}[cat]
            api_args = {"corr_id": args.get("corr_id"), "scope": rec.get("user_scope", "")}
            self.track((s.sid, "api"), self.host_pid(s), label, sort, nested).append(
                (a0, a1, api_name + (name if cat == "kernel" else "" if cat == "memset" else args["kind"]),
                 "api", api_args, flow))
        self.track((s.sid, "gpu", dev, stream), self.gpu_pid(s, dev), f"stream {stream}", stream, False).append(
            (start, end, name, cat, args, -flow))

    def _kernel_event(self, s: _Session, rec: dict) -> None:
        args = {}
        if rec.get("has_details") is True:
            for key in ("grid", "block", "num_regs", "static_shared_bytes", "dyn_shared_bytes", "occupancy",
                        "limiting_resource"):
                if key in rec:
                    args[key] = rec[key]
        self._device(s, rec, str(rec["name"]), "kernel", args)

    def _memcpy_event(self, s: _Session, rec: dict) -> None:
        kind = str(rec.get("copy_kind", "Unknown"))
        dur = rec["end_ns"] - rec["start_ns"]
        args = {"kind": kind, "bytes": rec["bytes"], "src_kind": rec.get("src_kind", ""),
                "dst_kind": rec.get("dst_kind", "")}
        if dur > 0:
            args["GB/s"] = round(rec["bytes"] / dur, 3)
        self._device(s, rec, f"memcpy {kind}", "memcpy", args)

    def _memset_event(self, s: _Session, rec: dict) -> None:
        self._device(s, rec, "memset", "memset", {"bytes": rec["bytes"]})

    def _profile_sample(self, s: _Session, rec: dict) -> None:
        pass

    def finish(self) -> Timeline:
        tl = Timeline()
        for s in self.sessions.values():
            end = s.end_ns if s.end_ns is not None else s.last_ns
            for key, stack in s.open_scopes.items():
                for start, tag in stack:
                    name = key[2].rsplit("|", 1)[-1]
                    self._scope(s, key, start, max(start, end), name, tag, {"unterminated": True})
            s.open_scopes.clear()
            for name, start in s.open_periods:
                self._period(s, name, start, max(start, end), {"unterminated": True})
            s.open_periods.clear()
            short = s.sid[:8]
            tl.sessions.append((s.sid, s.app))
            tl.processes.append(Process(self.host_pid(s), f"{s.app or 'app'} [{short}] host", s.index * 1000))
            devices = sorted({k[2] for k in self.raw if k[0] == s.sid and k[1] == "gpu"})
            for d in devices:
                label = s.device_names.get(d, "")
                tl.processes.append(Process(self.gpu_pid(s, d), f"GPU {d}{' ' + label if label else ''} [{short}]",
                                            s.index * 1000 + 1 + d))

        flow_out: dict[int, tuple] = {}
        flow_in: dict[int, tuple] = {}
        tid_next: dict[int, int] = {}
        t0 = t1 = None
        for key in sorted(self.raw, key=lambda k: (self.raw[k][0], self.raw[k][2], self.raw[k][1])):
            pid, name, sort, nested, slices = self.raw[key]
            for lane_no, lane in enumerate(split_lanes(slices, nested)):
                tid = tid_next.get(pid, 1)
                tid_next[pid] = tid + 1
                label = name if lane_no == 0 else f"{name} #{lane_no + 1}"
                tl.tracks.append(Track(pid, tid, label, sort * 100 + lane_no, nested, lane))
                for sl in lane:
                    if sl[FLOW] > 0:
                        flow_out[sl[FLOW]] = (pid, tid, sl[START])
                    elif sl[FLOW] < 0:
                        flow_in[-sl[FLOW]] = (pid, tid, sl[START])
                if lane:
                    lo = lane[0][START]
                    hi = max(sl[END] for sl in lane)
                    t0 = lo if t0 is None or lo < t0 else t0
                    t1 = hi if t1 is None or hi > t1 else t1
        for fid, out in flow_out.items():
            inn = flow_in.get(fid)
            if inn is not None:
                tl.flows.append((fid, out, inn))
        tl.flows.sort(key=lambda f: f[1][2])
        self.counters.sort(key=lambda c: c[1])
        tl.counters = [(pid, ts, values) for pid, ts, values in self.counters]
        for _, ts, _ in tl.counters:
            t0 = ts if t0 is None or ts < t0 else t0
            t1 = ts if t1 is None or ts > t1 else t1
        tl.t0 = t0 or 0
        tl.t1 = t1 or tl.t0
        return tl


def split_lanes(slices: list, nested: bool) -> list[list]:
    """Distributes slices over as few lanes as keep each lane free of
    partial overlaps (and, when not nested, of any overlap)."""
    slices.sort(key=lambda sl: (sl[START], -sl[END]))
    lanes: list[list] = []
    open_ends: list[list[int]] = []  # per lane, ends of the slices still open at the cursor
    for sl in slices:
        start, end = sl[START], sl[END]
        for lane, stack in zip(lanes, open_ends):
            while stack and stack[-1] <= start:
                stack.pop()
            if not stack or (nested and end <= stack[-1]):
                stack.append(end)
                lane.append(sl)
                break
        else:
            lanes.append([sl])
            open_ends.append([end])
    return lanes


def build(logs: LogSet, problems: Problems, session: str | None = None) -> Timeline:
    b = _Builder(problems, session)
    for _, rec in logs.records(problems):
        b.add(rec)
    if session is not None and len(b.sessions) != 1:
        what = "matches no session" if not b.sessions else "matches several sessions"
        raise LookupError(f"--session '{session}' {what}")
    return b.finish()
