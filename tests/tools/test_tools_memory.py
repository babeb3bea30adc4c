"""The device memory section of `kovra report` and its JSON, the memory
counter of the Chrome export and the HTML timeline, on a fixture whose
figures are known: weights allocated at set-up, activations allocated and
freed in each step, a buffer that leaks in every step, a free of memory
allocated before recording, pinned host memory that is not device memory."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from logmaker import Recording

SID = "7a1b2c3d-4e5f-4a60-8b7c-9d0e1f2a3b4c"
MIB = 1 << 20
SETUP = "<module> (app/train.py:50)|build (app/model.py:10)"
FORWARD = "<module> (app/train.py:52)|step (app/train.py:20)|forward (app/model.py:30)"
LEAK = "<module> (app/train.py:52)|step (app/train.py:24)|remember (app/cache.py:5)"


def run_kovra(*args):
    r = subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout


class MemoryReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.base = os.path.join(cls.tmp, "mem")
        rec = Recording(cls.base, SID)
        rec.init()
        rec.scope("scope_begin", "setup", 1000, "setup", 0)
        rec.memory(2000, "alloc", 0x1000000, 100 * MIB, scope="setup", stack=SETUP, corr=1)
        rec.memory(3000, "alloc", 0x9000000, 4 * MIB, kind="Pinned", api_name="cudaMallocHost", scope="setup",
                   stack=SETUP, corr=2)
        rec.scope("scope_end", "setup", 4000, "setup", 0)
        rec.memory(5000, "free", 0x7000000, 8 * MIB, corr=3)  # allocated before recording
        t, corr = 10_000, 10
        for step in range(4):
            rec.scope("scope_begin", "step", t, "step", 0, tag=str(step))
            act = 0x20000000 + step * 0x1000000
            rec.memory(t + 100, "alloc", act, 30 * MIB, scope="step", api_name="cudaMallocAsync", stack=FORWARD,
                       corr=corr, stream=13, pool="local")
            rec.memory(t + 200, "alloc", 0x40000000 + step * 0x100000, MIB, scope="step", stack=LEAK,
                       corr=corr + 1)
            rec.memory(t + 300, "free", act, 30 * MIB, scope="step", api_name="cudaFreeAsync", corr=corr + 2,
                       stream=13)
            rec.scope("scope_end", "step", t + 1000, "step", 0, tag=str(step))
            t, corr = t + 2000, corr + 3
        rec.memory(t, "free", 0x9000000, 4 * MIB, kind="Pinned", api_name="cudaFreeHost", corr=99)
        rec.shutdown(t + 1000)
        rec.close()
        cls.text = run_kovra("report", cls.base)
        cls.report = json.loads(run_kovra("report", "--json", cls.base))
        cls.memory = cls.report["sessions"][0]["memory"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_peak_per_device_and_when(self):
        (dev,) = self.memory["devices"]
        self.assertEqual(dev["peak_bytes"], (100 + 30 + 4) * MIB)  # the fourth step, its leak made, its activations not yet freed
        self.assertEqual(dev["peak_ts_ns"], 1765800000000000000 + 16_200)
        self.assertEqual((dev["allocs"], dev["frees"]), (10, 6))
        self.assertIn("Device memory", self.text)

    def test_scope_paths_allocated_freed_net_and_peak_while_open(self):
        by_path = {x["path"]: x for x in self.memory["scopes"]}
        step = by_path["step"]
        self.assertEqual((step["allocs"], step["bytes_allocated"]), (8, 4 * 31 * MIB))
        self.assertEqual((step["frees"], step["bytes_freed"]), (4, 4 * 30 * MIB))
        self.assertEqual(step["net_bytes"], 4 * MIB)
        self.assertEqual(step["peak_in_use_bytes"], 134 * MIB)
        setup = by_path["setup"]
        self.assertEqual(setup["bytes_allocated"], 104 * MIB)  # pinned counted as allocated...
        self.assertEqual(setup["peak_in_use_bytes"], 100 * MIB)  # ...but not as device memory in use

    def test_top_sites_never_freed_and_frees_of_earlier_allocations(self):
        sites = [(x["site"], x["allocations"], x["bytes"]) for x in self.memory["sites"]]
        self.assertEqual(sites, [("app/model.py:30", 4, 120 * MIB), ("app/model.py:10", 2, 104 * MIB),
                                 ("app/cache.py:5", 4, 4 * MIB)])
        never = {x["site"]: x for x in self.memory["never_freed"]}
        self.assertEqual(set(never), {"app/model.py:10", "app/cache.py:5"})
        self.assertEqual(never["app/cache.py:5"]["allocations"], 4)
        self.assertEqual(never["app/model.py:10"]["bytes"], 100 * MIB)
        self.assertEqual(self.memory["never_freed_bytes"], 104 * MIB)
        self.assertEqual(self.memory["freed_before_recording"], {"frees": 1, "bytes": 8 * MIB})
        self.assertIn("freed, allocated before recording: 1 free, 8.00 MiB", self.text)

    def test_growth_from_step_to_step_is_flagged_with_the_site_that_grew(self):
        (g,) = self.memory["growth"]
        self.assertEqual((g["path"], g["calls"]), ("step", 4))
        self.assertEqual(g["growth_per_call_bytes"], MIB)
        self.assertEqual([x["site"] for x in g["sites"]], ["app/cache.py:5"])
        self.assertIn("GROWING: device memory in use at the end of 'step'", self.text)

    def test_a_run_without_growth_is_not_flagged(self):
        base = os.path.join(self.tmp, "flat")
        rec = Recording(base, SID)
        rec.init()
        for step in range(4):
            t = 1000 + step * 1000
            rec.scope("scope_begin", "step", t, "step", 0)
            rec.memory(t + 100, "alloc", 0x1000, MIB, scope="step")
            rec.memory(t + 200, "free", 0x1000, MIB, scope="step")
            rec.scope("scope_end", "step", t + 500, "step", 0)
        rec.shutdown(9000)
        rec.close()
        memory = json.loads(run_kovra("report", "--json", base))["sessions"][0]["memory"]
        self.assertEqual(memory["growth"], [])
        self.assertEqual(memory["never_freed"], [])

    def test_chrome_and_html_carry_the_memory_counter(self):
        out = os.path.join(self.tmp, "trace.json")
        run_kovra("export", self.base, "-o", out)
        with open(out, encoding="utf-8") as f:
            events = json.load(f)["traceEvents"]
        counter = [e["args"]["MiB"] for e in events if e.get("ph") == "C" and e["name"] == "device memory in use"]
        self.assertEqual(max(counter), 134)
        self.assertEqual(counter[-1], 104)
        allocs = [e for e in events if e.get("cat") == "memory"]
        self.assertEqual(len(allocs), 16)
        self.assertTrue(any(e["args"].get("stack") == LEAK for e in allocs))
        html = os.path.join(self.tmp, "timeline.html")
        run_kovra("export", "--format", "html", self.base, "-o", html)
        with open(html, encoding="utf-8") as f:
            page = f.read()
        self.assertIn("device memory in use MiB", page)
        self.assertIn('"in_use_bytes":', page)


if __name__ == "__main__":
    unittest.main()
