"""Mutated recordings: `kovra report` (text and --json) and both exports
read whatever a damaged file holds without a traceback, exit 0, count what
they skipped, and write output that parses as strict JSON.

Each case starts from a real-looking recording (the fixtures, and one
written by logmaker with rotations and loss records) and applies one to
four mutations: flipped bytes, truncation, lines doubled, dropped or
swapped, lone surrogate escapes, nesting up to 100,000 deep, numbers past
every range, binary garbage, NUL bytes, invalid UTF-8, members of the wrong
type, damaged loss lines, empty files, a log file that is a folder. Cases
are seeded: case N of seed S is the same files on every run.

By default a few hundred cases run (a few seconds). For a longer search:

    KOVRA_FUZZ_SECONDS=600 [KOVRA_FUZZ_SEED=7] [KOVRA_FUZZ_KEEP=DIR] \\
        python -m unittest -v test_tools_fuzz

runs cases until the time is up; KOVRA_FUZZ_KEEP keeps the files of each
failing case for a rerun by hand.
"""

import contextlib
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from decimal import Decimal
from unittest import mock

from kovra import cli, model

from logmaker import Recording
from test_tools_chrome_trace import TraceChecks

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")

SEED = int(os.environ.get("KOVRA_FUZZ_SEED", "20251215"))
SECONDS = float(os.environ.get("KOVRA_FUZZ_SECONDS", "0"))
DEFAULT_CASES = 250
# Every this many cases one also goes through `python -m kovra`; of the
# cases with several device files, every this many has them read by several
# processes, as large recordings are.
SUBPROCESS_EVERY = 125
PARALLEL_EVERY = 4

# Problems that are not a line left out; every other reason on stderr is
# one per line (or record) skipped, and their sum is the N of "skipped N
# unreadable lines".
NOT_LINES = {"missing rotation", "missing channel", "empty file", "unreadable file", "scope without scope_end",
             "scope_end without scope_begin", "session without init record", "system_stop without system_start"}

# Members the tools read; a mutation picks one of these when the line has
# any, most of the time, since damage elsewhere in a line changes nothing.
READ = {"type", "session_id", "app", "pid", "name", "ts_ns", "start_ns", "end_ns", "api_start_ns", "api_exit_ns",
        "device_id", "stream_id", "corr_id", "stack_trace", "user_scope", "scope_depth", "tag", "grid", "block",
        "num_regs", "static_shared_bytes", "dyn_shared_bytes", "occupancy", "reg_occupancy", "smem_occupancy",
        "warp_occupancy", "block_occupancy", "limiting_resource", "max_active_blocks", "has_details", "bytes",
        "copy_kind", "src_kind", "dst_kind", "source_file", "source_line", "function_name", "sample_count",
        "reason_name", "metric_name", "metric_value", "source", "count", "written", "lost", "host", "log_path",
        "cuda_static_devices", "cpu_pct", "ram_used_mib", "id", "compute_major", "compute_minor",
        "multi_processor_count", "kernel_event", "ring", "subscribe"}

WRONG_TYPES = ('"text"', '"123"', '""', "{}", '{"a":1}', "[]", "[1,2]", "null", "true", "false", "1.5", "123",
               "-1", "0", '{"ring":-1}', '{"ring":"x"}', '{"ring":[1]}', '{"kernel_event":1.0}', '["\\ud800"]')

NUMBERS = ("1e400", "-1e400", "1e308", "-1e308", "1e-400", "9" * 400, "-" + "9" * 30, "18446744073709551616",
           "18446744073709551615", "9223372036854775808", "9223372036854775807", "-9223372036854775809",
           "-0", "-0.0", "0.0", "NaN", "Infinity", "-Infinity", "1" + "0" * 4400, "5e-324", "1.7976931348623157e308")

