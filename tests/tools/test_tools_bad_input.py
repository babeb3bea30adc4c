"""Damaged recordings: the tools say what they skipped and go on."""

import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from kovra import chrome, model, report, timeline
from kovra.logfiles import LogSet, Problems, read_file

HERE = os.path.dirname(os.path.abspath(__file__))
BASIC = os.path.join(HERE, "fixtures", "basic")

KERNEL_PREFIX = '{"type":"kernel_event","pid":4242,"app":"trainer","session_id":"4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"'


def kovra(*args):
    return subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=120)


def lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def write(path, rows, newline_at_end=True):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + ("\n" if newline_at_end else ""))


# Each damage takes the base path of a fresh copy of the fixture.
def truncated_last_line(base):
    with open(base + ".device.0.log", "a") as f:
        f.write(KERNEL_PREFIX + ',"name":"gemm","platform":"cu')


def not_json(base):
    rows = lines(base + ".scope.0.log")
    write(base + ".scope.0.log", rows[:3] + ["this is not json {", "[1,2,3]"] + rows[3:])


def unknown_type(base):
    rows = lines(base + ".device.0.log")
    extra = rows[1].replace('"type":"kernel_event"', '"type":"graph_event"')
    write(base + ".device.0.log", rows[:2] + [extra] + rows[2:])


def missing_rotation(base):
    # Device lines continue in file 2; file 1 is gone.
    rows = lines(base + ".device.0.log")
    write(base + ".device.0.log", rows[:4])
    write(base + ".device.2.log", rows[4:])


def empty_file(base):
    open(base + ".system.1.log", "w").close()


def malformed_record(base):
    rows = lines(base + ".device.0.log")
    bad = rows[1].replace('"start_ns":', '"begin_ns":')
    write(base + ".device.0.log", rows[:2] + [bad] + rows[2:])


def utf8_damage(base):
    # Names pass bytes above 0x7f unchanged: a kernel named with an invalid
    # UTF-8 byte is still a kernel.
    rows = lines(base + ".device.0.log")
    with open(base + ".device.0.log", "wb") as f:
        f.write(("\n".join(rows[:-1]) + "\n").encode())
        f.write(rows[1].encode().replace(b'"name":"gemm"', b'"name":"g\xffemm"') + b"\n")
        f.write((rows[-1] + "\n").encode())


CASES = [
    # (damage, reason on stderr, count, kernels then in the report)
    (truncated_last_line, "truncated last line", 1, 5),
    (not_json, "not JSON", 1, 5),
    (unknown_type, "unknown record type", 1, 5),
    (missing_rotation, "missing rotation", 1, 5),
    (empty_file, "empty file", 1, 5),
    (malformed_record, "malformed record", 1, 5),
]


