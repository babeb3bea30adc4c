"""Finding the files of a recording and reading their records.

A recording with base path B is spread over three channels, each rotated
into numbered files: B.device.N.log, B.scope.N.log, B.system.N.log. Every
reader in this package goes through `LogSet`, which finds the files from
the base path or from any one of them, reads each channel's rotations in
order, and yields one parsed record at a time so that memory stays flat
however large the files are.

Damaged input never stops a read: each line that cannot be used is counted
by `Problems` under a reason with its first few examples, and the caller
prints the summary on stderr.
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field

CHANNELS = ("device", "scope", "system")

_FILE_RE = re.compile(r"^(?P<base>.+)\.(?P<channel>device|scope|system)\.(?P<index>\d+)\.log$")

# Members every record of a type needs before any reader uses it. A line of
# a known type without them is skipped as malformed rather than crashing a
# table later on.
REQUIRED = {
    "init": ("session_id", "ts_ns"),
    "shutdown": ("session_id", "ts_ns"),
    "system_start": ("session_id", "name", "ts_ns"),
    "system_stop": ("session_id", "name", "ts_ns"),
    "system_sample": ("session_id", "name", "ts_ns"),
    "kernel_event": ("session_id", "name", "device_id", "stream_id", "start_ns", "end_ns"),
    "memcpy_event": ("session_id", "device_id", "stream_id", "start_ns", "end_ns", "bytes"),
    "memset_event": ("session_id", "device_id", "stream_id", "start_ns", "end_ns", "bytes"),
    "scope_begin": ("session_id", "name", "ts_ns", "user_scope"),
    "scope_end": ("session_id", "name", "ts_ns", "user_scope"),
    "profile_sample": ("session_id", "source_file", "source_line"),
    "records_lost": ("session_id", "ts_ns", "source", "count"),
    "session_summary": ("session_id", "ts_ns", "written", "lost"),
}

_INTEGER_KEYS = ("ts_ns", "start_ns", "end_ns", "api_start_ns", "api_exit_ns", "bytes", "source_line",
                 "sample_count", "count")

# Why records went missing, in the order the recorder lists them.
LOSS_SOURCES = ("ring", "cupti", "pending", "pc_sampling", "stack", "write", "subscribe")


def _counts_ok(value) -> bool:
    return type(value) is dict and all(type(n) is int and n >= 0 for n in value.values())


# Checks beyond members and their types, for the few records whose numbers
# are added up as they stand: a loss count below zero would hide others.
_VALID = {
    "records_lost": lambda r: r["count"] >= 0 and type(r["source"]) is str,
    "session_summary": lambda r: _counts_ok(r["written"]) and _counts_ok(r["lost"]),
}


class NoLogsError(Exception):
    """The path names no recording: nothing to read."""


@dataclass
class LogFile:
    path: str
    channel: str
    index: int


class Problems:
    """Counts what a read had to skip or distrust, with the first examples."""

    EXAMPLES = 3

    def __init__(self) -> None:
        self.counts: dict[str, int] = {}
        self.examples: dict[str, list[str]] = {}

    def add(self, reason: str, example: str) -> None:
        n = self.counts.get(reason, 0)
        self.counts[reason] = n + 1
        if n < self.EXAMPLES:
            self.examples.setdefault(reason, []).append(example)

    def merge(self, other: "Problems") -> None:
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
        return out


def _clip(text: str, limit: int = 120) -> str:
    """An example line as it may safely go to a terminal: short, with
    control characters shown as escapes."""
    cut = text[:limit]
    if not cut.isprintable():
        cut = "".join(c if c.isprintable() else f"\\x{ord(c):02x}" if ord(c) < 256 else "?" for c in cut)
    return cut if len(text) <= limit else cut + "..."


@dataclass
class LogSet:
    """The files of one base path, grouped by channel in rotation order."""

    base: str
    files: dict[str, list[LogFile]] = field(default_factory=dict)

    @classmethod
    def find(cls, path: str) -> "LogSet":
        """Accepts a base path, any one file of the recording, or a folder
        holding the files of exactly one base path."""
        path = os.fspath(path)
        if os.path.isdir(path):
            bases = sorted({m.group("base") for name in os.listdir(path)
                            if (m := _FILE_RE.match(name))})
            if not bases:
                raise NoLogsError(f"no kovra log files in folder '{path}'")
            if len(bases) > 1:
                listed = ", ".join(os.path.join(path, b) for b in bases)
                raise NoLogsError(f"folder '{path}' holds several recordings; name one of: {listed}")
            base = os.path.join(path, bases[0])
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


def read_file(path: str, problems: Problems):
    """Yields the valid records of one file in file order."""
    # Bytes above 0x7f pass through the writer unescaped, so a name may hold
    # bytes that are not UTF-8: keep the record, mark the byte. Lines may end
    # in CR LF (files written in text mode on Windows).
    try:
        fh = open(path, "r", encoding="utf-8", errors="replace", newline="")
    except OSError as e:
        problems.add("unreadable file", f"{path}: {e.strerror}")
        return
    name = os.path.basename(path)
    scan = _DECODER.scan_once
    required = _REQUIRED_SETS
    int_keys = _INT_KEYS
    valid = _VALID
    with fh:
        lineno = 0
        for text in fh:
            lineno += 1
            # The C scanner without json.loads' wrappers; what follows the
            # object must be the line end alone.
            try:
                rec, end = scan(text, 0)
                if end != len(text) and text[end:].strip():
                    raise ValueError
            except (ValueError, StopIteration):
                if not text.endswith("\n"):
                    problems.add("truncated last line", f"{name}:{lineno}: {_clip(text.rstrip())}")
                elif text.strip():
                    problems.add("not JSON", f"{name}:{lineno}: {_clip(text.rstrip())}")
                else:
                    problems.add("blank line", f"{name}:{lineno}")
                continue
            if type(rec) is not dict or type(rec.get("type")) is not str:
                problems.add("not a record", f"{name}:{lineno}: {_clip(text.rstrip())}")
                continue
            kind = rec["type"]
            needed = required.get(kind)
            if needed is None:
                problems.add("unknown record type", f"{name}:{lineno}: {_clip(kind, 60)}")
                continue
            ok = needed <= rec.keys()
            if ok:
                for k in int_keys[kind]:
                    if k in rec and type(rec[k]) is not int:
                        ok = False
                        break
                else:
                    check = valid.get(kind)
                    ok = check is None or check(rec)
            if not ok:
                problems.add("malformed record", f"{name}:{lineno}: {_clip(text.rstrip())}")
                continue
            yield rec
        if lineno == 0:
            problems.add("empty file", name)


_DECODER = json.JSONDecoder()
_REQUIRED_SETS = {kind: frozenset(keys) for kind, keys in REQUIRED.items()}
# Integer members a reader does arithmetic on, per record type.
_INT_KEYS = {kind: tuple(k for k in _INTEGER_KEYS if k in keys or k in ("api_start_ns", "api_exit_ns", "sample_count"))
             for kind, keys in REQUIRED.items()}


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
    and as bare numbers elsewhere."""
    if type(value) is int:
        return value
    try:
        return int(value)
    except (TypeError, ValueError):
        return default