SURROGATES = (r"\ud800", r"\udfff", r"\uDBFF", r"\udc00\ud800", r"\\ud800", r"\ud83d\ude00", r"\ud800\ud800",
              r"\u0000", r"\u001b[2J", "</script>")

# A member and its value as the recorder writes them: a string, or a bare
# token up to the next comma or closing bracket.
_VALUE = r'"%s":("(?:[^"\\]|\\.)*"|[^,}\]]*)'


def _set_member(line: bytes, key: str, raw: str) -> bytes:
    """The line with the value of `key` replaced by `raw` (JSON text);
    unchanged when the line has no such member."""
    m = re.search((_VALUE % re.escape(key)).encode(), line)
    if not m:
        return line
    return line[:m.start(1)] + raw.encode("utf-8", "surrogatepass") + line[m.end(1):]


def _replace_member(rng: random.Random, line: bytes, raw: str) -> bytes:
    """The line with the value of one of its members (at any depth)
    replaced by `raw`."""
    keys = sorted({k.decode("utf-8", "replace") for k in re.findall(rb'"(\w+)":', line)})
    read = [k for k in keys if k in READ]
    if read and rng.random() < 0.8:
        keys = read
    if not keys:
        return line
    return _set_member(line, rng.choice(keys), raw)


def _nested(rng: random.Random, depth: int) -> str:
    if rng.random() < 0.5:
        return "[" * depth + "]" * depth
    return '{"a":' * depth + "1" + "}" * depth


class _Case:
    """The files of one recording as bytes, keyed by the name after the
    base ("device.0.log")."""

    def __init__(self, files: dict) -> None:
        self.files = {k: bytearray(v) for k, v in files.items()}
        self.folders: set[str] = set()  # names that become folders
        self.done: list[str] = []

    def pick(self, rng: random.Random) -> str:
        return rng.choice(sorted(self.files))

    def lines(self, name: str) -> list[bytes]:
        return bytes(self.files[name]).split(b"\n")

    def set_lines(self, name: str, lines: list[bytes]) -> None:
        self.files[name] = bytearray(b"\n".join(lines))

    def write(self, base: str) -> None:
        for name, data in self.files.items():
            path = f"{base}.{name}"
            if name in self.folders:
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.write(data)


# Mutations: each takes the random source and the case, changes one file.

def flip_bytes(rng, case):
    name = case.pick(rng)
    data = case.files[name]
    for _ in range(rng.randint(1, 8)):
        if data:
            data[rng.randrange(len(data))] = rng.randrange(256)


def truncate(rng, case):
    name = case.pick(rng)
    data = case.files[name]
    del data[rng.randint(0, len(data)):]


def double_line(rng, case):
    name = case.pick(rng)
    lines = case.lines(name)
    i = rng.randrange(len(lines))
    case.set_lines(name, lines[:i + 1] + lines[i:])


def drop_line(rng, case):
    name = case.pick(rng)
    lines = case.lines(name)
    del lines[rng.randrange(len(lines))]
    case.set_lines(name, lines)


def swap_lines(rng, case):
    name = case.pick(rng)
    lines = case.lines(name)
    i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
    lines[i], lines[j] = lines[j], lines[i]
    case.set_lines(name, lines)


def surrogate(rng, case):
    """An escape inserted at the start of a string value."""
    name = case.pick(rng)
    data = case.files[name]
    starts = [m.end() for m in re.finditer(rb'":"', data)]
    if starts:
        at = rng.choice(starts)
        data[at:at] = rng.choice(SURROGATES).encode()


def deep_nesting(rng, case):
    name = case.pick(rng)
    lines = case.lines(name)
    i = rng.randrange(len(lines))
    depth = rng.choice((64, 999, 1000, 5000, 9000, 20000, 100_000))
    if rng.random() < 0.3:
        lines.insert(i, _nested(rng, depth).encode())  # a line that is only nesting
    else:
        lines[i] = _replace_member(rng, lines[i], _nested(rng, depth))
    case.set_lines(name, lines)


