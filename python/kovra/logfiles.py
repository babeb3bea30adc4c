"""Finding the files of a recording and reading their records.

A recording with base path B is spread over three channels, each rotated
into numbered files: B.device.N.log, B.scope.N.log, B.system.N.log. Every
reader in this package goes through `LogSet`, which finds the files from
the base path or from any one of them, reads each channel's rotations in
order, and yields one parsed record at a time so that memory stays flat
however large the files are.

Damaged input never stops a read: each line that cannot be used is counted
by `Problems` under a reason with its first few examples, and the caller
prints the summary on stderr. A record that `read_file` yields has every
member a reader uses in the type and range the recorder writes it, so the
readers can hash, add up and print members without guarding each use.
"""

from __future__ import annotations

import json
import os
import re

CHANNELS = ("device", "scope", "system")

_FILE_RE = re.compile(r"^(?P<base>.+)\.(?P<channel>device|scope|system)\.(?P<index>\d+)\.log$")

# Members every record of a type needs before any reader uses it. A line of
# a known type without them is skipped as malformed rather than crashing a
# table later on.
REQUIRED = {
    "init": ("session_id", "ts_ns"),
    "shutdown": ("session_id", "ts_ns"),
    "run_info": ("session_id", "ts_ns", "rank", "realtime_ns", "steady_ns"),
    "system_start": ("session_id", "name", "ts_ns"),
    "system_stop": ("session_id", "name", "ts_ns"),
    "system_sample": ("session_id", "name", "ts_ns"),
    "kernel_event": ("session_id", "name", "device_id", "stream_id", "start_ns", "end_ns"),
    "memcpy_event": ("session_id", "device_id", "stream_id", "start_ns", "end_ns", "bytes"),
    "memset_event": ("session_id", "device_id", "stream_id", "start_ns", "end_ns", "bytes"),
    "memory_event": ("session_id", "ts_ns", "op", "address", "bytes", "device_id"),
    "scope_begin": ("session_id", "name", "ts_ns", "user_scope"),
    "scope_end": ("session_id", "name", "ts_ns", "user_scope"),
    "profile_sample": ("session_id", "source_file", "source_line"),
    "records_lost": ("session_id", "ts_ns", "source", "count"),
    "session_summary": ("session_id", "ts_ns", "written", "lost"),
}

# The members the readers add up, compare, or use as keys and names, per
# record type, and what each must hold when a record has it; a record with
# anything else there is malformed. The other members are read through a
# check of their own: ids through `as_int`, scope paths through `issued_in`,
# what is only displayed through `shown` (a damaged one shows as null).
# This runs for every line, so the list holds no more than it must.
TIME = "time"    # nanoseconds: an integer in [0, 2**63), so end - start fits 64 bits too
INT = "int"      # an integer as the recorder prints them, 64 bits, signed or not
TEXT = "text"
_DEVICE = {"start_ns": TIME, "end_ns": TIME, "api_start_ns": TIME, "api_exit_ns": TIME}
_SCOPE = {"name": TEXT, "ts_ns": TIME, "user_scope": TEXT, "scope_depth": INT, "pid": INT}
_SYSTEM = {"name": TEXT, "ts_ns": TIME}
USES = {
    "init": {"ts_ns": TIME},
    "shutdown": {"ts_ns": TIME},
    "run_info": {"ts_ns": TIME, "rank": INT, "world_size": INT, "local_rank": INT, "host": TEXT, "run_id": TEXT,
                 "realtime_ns": TIME, "steady_ns": TIME},
    "system_start": _SYSTEM,
    "system_stop": _SYSTEM,
    "system_sample": _SYSTEM,
    "kernel_event": {**_DEVICE, "name": TEXT, "grid": TEXT, "block": TEXT},
    "memcpy_event": {**_DEVICE, "bytes": INT, "copy_kind": TEXT, "src_kind": TEXT, "dst_kind": TEXT},
    "memset_event": {**_DEVICE, "bytes": INT},
    "memory_event": {"ts_ns": TIME, "op": TEXT, "address": TEXT, "bytes": INT, "memory_kind": TEXT,
                     "api_name": TEXT, "stack_trace": TEXT, "user_scope": TEXT},
    "scope_begin": _SCOPE,
    "scope_end": _SCOPE,
    "profile_sample": {"ts_ns": TIME, "source_file": TEXT, "source_line": INT, "function_name": TEXT,
                       "sample_count": INT, "reason_name": TEXT, "metric_name": TEXT, "metric_value": INT},
    "records_lost": {"ts_ns": TIME, "source": TEXT, "count": INT, "reason": TEXT},
    "session_summary": {"ts_ns": TIME},
}
INT_MIN, INT_END = -(1 << 63), 1 << 64
TIME_END = 1 << 63

