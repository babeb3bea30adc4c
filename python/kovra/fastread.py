"""Reading a device file for `kovra report` without parsing every line.

Kernel lines are most of a recording, and the launches of one kernel from
one place differ only in a few numbers. The recorder writes every kernel
line in one layout: a head (session, name, device, stream, stack, scope
path), the four times, the launch configuration, and a tail of numbers
(correlation id, local memory, cache configuration, shared memory). Each
line is cut at the fixed keys into these parts. The first line of a
given head and configuration is read in full (`logfiles.parse_line`, with
every check) and folded in by the report's own handler, which leaves
behind the totals it added to (`Aggregator.kernel_totals`). A later line
with the very same head and configuration bytes, whose times and tail are
plain integers as the recorder writes them, is then the same record but
for those numbers: it only adds its duration to those totals
(`Aggregator.repeat_kernel`).

Most lines repeat the shape of the line before them from the same place,
so a shape is found by its head alone first: a line whose head is known
and whose times are followed by that shape's configuration bytes and, past
the correlation id, its tail bytes, is the same cut without searching for
the keys or hashing the rest.

A line that does not fit that layout byte for byte (other members, another
order, blanks, damage, times out of range) is read in full, so both ways
read every line alike; `tests/tools/test_tools_fast_report.py` holds them
to it. The cache of heads is bounded, so memory stays flat.
"""

from __future__ import annotations

import os
import re
from array import array

from . import record_members
from .logfiles import READ_BUFFER, Problems, parse_line

_KERNEL = b'{"type":"kernel_event",'
_START = b',"start_ns":'
_GRID = b',"grid":'
_CORR = b',"corr_id":'

# Times as the recorder writes them (no sign, no leading zero) and below
# 9e18 ns (the year 2255), so inside the readers' range without a check;
# anything else takes the full path. Today's 19 digits are tried first.
_T = rb"([1-8][0-9]{18}|[1-9][0-9]{0,17}|0)"
_TIMES = re.compile(rb',"start_ns":' + _T + rb',"end_ns":' + _T + rb',"api_start_ns":' + _T + rb',"api_exit_ns":' + _T)
# The same at the start of the rest of a line (a shape's configuration,
# which begins with `_GRID`, must follow where it ends).
_TIMES_AT = _TIMES.match
# What follows the correlation id, checked once per shape: the members the
# recorder declares after it, each a plain unsigned number (a line whose tail
# holds anything else takes the full path).
_U = rb"(?:0|[1-9][0-9]*)"
_TAIL_KEYS = record_members.keys("kernel_event")[record_members.keys("kernel_event").index("corr_id") + 1:]
_TAIL = re.compile(b"".join(b',"' + key.encode() + b'":' + _U for key in _TAIL_KEYS) + rb'\}(?:\r?\n)?')
# The configuration a repeat may share: exactly the recorder's members, so
# that none of them can stand in for a time of the line.
_NUM = rb"(?:-?[0-9][0-9.eE+-]*|null)"
_CONFIG = re.compile(rb',"grid":"[^"\\]*","block":"[^"\\]*","dyn_shared_bytes":' + _NUM + rb',"num_regs":' + _NUM +
                     rb',"static_shared_bytes":' + _NUM + rb',"local_bytes":' + _NUM + rb',"const_bytes":' + _NUM +
                     rb',"occupancy":' + _NUM + rb',"reg_occupancy":' + _NUM + rb',"smem_occupancy":' + _NUM +
                     rb',"warp_occupancy":' + _NUM + rb',"block_occupancy":' + _NUM +
                     rb',"limiting_resource":"[^"\\]*","max_active_blocks":' + _NUM)
# Text-mode reading ends a line at LF, CR LF or a lone CR; a lone CR inside
# a line (damage) makes two lines there too.
_PIECES = re.compile(rb"[^\r\n]*(?:\r\n|\r|\n|$)")

# Distinct heads and configurations kept at once; past it the cache starts
# over. Real recordings have a few thousand.
MAX_SHAPES = 20_000
# Lines between two hand-overs of the gathered times to the totals, which
# bounds the memory the gathered times take.
FLUSH_LINES = 1 << 16

# Lines between two calls of the progress callback.
PROGRESS_LINES = 1 << 12