def huge_number(rng, case):
    name = case.pick(rng)
    lines = case.lines(name)
    for _ in range(rng.randint(1, 6)):
        i = rng.randrange(len(lines))
        lines[i] = _replace_member(rng, lines[i], rng.choice(NUMBERS))
    case.set_lines(name, lines)


def wrong_type(rng, case):
    name = case.pick(rng)
    lines = case.lines(name)
    for _ in range(rng.randint(1, 6)):
        i = rng.randrange(len(lines))
        lines[i] = _replace_member(rng, lines[i], rng.choice(WRONG_TYPES))
    case.set_lines(name, lines)


def damaged_loss_line(rng, case):
    """A records_lost or session_summary line with a member replaced, or
    one inside its written / lost counts."""
    found = [(name, i) for name in sorted(case.files) for i, line in enumerate(case.lines(name))
             if b'"records_lost"' in line or b'"session_summary"' in line]
    if not found:
        return
    name, i = rng.choice(found)
    lines = case.lines(name)
    key = rng.choice(("count", "source", "ts_ns", "written", "lost", "session_id", "ring", "write", "kernel_event",
                      "init", "subscribe", "pc_sampling"))
    value = rng.choice(WRONG_TYPES + NUMBERS + (_nested(rng, rng.choice((10, 20000))),))
    lines[i] = _set_member(lines[i], key, value)
    case.set_lines(name, lines)


def binary_garbage(rng, case):
    name = case.pick(rng)
    lines = case.lines(name)
    junk = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))
    lines.insert(rng.randrange(len(lines) + 1), junk)
    case.set_lines(name, lines)


def nul_bytes(rng, case):
    name = case.pick(rng)
    data = case.files[name]
    at = rng.randint(0, len(data))
    data[at:at] = b"\x00" * rng.randint(1, 64)


