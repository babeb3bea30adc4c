"""Lost records: `kovra report` opens with a warning that says what is
missing and how much, its JSON carries the same figures, and the Chrome
trace marks each loss where it was written.

fixtures/lossy is fixtures/basic with six records_lost lines on the device
channel and a session_summary just before the shutdown lines (times from
the init record at T):
  records_lost  ring 2, cupti 2 (T+30 us); pc_sampling 4, ring 6, stack 1 (T+70 us); write 2 (T+150 us)
  summary lost  ring 10 (four lost after the last records_lost line), cupti 2, pc_sampling 4, stack 1,
                write 2
  written       31 lines: basic's 25 before its shutdown lines, and the six records_lost lines
Shares are lost / (lost + written of that kind), with 8 device records
(5 kernels, 2 copies, 1 set) and 12 PC samples:
  ring 10/18, cupti 2/10, pc_sampling 4/16, stack 1/9, write 2/33.
Without the summary and the shutdown lines (a process that died) the
records_lost lines are summed: ring 8/16, the others as above, and the 31
lines read make the same 2/33 for write.
"""

import html
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kovra import model
from kovra.logfiles import LogSet, Problems

from logmaker import Recording
from test_tools_chrome_trace import TraceChecks, export, ns

HERE = os.path.dirname(os.path.abspath(__file__))
BASIC = os.path.join(HERE, "fixtures", "basic")
LOSSY = os.path.join(HERE, "fixtures", "lossy")
T = 1765800000000000000
DEVICE = "kernels, copies and sets"

WITH_SUMMARY = {
    "ring": {"count": 10, "share": 10 / 18, "of": DEVICE, "written": 8},
    "cupti": {"count": 2, "share": 2 / 10, "of": DEVICE, "written": 8},
    "pc_sampling": {"count": 4, "share": 4 / 16, "of": "PC samples", "written": 12},
    "stack": {"count": 1, "share": 1 / 9, "of": DEVICE, "written": 8},
    "write": {"count": 2, "share": 2 / 33, "of": "lines", "written": 31},
}
WITHOUT_SUMMARY = dict(WITH_SUMMARY, ring={"count": 8, "share": 8 / 16, "of": DEVICE, "written": 8})


def kovra(*args):
    return subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=120)


def build(path, **kw):
    problems = Problems()
    return model.build(LogSet.find(path), problems, **kw), problems


def copy_recording(src, dst, drop=()):
    """Copies the three files of `src` to base path `dst`, leaving out lines
    of the record types in `drop`."""
    for ch in ("device", "scope", "system"):
        with open(f"{src}.{ch}.0.log", encoding="utf-8") as f:
            rows = [r for r in f.read().splitlines() if json.loads(r)["type"] not in drop]
        with open(f"{dst}.{ch}.0.log", "w", encoding="utf-8") as f:
            f.write("\n".join(rows) + "\n")


def warning_rows(text):
    """The rows of the loss tables at the top of a text report, as
    (source, lost, share, of)."""
    lines = text.splitlines()
    end = next(i for i, line in enumerate(lines) if line.startswith("session "))
    rows = []
    for line in lines[:end]:
        parts = line.split(None, 3)
        if line.startswith("  ") and len(parts) == 4 and parts[1].isdigit():
            rows.append((parts[0], int(parts[1]), parts[2], parts[3]))
    return rows


