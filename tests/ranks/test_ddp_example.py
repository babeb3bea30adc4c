"""The data-parallel example (examples/train_ddp_sim.py) over four rank
processes with one rank made late once per step, before the backward pass
(the buffer broadcast ahead of the forward pass) or in it (the first
gradient all-reduce): `kovra report` over the folder names that rank as the
straggler of every step and of the run, with the wait it imposed within
10 % of the delays it was given. In the backward pass the ranks' scope
times look alike, as the collectives even them out.

Where the GPU has run dry (the first step, after set-up) a rank arrives
when its host launches, and the other ranks' own lateness there, tens of
milliseconds on a loaded machine, takes from the wait the straggler imposed:
the delay is long beside it.
"""

import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from kovra import merge, model, ranks
from kovra.logfiles import OUTPUT_ERRORS, Problems, read_file

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "train_ddp_sim.py")
RANKS, STRAGGLER, DELAY_MS, STEPS = 4, 2, 600, 3


def run(*args, timeout=300):
    return subprocess.run([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)


class StragglerTest(unittest.TestCase):
    def check_straggler(self, delay_in):
        with tempfile.TemporaryDirectory() as out:
            # A batch large enough that the device, not the host, sets the pace.
            done = run(EXAMPLE, "--ranks", str(RANKS), "--straggler", str(STRAGGLER), "--delay-ms", str(DELAY_MS),
                       "--delay-in", delay_in, "--epochs", "1", "--steps", str(STEPS), "--batch", "64",
                       "--no-profiling", "--no-stacks", "--no-report", "--out", out)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            report = run("-m", "kovra", "report", "--json", out)
            self.assertEqual(report.returncode, 0, report.stderr)
            data = json.loads(report.stdout)
            self.check_one_reading(out)
        self.assertEqual([r["rank"] for r in data["ranks"]], list(range(RANKS)))
        job = data["collectives"]
        # Set-up: one broadcast per bucket; per step a broadcast and one all-reduce per bucket.
        buckets = 3
        self.assertEqual(job["calls"], buckets + STEPS * (1 + buckets))
        self.assertEqual(job["unmatched"], [])
        delay = DELAY_MS * 1_000_000
        self.assertEqual(len(job["steps"]), STEPS)
        for step in job["steps"]:
            self.assertEqual(step["straggler_rank"], STRAGGLER, step)
            self.assertAlmostEqual(step["imposed_wait_ns"] / delay, 1.0, delta=0.1, msg=step)
        self.assertEqual(job["straggler"]["rank"], STRAGGLER)
        self.assertAlmostEqual(job["straggler"]["imposed_wait_ns"] / (STEPS * delay), 1.0, delta=0.1)
        # The others waited for it; it hardly waited at all.
        waited = {r["rank"]: r["waiting_ns"] for r in job["ranks"]}
        for rank, ns in waited.items():
            if rank != STRAGGLER:
                self.assertGreater(ns, waited[STRAGGLER] + STEPS * delay * 0.9)
        for t in job["timelines"]:
            self.assertGreater(t["communication_ns"], 0)
            self.assertEqual(t["idle_ns"], t["idle_waiting_collectives_ns"] + t["idle_waiting_host_ns"]
                             + t["idle_gaps_ns"])
            self.assertLessEqual(t["busy_ns"] + t["idle_ns"], t["span_ns"])
        return data

    def check_one_reading(self, folder):
        """The report and the merged trace read each rank once, kernel lines
        that repeat an earlier one but for their numbers without parsing them
        (and in worker processes when asked): both come out as a plain
        reading of every record gives them, in this process."""

        def plain_report_reading(path, problems, agg, progress=None, sink=None):
            for rec in read_file(path, problems):
                if agg.add("device", rec) and sink is not None:
                    sink.record(rec)

        def plain_merge_reading(path, problems, handle, repeat):
            for rec in read_file(path, problems):
                handle(rec)

        def report(jobs):
            problems = Problems()
            return ranks.build(ranks.load([folder], problems), problems, jobs=jobs)

        def trace(jobs, to_file=False):
            out, problems = io.StringIO(), Problems()
            if not to_file:
                n = merge.write(ranks.load([folder], problems), out, problems, jobs=jobs)
                return out.getvalue(), n, problems.as_dict()
            # A trace file takes the workers' pieces as bytes.
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "job.trace.json")
                with open(path, "w", encoding="utf-8", errors=OUTPUT_ERRORS) as f:
                    n = merge.write(ranks.load([folder], problems), f, problems, jobs=jobs)
                with open(path, encoding="utf-8") as f:
                    return f.read(), n, problems.as_dict()

        one_reading, in_workers, merged = report(1), report(2), trace(1)
        merged_in_workers, merged_to_file = trace(2), trace(2, to_file=True)
        with mock.patch.object(model, "read_device_file", plain_report_reading), \
                mock.patch.object(merge, "read_device_records", plain_merge_reading):
            plain, plain_merged = report(1), trace(1)
        self.assertEqual(one_reading, plain)
        self.assertEqual(in_workers, plain)
        self.assertEqual(merged, plain_merged)
        self.assertEqual(merged_in_workers, plain_merged)
        self.assertEqual(merged_to_file, plain_merged)
        self.assertGreater(merged[1], 0)

    def test_straggler_in_the_backward_pass(self):
        data = self.check_straggler("backward")
        # Every rank leaves the step together: the step's wall time does
        # not point at the straggler the way its arrivals do.
        step = next(s for s in data["scopes"] if s["path"] == "train|epoch|step")
        self.assertLess(step["spread_ns"], DELAY_MS * 1_000_000 / 2, step)
        # The gradient all-reduces run beside the backward pass's computation.
        fast = [t for t in data["collectives"]["timelines"] if t["rank"] != STRAGGLER]
        self.assertTrue(all(t["overlapped_ns"] > 0 for t in fast), fast)

    def test_straggler_before_the_backward_pass(self):
        self.check_straggler("forward")


if __name__ == "__main__":
    unittest.main()