def _known(shape, key: tuple) -> tuple:
    """What a line of the head `key[0]` is checked against (`read_device_file`):
    the shape, its configuration with the correlation id's key after it, its
    tail, and their lengths."""
    config = key[1] + _CORR
    return shape, config, key[2], len(config), len(key[2])


class _Shapes:
    """Head and configuration -> the totals of their first line, and the
    times of the repeats gathered since the last hand-over. With a `sink`
    (see `read_device_file`) the launch times are gathered as well, and the
    sink gets each batch before the totals do."""

    def __init__(self, agg, sink=None) -> None:
        self.agg = agg
        self.sink = sink
        self.shapes: dict[tuple, tuple] = {}
        # head -> the shape a line of that head had last (see `_known`)
        self.heads: dict[bytes, tuple] = {}

    def add(self, key: tuple, totals: tuple, tag=None) -> None:
        if len(self.shapes) >= MAX_SHAPES:
            self.flush()
            self.shapes.clear()
            self.heads.clear()
        starts, ends, apis = array("q"), array("q"), array("q")
        shape = self.shapes[key] = (totals, starts, ends, starts.append, ends.append, apis.append, apis, tag)
        self.heads[key[0]] = _known(shape, key)

    def flush(self) -> None:
        repeat = self.agg.repeat_kernels
        sink = self.sink
        for totals, starts, ends, _, _, _, apis, tag in self.shapes.values():
            if starts:
                if sink is not None:
                    sink.repeats(tag, starts, ends, apis)
                    del apis[:]
                repeat(totals, starts, ends)
                del starts[:]
                del ends[:]


def read_device_file(path: str, problems: Problems, agg, progress=None, sink=None) -> None:
    """Folds every usable record of one file into `agg` (a report
    `Aggregator`), counting what is skipped in `problems` as `read_file`
    does. `progress(n)` is called with the bytes read since its last call.

    A `sink` sees every record `agg` took, in the same reading:
    `sink.record(rec)` for a record read in full, which returns a tag for
    its repeats, and `sink.repeats(tag, starts, ends, api_starts)` for a
    batch of repeats of the kernel line that gave the tag (the arrays are
    reused after the call)."""
    try:
        fh = open(path, "rb", buffering=READ_BUFFER)
    except OSError as e:
        problems.add("unreadable file", f"{path}: {e.strerror or e}")
        return
    name = os.path.basename(path)
    cache = _Shapes(agg, sink)
    shapes = cache.shapes
    heads = cache.heads
    times_match = _TIMES.fullmatch
    # Names this loop reads for every line, as locals; both counts of lines
    # are powers of two, so one test finds either.
    kernel_head, start_key, times_at = _KERNEL, _START, _TIMES_AT
    progress_mask, flush_mask = PROGRESS_LINES - 1, FLUSH_LINES - 1
    either_mask = min(progress_mask, flush_mask)
    lineno = 0
    pending = 0
    with fh:
        try:
            for line in fh:
                lineno += 1
                pending += len(line)
                if not lineno & either_mask:
                    if progress is not None and not lineno & progress_mask:
                        progress(pending)
                        pending = 0
                    if not lineno & flush_mask:
                        cache.flush()
                key = None
                if line.startswith(kernel_head):
                    i = line.find(start_key)
                    # The shape of the head's last line, byte for byte?
                    known = heads.get(line[:i]) if i > 0 else None
                    if known is not None and (t := times_at(line, i)) is not None:
                        shape, config, tail, k, c = known
                        j = t.end()
                        k += j
                        c = len(line) - c
                        corr = line[k:c]
                        if (line.startswith(config, j) and line.endswith(tail) and corr.isdigit()
                                and (corr[0] != 48 or c == k + 1)):
                            shape[3](int(t[1]))
                            shape[4](int(t[2]))
                            if sink is not None:
                                shape[5](int(t[3]))
                            continue
                    # Cut at the fixed keys: head, times, configuration,
                    # correlation id, the rest of the tail.
                    j = line.find(_GRID, i)
                    k = line.find(_CORR, j)
                    c = line.find(b",", k + 11)
                    if 0 < i < j < k < c:
                        t = times_match(line, i, j)
                        corr = line[k + 11:c]
                        if t is not None and corr.isdigit() and (corr[0] != 48 or c == k + 12):
                            key = (line[:i], line[j:k], line[c:])
                            shape = shapes.get(key)
                            if shape is not None:
                                heads[key[0]] = _known(shape, key)
                                shape[3](int(t[1]))
                                shape[4](int(t[2]))
                                if sink is not None:
                                    shape[5](int(t[3]))
                                continue
                            if _CONFIG.fullmatch(key[1]) is None or _TAIL.fullmatch(key[2]) is None:
                                key = None
                lineno = _read_in_full(line, name, lineno, problems, agg, cache, key)
        except OSError as e:
            problems.add("unreadable file", f"{path}: line {lineno + 1}: {e.strerror or e}")
        finally:
            cache.flush()
    if progress is not None and pending:
        progress(pending)
    if lineno == 0:
        problems.add("empty file", name)