class Damaged(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.base = os.path.join(self.tmp, "basic")
        for ch in ("device", "scope", "system"):
            shutil.copy(f"{BASIC}.{ch}.0.log", f"{self.base}.{ch}.0.log")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_reports_and_goes_on(self):
        for damage, reason, count, kernels in CASES:
            with self.subTest(damage=damage.__name__):
                self.tearDown()
                self.setUp()
                damage(self.base)
                r = kovra("report", "--json", self.base)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"kovra: {reason}: {count}\n", r.stderr)
                data = json.loads(r.stdout)
                self.assertEqual(data["skipped"][reason]["count"], count)
                self.assertTrue(data["skipped"][reason]["examples"])
                s = data["sessions"][0]
                self.assertEqual(s["records"]["kernel_event"], kernels)
                # What was readable is reported as before.
                self.assertEqual(s["pc_samples"], 12)
                self.assertEqual(s["system_periods"][1], {"name": "warmup", "count": 1, "total_ns": 40_000})
                # The exporters read the same input the same way.
                for fmt in ("chrome", "html"):
                    out = os.path.join(self.tmp, "out." + fmt)
                    e = kovra("export", "--format", fmt, "-o", out, self.base)
                    self.assertEqual(e.returncode, 0, e.stderr)
                    self.assertIn(f"kovra: {reason}: {count}\n", e.stderr)
                    self.assertGreater(os.path.getsize(out), 1000)

    def test_examples_name_file_and_line(self):
        not_json(self.base)
        r = kovra("report", self.base)
        self.assertIn("kovra: not JSON: 1\n", r.stderr)
        self.assertIn("basic.scope.0.log:4: this is not json {", r.stderr)
        self.assertIn("kovra: not a record: 1", r.stderr)  # valid JSON, but no record
        self.assertIn("basic.scope.0.log:5: [1,2,3]", r.stderr)

    def test_control_bytes_in_examples_are_escaped(self):
        with open(self.base + ".device.0.log", "ab") as f:
            f.write(b"\x1b[2J\x00junk\n")
        r = kovra("report", self.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("kovra: not JSON: 1\n", r.stderr)
        self.assertIn("basic.device.0.log:11: \\x1b[2J\\x00junk", r.stderr)
        self.assertNotIn("\x1b", r.stderr)

    def test_invalid_utf8_in_a_name(self):
        utf8_damage(self.base)
        r = kovra("report", "--json", self.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        names = [k["name"] for k in json.loads(r.stdout)["sessions"][0]["kernels"]]
        self.assertIn("g\ufffdemm", names)

    def test_lost_scope_end_and_session_start(self):
        # Without the first scope file the scope ends have no beginnings;
        # without the init lines the session still reports its GPU work.
        rows = lines(self.base + ".scope.0.log")
        write(self.base + ".scope.0.log", [r for r in rows if '"scope_begin"' not in r])
        for ch in ("device", "scope", "system"):
            write(f"{self.base}.{ch}.0.log", [r for r in lines(f"{self.base}.{ch}.0.log") if '"type":"init"' not in r])
        r = kovra("report", "--json", self.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        skipped = json.loads(r.stdout)["skipped"]
        self.assertEqual(skipped["scope_end without scope_begin"]["count"], 2)
        self.assertEqual(skipped["session without init record"]["count"], 1)
        s = json.loads(r.stdout)["sessions"][0]
        self.assertFalse(s["complete"])
        self.assertEqual(s["gpu_ns"], 168_500)
        # The session starts at its earliest record: the sampling_start at T+50.
        self.assertEqual(s["duration_ns"], 200_000 - 50)


class SkippedTotal(unittest.TestCase):
    """Whatever the reasons, stderr ends the summary with one phrase that
    counts the lines left out."""

    setUp = Damaged.setUp
    tearDown = Damaged.tearDown

    def test_one_phrase_for_all_reasons(self):
        cases = [(truncated_last_line, 1), (not_json, 2), (unknown_type, 1), (malformed_record, 1),
                 (missing_rotation, 0), (empty_file, 0), (utf8_damage, 0)]
        for damage, n in cases:
            with self.subTest(damage=damage.__name__):
                self.tearDown()
                self.setUp()
                damage(self.base)
                r = kovra("report", self.base)
                self.assertEqual(r.returncode, 0, r.stderr)
                if n:
                    self.assertIn(f"kovra: skipped {n} unreadable lines\n", r.stderr)
                else:
                    self.assertNotIn("unreadable lines", r.stderr)


SID = "4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
KERNEL = ('{"type":"kernel_event","pid":4242,"app":"trainer","session_id":"' + SID + '","name":"gemm",'
          '"platform":"cuda","has_details":true,"device_id":"0","stream_id":"7","stack_trace":"",'
          '"user_scope":"global|gemm","scope_depth":0,"start_ns":1000,"end_ns":2000,"api_start_ns":0,'
          '"api_exit_ns":0,"grid":"(1,1,1)","block":"(32,1,1)","num_regs":8,"occupancy":0.5,'
          '"limiting_resource":"warps","corr_id":1}')
LOST = ('{"type":"records_lost","pid":4242,"app":"trainer","session_id":"' + SID + '","ts_ns":5,"source":"ring",'
        '"count":3}')
SCOPE = ('{"type":"scope_begin","pid":4242,"app":"trainer","session_id":"' + SID + '","name":"train","tag":"",'
         '"ts_ns":5,"user_scope":"train","scope_depth":0}')


def _with(line: str, member: str, raw: str) -> str:
    """`line` with the value of `member` replaced by the JSON text `raw`."""
    head, rest = line.split(f'"{member}":', 1)
    value_end = rest.index('"', 1) + 1 if rest.startswith('"') else min(
        i for i in (rest.find(","), rest.find("}")) if i >= 0)
    return f'{head}"{member}":{raw}{rest[value_end:]}'


class MemberTypes(unittest.TestCase):
    """A member a reader adds up, compares or uses as a key must hold what
    the recorder writes there; the 64-bit ranges end exactly where the
    recorder's integers do."""

    CASES = [
        # (line, reason it is skipped for, or None when it is read)
        (_with(KERNEL, "end_ns", str(2**63 - 1)), None),
        (_with(KERNEL, "end_ns", str(2**63)), "malformed record"),
        (_with(KERNEL, "start_ns", "0"), None),
        (_with(KERNEL, "start_ns", "-1"), "malformed record"),
        (_with(KERNEL, "end_ns", "9" * 400), "malformed record"),
        (_with(KERNEL, "end_ns", "1e400"), "malformed record"),
        (_with(KERNEL, "end_ns", "2000.0"), "malformed record"),
        (_with(KERNEL, "end_ns", "-Infinity"), "NaN or Infinity"),
        (_with(KERNEL, "occupancy", "NaN"), "NaN or Infinity"),
        (_with(KERNEL, "name", '{"a":"b"}'), "malformed record"),
        (_with(KERNEL, "name", "null"), "malformed record"),
        (_with(KERNEL, "grid", "[1,1,1]"), "malformed record"),
        (_with(KERNEL, "session_id", "7"), "malformed record"),
        (_with(KERNEL, "name", "[" * 100_000 + "]" * 100_000), "nested too deeply"),
        (_with(KERNEL, "platform", "[" * 50 + "]" * 50), None),  # a member no reader uses
        (_with(LOST, "count", str(2**64 - 1)), None),
        (_with(LOST, "count", str(2**64)), "malformed record"),
        (_with(LOST, "count", "-1"), "malformed record"),
        (_with(LOST, "source", '["ring"]'), "malformed record"),
        (_with(LOST, "ts_ns", '"5"'), "malformed record"),
        (_with(SCOPE, "user_scope", "null"), "malformed record"),
        (_with(SCOPE, "scope_depth", "[0]"), "malformed record"),
        (_with(SCOPE, "pid", "{}"), "malformed record"),
    ]

    def test_kept_or_skipped(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "r.device.0.log")
            for line, reason in self.CASES:
                with self.subTest(line=line[-120:]):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(line + "\n")
                    problems = Problems()
                    records = list(read_file(path, problems))
                    if reason is None:
                        self.assertEqual((len(records), problems.as_dict()), (1, {}))
                    else:
                        self.assertEqual(records, [])
                        self.assertEqual((problems.counts, problems.skipped), ({reason: 1}, 1))

    def test_lone_surrogates_read_as_replacement_characters(self):
        cases = [(r"g\ud800", "g\ufffd"), (r"\udfff", "\ufffd"), (r"\uDBFFx", "\ufffdx"),
                 (r"\udc00\ud800", "\ufffd\ufffd"), (r"\ud83d\ude00", "\U0001f600"),
                 (r"\\ud800", "\\ud800"),  # an escaped backslash, then text
                 (r"\\\ud800", "\\\ufffd")]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "r.device.0.log")
            for escaped, name in cases:
                with self.subTest(escaped=escaped):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(_with(KERNEL, "name", f'"{escaped}"') + "\n")
                    problems = Problems()
                    self.assertEqual([r["name"] for r in read_file(path, problems)], [name])
                    self.assertFalse(problems)

    def test_members_only_shown_show_as_null_when_damaged(self):
        line = _with(_with(KERNEL, "api_start_ns", "500"), "api_exit_ns", "600")
        for member, raw in (("occupancy", "[[0.5]]"), ("limiting_resource", '{"a":1}'), ("stack_trace", "[1]"),
                            ("num_regs", "1e400"), ("corr_id", "-1e400")):
            line = _with(line, member, raw)
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "r")
            with open(base + ".device.0.log", "w", encoding="utf-8") as f:
                f.write(line + "\n")
            problems = Problems()
            data = model.build(LogSet.find(base), problems)
            launch = data["sessions"][0]["launches"][0]
            self.assertEqual((launch["occupancy"], launch["limiting_resource"], launch["registers"]), (None, None, 0))
            self.assertIn("occupancy", report.render_text(data))
            tl = timeline.build(LogSet.find(base), problems)
            out = io.StringIO()
            chrome.write(tl, out, base)
            events = json.loads(out.getvalue(), parse_constant=self.fail)["traceEvents"]  # no NaN, no Infinity
            kernel = next(e for e in events if e.get("cat") == "kernel")
            self.assertEqual((kernel["args"]["occupancy"], kernel["args"]["limiting_resource"],
                              kernel["args"]["num_regs"]), (None, None, None))
            self.assertNotIn("stack", kernel["args"])
            self.assertNotIn("corr_id", kernel["args"])
            api = next(e for e in events if e.get("cat") == "api")
            self.assertEqual(api["args"]["corr_id"], None)
            self.assertEqual(problems.skipped, 0, problems.as_dict())


class LastResort(unittest.TestCase):
    """A record whose handling fails in a way no check foresaw is left out
    and counted; the rest of the recording is read as before."""

    @staticmethod
    def failing_on_relu(method):
        def handler(self, s, rec):
            if rec["name"] == "relu":
                raise ZeroDivisionError("on purpose")
            return method(self, s, rec)
        return handler

    def test_report(self):
        problems = Problems()
        with mock.patch.object(model.Aggregator, "_kernel_event",
                               self.failing_on_relu(model.Aggregator._kernel_event)):
            data = model.build(LogSet.find(BASIC), problems)
        s = data["sessions"][0]
        self.assertEqual([k["name"] for k in s["kernels"]], ["gemm"])
        self.assertEqual(s["records"]["kernel_event"], 3)
        self.assertEqual(problems.counts, {"unusable record": 2})
        self.assertEqual(problems.skipped, 2)
        self.assertIn("kernel_event: ZeroDivisionError: on purpose", problems.examples["unusable record"][0])

    def test_export(self):
        problems = Problems()
        with mock.patch.object(timeline._Builder, "_kernel_event",
                               self.failing_on_relu(timeline._Builder._kernel_event)):
            tl = timeline.build(LogSet.find(BASIC), problems)
        out = io.StringIO()
        chrome.write(tl, out, BASIC)
        names = {e["name"] for e in json.loads(out.getvalue())["traceEvents"] if e.get("cat") == "kernel"}
        self.assertEqual(names, {"gemm"})
        self.assertEqual((problems.counts, problems.skipped), ({"unusable record": 2}, 2))


class PathNotUtf8(unittest.TestCase):
    """A base path that is not UTF-8 (Linux allows any bytes) shows as
    \\udcXX escapes, and the outputs stay UTF-8 and valid JSON."""

    def test_outputs(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(os.fsencode(tmp), b"r\xff")
            for ch in ("device", "scope", "system"):
                shutil.copy(f"{BASIC}.{ch}.0.log", base + f".{ch}.0.log".encode())
            trace = os.path.join(tmp, "t.json")
            for args in (["report", base], ["report", "--json", base], ["export", "-o", trace, base],
                         ["export", "--format", "html", "-o", os.path.join(tmp, "t.html"), base]):
                with self.subTest(args=args[:-1]):
                    r = subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    out = r.stdout.decode("utf-8")
                    if "--json" in args:
                        self.assertEqual(json.loads(out)["base_path"], os.fsdecode(base))
                    elif args[0] == "report":
                        self.assertIn("r\\udcff", out.splitlines()[0])
            with open(trace, encoding="utf-8") as f:
                self.assertEqual(json.load(f)["otherData"]["source"], os.fsdecode(base))


if __name__ == "__main__":
    unittest.main()
