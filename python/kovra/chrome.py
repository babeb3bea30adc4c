"""Chrome Trace Event JSON ("traceEvents" object form), as chrome://tracing
and Perfetto's UI load it.

Times are microseconds since the earliest event of the export, written
with exactly three decimals so that nanoseconds survive; the wall-clock
time of that origin is kept in "otherData". Metadata events come first,
then every other event in timestamp order; at one timestamp an enclosing
slice precedes what it contains, and a flow event follows the slice it
binds to. Flows use the "s"/"f" pair with "bp":"e": the start binds to the
API call, the finish to the GPU work that has the same correlation id;
both sit in the middle of their slice. Each records_lost line becomes an
instant event of the session's host process, "records lost: <source>",
at the time the loss was written.

Lanes are known only once the sorted events have been walked, so the
events go to a temporary file first and follow the metadata from there.
"""

from __future__ import annotations

import heapq
import json
import shutil
import tempfile

from .logfiles import OUTPUT_ERRORS
from .timeline import Timeline


def _us(ns: int) -> str:
    return f"{ns // 1000}.{ns % 1000:03d}"


def _dumps(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _body(tl: Timeline, sink) -> int:
    t0 = tl.t0
    out = _Batched(sink)
    lanes = tl.lanes
    names: dict[str, str] = {}  # name -> its JSON text; kernel names repeat
    # Flow events wait here until the stream reaches their time.
    flows: list[tuple[int, int, str]] = []
    n = 0
    for item in tl.items():
        now = item[1]
        while flows and flows[0][0] <= now:
            out.write(heapq.heappop(flows)[2])
            n += 1
        if item[0] == "instant":
            # Process-wide: viewers draw it across all of the host's tracks.
            _, ts, pid, name, args = item
            out.write(f',\n{{"name":{_dumps(name)},"cat":"loss","ph":"i","s":"p","ts":{_us(ts - t0)},'
                      f'"pid":{pid},"tid":0,"args":{args}}}')
            n += 1
            continue
        if item[0] == "counter":
            _, ts, lane, value = item
            ln = lanes[lane]
            # The unit becomes the series name: viewers label a counter
            # track "<name> <series>", so "CPU" with "%" reads "CPU %".
            name, _, unit = ln.name.rpartition(" ")
            out.write(f',\n{{"name":{_dumps(name)},"ph":"C","ts":{_us(ts - t0)},"pid":{ln.pid},"tid":0,'
                      f'"args":{{{_dumps(unit)}:{_dumps(value)}}}}}')
            n += 1
            continue
        _, start, end, lane, name, cat, args, _, flow = item
        ln = lanes[lane]
        text = names.get(name) or names.setdefault(name, _dumps(name))
        out.write(f',\n{{"name":{text},"cat":"{cat}","ph":"X","ts":{_us(start - t0)},"dur":{_us(end - start)},'
                  f'"pid":{ln.pid},"tid":{ln.tid},"args":{args}}}')
        n += 1
        if flow:
            # Bound to the slice that encloses the flow event's time: the
            # middle of the slice is inside it and inside nothing else on
            # its lane, whereas its start may touch the previous slice's end.
            at = start + (end - start) // 2
            phase, extra = ("s", "") if flow > 0 else ("f", ',"bp":"e"')
            heapq.heappush(flows, (at, abs(flow) * 2 + (flow < 0),
                                   f',\n{{"name":"correlation","cat":"flow","ph":"{phase}","id":{abs(flow)},'
                                   f'"ts":{_us(at - t0)},"pid":{ln.pid},"tid":{ln.tid}{extra}}}'))
    while flows:
        out.write(heapq.heappop(flows)[2])
        n += 1
    out.flush()
    return n


class _Batched:
    """Joins many small writes into few large ones."""

    def __init__(self, sink) -> None:
        self.sink = sink
        self.parts: list[str] = []

    def write(self, text: str) -> None:
        self.parts.append(text)
        if len(self.parts) >= 4096:
            self.flush()

    def flush(self) -> None:
        self.sink.write("".join(self.parts))
        self.parts.clear()


def write(tl: Timeline, out, source: str) -> int:
    """Writes the trace to the text stream `out`; returns the event count."""
    with tempfile.TemporaryFile("w+", encoding="utf-8", errors=OUTPUT_ERRORS, prefix="kovra-trace-") as body:
        n = _body(tl, body)
        other = {"source": source, "origin_wall_ns": tl.t0,
                 "sessions": [{"session_id": sid, "app": app} for sid, app in tl.sessions]}
        out.write('{"displayTimeUnit":"ns","otherData":' + _dumps(other) + ',"traceEvents":[\n')
        meta = []
        for p in tl.processes:
            meta.append({"name": "process_name", "ph": "M", "pid": p.pid, "tid": 0, "args": {"name": p.name}})
            meta.append({"name": "process_sort_index", "ph": "M", "pid": p.pid, "tid": 0,
                         "args": {"sort_index": p.sort}})
        for ln in tl.lanes:
            if ln.counter:
                continue
            meta.append({"name": "thread_name", "ph": "M", "pid": ln.pid, "tid": ln.tid, "args": {"name": ln.name}})
            meta.append({"name": "thread_sort_index", "ph": "M", "pid": ln.pid, "tid": ln.tid,
                         "args": {"sort_index": ln.sort}})
        out.write(",\n".join(_dumps(m) for m in meta))
        body.seek(0)
        separator = body.read(2)  # each event starts with ",\n"
        if separator and meta:
            out.write(separator)
        shutil.copyfileobj(body, out, 1 << 20)
        out.write("\n]}\n")
    return n + len(meta)
