"""`kovra export --format chrome`: structure, ordering, flows, non-overlap."""

import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from decimal import Decimal

from unittest import mock

from kovra import chrome, timeline
from kovra.logfiles import LogSet, Problems
from kovra.timeline import split_lanes

from logmaker import Recording

HERE = os.path.dirname(os.path.abspath(__file__))
BASIC = os.path.join(HERE, "fixtures", "basic")


def export(path, out):
    r = subprocess.run([sys.executable, "-m", "kovra", "export", "--format", "chrome", "-o", out, path],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    with open(out) as f:
        # Decimal keeps the microsecond texts exact for the checks below.
        return json.load(f, parse_float=Decimal), r.stderr


def ns(us) -> int:
    return int(Decimal(us) * 1000)


class TraceChecks:
    """Checks every valid trace must pass, whatever its content."""

    def check_structure(self, trace):
        self.assertIsInstance(trace["traceEvents"], list)
        self.assertEqual(trace["displayTimeUnit"], "ns")
        for e in trace["traceEvents"]:
            self.assertIn(e["ph"], ("M", "X", "C", "s", "f", "i"), e)
            self.assertIsInstance(e["pid"], int)
            self.assertIsInstance(e["tid"], int)
            self.assertIsInstance(e["name"], str)
            if e["ph"] != "M":
                self.assertGreaterEqual(e["ts"], 0, e)
            if e["ph"] == "X":
                self.assertGreaterEqual(e["dur"], 0, e)
                self.assertIsInstance(e["args"], dict)
            if e["ph"] == "i":
                self.assertIn(e["s"], ("g", "p", "t"), e)

    def check_sorted(self, trace):
        events = trace["traceEvents"]
        phases = [e["ph"] for e in events]
        first_timed = next(i for i, p in enumerate(phases) if p != "M")
        self.assertNotIn("M", phases[first_timed:], "metadata after timed events")
        ts = [e["ts"] for e in events[first_timed:]]
        self.assertEqual(ts, sorted(ts))

    def slices_by_track(self, trace):
        tracks = {}
        for e in trace["traceEvents"]:
            if e["ph"] == "X":
                tracks.setdefault((e["pid"], e["tid"]), []).append((ns(e["ts"]), ns(e["ts"]) + ns(e["dur"]), e))
        return tracks

    def check_no_overlap(self, trace):
        """On one track slices either follow each other or nest fully."""
        for key, slices in self.slices_by_track(trace).items():
            stack = []
            for start, end, e in slices:  # already in file order = start order
                while stack and stack[-1] <= start:
                    stack.pop()
                if stack:
                    self.assertLessEqual(end, stack[-1], f"partial overlap on track {key}: {e}")
                stack.append(end)

    def check_flows(self, trace):
        """Each flow starts inside an API slice and ends inside GPU work of
        the same correlation id, on the tracks named in the events."""
        tracks = self.slices_by_track(trace)
        flows = {}
        for e in trace["traceEvents"]:
            if e["ph"] in ("s", "f"):
                flows.setdefault(e["id"], {})[e["ph"]] = e
        for fid, pair in flows.items():
            self.assertEqual(set(pair), {"s", "f"}, f"flow {fid} lacks an end")
            s, f = pair["s"], pair["f"]
            self.assertEqual(f.get("bp"), "e")
            # Exactly one slice on the event's track holds its time: viewers
            # bind it to that one, and to no neighbour that merely touches.
            api = [e for a, b, e in tracks[(s["pid"], s["tid"])] if a <= ns(s["ts"]) <= b]
            gpu = [e for a, b, e in tracks[(f["pid"], f["tid"])] if a <= ns(f["ts"]) <= b]
            self.assertEqual(len(api), 1, s)
            self.assertEqual(len(gpu), 1, f)
            self.assertEqual(api[0]["cat"], "api")
            self.assertIn(gpu[0]["cat"], ("kernel", "memcpy", "memset"))
            self.assertEqual(api[0]["args"]["corr_id"], gpu[0]["args"]["corr_id"])
        return flows


class BasicTrace(TraceChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.trace, cls.stderr = export(BASIC, os.path.join(cls.tmp, "t.json"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_valid_trace(self):
        self.assertNotIn("skipped", self.stderr)
        self.check_structure(self.trace)
        self.check_sorted(self.trace)
        self.check_no_overlap(self.trace)

    def names(self):
        procs, threads = {}, {}
        for e in self.trace["traceEvents"]:
            if e["name"] == "process_name":
                procs[e["pid"]] = e["args"]["name"]
            elif e["name"] == "thread_name":
                threads[(e["pid"], e["tid"])] = e["args"]["name"]
        return procs, threads

    def test_tracks(self):
        procs, threads = self.names()
        self.assertEqual(sorted(procs.values()), ["GPU 0 Kovra Sim GPU [4a1b2c3d]", "trainer [4a1b2c3d] host"])
        named = sorted((procs[p], t) for (p, _), t in threads.items())
        # Stream 8 holds a copy and a kernel that overlap in time: the kernel
        # moves to a second lane instead of overlapping on one track.
        self.assertEqual(named, [("GPU 0 Kovra Sim GPU [4a1b2c3d]", "stream 7"),
                                 ("GPU 0 Kovra Sim GPU [4a1b2c3d]", "stream 8"),
                                 ("GPU 0 Kovra Sim GPU [4a1b2c3d]", "stream 8 #2"),
                                 ("trainer [4a1b2c3d] host", "CUDA API"),
                                 ("trainer [4a1b2c3d] host", "scopes: train"),
                                 ("trainer [4a1b2c3d] host", "system periods")])

    def test_slices_keep_exact_times(self):
        procs, threads = self.names()
        by_track = {}
        for e in self.trace["traceEvents"]:
            if e["ph"] == "X":
                by_track.setdefault(threads[(e["pid"], e["tid"])], []).append(
                    (e["name"], ns(e["ts"]), ns(e["dur"])))
        # The origin is the earliest event: the init record at T.
        self.assertEqual(self.trace["otherData"]["origin_wall_ns"], 1765800000000000000)
        self.assertEqual(by_track["stream 7"], [("gemm", 1000, 10000), ("gemm", 12000, 20000),
                                                ("gemm", 33000, 30000), ("relu", 64000, 5000),
                                                ("memcpy DtoH", 70000, 1000), ("memset", 72000, 500)])
        self.assertEqual(by_track["stream 8"], [("memcpy HtoD", 200, 100000)])
        self.assertEqual(by_track["stream 8 #2"], [("relu", 64000, 2000)])
        self.assertEqual(by_track["scopes: train"], [("train", 100, 149900), ("step", 400, 69100)])
        self.assertEqual(by_track["system periods"], [("sampling_start", 50, 199950), ("warmup", 1000, 40000)])
        self.assertEqual([n for n, _, _ in by_track["CUDA API"]],
                         ["cudaMemcpy", "launch gemm", "launch gemm", "launch gemm", "launch relu",
                          "cudaMemcpyAsync", "cudaMemset"])

    def test_flows_join_api_calls_to_gpu_work(self):
        flows = self.check_flows(self.trace)
        # Every device record with API times gets one; the kernel without
        # them (corr 5) gets none.
        self.assertEqual(len(flows), 7)

    def test_counters(self):
        cpu = [(ns(e["ts"]), e["args"]["%"]) for e in self.trace["traceEvents"]
               if e["ph"] == "C" and e["name"] == "CPU"]
        ram = [e["args"]["MiB"] for e in self.trace["traceEvents"] if e["ph"] == "C" and e["name"] == "RAM used"]
        self.assertEqual(ram[:3], [900, 900, 1000])
        self.assertEqual(cpu[:3], [(0, Decimal("3.0")), (50, Decimal("3.0")), (100, Decimal("12.5"))])
        self.assertEqual(len(cpu), 8)  # init once, three system records, four scope records


class ManyOverlaps(TraceChecks, unittest.TestCase):
    """Random work from two threads on few streams, with nested scopes that
    share names and a missing scope end: every track must stay valid."""

    def test_random_recording(self):
        rng = random.Random(11)
        with tempfile.TemporaryDirectory() as tmp:
            rec = Recording(os.path.join(tmp, "r"), "5a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d")
            rec.init()
            corr = 0
            for thread in range(2):
                t = 1000 + thread * 333
                for step in range(40):
                    rec.scope("scope_begin", "step", t, "step", 0)
                    inner = t + rng.randint(10, 500)
                    rec.scope("scope_begin", "fwd", inner, "step|fwd", 1)
                    for _ in range(rng.randint(1, 4)):
                        corr += 1
                        a0 = inner + rng.randint(0, 300)
                        start = a0 + rng.randint(0, 2000)
                        rec.kernel(f"k{rng.randint(0, 5)}", rng.choice([7, 8]), start, start + rng.randint(0, 3000),
                                   (a0, a0 + rng.randint(0, 50)), corr, "step|fwd")
                    end_inner = inner + rng.randint(0, 4000)
                    if step != 13:
                        rec.scope("scope_end", "fwd", end_inner, "step|fwd", 1)
                    t = end_inner + rng.randint(0, 800)
                    rec.scope("scope_end", "step", t, "step", 0)
            # Back-to-back work: the second kernel starts where the first ends.
            for start in (5_000_000, 5_001_000):
                corr += 1
                rec.kernel("back_to_back", 9, start, start + 1000, (start - 500, start - 500), corr)
            rec.shutdown(10_000_000)
            rec.close()
            trace, _ = export(rec.base, os.path.join(tmp, "t.json"))
        self.check_structure(trace)
        self.check_sorted(trace)
        self.check_no_overlap(trace)
        self.assertEqual(len(self.check_flows(trace)), corr)
        kernels = [e for e in trace["traceEvents"] if e["ph"] == "X" and e["cat"] == "kernel"]
        self.assertEqual(len(kernels), corr)


class OneRankOfAJob(TraceChecks, unittest.TestCase):
    def test_a_rank_recording_exports_its_work(self):
        with tempfile.TemporaryDirectory() as tmp:
            rec = Recording(os.path.join(tmp, "r"), "5a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d")
            rec.init()
            rec.run_info(10, rank=3, world_size=4)
            rec.kernel("k", 7, 2000, 3000, (1000, 1100), 1)
            rec.shutdown(10_000)
            rec.close()
            trace, stderr = export(rec.base, os.path.join(tmp, "t.json"))
        self.check_structure(trace)
        self.assertEqual([e["name"] for e in trace["traceEvents"] if e["ph"] == "X" and e["cat"] == "kernel"], ["k"])
        self.assertNotIn("unusable", stderr)


class Spilling(unittest.TestCase):
    def test_sorted_runs_on_disk_give_the_same_trace(self):
        def render():
            out = io.StringIO()
            tl = timeline.build(LogSet.find(BASIC), Problems())
            chrome.write(tl, out, "basic")
            return out.getvalue(), tl._runs

        whole, _ = render()
        with mock.patch.object(timeline, "RUN_ITEMS", 3):
            spilled, runs = render()
        self.assertGreater(len(runs.files), 5)
        self.assertIsNone(runs.dir)  # the run files are gone
        self.assertFalse(any(os.path.exists(p) for p in runs.files))
        self.assertEqual(spilled, whole)


class Lanes(unittest.TestCase):
    def test_lane_assignment(self):
        cases = [
            # (nested, [(start, end)], lanes as lists of starts)
            (False, [(0, 10), (10, 20)], [[0, 10]]),           # touching is not overlapping
            (False, [(0, 10), (5, 20), (12, 30)], [[0, 12], [5]]),
            (False, [(0, 10), (2, 5)], [[0], [2]]),             # flat tracks do not nest
            (True, [(0, 10), (2, 5), (5, 9)], [[0, 2, 5]]),     # nested tracks do
            (True, [(0, 10), (5, 20)], [[0], [5]]),             # partial overlap splits
            (True, [(0, 10), (0, 10)], [[0, 0]]),               # identical slices nest
            (False, [(3, 3), (3, 3)], [[3, 3]]),                # zero length
        ]
        for nested, spans, expected in cases:
            with self.subTest(nested=nested, spans=spans):
                slices = [(a, b, "x", "scope", {}, 0) for a, b in spans]
                lanes = split_lanes(slices, nested)
                self.assertEqual([[sl[0] for sl in lane] for lane in lanes], expected)


if __name__ == "__main__":
    unittest.main()