# Strings from records are valid Unicode once read (see `read_file`), but a
# path from the command line that is not UTF-8 holds lone surrogates, as
# Python decodes file names. What the tools write shows them as \udcXX
# escapes: readable, and inside a JSON string still valid JSON.
OUTPUT_ERRORS = "backslashreplace"

# Why records went missing, in the order the recorder lists them.
LOSS_SOURCES = ("ring", "cupti", "cupti_buffer", "pending", "pc_sampling", "sass_metrics", "stack", "write", "subscribe")


def _counts_ok(value) -> bool:
    return type(value) is dict and all(type(n) is int and 0 <= n < INT_END for n in value.values())


# Checks beyond members and their types, for the few records whose numbers
# are added up as they stand: a loss count below zero would hide others.
_VALID = {
    "records_lost": lambda r: r["count"] >= 0,
    "session_summary": lambda r: _counts_ok(r["written"]) and _counts_ok(r["lost"]),
}


class NoLogsError(Exception):
    """The path names no recording: nothing to read."""


# Plain classes rather than dataclasses: that module and what it imports
# cost more start-up than a short report takes to read its files.

class LogFile:
    __slots__ = ("path", "channel", "index")

    def __init__(self, path: str, channel: str, index: int) -> None:
        self.path, self.channel, self.index = path, channel, index

    def __repr__(self) -> str:
        return f"LogFile(path={self.path!r}, channel={self.channel!r}, index={self.index!r})"

    def __eq__(self, other) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.path, self.channel, self.index) == (other.path, other.channel, other.index)

    __hash__ = None


class Problems:
    """Counts what a read had to skip or distrust, with the first examples."""

    EXAMPLES = 3

    def __init__(self) -> None:
        self.counts: dict[str, int] = {}
        self.examples: dict[str, list[str]] = {}
        self.skipped = 0  # lines or records left out, whatever the reason

    def add(self, reason: str, example: str) -> None:
        n = self.counts.get(reason, 0)
        self.counts[reason] = n + 1
        if n < self.EXAMPLES:
            self.examples.setdefault(reason, []).append(example)

    def skip(self, reason: str, example: str) -> None:
        """A line, or the record it holds, that a reader left out."""
        self.skipped += 1
        self.add(reason, example)

    def merge(self, other: "Problems") -> None:
        self.skipped += other.skipped
        for reason, n in other.counts.items():
            self.counts[reason] = self.counts.get(reason, 0) + n
            room = self.EXAMPLES - len(self.examples.get(reason, []))
            if room > 0 and other.examples.get(reason):
                self.examples.setdefault(reason, []).extend(other.examples[reason][:room])

    def __bool__(self) -> bool:
        return bool(self.counts)

    def as_dict(self) -> dict:
        return {reason: {"count": n, "examples": self.examples.get(reason, [])}
                for reason, n in self.counts.items()}

    def lines(self) -> list[str]:
        out = []
        for reason, n in self.counts.items():
            out.append(f"kovra: {reason}: {n}")
            for ex in self.examples.get(reason, []):
                out.append(f"kovra:   {ex}")
        if self.skipped:
            # One phrase whatever the reasons, for scripts that check it.
            out.append(f"kovra: skipped {self.skipped} unreadable lines")
        return out


def clip_example(text: str, limit: int = 120) -> str:
    """An example line as it may safely go to a terminal: short, with
    control characters shown as escapes."""
    cut = text[:limit]
    if not cut.isprintable():
        cut = "".join(c if c.isprintable() else f"\\x{ord(c):02x}" if ord(c) < 256 else "?" for c in cut)
    return cut if len(text) <= limit else cut + "..."


def recordings_in(folder: str) -> list[str]:
    """The base path of every recording in `folder`, sorted; NoLogsError when
    it holds none or cannot be listed."""
    try:
        names = os.listdir(folder)
    except OSError as e:
        raise NoLogsError(f"cannot list '{folder}': {e.strerror}") from None
    bases = sorted({m.group("base") for name in names if (m := _FILE_RE.match(name))})
    if not bases:
        raise NoLogsError(f"no kovra log files in folder '{folder}'")
    return [os.path.join(folder, b) for b in bases]


