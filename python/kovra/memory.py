"""Device memory of a session, from its memory_event lines (init's
`track_memory`): memory in use per device over time and its peak; what each
scope path allocated and freed and the peak in use while it was open; the
allocation sites by bytes; what was never freed; and memory that grows from
one call of a repeated scope (a training step) to the next.

Memory in use counts device memory (every kind but host memory: pinned and
pageable allocations are counted in the allocation tables, not in use). A
free whose allocation the session never saw (made before `init`) is counted
as "freed, allocated before recording" and changes nothing in use, as its
allocation was never added.
"""

from __future__ import annotations

from .logfiles import as_int, issued_in

HOST_KINDS = ("Pinned", "Pageable")
NO_SITE = "(no stack)"
# A scope called at least this often is a loop body whose growth is judged.
MIN_STEPS = 3
# Points kept per device for the timeline's counter; a longer run is thinned.
MAX_COUNTER_POINTS = 20000


def _site(stack: str, api: str) -> str:
    from .model import launch_site  # the launch tables' notion of a site
    return launch_site(stack) if stack else (f"{NO_SITE} {api}" if api else NO_SITE)


class Memory:
    """A session's memory events and scope calls; `merge` adds those read
    from other files. Tables are computed once every record is in, as peaks
    need the events in time order."""

    def __init__(self) -> None:
        # (ts, order, op is alloc, address, bytes, device, kind, scope path, site, api, corr)
        self.events: list[tuple] = []
        self.calls: dict[str, list[tuple[int, int]]] = {}  # scope path -> [(begin, end)]

    def add(self, r: dict) -> None:
        op = r.get("op")
        if op not in ("alloc", "free"):
            return
        try:
            address = int(r.get("address", ""), 16)
        except (TypeError, ValueError):
            return
        scope, _ = issued_in(r)
        api = r.get("api_name") if isinstance(r.get("api_name"), str) else ""
        stack = r.get("stack_trace") if isinstance(r.get("stack_trace"), str) else ""
        kind = r.get("memory_kind") if isinstance(r.get("memory_kind"), str) else ""
        self.events.append((r["ts_ns"], len(self.events), op == "alloc", address, r["bytes"],
                            as_int(r.get("device_id"), -1), kind, scope, _site(stack, api), api,
                            as_int(r.get("corr_id"), 0)))

    def scope_call(self, path: str, begin: int, end: int) -> None:
        self.calls.setdefault(path, []).append((begin, end))

    def merge(self, o: "Memory") -> None:
        self.events.extend(o.events)
        for path, calls in o.calls.items():
            self.calls.setdefault(path, []).extend(calls)

    def tables(self, top: int = 20) -> dict | None:
        """The section's tables; `top` rows of each (0: all)."""
        if not self.events:
            return None

        def cut(rows):
            return rows if top <= 0 else rows[:top]

        events = sorted(self.events, key=lambda e: (e[0], e[1]))
        live: dict[tuple, tuple] = {}  # (device, address) -> alloc event
        in_use: dict[int, int] = {}
        total = 0
        devices: dict[int, dict] = {}
        series: dict[int, list] = {}  # device -> [(ts, in use, event row)]
        totals: list[tuple[int, int]] = []  # (ts, device memory in use over all devices) after each event
        scopes: dict[str, list[int]] = {}  # path -> [allocs, bytes allocated, frees, bytes freed]
        sites: dict[str, list[int]] = {}  # site -> [allocations, bytes]
        before = [0, 0]  # frees of memory allocated before recording: count, bytes
        freed_after: dict[tuple, int] = {}  # alloc event identity -> ts of its free
        for e in events:
            ts, _, is_alloc, address, size, dev, kind, scope, site, api, corr = e
            d = devices.setdefault(dev, {"device_id": dev, "allocs": 0, "frees": 0, "bytes_allocated": 0,
                                         "bytes_freed": 0, "peak_bytes": 0, "peak_ts_ns": None})
            sc = scopes.setdefault(scope, [0, 0, 0, 0])
            counts = kind not in HOST_KINDS
            if is_alloc:
                d["allocs"] += 1
                d["bytes_allocated"] += size
                sc[0] += 1
                sc[1] += size
                s = sites.setdefault(site, [0, 0])
                s[0] += 1
                s[1] += size
                live[(dev, address)] = e
                if counts:
                    in_use[dev] = in_use.get(dev, 0) + size
                    total += size
            else:
                d["frees"] += 1
                d["bytes_freed"] += size
                sc[2] += 1
                sc[3] += size
                a = live.pop((dev, address), None)
                if a is None:
                    before[0] += 1
                    before[1] += size
                else:
                    freed_after[a[1]] = ts
                    if a[6] not in HOST_KINDS:
                        in_use[dev] -= a[4]
                        total -= a[4]
            now = in_use.get(dev, 0)
            if counts and now > d["peak_bytes"]:
                d["peak_bytes"], d["peak_ts_ns"] = now, ts
            if counts:
                series.setdefault(dev, []).append((ts, now, e))
            totals.append((ts, total))

        never = {}
        for a in live.values():
            n = never.setdefault((a[8], a[9], a[6], a[5]), [0, 0])
            n[0] += 1
            n[1] += a[4]
        never_rows = sorted(({"site": k[0], "api_name": k[1], "memory_kind": k[2], "device_id": k[3],
                              "allocations": v[0], "bytes": v[1]} for k, v in never.items()),
                            key=lambda x: (-x["bytes"], x["site"]))

        scope_rows = []
        for path in sorted(set(scopes) | set(self.calls)):
            v = scopes.get(path, [0, 0, 0, 0])
            scope_rows.append({"path": path, "allocs": v[0], "bytes_allocated": v[1], "frees": v[2],
                               "bytes_freed": v[3], "net_bytes": v[1] - v[3],
                               "peak_in_use_bytes": _peak_while_open(totals, self.calls.get(path, []))})
        scope_rows.sort(key=lambda x: (-x["bytes_allocated"], x["path"]))

        site_rows = sorted(({"site": k, "allocations": v[0], "bytes": v[1]} for k, v in sites.items()),
                           key=lambda x: (-x["bytes"], x["site"]))
        return {
            "devices": [devices[k] for k in sorted(devices)],
            "scopes": cut(scope_rows), "scope_count": len(scope_rows),
            "sites": cut(site_rows), "site_count": len(site_rows),
            "never_freed": cut(never_rows), "never_freed_sites": len(never_rows),
            "never_freed_allocations": sum(v[0] for v in never.values()),
            "never_freed_bytes": sum(v[1] for v in never.values()),
            "freed_before_recording": {"frees": before[0], "bytes": before[1]},
            "growth": _growth(self.calls, totals, events, freed_after),
            "counters": {str(dev): _thin([[ts, now, _event_row(e)] for ts, now, e in pts])
                         for dev, pts in sorted(series.items())},
        }