def invalid_utf8(rng, case):
    name = case.pick(rng)
    data = case.files[name]
    at = rng.randint(0, len(data))
    data[at:at] = rng.choice((b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\xc0\xaf"))


def empty_file(rng, case):
    case.files[case.pick(rng)] = bytearray()


def folder_for_file(rng, case):
    case.folders.add(case.pick(rng))


def line_ends(rng, case):
    name = case.pick(rng)
    data = bytes(case.files[name])
    case.files[name] = bytearray(data.replace(b"\n", b"\r\n") if rng.random() < 0.5 else data.rstrip(b"\n"))


def rotation_gap(rng, case):
    name = case.pick(rng)
    channel = name.split(".")[0]
    moved = f"{channel}.{rng.randint(1, 9)}.log"
    if moved not in case.files:
        case.files[moved] = case.files.pop(name)


MUTATIONS = (flip_bytes, truncate, double_line, drop_line, swap_lines, surrogate, deep_nesting, huge_number,
             wrong_type, damaged_loss_line, binary_garbage, nul_bytes, invalid_utf8, empty_file, folder_for_file,
             line_ends, rotation_gap)


def _seeds(tmp: str) -> list[dict]:
    seeds = []
    for name in ("basic", "lossy", "recorded"):
        files = {}
        for ch in ("device", "scope", "system"):
            with open(os.path.join(FIXTURES, f"{name}.{ch}.0.log"), "rb") as f:
                files[f"{ch}.0.log"] = f.read()
        seeds.append(files)
    # Rotations, copies, PC and instruction samples, periods, losses and a
    # summary, in the recorder's own layout.
    base = os.path.join(tmp, "made")
    rec = Recording(base, "5a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", rotate_bytes=2500)
    rec.init()
    rec.system("system_start", "sampling_start", 10)
    rec.scope("scope_begin", "train", 100, "train", 0, tag="epoch=0")
    for i in range(6):
        t = 200 + i * 1000
        rec.kernel(f"k{i % 2}", 7, t + 100, t + 600, (t, t + 50), i + 1, scope="train", stack="main.py:3\nrun.py:9")
        rec.memcpy(9, t + 700, t + 900, (t + 650, t + 660), 100 + i, 4096, scope="train")
        rec.pc_sample(t + 300, i + 1, 3, "smsp__pcsamp_warps_issue_stalled_wait", "k.cu", 10 + i, f"k{i % 2}")
    rec.records_lost(2500, "ring", 3)
    rec.records_lost(2600, "subscribe", 0)
    rec.scope("scope_end", "train", 7000, "train", 0, tag="epoch=0")
    rec.system("system_stop", "sampling_end", 7100)
    rec.session_summary(7200, {"init": 3, "kernel_event": 6, "memcpy_event": 6}, {"ring": 5, "subscribe": 0})
    rec.shutdown(7300)
    rec.close()
    files = {}
    for name in os.listdir(tmp):
        if name.startswith("made."):
            with open(os.path.join(tmp, name), "rb") as f:
                files[name[len("made."):]] = f.read()
    seeds.append(files)
    return seeds


def make_case(seeds: list[dict], seed: int, number: int) -> _Case:
    rng = random.Random(f"{seed}:{number}")
    case = _Case(rng.choice(seeds))
    for _ in range(rng.choice((1, 1, 2, 2, 3, 4))):
        mutation = rng.choice(MUTATIONS)
        mutation(rng, case)
        case.done.append(mutation.__name__)
    return case


def _strict(text: str):
    """JSON as the standard has it: no NaN or Infinity."""
    def refuse(word):
        raise ValueError(f"{word} in output")
    return json.loads(text, parse_constant=refuse, parse_float=Decimal)


def run_in_process(argv: list[str]) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            rc = cli.main(argv)
        except SystemExit as e:
            rc = e.code
    return rc, out.getvalue(), err.getvalue()


def run_subprocess(argv: list[str]) -> tuple[int, str, str]:
    r = subprocess.run([sys.executable, "-m", "kovra", *argv], capture_output=True, timeout=300)
    # stdout must be UTF-8; stderr is what a terminal would show.
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8", "replace")


class Fuzz(TraceChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kovra-fuzz-")
        cls.seeds = _seeds(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def check_run(self, run, base: str, folder: str) -> None:
        """The four commands on one recording; raises AssertionError with
        the command at fault."""
        chrome_out, html_out = os.path.join(folder, "out.json"), os.path.join(folder, "out.html")
        commands = (["report", base], ["report", "--json", base],
                    ["export", "--format", "chrome", "-o", chrome_out, base],
                    ["export", "--format", "html", "-o", html_out, base])
        for argv in commands:
            rc, out, err = run(argv)
            what = " ".join(argv[:-1])
            self.assertEqual(rc, 0, f"{what}: exit {rc}\n{err[-3000:]}")
            for bad in ("Traceback", "internal error", "unusable record"):
                # "unusable record" is the last resort: the specific checks
                # must have caught everything these mutations make.
                self.assertNotIn(bad, err, f"{what}\n{err[-3000:]}")
            self.check_skipped_count(err, what)
            if argv[1] == "--json":
                data = _strict(out)
                self.assertEqual(set(data), {"base_path", "files", "sessions", "skipped"}, what)
                for reason, entry in data["skipped"].items():
                    self.assertIn(f"kovra: {reason}: {entry['count']}\n", err, what)
            elif argv[0] == "report":
                self.assertTrue(out.startswith("kovra report: "), f"{what}: {out[:200]!r}")
        with open(chrome_out, encoding="utf-8") as f:
            trace = _strict(f.read())
        self.check_structure(trace)
        if any(e["ph"] != "M" for e in trace["traceEvents"]):
            self.check_sorted(trace)
        self.check_no_overlap(trace)
        with open(html_out, encoding="utf-8") as f:
            page = f.read()
        m = re.search(r'<script id="kovra-data" type="application/json">(.*?)</script>', page, re.S)
        self.assertIsNotNone(m, "html: no data element")
        data = _strict(m.group(1))
        for item in data["items"]:  # [lane, ts, value] or [lane, start, duration, name, category, depth, args]
            self.assertLess(item[0], len(data["lanes"]), f"html: {item}")
            if len(item) > 3:
                self.assertLess(item[3], len(data["names"]), f"html: {item}")
                self.assertGreaterEqual(item[2], 0, f"html: {item}")

    def check_skipped_count(self, err: str, what: str) -> None:
        # Reason lines only: examples are indented.
        counts = {m.group(1): int(m.group(2)) for m in re.finditer(r"^kovra: ([^ ].*?): (\d+)$", err, re.M)}
        lines = sum(n for reason, n in counts.items() if reason not in NOT_LINES)
        m = re.search(r"^kovra: skipped (\d+) unreadable lines$", err, re.M)
        self.assertEqual(int(m.group(1)) if m else 0, lines, f"{what}\n{err[-3000:]}")

    def check_parallel(self, base: str) -> None:
        with mock.patch.object(model, "PARALLEL_MIN_BYTES", 0):
            rc, out, err = run_in_process(["report", "--json", base])
        self.assertEqual(rc, 0, f"report --json, several processes: exit {rc}\n{err[-3000:]}")
        self.assertNotIn("Traceback", err)
        self.check_skipped_count(err, "report --json, several processes")
        _strict(out)

    def run_case(self, number: int, use_subprocess: bool) -> str | None:
        """Writes case `number`, runs it; the failure text, or None."""
        case = make_case(self.seeds, SEED, number)
        folder = tempfile.mkdtemp(dir=self.tmp)
        base = os.path.join(folder, "run")
        try:
            case.write(base)
            try:
                self.check_run(run_in_process, base, folder)
                if number % PARALLEL_EVERY == 0 and sum(k.startswith("device.") for k in case.files) > 1:
                    self.check_parallel(base)
                if use_subprocess:
                    self.check_run(run_subprocess, base, folder)
            except Exception as e:  # an assertion, or output the checks could not even read
                keep = os.environ.get("KOVRA_FUZZ_KEEP")
                if keep:
                    shutil.copytree(folder, os.path.join(keep, f"seed{SEED}-case{number}"), dirs_exist_ok=True)
                return f"case {number} ({', '.join(case.done)}): {type(e).__name__}: {str(e)[:1500]}"
            return None
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_mutated_recordings(self):
        deadline = time.monotonic() + SECONDS
        failures = []
        number = 0
        while number < DEFAULT_CASES or time.monotonic() < deadline:
            failure = self.run_case(number, number % SUBPROCESS_EVERY == 0)
            if failure:
                failures.append(failure)
                if SECONDS:  # a long search reports as it goes
                    print(f"\nfuzz: {failure[:300]}", file=sys.stderr, flush=True)
            number += 1
        if SECONDS:
            print(f"\nfuzz: seed {SEED}, {number} cases, {len(failures)} failed", file=sys.stderr)
        if failures:
            self.fail(f"seed {SEED}: {len(failures)} of {number} cases failed; the first:\n"
                      + "\n\n".join(failures[:5]))

    def test_mutations_change_the_files(self):
        # A mutation that never applies would leave the search hollow: across
        # the default cases each must have changed some file.
        changed = {m.__name__: 0 for m in MUTATIONS}
        for number in range(DEFAULT_CASES):
            rng = random.Random(f"{SEED}:{number}")
            seed = rng.choice(self.seeds)
            case = _Case(seed)
            mutation = rng.choice(MUTATIONS)
            mutation(rng, case)
            if case.files != {k: bytearray(v) for k, v in seed.items()} or case.folders:
                changed[mutation.__name__] += 1
        self.assertEqual([name for name, n in changed.items() if n == 0], [])


class EntryPoint(TraceChecks, unittest.TestCase):
    """The worst of the mutations at once, through `python -m kovra`: no
    traceback on the real entry point, and each damage counted."""

    def test_hostile_lines(self):
        sid = "4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
        head = f'{{"type":"kernel_event","pid":4242,"app":"trainer","session_id":"{sid}",'
        kernel = (head + '"name":"gemm","device_id":"0","stream_id":"7","user_scope":"global|gemm","scope_depth":0,'
                  '"start_ns":1765800000000001000,"end_ns":1765800000000002000')
        lost = f'{{"type":"records_lost","pid":4242,"app":"trainer","session_id":"{sid}","ts_ns":1765800000000090000'
        summary = (f'{{"type":"session_summary","pid":4242,"app":"trainer","session_id":"{sid}",'
                   f'"ts_ns":1765800000000199000')
        hostile = [
            ("nested too deeply", head + '"name":' + "[" * 100_000 + "]" * 100_000 + "}"),
            ("nested too deeply", "[" * 100_000),
            ("NaN or Infinity", kernel + ',"occupancy":NaN}'),
            ("malformed record", kernel.replace('"end_ns":1765800000000002000', '"end_ns":' + "9" * 400) + "}"),
            ("malformed record", kernel.replace('"end_ns":1765800000000002000', '"end_ns":1e400') + "}"),
            ("malformed record", kernel.replace('"name":"gemm"', '"name":{"a":"b"}') + "}"),
            ("malformed record", lost + ',"source":{"ring":1},"count":3}'),
            ("malformed record", lost + ',"source":"ring","count":' + "9" * 30 + "}"),
            ("malformed record", summary + ',"written":{"kernel_event":1e400},"lost":{}}'),
            ("malformed record", summary + ',"written":{},"lost":{"ring":[[1]]}}'),
            ("not JSON", "\x00\x00\x00"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "basic")
            for ch in ("device", "scope", "system"):
                shutil.copy(os.path.join(FIXTURES, f"basic.{ch}.0.log"), f"{base}.{ch}.0.log")
            with open(base + ".device.0.log", "ab") as f:
                for _, line in hostile:
                    f.write(line.encode() + b"\n")
                f.write(kernel.replace('"name":"gemm"', '"name":"g\\ud800emm"').encode() + b"}\n")
                f.write(b"\xff\xfe binary \x01\x02\n")
                f.write(kernel.encode()[:-40])  # truncated last line
            expected = {}
            for reason, _ in hostile + [("not JSON", ""), ("truncated last line", "")]:
                expected[reason] = expected.get(reason, 0) + 1
            for argv in (["report", base], ["report", "--json", base],
                         ["export", "--format", "chrome", "-o", os.path.join(tmp, "t.json"), base],
                         ["export", "--format", "html", "-o", os.path.join(tmp, "t.html"), base]):
                with self.subTest(command=" ".join(argv[:-1])):
                    rc, out, err = run_subprocess(argv)
                    self.assertEqual(rc, 0, err)
                    self.assertNotIn("Traceback", err)
                    for reason, n in expected.items():
                        self.assertIn(f"kovra: {reason}: {n}\n", err)
                    self.assertIn(f"kovra: skipped {sum(expected.values())} unreadable lines\n", err)
                    if argv[1] == "--json":
                        kernels = {k["name"]: k["count"] for k in _strict(out)["sessions"][0]["kernels"]}
                        # The lone surrogate reads as U+FFFD, like an invalid byte.
                        self.assertEqual(kernels, {"gemm": 3, "relu": 2, "g\ufffdemm": 1})
            with open(os.path.join(tmp, "t.json"), encoding="utf-8") as f:
                trace = _strict(f.read())
            self.check_structure(trace)
            self.assertIn("g\ufffdemm", {e["name"] for e in trace["traceEvents"]})


if __name__ == "__main__":
    unittest.main()