class LogSet:
    """The files of one base path, grouped by channel in rotation order."""

    def __init__(self, base: str, files: dict[str, list[LogFile]] | None = None) -> None:
        self.base = base
        self.files = {} if files is None else files

    def __repr__(self) -> str:
        return f"LogSet(base={self.base!r}, files={self.files!r})"

    def __eq__(self, other) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.base, self.files) == (other.base, other.files)

    __hash__ = None

    @classmethod
    def find(cls, path: str) -> "LogSet":
        """Accepts a base path, any one file of the recording, or a folder
        holding the files of exactly one base path."""
        path = os.fspath(path)
        if os.path.isdir(path):
            bases = recordings_in(path)
            if len(bases) > 1:
                raise NoLogsError(f"folder '{path}' holds several recordings; name one of: {', '.join(bases)}")
            base = bases[0]
        else:
            m = _FILE_RE.match(os.path.basename(path))
            base = os.path.join(os.path.dirname(path), m.group("base")) if m else path
        found = cls(base=base, files={c: [] for c in CHANNELS})
        folder = os.path.dirname(base) or "."
        stem = os.path.basename(base)
        try:
            names = os.listdir(folder)
        except OSError as e:
            raise NoLogsError(f"cannot list '{folder}': {e.strerror}") from None
        for name in names:
            m = _FILE_RE.match(name)
            if m and m.group("base") == stem:
                found.files[m.group("channel")].append(
                    LogFile(os.path.join(folder, name), m.group("channel"), int(m.group("index"))))
        if not any(found.files.values()):
            raise NoLogsError(f"no kovra log files for base path '{base}' "
                              f"(looked for {base}.device.0.log, {base}.scope.0.log, {base}.system.0.log)")
        for files in found.files.values():
            files.sort(key=lambda f: f.index)
        return found

    def check_rotations(self, problems: Problems) -> None:
        """A gap in a channel's numbering means a file was lost or moved:
        the records around it are read all the same."""
        for channel, files in self.files.items():
            have = {f.index for f in files}
            if not have:
                problems.add("missing channel", f"{self.base}.{channel}.0.log")
                continue
            for i in range(max(have)):
                if i not in have:
                    problems.add("missing rotation", f"{self.base}.{channel}.{i}.log")

    def records(self, problems: Problems, channels=CHANNELS):
        """Yields (channel, record) for every usable line, channel by channel,
        each channel's files in rotation order."""
        self.check_rotations(problems)
        for channel in channels:
            for f in self.files.get(channel, ()):
                yield from ((channel, r) for r in read_file(f.path, problems))


# The read buffer of a log file. Lines are taken from it one at a time; with
# the default 8 KiB the refills cost about as much as the fast reader's work
# on a kernel line (fastread.py), and one megabyte keeps memory flat however
# large the file.
READ_BUFFER = 1 << 20


def read_file(path: str, problems: Problems):
    """Yields the valid records of one file in file order."""
    # Bytes above 0x7f pass through the writer unescaped, so a name may hold
    # bytes that are not UTF-8: keep the record, mark the byte. Lines may end
    # in CR LF (files written in text mode on Windows).
    try:
        fh = open(path, "r", encoding="utf-8", errors="replace", newline="", buffering=READ_BUFFER)
    except OSError as e:
        problems.add("unreadable file", f"{path}: {e.strerror or e}")
        return
    name = os.path.basename(path)
    with fh:
        lineno = 0
        try:
            for text in fh:
                lineno += 1
                rec = parse_line(text, name, lineno, problems)
                if rec is not None:
                    yield rec
        except OSError as e:
            problems.add("unreadable file", f"{path}: line {lineno + 1}: {e.strerror or e}")
        if lineno == 0:
            problems.add("empty file", name)


def parse_line(text: str, name: str, lineno: int, problems: Problems):
    """The record of one line (its line end included), or None when the
    line is skipped; the reason is counted in `problems` with the file
    `name` and `lineno` as the example's place."""
    if "\\" in text and ("\\ud" in text or "\\uD" in text):
        text = _without_lone_surrogates(text)
    # The C scanner without json.loads' wrappers; what follows the
    # object must be the line end alone.
    try:
        rec, end = _SCAN(text, 0)
        if end != len(text) and text[end:].strip():
            raise ValueError
    except (ValueError, StopIteration):
        if not text.endswith("\n"):
            problems.skip("truncated last line", f"{name}:{lineno}: {clip_example(text.rstrip())}")
        elif text.strip():
            problems.skip("not JSON", f"{name}:{lineno}: {clip_example(text.rstrip())}")
        else:
            problems.skip("blank line", f"{name}:{lineno}")
        return None
    except _OutOfRange:
        problems.skip("NaN or Infinity", f"{name}:{lineno}: {clip_example(text.rstrip())}")
        return None
    except RecursionError:
        # The recorder nests three levels at most; thousands are
        # damage, and the scanner gives up before the stack does.
        problems.skip("nested too deeply", f"{name}:{lineno}: {clip_example(text.rstrip())}")
        return None
    if type(rec) is not dict or type(rec.get("type")) is not str:
        problems.skip("not a record", f"{name}:{lineno}: {clip_example(text.rstrip())}")
        return None
    kind = rec["type"]
    shape = _SHAPES.get(kind)
    if shape is None:
        problems.skip("unknown record type", f"{name}:{lineno}: {clip_example(kind, 60)}")
        return None
    # Inline rather than calls: this runs for every line. A missing member
    # reads as a harmless default, a null as the wrong type.
    needed, times, ints, texts, extra = shape
    ok = needed <= rec.keys()
    get = rec.get
    if ok:
        for k in times:
            v = get(k, 0)
            if type(v) is not int or not 0 <= v < TIME_END:
                ok = False
                break
    if ok:
        for k in ints:
            v = get(k, 0)
            if type(v) is not int or not INT_MIN <= v < INT_END:
                ok = False
                break
    if ok:
        for k in texts:
            if type(get(k, "")) is not str:
                ok = False
                break
    if ok and extra is not None:
        ok = extra(rec)
    if not ok:
        problems.skip("malformed record", f"{name}:{lineno}: {clip_example(text.rstrip())}")
        return None
    return rec