def _read_in_full(line: bytes, name: str, lineno: int, problems: Problems, agg, cache: _Shapes, key) -> int:
    """Reads one line as `read_file` would and folds its record in; with a
    `key`, a kernel record's totals are kept for its repeats. Returns the
    line number reached: a lone CR makes more than one line."""
    if b"\r" in line and not (line.endswith(b"\r\n") and line.count(b"\r") == 1):
        pieces = [p for p in _PIECES.findall(line) if p]
        key = None
    else:
        pieces = (line,)
    for n, piece in enumerate(pieces):
        rec = parse_line(piece.decode("utf-8", "replace"), name, lineno + n, problems)
        if rec is None:
            continue
        agg.kernel_totals = None
        if not agg.add("device", rec):
            continue
        tag = cache.sink.record(rec) if cache.sink is not None else None
        if key is not None and rec["type"] == "kernel_event" and agg.kernel_totals:
            cache.add(key, agg.kernel_totals, tag)
    return lineno + len(pieces) - 1


def read_device_records(path: str, problems: Problems, handle, repeat) -> None:
    """The same reading for another consumer than the report: `handle(rec)`
    gets every record read in full, in file order, and for a kernel record
    may return a value its repeats are then given to instead:
    `repeat(value, start_ns, end_ns, corr_id)`, with the correlation id as
    the line's ASCII digits, in file order as well."""
    try:
        fh = open(path, "rb", buffering=READ_BUFFER)
    except OSError as e:
        problems.add("unreadable file", f"{path}: {e.strerror or e}")
        return
    name = os.path.basename(path)
    shapes: dict[tuple, object] = {}
    heads: dict[bytes, tuple] = {}
    times_match = _TIMES.fullmatch
    kernel_head, start_key, times_at = _KERNEL, _START, _TIMES_AT
    lineno = 0
    with fh:
        try:
            for line in fh:
                lineno += 1
                key = None
                if line.startswith(kernel_head):
                    # As in `read_device_file`.
                    i = line.find(start_key)
                    known = heads.get(line[:i]) if i > 0 else None
                    if known is not None and (t := times_at(line, i)) is not None:
                        value, config, tail, k, c = known
                        j = t.end()
                        k += j
                        c = len(line) - c
                        corr = line[k:c]
                        if (line.startswith(config, j) and line.endswith(tail) and corr.isdigit()
                                and (corr[0] != 48 or c == k + 1)):
                            repeat(value, int(t[1]), int(t[2]), corr)
                            continue
                    j = line.find(_GRID, i)
                    k = line.find(_CORR, j)
                    c = line.find(b",", k + 11)
                    if 0 < i < j < k < c:
                        t = times_match(line, i, j)
                        corr = line[k + 11:c]
                        if t is not None and corr.isdigit() and (corr[0] != 48 or c == k + 12):
                            key = (line[:i], line[j:k], line[c:])
                            value = shapes.get(key)
                            if value is not None:
                                heads[key[0]] = _known(value, key)
                                repeat(value, int(t[1]), int(t[2]), corr)
                                continue
                            if _CONFIG.fullmatch(key[1]) is None or _TAIL.fullmatch(key[2]) is None:
                                key = None
                if b"\r" in line and not (line.endswith(b"\r\n") and line.count(b"\r") == 1):
                    pieces = [p for p in _PIECES.findall(line) if p]
                    key = None
                else:
                    pieces = (line,)
                for n, piece in enumerate(pieces):
                    rec = parse_line(piece.decode("utf-8", "replace"), name, lineno + n, problems)
                    if rec is None:
                        continue
                    value = handle(rec)
                    if key is not None and value is not None and rec["type"] == "kernel_event":
                        if len(shapes) >= MAX_SHAPES:
                            shapes.clear()
                            heads.clear()
                        shapes[key] = value
                        heads[key[0]] = _known(value, key)
                lineno += len(pieces) - 1
        except OSError as e:
            problems.add("unreadable file", f"{path}: line {lineno + 1}: {e.strerror or e}")
    if lineno == 0:
        problems.add("empty file", name)


