"""Damaged recordings: the tools say what they skipped and go on."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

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


if __name__ == "__main__":
    unittest.main()
