"""Four ranks of one job, each a process of its own whose wall clock is set
off by a different amount (seconds to an hour), record into one folder
under their default base paths; `kovra merge` puts them on one timeline
and `kovra report` compares them."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from kovra import ranks
from kovra_test_support import check_line, read_records

SHIFTS_NS = [0, 7_000_000_000, -3_000_000_000, 3_600_000_000_000]
SLOW_RANK = 2

WORKER = r"""
import os, sys, time
import _kovra_client as kovra
import kovra_sim as sim

rank = int(os.environ["RANK"])
go = sys.argv[1]
sim.reset(seed=rank)
# Import and set-up done: wait for the others so the "sync" scopes of all
# ranks begin at one true moment.
while not os.path.exists(go):
    time.sleep(0.002)
assert kovra.init("worker", enable_profiling=False)
with kovra.Scope("sync"):
    sim.launch_kernel("sync_kernel", duration_ns=10_000)
for _ in range(3):
    with kovra.Scope("step"):
        sim.launch_kernel("work", duration_ns=50_000 * (rank + 1))
        time.sleep(0.15 if rank == SLOW_RANK else 0.01)
kovra.shutdown()
""".replace("SLOW_RANK", str(SLOW_RANK))


def run_kovra(*args):
    return subprocess.run([sys.executable, "-m", "kovra", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300)


class FourRanksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.dir = cls._tmp.name
        go = os.path.join(cls.dir, "go")
        workers = []
        for rank, shift in enumerate(SHIFTS_NS):
            env = dict(os.environ, RANK=str(rank), WORLD_SIZE="4", LOCAL_RANK=str(rank), KOVRA_RUN_ID="job-7",
                       LD_PRELOAD=os.environ["KOVRA_CLOCK_SHIFT_LIB"], KOVRA_TEST_CLOCK_SHIFT_NS=str(shift))
            workers.append(subprocess.Popen([sys.executable, "-c", WORKER, go], cwd=cls.dir, env=env,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        time.sleep(1.0)  # let the interpreters start; the ranks wait for the file
        open(go, "w").close()
        cls.outputs = [w.communicate(timeout=300) + (w.returncode,) for w in workers]

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def base(self, rank):
        return os.path.join(self.dir, f"worker.rank{rank}.log")

    def test_each_rank_writes_its_own_files_with_run_info(self):
        for rank, (out, err, code) in enumerate(self.outputs):
            self.assertEqual(code, 0, out + err)
            system = read_records(self.base(rank), "system")
            for line, _ in system:
                check_line(self, line)
            types = [record["type"] for _, record in system]
            self.assertEqual(types[:2], ["init", "run_info"])
            info = system[1][1]
            self.assertEqual((info["rank"], info["world_size"], info["local_rank"], info["run_id"]),
                             (rank, 4, rank, "job-7"))
            self.assertEqual(info["session_id"], system[0][1]["session_id"])
            self.assertTrue(info["host"])
            # The wall clock reading is the shifted one: the anchors of two
            # ranks differ by their shift, their monotonic readings do not.
            if rank:
                first = read_records(self.base(0), "system")[1][1]
                skew = (info["realtime_ns"] - first["realtime_ns"]) - (info["steady_ns"] - first["steady_ns"])
                self.assertAlmostEqual(skew / 1e9, SHIFTS_NS[rank] / 1e9, delta=0.05)

    def test_merge_puts_the_ranks_on_one_clock(self):
        target = os.path.join(self.dir, "job.trace.json")
        done = run_kovra("merge", self.dir, "-o", target)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(target, encoding="utf-8") as f:
            trace = json.load(f)
        events = trace["traceEvents"]
        names = {e["pid"]: e["args"]["name"] for e in events if e.get("name") == "process_name"}
        self.assertEqual(len(names), 4)
        for pid, name in names.items():
            self.assertRegex(name, rf"^rank {pid - 1} \(.+\)$")
        sync = {e["pid"]: e["ts"] for e in events if e.get("cat") == "scope" and e["name"] == "sync"}
        self.assertEqual(set(sync), set(names))
        # Recorded, the syncs lie seconds to an hour apart; merged, they lie
        # within the scheduling noise of four processes leaving one barrier.
        self.assertLess(max(sync.values()) - min(sync.values()), 1_000_000, sync)  # microseconds
        kernels = [e for e in events if e.get("cat") == "kernel"]
        self.assertEqual(sorted({e["pid"] for e in kernels}), sorted(names))
        for e in kernels:
            self.assertGreaterEqual(e["ts"], -1_000_000, e)  # near the common origin, not an hour off
            self.assertLess(e["ts"], 120_000_000, e)
        self.assertEqual(len(trace["otherData"]["ranks"]), 4)

    def test_report_over_ranks(self):
        done = run_kovra("report", "--json", self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        data = json.loads(done.stdout)
        self.assertEqual([r["rank"] for r in data["ranks"]], [0, 1, 2, 3])
        for r in data["ranks"]:
            self.assertEqual(r["kernels"], 4)
            # sync_kernel 10 us and three "work" kernels of 50 us * (rank + 1)
            self.assertEqual(r["gpu_busy_ns"], 10_000 + 3 * 50_000 * (r["rank"] + 1))
        step = next(s for s in data["scopes"] if s["path"] == "step")
        self.assertEqual(step["slowest_rank"], f"rank {SLOW_RANK}")
        self.assertEqual(step["calls"], 12)
        self.assertEqual(step["ranks"], 4)
        text = run_kovra("report", *(self.base(r) for r in range(4)))
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn(b"GPU busy time per rank", text.stdout)
        self.assertIn(b"Slowest rank per scope", text.stdout)
        # One rank alone is the usual report.
        single = run_kovra("report", self.base(1))
        self.assertEqual(single.returncode, 0, single.stderr)
        self.assertNotIn(b"Slowest rank per scope", single.stdout)
        self.assertEqual(single.stderr, b"")


class AlignTest(unittest.TestCase):
    """The offsets from the anchors: ranks of one host move onto the wall
    clock of its lowest rank; another host keeps its own."""

    def test_offsets_per_host(self):
        def rank(n, host, realtime, steady):
            r = ranks.RankLog(logs=None, rank=n, host=host)
            r.anchors["s%d" % n] = ranks.Anchor(realtime, steady)
            return r

        rs = [rank(0, "a", 1_000_000, 50), rank(1, "a", 1_007_000, 60), rank(2, "b", 5_000, 10),
              rank(3, "b", 4_000, 20)]
        ranks.align(rs)
        # Rank 1 read its wall clock 7000 ns later than rank 0, but its
        # monotonic clock only 10 ns later: its wall clock runs 6990 ahead.
        self.assertEqual([r.offset("s%d" % r.rank) for r in rs], [0, -6990, 0, 1010])
        self.assertEqual(rs[0].offset("unknown session"), 0)


if __name__ == "__main__":
    unittest.main()