# Scope lines. A scope's begin and end lines, and every call of the scope,
# differ in their time alone, and the step scopes in their tag as well; the
# rest (session, names, path, the telemetry snapshot, which changes once a
# sampling period) repeats. A line whose bytes but for those two values are
# those of a line read before is that record with another time and tag.
_SCOPE_LINE = b'{"type":"scope_'
_TS = b',"ts_ns":'
_TS_KEY = b'"ts_ns":'
_TAG = b',"tag":"'
_TAG_KEY = b'"tag":'
_TIME = re.compile(_T)
# A tag that reads as JSON the way it is written: printable ASCII without
# quote or backslash.
_PLAIN_TAG = re.compile(rb'[ !#-\[\]-~]*')


def read_records(path: str, problems: Problems):
    """Yields the valid records of one file in file order, as
    `logfiles.read_file` does, the same records with the same problems;
    scope lines that repeat one read before but for their time and tag are
    not parsed again."""
    try:
        fh = open(path, "rb", buffering=READ_BUFFER)
    except OSError as e:
        problems.add("unreadable file", f"{path}: {e.strerror or e}")
        return
    name = os.path.basename(path)
    seen: dict[bytes, dict] = {}
    time_match = _TIME.fullmatch
    tag_match = _PLAIN_TAG.fullmatch
    lineno = 0
    with fh:
        try:
            for line in fh:
                lineno += 1
                key = None
                if line.startswith(_SCOPE_LINE):
                    # Cut out the time (and the tag, when there is one).
                    i = line.find(_TS)
                    c = line.find(b",", i + 9)
                    if 0 < i < c and time_match(line, i + 9, c) is not None:
                        g = line.find(_TAG, 0, i)
                        if g < 0:
                            key = line[:i] + line[c:]
                            tag = None
                        else:
                            q = line.find(b'"', g + 8, i)
                            if q > 0 and tag_match(line, g + 8, q) is not None:
                                key = line[:g + 8] + line[q:i + 9] + line[c:]
                                tag = line[g + 8:q]
                        if key is not None:
                            rec = seen.get(key)
                            if rec is not None:
                                rec = rec.copy()
                                rec["ts_ns"] = int(line[i + 9:c])
                                if tag is not None:
                                    rec["tag"] = tag.decode("ascii")
                                yield rec
                                continue
                            # Taken as a pattern only when the members cut
                            # out are the record's own, each written once.
                            if line.count(_TS_KEY) != 1 or line.count(_TAG_KEY) != (tag is not None):
                                key = None
                if b"\r" in line and not (line.endswith(b"\r\n") and line.count(b"\r") == 1):
                    pieces = [p for p in _PIECES.findall(line) if p]
                    key = None
                else:
                    pieces = (line,)
                for n, piece in enumerate(pieces):
                    rec = parse_line(piece.decode("utf-8", "replace"), name, lineno + n, problems)
                    if rec is None:
                        continue
                    if key is not None and rec.get("ts_ns") == int(line[i + 9:c]) and (
                            tag is None or rec.get("tag") == tag.decode("ascii")):
                        if len(seen) >= MAX_SHAPES:
                            seen.clear()
                        seen[key] = rec.copy()
                    yield rec
                lineno += len(pieces) - 1
        except OSError as e:
            problems.add("unreadable file", f"{path}: line {lineno + 1}: {e.strerror or e}")
    if lineno == 0:
        problems.add("empty file", name)
