"""Launch stacks in the log tools: the report's launch-site tables (by
innermost program frame, and by whole stack with --by-stack), the stack in
the Chrome export's args, and the stack listed when a slice of the HTML
timeline is clicked."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from browser import Browser, find_chromium
from logmaker import Recording

SID = "5b2c3d4e-6f70-4a81-9c2d-3e4f5a6b7c8d"
# Two stacks that launch from the same line of model.py, by different paths.
STEP_A = "<module> (app/train.py:40)|step (app/train.py:12)|forward (app/model.py:7)"
STEP_B = "<module> (app/train.py:40)|step (app/train.py:13)|forward (app/model.py:7)"
# A mixed stack: the innermost Python frame, not the native frame inside it, is the site.
MIXED = "<module> (app/train.py:40)|load (app/data.py:3)|ext::Pack(int)"
NATIVE = "main|loader::Run()"


def run_kovra(*args):
    r = subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout


class LaunchSites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.base = os.path.join(cls.tmp, "stacks")
        rec = Recording(cls.base, SID)
        rec.init()
        rec.kernel("gemm", 7, 1000, 11000, (500, 800), 1, stack=STEP_A)      # 10 us
        rec.kernel("gemm", 7, 12000, 22000, (11500, 11800), 2, stack=STEP_A)  # 10 us
        rec.kernel("relu", 7, 23000, 43000, (22500, 22800), 3, stack=STEP_B)  # 20 us
        rec.memcpy(8, 44000, 49000, (43500, 43800), 4, 4096, stack=MIXED)     # 5 us
        rec.memcpy(8, 50000, 51000, (49500, 49800), 5, 4096, stack=NATIVE)    # 1 us
        rec.kernel("bias", 7, 52000, 56000, (51500, 51800), 6)                # 4 us, no stack
        rec.shutdown(60000)
        rec.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_sites_and_stacks_in_json(self):
        session = json.loads(run_kovra("report", "--json", self.base))["sessions"][0]
        total = 50000  # every kernel, copy and set, with or without a stack
        sites = [(x["site"], x["count"], x["kernels"], x["copies"], x["gpu_ns"], round(x["share"], 6))
                 for x in session["launch_sites"]]
        self.assertEqual(sites, [("app/model.py:7", 3, 3, 0, 40000, 0.8),
                                 ("app/data.py:3", 1, 0, 1, 5000, 0.1),
                                 ("loader::Run()", 1, 0, 1, 1000, 0.02)])
        stacks = [(x["stack"], x["count"], x["gpu_ns"]) for x in session["launch_stacks"]]
        self.assertEqual(stacks, [(STEP_A, 2, 20000), (STEP_B, 1, 20000), (MIXED, 1, 5000), (NATIVE, 1, 1000)])
        self.assertEqual(session["gpu_ns"], total)

    def test_text_tables(self):
        by_site = run_kovra("report", self.base)
        self.assertIn("Launch sites (GPU time per innermost frame of the program)", by_site)
        row = next(line for line in by_site.splitlines() if line.strip().startswith("app/model.py:7"))
        self.assertIn("80.0%", row)
        self.assertNotIn(STEP_A, by_site)
        by_stack = run_kovra("report", "--by-stack", self.base)
        self.assertIn("Launch sites by whole stack", by_stack)
        rows = [line for line in by_stack.splitlines() if "forward (app/model.py:7)" in line]
        self.assertEqual(len(rows), 2)
        self.assertTrue(any(STEP_A in line for line in rows), rows)

    def test_chrome_args_carry_the_stack(self):
        out = os.path.join(self.tmp, "trace.json")
        run_kovra("export", "-o", out, self.base)
        with open(out, encoding="utf-8") as f:
            events = json.load(f)["traceEvents"]
        gemm = [e for e in events if e.get("name") == "gemm" and e.get("ph") == "X"]
        self.assertEqual(len(gemm), 2)
        self.assertEqual({e["args"]["stack"] for e in gemm}, {STEP_A})
        bias = [e for e in events if e.get("name") == "bias" and e.get("ph") == "X"]
        self.assertNotIn("stack", bias[0]["args"])

    @unittest.skipIf(find_chromium() is None, "chromium is not installed (scripts/test installs it)")
    def test_click_lists_the_stack(self):
        page = os.path.join(self.tmp, "stacks.html")
        run_kovra("export", "--format", "html", "-o", page, self.base)
        browser = Browser(find_chromium())
        try:
            browser.open("file://" + page)
            browser.evaluate("kovraTimeline.setView(0, kovraTimeline.span())")

            def click_stream_7_at(t):
                x, y = browser.evaluate("""(function (t) {
                  const row = [...document.querySelectorAll('#tracks .row')]
                    .find((r) => r.querySelector('.label').textContent === 'stream 7');
                  const rect = row.querySelector('canvas').getBoundingClientRect();
                  const [v0, v1] = kovraTimeline.view();
                  return [rect.left + (t - v0) / (v1 - v0) * rect.width, rect.top + rect.height / 2];
                })(%d)""" % t)
                for kind in ("mousePressed", "mouseReleased"):
                    browser.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                              "clickCount": 1})

            panel = "(function () { const p = document.getElementById('stack'); return [p.hidden, " \
                    "[...p.querySelectorAll('li')].map((li) => li.textContent)]; })()"
            self.assertEqual(browser.evaluate(panel), [True, []])
            # The page's tables list the launch sites too.
            self.assertIn("app/model.py:7", browser.evaluate("document.getElementById('report').textContent"))
            click_stream_7_at(33000)  # the relu, launched from STEP_B
            self.assertEqual(browser.evaluate(panel), [False, STEP_B.split("|")])
            click_stream_7_at(54000)  # the bias, recorded without a stack
            self.assertTrue(browser.evaluate(panel)[0])
            self.assertEqual(browser.errors(), [])
        finally:
            browser.close()


if __name__ == "__main__":
    unittest.main()
