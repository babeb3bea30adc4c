"""`kovra merge`: the recordings of many ranks as one Chrome/Perfetto trace.

One process per rank, named "rank N (host)" and sorted by rank; in it one
track per OS process for its scopes and one per device and stream for its
kernels, copies and sets; a records_lost line is an instant event of the
rank. Times are put on one clock first (see ranks.py) and written as
microseconds since the earliest aligned init of all ranks, with three
decimals so that nanoseconds survive; "otherData" keeps that origin and
each rank's base path and clock offset.

Records stream from the files to the output one at a time; what is held is
the scopes open at one moment and the names of the tracks.
"""

from __future__ import annotations

import json
import os

from .fastread import read_device_records, read_records
from .logfiles import OUTPUT_ERRORS, Problems, as_int
from .progress import Progress
from .ranks import RankLog, in_order, jobs_for, log_bytes

_DEVICE = {"kernel_event": "kernel", "memcpy_event": "memcpy", "memset_event": "memset"}
_SCOPES_TID_BASE = 1 << 40  # scope tracks sit apart from the device tracks


def _us(ns: int) -> str:
    sign, ns = ("-", -ns) if ns < 0 else ("", ns)
    return f"{sign}{ns // 1000}.{ns % 1000:03d}"


def _dumps(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _rank_events(r: RankLog, pid: int, t0: int, problems: Problems, emit, emit_text) -> None:
    tids: dict[tuple, int] = {}
    open_scopes: dict[tuple, list[tuple[int, str]]] = {}

    def track(key: tuple, name: str, tid: int, sort: int) -> int:
        if key not in tids:
            tids[key] = tid
            emit({"name": "thread_name", "ph": "M", "pid": pid, "tid": tid, "args": {"name": name}})
            emit({"name": "thread_sort_index", "ph": "M", "pid": pid, "tid": tid, "args": {"sort_index": sort}})
        return tids[key]

    def device(rec: dict):
        """Emits a device record; for a kernel returns what its repeats
        (lines that differ in their times and correlation id alone) are
        written from: the event's text up to the correlation id, and the
        shift of its times."""
        kind = rec["type"]
        if kind not in _DEVICE:
            return None
        shift = r.offset(str(rec["session_id"])) - t0
        dev, stream = as_int(rec.get("device_id")), as_int(rec.get("stream_id"))
        tid = track(("gpu", dev, stream), f"GPU {dev} stream {stream}", 1 + len(tids), 1_000_000 + len(tids))
        start, end = rec["start_ns"], rec["end_ns"]
        name = rec.get("name") if kind == "kernel_event" else f"{_DEVICE[kind]} {rec.get('copy_kind', '')}".strip()
        corr = rec.get("corr_id")
        text = emit({"name": name if isinstance(name, str) else kind, "cat": _DEVICE[kind], "ph": "X",
                     "pid": pid, "tid": tid, "args": {"scope": rec.get("user_scope"), "corr_id": corr}},
                    _us(start + shift), _us(max(0, end - start)))
        head = text[:text.rindex(',"ts":')]
        tail = f'"corr_id":{corr}}}'
        if kind != "kernel_event" or type(corr) is not int or not head.endswith(tail):
            return None
        return head[:-len(tail)] + '"corr_id":', shift

    def repeat(value, start: int, end: int, corr: bytes) -> None:
        head, shift = value
        ts, dur = start + shift, end - start
        # _us inline for the usual signs: this runs for most lines.
        ts = f"{ts // 1000}.{ts % 1000:03d}" if ts >= 0 else _us(ts)
        dur = f"{dur // 1000}.{dur % 1000:03d}" if dur > 0 else "0.000"
        emit_text(f'{head}{corr.decode()}}},"ts":{ts},"dur":{dur}}}')

    r.logs.check_rotations(problems)
    for f in r.logs.files.get("device", ()):
        read_device_records(f.path, problems, device, repeat)
    for channel in ("scope", "system"):
        for f in r.logs.files.get(channel, ()):
            for rec in read_records(f.path, problems):
                _other(r, rec, pid, t0, problems, emit, track, open_scopes)
    for (_, _, _, path), stack in open_scopes.items():
        for _ in stack:
            problems.add("scope without scope_end", f"{r.label}: {path}")


def _other(r: RankLog, rec: dict, pid: int, t0: int, problems: Problems, emit, track, open_scopes: dict) -> None:
    """Emits a scope or loss record."""
    kind = rec["type"]
    shift = r.offset(str(rec["session_id"])) - t0
    if kind in ("scope_begin", "scope_end"):
        os_pid = as_int(rec.get("pid"))
        key = (rec["session_id"], os_pid, rec.get("scope_depth"), rec["user_scope"])
        if kind == "scope_begin":
            open_scopes.setdefault(key, []).append((rec["ts_ns"], rec.get("tag", "")))
            return
        stack = open_scopes.get(key)
        if not stack:
            problems.add("scope_end without scope_begin", f"{r.label}: {rec['user_scope']}")
            return
        start, tag = stack.pop()
        if not stack:
            del open_scopes[key]
        tid = track(("scopes", os_pid), f"scopes (pid {os_pid})", _SCOPES_TID_BASE + os_pid, os_pid)
        emit({"name": rec["name"], "cat": "scope", "ph": "X", "pid": pid, "tid": tid,
              "args": {"path": rec["user_scope"], "tag": tag}},
             _us(start + shift), _us(max(0, rec["ts_ns"] - start)))
    elif kind == "records_lost":
        emit({"name": f"records lost: {rec['source']}", "cat": "loss", "ph": "i", "s": "p",
              "pid": pid, "tid": 0, "args": {"count": rec["count"]}}, _us(rec["ts_ns"] + shift))


class _Events:
    """Events as the trace's text, written to `out` a few thousand at a time;
    `count` events came before (the first one has no comma before it)."""

    def __init__(self, out, count: int = 0) -> None:
        self.out = out
        self.count = count
        self.parts: list[str] = []

    def emit(self, event: dict, ts: str | None = None, dur: str | None = None) -> str:
        text = _dumps(event)
        # Times go in as exact decimals, not through float.
        if ts is not None:
            text = text[:-1] + f',"ts":{ts}' + (f',"dur":{dur}' if dur is not None else "") + "}"
        self.emit_text(text)
        return text

    def emit_text(self, text: str) -> None:
        parts = self.parts
        parts.append((",\n" if self.count else "\n") + text)
        self.count += 1
        if len(parts) >= 4096:
            self.flush()

    def flush(self) -> None:
        self.out.write("".join(self.parts))
        self.parts.clear()


# A rank's events read in a worker process wait in a file until their turn:
# its text can be several times its logs. Written in the trace's own
# encoding, they are copied into a file trace as bytes; into any other
# stream as text, which comes back exactly as it went in (a lone surrogate
# too, should one ever get there) and is then written as the events of a
# rank read here are.
_PIECE_TEXT = ("utf-8", "surrogatepass")


def _rank_piece(r: RankLog, pid: int, t0: int, folder: str, encoding: tuple[str, str]) -> tuple[str, int, Problems]:
    """A rank's events (never the trace's first) in a file of their own in
    `folder`, in a worker process: (the file's path, the event count, the
    problems)."""
    problems = Problems()
    path = os.path.join(folder, f"{pid}.part")
    with open(path, "w", encoding=encoding[0], errors=encoding[1]) as f:
        events = _Events(f, count=1)
        _rank_events(r, pid, t0, problems, events.emit, events.emit_text)
        events.flush()
    return path, events.count - 1, problems


def _copy_piece(path: str, out, binary) -> None:
    try:
        if binary is not None:
            out.flush()
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    binary.write(chunk)
        else:
            with open(path, encoding=_PIECE_TEXT[0], errors=_PIECE_TEXT[1]) as f:
                while chunk := f.read(1 << 20):
                    out.write(chunk)
    finally:
        os.unlink(path)


def write(ranks: list[RankLog], out, problems: Problems, jobs: int | None = None) -> int:
    """Writes the merged trace to the text stream `out`; returns the event
    count. With large logs and idle cores (`jobs` None: see ranks.jobs_for)
    the ranks are read in worker processes, a few at a time, and written in
    their order: the trace is the one this process alone writes."""
    origins = [o for r in ranks if (o := r.origin_ns()) is not None]
    t0 = min(origins) if origins else 0
    other = {"origin_wall_ns": t0,
             "ranks": [{"rank": r.rank, "host": r.host, "run_id": r.run_id, "base_path": r.logs.base,
                        "clock_offset_ns": dict(sorted(r.offsets.items()))} for r in ranks]}
    out.write('{"displayTimeUnit":"ns","otherData":' + _dumps(other) + ',"traceEvents":[')
    events = _Events(out)
    emit = events.emit

    sizes = [log_bytes(r) for r in ranks]
    jobs = jobs_for(ranks, sizes) if jobs is None else jobs
    progress = Progress(sum(sizes))

    def head(i: int, r: RankLog) -> None:
        pid = i + 1
        name = r.label + (f" ({r.host})" if r.host else "")
        emit({"name": "process_name", "ph": "M", "pid": pid, "tid": 0, "args": {"name": name}})
        emit({"name": "process_sort_index", "ph": "M", "pid": pid, "tid": 0,
              "args": {"sort_index": r.rank if r.rank is not None else len(ranks) + i}})

    if jobs > 1:
        import shutil
        import tempfile
        binary = getattr(out, "buffer", None)
        encoding = (getattr(out, "encoding", None), getattr(out, "errors", None))
        if binary is None or None in encoding:
            binary, encoding = None, _PIECE_TEXT
        folder = tempfile.mkdtemp(prefix="kovra-merge-")
        pieces = in_order(_rank_piece, [(r, i + 1, t0, folder, encoding) for i, r in enumerate(ranks)], jobs)
        try:
            for i, (r, (path, n, rank_problems)) in enumerate(zip(ranks, pieces)):
                head(i, r)
                events.flush()
                _copy_piece(path, out, binary)
                events.count += n
                problems.merge(rank_problems)
                progress.add(sizes[i])
        finally:
            pieces.close()  # a failed write waits for the workers under way
            shutil.rmtree(folder, ignore_errors=True)
    else:
        for i, r in enumerate(ranks):
            head(i, r)
            _rank_events(r, i + 1, t0, problems, emit, events.emit_text)
            progress.add(sizes[i])
    progress.finish()
    events.flush()
    out.write("\n]}\n")
    return events.count


def write_file(ranks: list[RankLog], target: str, problems: Problems) -> int:
    tmp = target + ".part"
    with open(tmp, "w", encoding="utf-8", errors=OUTPUT_ERRORS) as out:
        n = write(ranks, out, problems)
    os.replace(tmp, target)
    return n