def _event_row(e: tuple) -> dict:
    return {"op": "alloc" if e[2] else "free", "address": "0x%x" % e[3], "bytes": e[4], "memory_kind": e[6],
            "scope": e[7], "site": e[8], "api_name": e[9], "corr_id": e[10]}


def _thin(points: list) -> list:
    """At most MAX_COUNTER_POINTS points, the peak and the last kept."""
    if len(points) <= MAX_COUNTER_POINTS:
        return points
    step = len(points) / MAX_COUNTER_POINTS
    keep = {int(i * step) for i in range(MAX_COUNTER_POINTS)}
    keep.add(len(points) - 1)
    keep.add(max(range(len(points)), key=lambda i: points[i][1]))
    return [points[i] for i in sorted(keep)]


def _in_use_at(totals: list, ts: int) -> int:
    """Device memory in use (all devices) just after the events up to `ts`."""
    import bisect
    i = bisect.bisect_right(totals, (ts, float("inf")))
    return totals[i - 1][1] if i else 0


def _peak_while_open(totals: list, calls: list) -> int:
    """The most device memory in use at any moment one of `calls` was open."""
    import bisect
    peak = 0
    for begin, end in calls:
        peak = max(peak, _in_use_at(totals, begin))
        lo = bisect.bisect_left(totals, (begin, -1))
        hi = bisect.bisect_right(totals, (end, float("inf")))
        for _, v in totals[lo:hi]:
            if v > peak:
                peak = v
    return peak


def _growth(calls: dict, totals: list, events: list, freed_after: dict) -> list[dict]:
    """Scope paths called at least MIN_STEPS times whose memory in use at the
    end of a call rose from call to call over the whole run (never falling
    back), with the sites whose allocations made in those calls were still
    held when the next call ended."""
    import bisect
    out = []
    starts = [e[0] for e in events]
    for path, spans in calls.items():
        if len(spans) < MIN_STEPS:
            continue
        spans = sorted(spans)
        ends = [_in_use_at(totals, end) for _, end in spans]
        rises = [b - a for a, b in zip(ends, ends[1:])]
        if not rises or min(rises) < 0 or sum(1 for x in rises if x > 0) < len(rises) - 1 or sum(rises) <= 0:
            continue
        grew: dict[str, list[int]] = {}
        for i, (begin, end) in enumerate(spans[:-1]):
            next_end = spans[i + 1][1]
            for j in range(bisect.bisect_left(starts, begin), bisect.bisect_right(starts, end)):
                e = events[j]
                if not e[2] or e[6] in HOST_KINDS:
                    continue
                freed = freed_after.get(e[1])
                if freed is None or freed > next_end:
                    g = grew.setdefault(e[8], [0, 0])
                    g[0] += 1
                    g[1] += e[4]
        out.append({"path": path, "calls": len(spans), "first_bytes": ends[0], "last_bytes": ends[-1],
                    "growth_per_call_bytes": (ends[-1] - ends[0]) // (len(spans) - 1),
                    "sites": sorted(({"site": k, "allocations": v[0], "bytes": v[1]} for k, v in grew.items()),
                                    key=lambda x: (-x["bytes"], x["site"]))})
    out.sort(key=lambda x: (-(x["last_bytes"] - x["first_bytes"]), x["path"]))
    return out


