"""`kovra report` over the ranks of a job: collectives, overlap and idle
time on a hand-made two-rank recording whose answers were worked out by
hand, and the damaged jobs (a missing rank, a rank cut short, call counts
that differ, one rank recorded twice).

Times relative to each recording's init (both ranks on one clock):
  rank 0  compute s7 1000..11000 (api 500), 12000..16000 (api 11500), 30000..35000 (api 25000)
          all-reduce s9 5000..20000 (api 4000), 36000..40000 (api 35500)
  rank 1  compute s7 1000..14000 (api 500), 21000..33000 (api 20500)
          all-reduce s9 14000..20000 (api 13900), 33000..40000 (api 32000)
  steps   "step=0" 0..25000, "step=1" 25000..45000 on both ranks
Call 1: rank 1 last at 14000, rank 0 at 5000: 9000 imposed by rank 1.
Call 2: rank 0 last at 36000, rank 1 at 33000: 3000 imposed by rank 0.
Rank 0: communication 15000 + 4000; computation beside it 6000 + 4000, so
  10000 / 19000 overlapped. Useful work (computation, copies, collectives
  after the last arrival) 10000 + 8000 + 5000 + 4000 = 27000 of a 39000 span:
  12000 idle = 1000 in collectives (11000..12000, inside call 1's wait)
  + 5500 on the host (20000..25000, 35000..35500) + 5500 gaps (25000..30000,
  35500..36000).
Rank 1: no computation beside its collectives; useful 19000 + 12000 + 4000 =
  35000 of 39000: 3000 in collectives (call 2's wait 33000..36000), 500 on
  the host and 500 gap (20000..21000, launched at 20500).
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from logmaker import Recording

from kovra import collectives, model, ranks
from kovra.logfiles import Problems

ALL_REDUCE = "ncclDevKernel_AllReduce_Sum_f32_RING_LL"
GEMM = "ampere_sgemm_128x64_nn"
MS = 1_000_000


def make_job(folder, world_size=2, cut_short=None, extra_call=False, twice=None, bystander=False):
    ranks = {
        0: [(GEMM, 7, 1000, 11000, 500), (ALL_REDUCE, 9, 5000, 20000, 4000), (GEMM, 7, 12000, 16000, 11500),
            (GEMM, 7, 30000, 35000, 25000), (ALL_REDUCE, 9, 36000, 40000, 35500)],
        1: [(GEMM, 7, 1000, 14000, 500), (ALL_REDUCE, 9, 14000, 20000, 13900), (GEMM, 7, 21000, 33000, 20500),
            (ALL_REDUCE, 9, 33000, 40000, 32000)],
    }
    if extra_call:
        ranks[0].append((ALL_REDUCE, 9, 41000, 43000, 40500))
    bases = [(rank, f"trainer.rank{rank}") for rank in ranks]
    if twice is not None:
        bases.append((twice, f"again.rank{twice}"))
    for i, (rank, name) in enumerate(bases):
        rec = Recording(os.path.join(folder, name), f"0000000{i}-aaaa-4bbb-8ccc-dddddddddddd", pid=100 + i)
        rec.init()
        rec.run_info(10, rank, world_size)
        for step, (begin, end) in enumerate(((0, 25000), (25000, 45000))):
            rec.scope("scope_begin", "step", begin, "step", 1, tag=f"step={step}")
            rec.scope("scope_end", "step", end, "step", 1, tag=f"step={step}")
        # Written in the order the recorder delivers: not sorted by start.
        for corr, (name, stream, start, end, api) in enumerate(reversed(ranks[rank])):
            rec.kernel(name, stream, start, end, (api, api + 50), corr + 1, scope="step")
        if rank != cut_short:
            rec.shutdown(50000)
        rec.close()
    if bystander:
        # A process of the job that is no rank (no run_info): it records a kernel, no collective.
        rec = Recording(os.path.join(folder, "loader"), "00000009-aaaa-4bbb-8ccc-dddddddddddd", pid=99)
        rec.init()
        rec.kernel(GEMM, 7, 1000, 2000, (500, 550), 1)
        rec.shutdown(50000)
        rec.close()


def report(folder, *extra):
    done = subprocess.run([sys.executable, "-m", "kovra", "report", *extra, folder], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    return done


class HandMadeJobTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        make_job(cls._tmp.name)
        done = report(cls._tmp.name, "--json")
        assert done.returncode == 0, done.stderr
        cls.data = json.loads(done.stdout)
        cls.job = cls.data["collectives"]

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_calls_are_matched_and_the_straggler_named(self):
        job = self.job
        self.assertEqual(job["calls"], 2)
        self.assertEqual(job["kinds"], [{"name": ALL_REDUCE, "calls": 2, "mean_spread_ns": 6000,
                                         "max_spread_ns": 9000}])
        self.assertEqual([(r["label"], r["calls"], r["times_last"], r["imposed_wait_ns"], r["waiting_ns"])
                          for r in job["ranks"]],
                         [("rank 0", 2, 1, 3000, 9000), ("rank 1", 2, 1, 9000, 3000)])
        self.assertEqual(job["straggler"], {"rank": 1, "label": "rank 1", "imposed_wait_ns": 9000, "times_last": 1})
        self.assertEqual([(s["step"], s["straggler"], s["imposed_wait_ns"]) for s in job["steps"]],
                         [("step=0", "rank 1", 9000), ("step=1", "rank 0", 3000)])
        self.assertEqual((job["unmatched"], self.data["missing_ranks"], self.data["cut_short"]), ([], [], []))

    def test_overlap_and_idle(self):
        figures = [{k: t[k] for k in ("span_ns", "communication_ns", "overlapped_ns", "busy_ns", "idle_ns",
                                      "idle_waiting_collectives_ns", "idle_waiting_host_ns", "idle_gaps_ns")}
                   for t in self.job["timelines"]]
        self.assertEqual(figures, [
            {"span_ns": 39000, "communication_ns": 19000, "overlapped_ns": 10000, "busy_ns": 27000,
             "idle_ns": 12000, "idle_waiting_collectives_ns": 1000, "idle_waiting_host_ns": 5500,
             "idle_gaps_ns": 5500},
            {"span_ns": 39000, "communication_ns": 13000, "overlapped_ns": 0, "busy_ns": 35000,
             "idle_ns": 4000, "idle_waiting_collectives_ns": 3000, "idle_waiting_host_ns": 500,
             "idle_gaps_ns": 500}])
        self.assertAlmostEqual(self.job["timelines"][0]["overlap_share"], 10000 / 19000)

    def test_the_ranks_pieces_kept_in_a_file(self):
        # Past a size the pieces waiting for the other ranks go to a file.
        with mock.patch.object(collectives, "SPILL_BYTES", 1):
            data = ranks.build(ranks.load([self._tmp.name], Problems()), Problems(), jobs=1)
        self.assertEqual(json.loads(model.to_json(data))["collectives"], self.job)

    def test_text_report(self):
        done = report(self._tmp.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        for text in ("Collectives: 2 calls matched across ranks; straggler over the run: rank 1",
                     "Straggler per step", "Overlap and idle time per rank", "52.6%"):
            self.assertIn(text, done.stdout)
        self.assertEqual(done.stderr, "")


class DamagedJobTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_missing_and_cut_short_ranks_are_named_and_the_rest_analysed(self):
        make_job(self.dir, world_size=4, cut_short=1)
        done = report(self.dir, "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        data = json.loads(done.stdout)
        self.assertEqual(data["missing_ranks"], [2, 3])
        self.assertEqual(data["cut_short"], ["rank 1"])
        self.assertEqual(data["collectives"]["straggler"]["label"], "rank 1")
        text = report(self.dir)
        self.assertIn("ranks without a recording here: 2-3", text.stdout)
        self.assertIn("recordings cut short (no shutdown record): rank 1", text.stdout)

    def test_a_process_that_is_no_rank_takes_no_part_in_the_matching(self):
        make_job(self.dir, bystander=True)
        done = report(self.dir, "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        data = json.loads(done.stdout)
        self.assertEqual(len(data["ranks"]), 3)
        self.assertEqual((data["collectives"]["calls"], data["collectives"]["unmatched"]), (2, []))
        self.assertEqual([r["label"] for r in data["collectives"]["ranks"]], ["rank 0", "rank 1"])

    def test_calls_that_only_some_ranks_made_are_reported_not_matched(self):
        make_job(self.dir, extra_call=True)
        done = report(self.dir, "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        job = json.loads(done.stdout)["collectives"]
        self.assertEqual(job["calls"], 2)
        self.assertEqual(job["unmatched"], [{"name": ALL_REDUCE, "matched_calls": 2,
                                             "calls_by_rank": {"rank 0": 3, "rank 1": 2},
                                             "short_ranks": ["rank 1"]}])
        self.assertEqual(job["straggler"]["imposed_wait_ns"], 9000)
        # The unmatched call has no last arrival: all of it counts as communication, none as waiting.
        self.assertEqual(job["timelines"][0]["communication_ns"], 21000)
        self.assertEqual(job["ranks"][0]["waiting_ns"], 9000)
        text = report(self.dir)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("the ranks made different numbers of calls (rank 0: 3, rank 1: 2); the first 2 are matched",
                      text.stdout)

    def test_merge_keeps_the_ranks_named(self):
        make_job(self.dir, world_size=2)
        target = os.path.join(self.dir, "one.json")
        for rank_list, code in (("1", 0), ("0-1", 0), ("5-9", 2), ("1-x", 2), ("3-1", 2), ("", 2)):
            with self.subTest(rank_list=rank_list):
                done = subprocess.run([sys.executable, "-m", "kovra", "merge", "--ranks", rank_list, "-o", target,
                                       self.dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, code, done.stderr)
                if code:
                    self.assertIn("--ranks", done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    continue
                with open(target, encoding="utf-8") as f:
                    trace = json.load(f)
                names = sorted(e["args"]["name"] for e in trace["traceEvents"] if e.get("name") == "process_name")
                self.assertEqual(names, ["rank 1 (node1)"] if rank_list == "1" else ["rank 0 (node1)", "rank 1 (node1)"])
                kernels = [e for e in trace["traceEvents"] if e.get("cat") == "kernel"]
                self.assertEqual(len(kernels), 4 if rank_list == "1" else 9)

    def test_two_recordings_of_one_rank_are_refused(self):
        make_job(self.dir, twice=0)
        for command in (["report"], ["merge", "-o", os.path.join(self.dir, "out.json")]):
            done = subprocess.run([sys.executable, "-m", "kovra", *command, self.dir], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=120)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("rank 0 is claimed by two recordings", done.stderr)
            self.assertNotIn("Traceback", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.json")))


if __name__ == "__main__":
    unittest.main()


class IntervalUnion(unittest.TestCase):
    def test_against_covered_points(self):
        # Intervals in any order, touching, nested, empty: the union holds
        # the points some interval covers, merged where they touch.
        rng = random.Random(7)
        for case in range(300):
            n = rng.randint(0, 12)
            starts = [rng.randint(0, 40) for _ in range(n)]
            ends = [s + rng.randint(0, 8) for s in starts]
            covered = {x for s, e in zip(starts, ends) for x in range(s, e)}
            merged = collectives._merge(starts, ends)
            self.assertEqual({x for s, e in merged for x in range(s, e)}, covered, (starts, ends))
            self.assertEqual(merged, sorted(merged), (starts, ends))
            # Merged: none touches the next; each starts where an interval starts.
            self.assertTrue(all(a[1] < b[0] for a, b in zip(merged, merged[1:])), (starts, ends))
            self.assertTrue({s for s, _ in merged} <= set(starts))
            self.assertEqual(collectives._union(zip(starts, ends)), merged)