class Shares(unittest.TestCase):
    """The loss figures of one session, with and without its summary."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.crashed = os.path.join(self.tmp, "crashed")
        copy_recording(LOSSY, self.crashed, drop=("session_summary", "shutdown"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_figures(self):
        cases = [(LOSSY, True, WITH_SUMMARY), (self.crashed, False, WITHOUT_SUMMARY)]
        for path, summary, expected in cases:
            with self.subTest(summary=summary):
                data, problems = build(path)
                lost = data["sessions"][0]["lost"]
                self.assertEqual((lost["complete"], lost["summary"], lost["gpu_tracing_started"]),
                                 (False, summary, True))
                self.assertEqual(list(lost["sources"]), list(expected))  # in the recorder's order
                for source, x in expected.items():
                    got = lost["sources"][source]
                    self.assertEqual((got["count"], got["of"], got["written"]), (x["count"], x["of"], x["written"]),
                                     source)
                    self.assertAlmostEqual(got["share"], x["share"], msg=source)
                self.assertEqual(data["sessions"][0]["records"]["records_lost"], 6)
                if summary:
                    self.assertFalse(problems, problems.as_dict())

    def test_other_tables_are_untouched(self):
        # Loss records are counted, never mistaken for work.
        basic = build(BASIC)[0]["sessions"][0]
        lossy = build(LOSSY)[0]["sessions"][0]
        for s in (basic, lossy):
            for key in ("lost", "records", "log_path"):
                s.pop(key)
        self.assertEqual(lossy, basic)

    def test_text_warning_comes_first(self):
        cases = [(LOSSY, WITH_SUMMARY, "totals from the session summary"),
                 (self.crashed, WITHOUT_SUMMARY, "summed from records_lost lines")]
        basic = kovra("report", BASIC)
        for path, expected, where in cases:
            with self.subTest(path=os.path.basename(path)):
                r = kovra("report", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                self.assertTrue(lines[2].startswith("WARNING: records were lost"), lines[:3])
                self.assertIn(where, r.stdout.split("\nsession ")[0])
                self.assertEqual(warning_rows(r.stdout),
                                 [(source, x["count"], f"{100 * x['share']:.1f}%", x["of"])
                                  for source, x in expected.items()])
                if path == LOSSY:
                    # After the warning comes the report the same work had without losses.
                    body = r.stdout[r.stdout.index("\nsession "):]
                    self.assertEqual(body, basic.stdout[basic.stdout.index("\nsession "):])

    def test_json_carries_the_figures(self):
        r = kovra("report", "--json", LOSSY)
        self.assertEqual(r.returncode, 0, r.stderr)
        lost = json.loads(r.stdout)["sessions"][0]["lost"]
        self.assertEqual(lost["sources"]["ring"]["count"], 10)
        self.assertAlmostEqual(lost["sources"]["ring"]["share"], 10 / 18)
        self.assertFalse(lost["complete"])


class NoLosses(unittest.TestCase):
    def test_logs_without_losses_have_no_warning(self):
        # Logs older than the loss records, and a session whose summary says
        # nothing was lost.
        with tempfile.TemporaryDirectory() as tmp:
            rec = Recording(os.path.join(tmp, "clean"), "7a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d")
            rec.init()
            rec.kernel("k", 7, 1000, 2000, (500, 600), 1)
            rec.session_summary(3000, {"init": 3, "kernel_event": 1}, {})
            rec.shutdown(3000)
            rec.close()
            for path in (BASIC, rec.base):
                with self.subTest(path=os.path.basename(path)):
                    r = kovra("report", path)
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertNotIn("WARNING", r.stdout)
                    self.assertNotIn("lost", r.stdout)
                    self.assertTrue(r.stdout.startswith(f"kovra report: {path}\n\nsession "))
                    lost = build(path)[0]["sessions"][0]["lost"]
                    self.assertEqual((lost["complete"], lost["sources"]), (True, {}))


class TracingDidNotStart(unittest.TestCase):
    """A failed subscription has no count: the reader says so in words."""

    def test_subscribe(self):
        held = "CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED; CUPTI is held by CUPTI for other-tool"
        for with_summary, reason in ((True, None), (False, None), (True, held), (False, held)):
            with self.subTest(with_summary=with_summary, reason=reason), tempfile.TemporaryDirectory() as tmp:
                rec = Recording(os.path.join(tmp, "r"), "8a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d")
                rec.init()
                rec.records_lost(10, "subscribe", 0, reason)
                rec.scope("scope_begin", "train", 100, "train", 0)
                rec.scope("scope_end", "train", 900, "train", 0)
                if with_summary:
                    rec.session_summary(1000, {"init": 3, "records_lost": 1, "scope_begin": 1, "scope_end": 1},
                                        {"subscribe": 0})
                rec.shutdown(1000)
                rec.close()
                lost = build(rec.base)[0]["sessions"][0]["lost"]
                self.assertEqual((lost["complete"], lost["summary"], lost["gpu_tracing_started"]),
                                 (False, with_summary, False))
                self.assertEqual(list(lost["sources"]), ["subscribe"])
                text = kovra("report", rec.base).stdout
                head = text.split("\nsession ")[0]
                self.assertIn("WARNING: records were lost", head)
                self.assertIn("GPU tracing did not start: no kernels, copies or sets were recorded", head)
                self.assertEqual(warning_rows(text), [])  # no count to show
                # Why it did not start, where the recorder said so: the text
                # report, the JSON and the HTML banner.
                self.assertEqual(lost["sources"]["subscribe"]["reason"], reason or "")
                self.assertEqual(f"({held})" in head, reason is not None)
                html_path = os.path.join(tmp, "r.html")
                kovra("export", "--format", "html", "-o", html_path, rec.base)
                with open(html_path, encoding="utf-8") as f:
                    banner = f.read().split('<div id="lost"', 1)[1].split("</div>", 1)[0]
                self.assertIn("GPU tracing did not start", banner)
                self.assertEqual(html.escape(held) in banner, reason is not None)


class Damaged(unittest.TestCase):
    """Loss lines that cannot be added up are skipped like any damaged
    line, and what remains is still summed."""

    HEAD = '{"type":"records_lost","pid":4242,"app":"trainer","session_id":"4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"'
    BAD_LOST = [
        ',"ts_ns":1765800000000090000,"source":"ring"}',                    # no count
        ',"ts_ns":1765800000000090000,"source":"ring","count":-5}',
        ',"ts_ns":1765800000000090000,"source":"ring","count":"7"}',
        ',"ts_ns":1765800000000090000,"source":"ring","count":7.0}',
        ',"ts_ns":1765800000000090000,"source":"ring","count":true}',
        ',"ts_ns":1765800000000090000,"source":"ring","count":null}',
        ',"ts_ns":1765800000000090000,"source":null,"count":7}',
        ',"ts_ns":1765800000000090000,"count":7}',                          # no source
        ',"ts_ns":"later","source":"ring","count":7}',
    ]
    SUMMARY = ('{"type":"session_summary","pid":4242,"app":"trainer",'
               '"session_id":"4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d","ts_ns":1765800000000199000,')
    BAD_SUMMARIES = [
        '"written":{"kernel_event":5},"lost":{"ring":-1}}',
        '"written":{"kernel_event":5},"lost":{"ring":"10"}}',
        '"written":[5],"lost":{"ring":10}}',
        '"written":{"kernel_event":5}}',
    ]

    def test_skipped_and_counted(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "damaged")
            copy_recording(LOSSY, base, drop=("session_summary",))
            with open(base + ".device.0.log", "a", encoding="utf-8") as f:
                f.write("".join(self.HEAD + tail + "\n" for tail in self.BAD_LOST))
            with open(base + ".system.0.log", "a", encoding="utf-8") as f:
                f.write("".join(self.SUMMARY + tail + "\n" for tail in self.BAD_SUMMARIES))
            bad = len(self.BAD_LOST) + len(self.BAD_SUMMARIES)
            r = kovra("report", "--json", base)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"kovra: malformed record: {bad}\n", r.stderr)
            data = json.loads(r.stdout)
            self.assertEqual(data["skipped"]["malformed record"]["count"], bad)
            # No summary survived: the six good records_lost lines are the losses.
            lost = data["sessions"][0]["lost"]
            self.assertFalse(lost["summary"])
            self.assertEqual({k: v["count"] for k, v in lost["sources"].items()},
                             {k: v["count"] for k, v in WITHOUT_SUMMARY.items()})
            for fmt in ("chrome", "html"):
                e = kovra("export", "--format", fmt, "-o", os.path.join(tmp, "out." + fmt), base)
                self.assertEqual(e.returncode, 0, e.stderr)
                self.assertIn(f"kovra: malformed record: {bad}\n", e.stderr)
                self.assertNotIn("Traceback", e.stderr)


class Rotations(unittest.TestCase):
    """Loss lines spread over device files read by several processes add
    up to what one process finds."""

    def test_parallel_read_sums_alike(self):
        with tempfile.TemporaryDirectory() as tmp:
            rec = Recording(os.path.join(tmp, "r"), "9a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", rotate_bytes=4000)
            rec.init()
            t = 1000
            for i in range(40):
                rec.kernel("k", 7, t, t + 500, (t - 100, t - 50), i + 1)
                if i % 5 == 4:
                    rec.records_lost(t + 600, "ring", 3)
                    rec.records_lost(t + 600, "write", 1)
                t += 1000
            rec.close()  # a process that died: no summary, no shutdown
            self.assertGreater(len(LogSet.find(rec.base).files["device"]), 3)
            one, _ = build(rec.base, jobs=1)
            many, _ = build(rec.base, jobs=3)
        self.assertEqual(many, one)
        lost = one["sessions"][0]["lost"]["sources"]
        # 40 kernels, 16 loss lines and one init line per channel were read.
        self.assertEqual((lost["ring"]["count"], lost["ring"]["written"]), (24, 40))
        self.assertEqual((lost["write"]["count"], lost["write"]["written"]), (8, 40 + 16 + 3))


class ChromeInstants(TraceChecks, unittest.TestCase):
    def test_one_instant_per_loss_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace, stderr = export(LOSSY, os.path.join(tmp, "t.json"))
            basic, _ = export(BASIC, os.path.join(tmp, "b.json"))
        self.assertEqual(stderr.count("kovra: "), 1, stderr)  # only "wrote ..."
        self.check_structure(trace)
        self.check_sorted(trace)
        host = next(e["pid"] for e in trace["traceEvents"]
                    if e["name"] == "process_name" and e["args"]["name"].endswith(" host"))
        instants = [e for e in trace["traceEvents"] if e["ph"] == "i"]
        self.assertEqual({(e["s"], e["pid"], e["tid"]) for e in instants}, {("p", host, 0)})
        # The origin is the init record at T, so times are the fixture's offsets.
        self.assertEqual([(ns(e["ts"]), e["name"], e["args"]) for e in instants],
                         [(30000, "records lost: ring", {"source": "ring", "count": 2}),
                          (30000, "records lost: cupti", {"source": "cupti", "count": 2}),
                          (70000, "records lost: pc_sampling", {"source": "pc_sampling", "count": 4}),
                          (70000, "records lost: ring", {"source": "ring", "count": 6}),
                          (70000, "records lost: stack", {"source": "stack", "count": 1}),
                          (150000, "records lost: write", {"source": "write", "count": 2})])
        self.assertEqual(trace["otherData"]["origin_wall_ns"], T)
        # Everything else is the trace of the same work without losses.
        self.assertEqual([e for e in trace["traceEvents"] if e["ph"] != "i"], basic["traceEvents"])


if __name__ == "__main__":
    unittest.main()