class InUse:
    """Device memory in use per device as memory_event records arrive (the
    timeline's counter): records reach it in file order, which the recorder
    writes in time order per process."""

    def __init__(self) -> None:
        self.live: dict[tuple, int] = {}  # (device, address) -> bytes of device memory
        self.now: dict[int, int] = {}

    def apply(self, r: dict) -> tuple[int, int] | None:
        """(device, bytes in use after the record), or None for a record
        that does not change device memory in use."""
        try:
            address = int(r.get("address", ""), 16)
        except (TypeError, ValueError):
            return None
        dev = as_int(r.get("device_id"), -1)
        if r.get("op") == "alloc":
            if r.get("memory_kind") in HOST_KINDS:
                return None
            self.live[(dev, address)] = r["bytes"]
            self.now[dev] = self.now.get(dev, 0) + r["bytes"]
        elif r.get("op") == "free":
            size = self.live.pop((dev, address), None)
            if size is None:  # host memory, or allocated before recording
                return None
            self.now[dev] -= size
        else:
            return None
        return dev, self.now[dev]


def render(s: dict) -> list[str]:
    """The report's "Device memory" section of one session; nothing without
    memory records."""
    from .formatting import clip_all, clip_left, fmt_bytes, fmt_time, plural, table

    m = s.get("memory")
    if not m:
        return []
    out = ["", "Device memory (memory_event records; in use: device memory, not pinned host memory)"]
    rows = [[d["device_id"], d["allocs"], d["frees"], fmt_bytes(d["bytes_allocated"]), fmt_bytes(d["bytes_freed"]),
             fmt_bytes(d["peak_bytes"]), fmt_time(d["peak_ts_ns"])] for d in m["devices"]]
    out += table("Memory per device", ["device", "allocs", "frees", "allocated", "freed", "peak in use", "peak at"],
                 rows, right={0, 1, 2, 3, 4, 5})
    if m["scopes"]:
        paths = clip_all([x["path"] or "(no scope)" for x in m["scopes"]], 50)
        rows = [[paths[x["path"] or "(no scope)"], x["allocs"], fmt_bytes(x["bytes_allocated"]), x["frees"],
                 fmt_bytes(x["bytes_freed"]), fmt_bytes(x["net_bytes"]),
                 fmt_bytes(x["peak_in_use_bytes"]) if x["path"] else "-"] for x in m["scopes"]]
        title = "Memory per scope path (allocated and freed in the scope itself; peak: device memory in use " \
                "while it was open)"
        if m["scope_count"] > len(rows):
            title += f" (top {len(rows)} of {m['scope_count']})"
        out += table(title, ["scope path", "allocs", "allocated", "frees", "freed", "net", "peak in use"], rows)
    if m["sites"]:
        rows = [[clip_left(x["site"], 60), x["allocations"], fmt_bytes(x["bytes"])] for x in m["sites"]]
        title = "Allocation sites (bytes per innermost frame of the program)"
        if m["site_count"] > len(rows):
            title += f" (top {len(rows)} of {m['site_count']})"
        out += table(title, ["allocation site", "allocations", "bytes"], rows)
    if m["never_freed"]:
        rows = [[clip_left(x["site"], 50), x["api_name"] or "-", x["memory_kind"] or "-", x["device_id"],
                 x["allocations"], fmt_bytes(x["bytes"])] for x in m["never_freed"]]
        out += table(f"Never freed: {plural(m['never_freed_allocations'], 'allocation')}, "
                     f"{fmt_bytes(m['never_freed_bytes'])} still allocated at the end of the session",
                     ["allocation site", "call", "kind", "device", "allocations", "bytes"], rows,
                     right={3, 4, 5})
    else:
        out += ["", "Never freed: nothing; every allocation recorded was freed."]
    before = m["freed_before_recording"]
    if before["frees"]:
        out.append(f"  freed, allocated before recording: {plural(before['frees'], 'free')}, "
                   f"{fmt_bytes(before['bytes'])}")
    for g in m["growth"]:
        out += ["", f"GROWING: device memory in use at the end of '{g['path']}' rose in {g['calls']} calls from "
                    f"{fmt_bytes(g['first_bytes'])} to {fmt_bytes(g['last_bytes'])} "
                    f"({fmt_bytes(g['growth_per_call_bytes'])} per call)"]
        if g["sites"]:
            out += table("  sites whose allocations in those calls were still held at the next call's end",
                         ["allocation site", "allocations", "bytes"],
                         [[clip_left(x["site"], 60), x["allocations"], fmt_bytes(x["bytes"])] for x in g["sites"]])
    return out