class _OutOfRange(Exception):
    """NaN or Infinity: words that json accepts but JSON does not have."""


def _no_constant(text: str):
    raise _OutOfRange


# The recorder writes null for a value that is not finite, so the NaN and
# Infinity words mean damage. A literal past the range of a double (1e400)
# reads as an infinity: no member of `USES` takes a float, and `shown` and
# `is_number` keep them out of what is displayed.
_DECODER = json.JSONDecoder(parse_constant=_no_constant)
_SCAN = _DECODER.scan_once

# json accepts a \ud800 escape that pairs with no other surrogate, but such
# a string cannot be written as UTF-8: like an invalid byte, the escape turns
# into U+FFFD. An escaped backslash is matched first, so that the text
# \\ud800 (a backslash, then the letters) stays as it is.
_ESCAPES = re.compile(r"\\\\"                                                         # an escaped backslash
                      r"|\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}"  # a pair
                      r"|\\u[dD][89a-fA-F][0-9a-fA-F]{2}")                            # a lone half


def _without_lone_surrogates(text: str) -> str:
    return _ESCAPES.sub(lambda m: "\\ufffd" if len(m.group()) == 6 else m.group(), text)


def _shape(kind: str) -> tuple:
    """What `read_file` checks in a record of `kind`: the required members;
    the times, integers and texts among the session id and `USES`; and the
    check of `_VALID`, if any."""
    uses = {"session_id": TEXT, **USES[kind]}

    def of(want: str) -> tuple:
        return tuple(k for k, t in uses.items() if t == want)

    return frozenset(REQUIRED[kind]), of(TIME), of(INT), of(TEXT), _VALID.get(kind)


_SHAPES = {kind: _shape(kind) for kind in REQUIRED}


def is_number(value) -> bool:
    """A finite float or an integer of the recorder's range (not a bool)."""
    t = type(value)
    return (t is float and value - value == 0.0) or (t is int and INT_MIN <= value < INT_END)


def shown(value):
    """A member that is only displayed, as it may be: text, a number (see
    `is_number`), true, false or null. Anything else (a list, an object, an
    infinity, a number of hundreds of digits) becomes null."""
    t = type(value)
    if t is str or t is bool or value is None or is_number(value):
        return value
    return None


def static_devices(rec: dict) -> list[dict]:
    """The devices an init record lists, with the members that can be shown."""
    devs = rec.get("cuda_static_devices")
    if not isinstance(devs, list):
        return []
    return [{k: v for k, v in d.items() if shown(v) is v} for d in devs if isinstance(d, dict)]


def issued_in(rec: dict) -> tuple[str, str]:
    """Splits a device record's "user_scope" into the scope path of the
    issuing thread and the name the recorder appended to it (the kernel,
    or the API call of a copy or set): "train|step|gemm" at depth 2 is
    scope "train|step" and name "gemm"; "global|cudaMemset" at depth 0 is
    no scope. The depth says where the scopes end, so a name holding "|"
    stays whole."""
    path = rec.get("user_scope")
    if not isinstance(path, str):
        return "", ""
    depth = rec.get("scope_depth")
    if type(depth) is not int or depth <= 0:
        return "", path[7:] if path.startswith("global|") else path
    parts = path.split("|")
    return "|".join(parts[:depth]), "|".join(parts[depth:])


def as_int(value, default: int = 0) -> int:
    """Device and stream ids are written as quoted numbers on device lines
    and as bare numbers elsewhere. A number past the recorder's 64 bits is
    damage and reads as `default`, like text that is no number."""
    if type(value) is not int:
        try:
            value = int(value)
        except (TypeError, ValueError, OverflowError):
            return default
    return value if INT_MIN <= value < INT_END else default
