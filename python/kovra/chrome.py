"""Chrome Trace Event JSON ("traceEvents" object form), as chrome://tracing
and Perfetto's UI load it.

Times are microseconds since the earliest event of the export, written
with exactly three decimals so that nanoseconds survive; the wall-clock
time of that origin is kept in "otherData". Metadata events come first,
then every other event in timestamp order; at one timestamp an enclosing
slice precedes what it contains, and a flow event follows the slice it
binds to. Flows use the "s"/"f" pair with "bp":"e": the start binds to the
API call, the finish to the GPU work that has the same correlation id.
"""

from __future__ import annotations

import heapq
import json

from .timeline import ARGS, CAT, END, NAME, START, Timeline


def _us(ns: int) -> str:
    return f"{ns // 1000}.{ns % 1000:03d}"


def _dumps(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def events(tl: Timeline):
    """Yields the trace's events as JSON texts, in file order."""
    t0 = tl.t0
    for p in tl.processes:
        yield _dumps({"name": "process_name", "ph": "M", "pid": p.pid, "tid": 0, "args": {"name": p.name}})
        yield _dumps({"name": "process_sort_index", "ph": "M", "pid": p.pid, "tid": 0,
                      "args": {"sort_index": p.sort}})
    for t in tl.tracks:
        yield _dumps({"name": "thread_name", "ph": "M", "pid": t.pid, "tid": t.tid, "args": {"name": t.name}})
        yield _dumps({"name": "thread_sort_index", "ph": "M", "pid": t.pid, "tid": t.tid,
                      "args": {"sort_index": t.sort}})

    # Each source below is already in (ts, order) order; merging keeps the
    # whole trace sorted without building one big list.
    def slices(track):
        pid, tid = track.pid, track.tid
        for sl in track.slices:
            start, end = sl[START], sl[END]
            text = (f'{{"name":{_dumps(sl[NAME])},"cat":"{sl[CAT]}","ph":"X","ts":{_us(start - t0)},'
                    f'"dur":{_us(end - start)},"pid":{pid},"tid":{tid},"args":{_dumps(sl[ARGS])}}}')
            yield (start, 0, -(end - start), text)

    def counters():
        for pid, ts, values in tl.counters:
            for name, v in values.items():
                text = (f'{{"name":{_dumps(name)},"ph":"C","ts":{_us(ts - t0)},"pid":{pid},"tid":0,'
                        f'"args":{{"value":{_dumps(v)}}}}}')
                yield (ts, 1, 0, text)

    def flows(which: int, phase: str, extra: str):
        for fid, out, inn in sorted(tl.flows, key=lambda f: f[which][2]):
            pid, tid, ts = out if which == 1 else inn
            text = (f'{{"name":"correlation","cat":"flow","ph":"{phase}","id":{fid},"ts":{_us(ts - t0)},'
                    f'"pid":{pid},"tid":{tid}{extra}}}')
            yield (ts, 2, 0, text)

    sources = [slices(t) for t in tl.tracks]
    sources += [counters(), flows(1, "s", ""), flows(2, "f", ',"bp":"e"')]
    for item in heapq.merge(*sources, key=lambda e: (e[0], e[1], e[2])):
        yield item[3]


def write(tl: Timeline, out, source: str) -> int:
    """Writes the trace to the text stream `out`; returns the event count."""
    other = {"source": source, "origin_wall_ns": tl.t0,
             "sessions": [{"session_id": sid, "app": app} for sid, app in tl.sessions]}
    out.write('{"displayTimeUnit":"ns","otherData":' + _dumps(other) + ',"traceEvents":[\n')
    n = 0
    for text in events(tl):
        if n:
            out.write(",\n")
        out.write(text)
        n += 1
    out.write("\n]}\n")
    return n
