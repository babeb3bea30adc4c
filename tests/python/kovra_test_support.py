"""Helpers shared by the Python tests of `_kovra_client`.

Console lines are written to the process's native stdout/stderr, so tests that
look at them run a child interpreter and capture its file descriptors. Record
lines are checked against an independent formatter of the line conventions:
parsing a line and formatting the parsed values again must give back the very
same bytes.
"""

import json
import os
import subprocess
import sys
import textwrap

from kovra import record_members

CHANNELS = ("device", "scope", "system")

# The members of each record type, in order, from the recorder's declaration
# of them (src/logging/record_members.h, through the generated module).
HOST_KEYS = record_members.keys("host")

KEYS = {kind: record_members.keys(kind) for kind in record_members.RECORDS}

LOSS_SOURCES = ["ring", "cupti", "cupti_buffer", "pending", "pc_sampling", "sass_metrics", "stack", "write", "subscribe"]
WRITTEN_ORDER = ["kernel_event", "memcpy_event", "memset_event", "records_lost", "scope_begin", "scope_end",
                 "profile_sample", "init", "run_info", "system_start", "system_stop", "system_sample", "memory_event"]

# Records whose time stamp is the wall clock in whole 100 ns.
WALL_CLOCK_TYPES = {"init", "run_info", "shutdown", "system_start", "system_stop", "system_sample", "scope_begin", "scope_end",
                    "records_lost", "session_summary"}


def profile_sample_keys(record):
    groups = []
    if record.get("sample_count", 0) > 0:
        groups.append("Stall")
    if record.get("metric_name"):
        groups.append("Metric")
    return record_members.keys("profile_sample", groups)


# A device object of "devices": the telemetry backend's snapshot of one GPU.
DEVICE_KEYS = record_members.keys("device_sample")

STATIC_DEVICE_KEYS = record_members.keys("cuda_static_device")

GPU_BACKEND_ERROR = ("[KOVRA-ERROR] Failed to initialize GPU backend: NVIDIA telemetry not available "
                     "(KOVRA_ENABLE_NVIDIA=OFF or NVML not found).")


def json_escape(text):
    """The writer's escaping of a text (str, or bytes that may not be UTF-8):
    each maximal ill-formed UTF-8 subpart becomes U+FFFD, as Python's own
    decoder replaces them, then control bytes, quotes and backslashes are
    escaped byte by byte."""
    raw = text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")
    out = []
    for byte in raw.decode("utf-8", "replace").encode("utf-8"):
        if byte == 0x09:
            out.append(b"\\t")
        elif byte == 0x0A:
            out.append(b"\\n")
        elif byte == 0x0D:
            out.append(b"\\r")
        elif byte == 0x22:
            out.append(b'\\"')
        elif byte == 0x5C:
            out.append(b"\\\\")
        elif byte < 0x20:
            out.append(b"\\u%04x" % byte)
        else:
            out.append(bytes([byte]))
    return b"".join(out)


def as_written(text):
    """The text a record field holds once written: ill-formed UTF-8 replaced."""
    raw = text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")
    return raw.decode("utf-8", "replace")


def format_value(key, value):
    if isinstance(value, bool):
        return b"true" if value else b"false"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, float):
        if key == "cpu_pct":
            return b"%.1f" % value
        return ("%g" % value).encode()
    if isinstance(value, str):
        return b'"' + json_escape(value) + b'"'
    if isinstance(value, list):
        return b"[" + b",".join(format_value(None, item) for item in value) + b"]"
    if isinstance(value, dict):
        return b"{" + b",".join(b'"' + json_escape(k) + b'":' + format_value(k, v) for k, v in value.items()) + b"}"
    raise TypeError(f"unexpected value {value!r}")


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_line(line):
    """One record line (bytes, without its line feed) -> dict in file order.
    Strict: the line must be valid UTF-8 and valid JSON (no NaN or Infinity,
    no raw control characters)."""
    return json.loads(line.decode("utf-8", "strict"), object_pairs_hook=dict, parse_constant=_no_constant)


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n") or not data, f"{path} does not end with a line feed"
    return data.split(b"\n")[:-1] if data else []


def read_records(base, channel, index=0):
    """(line, record) pairs of one channel file."""
    return [(line, parse_line(line)) for line in read_lines(f"{base}.{channel}.{index}.log")]


def records_lost_keys(record):
    # A failed subscription says why, last.
    return record_members.keys("records_lost", ["Subscribe"] if record.get("source") == "subscribe" else [])


def check_line(test, line):
    """A line is one JSON object in the fixed key order, formatted to the byte."""
    test.assertNotIn(b"\r", line)
    record = parse_line(line)
    kind = record.get("type")
    expected_keys = (profile_sample_keys(record) if kind == "profile_sample" else
                     records_lost_keys(record) if kind == "records_lost" else KEYS.get(kind))
    test.assertIsNotNone(expected_keys, f"unknown record type in {line!r}")
    test.assertEqual(list(record), expected_keys, line)
    if "host" in record and kind != "run_info":  # run_info's "host" is the host name
        test.assertEqual(list(record["host"]), HOST_KEYS, line)
    if kind in WALL_CLOCK_TYPES:
        test.assertEqual(record["ts_ns"] % 100, 0, line)
    if kind == "session_summary":
        test.assertEqual(list(record["written"]), [t for t in WRITTEN_ORDER if t in record["written"]], line)
        test.assertEqual(list(record["lost"]), [s for s in LOSS_SOURCES if s in record["lost"]], line)
    if kind == "records_lost":
        test.assertIn(record["source"], LOSS_SOURCES, line)
    for device in record.get("devices", []):
        test.assertEqual(list(device), DEVICE_KEYS, line)
    for device in record.get("cuda_static_devices", []):
        test.assertEqual(list(device), STATIC_DEVICE_KEYS, line)
        test.assertIsInstance(device["compute_major"], str)
    test.assertEqual(format_value(None, record), line)
    return record


def child_env():
    env = dict(os.environ)
    env["PYTHONUNBUFFERED"] = "1"
    return env


def run_child(code, cwd, timeout=120):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess with
    the child's native stdout and stderr as bytes."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=child_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def kovra_lines(output):
    """Console lines written with the runtime's own prefixes."""
    return [line for line in output.decode("utf-8", "replace").split("\n")
            if line.startswith("[KOVRA] ") or line.startswith("[KOVRA-ERROR] ")]


def is_subsequence(needles, haystack):
    it = iter(haystack)
    return all(any(item == needle for item in it) for needle in needles)


def session_types(base, session_id, channels=CHANNELS):
    """Record lines of one session per type, over every file of the base path."""
    import glob
    counts = {}
    for channel in channels:
        for path in sorted(glob.glob(glob.escape(base) + f".{channel}.*.log")):
            for line in read_lines(path):
                record = parse_line(line)
                if record.get("session_id") == session_id:
                    counts[record["type"]] = counts.get(record["type"], 0) + 1
    return counts


def check_summary(test, base, session_id):
    """The session's summary counts exactly the lines its files hold before it."""
    counts = session_types(base, session_id)
    summaries = [r for _, r in read_records(base, "system") if r["type"] == "session_summary"
                 and r["session_id"] == session_id]
    test.assertEqual(len(summaries), 1)
    summary = summaries[0]
    counts.pop("session_summary", None)
    counts.pop("shutdown", None)
    test.assertEqual(summary["written"], counts)
    return summary
