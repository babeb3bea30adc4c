"""The SQL that README.md and docs/sql/ show, run for real in DuckDB over a
recording of the data-parallel example (three ranks, one of them late once
a step), gives the figures of `kovra report --json` over the same folder:
GPU busy time and kernels per rank, the straggler table, the overlap share,
and the kernels with the most GPU time."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SQL = os.path.join(ROOT, "docs", "sql")
RUNNER = os.path.join(ROOT, "tests", "sql", "run_duckdb.js")
DUCKDB_DIR = os.environ.get("KOVRA_DUCKDB_DIR", os.path.join(ROOT, "build", "duckdb"))
NODE = shutil.which("node")
QUERIES = ("busy_per_rank.sql", "straggler.sql", "overlap.sql")


def readme_duckdb_blocks():
    """The README's SQL blocks meant for DuckDB: those whose first line says so."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return [b for b in re.findall(r"^```sql\n(.*?)^```", text, re.S | re.M) if b.startswith("-- DuckDB")]


@unittest.skipUnless(NODE, "node (Node.js) is not installed: the SQL is not run here (scripts/test installs it)")
class SqlAgainstReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(DUCKDB_DIR, "node_modules", "@duckdb", "node-api", "package.json")):
            raise AssertionError(f"DuckDB is not installed in {DUCKDB_DIR}: run scripts/test, or "
                                 "'source scripts/common.sh && kovra_duckdb'")
        cls._tmp = tempfile.TemporaryDirectory()
        cls.work = cls._tmp.name
        logs = os.path.join(cls.work, "logs")
        done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "train_ddp_sim.py"), "--ranks", "3",
                               "--straggler", "1", "--delay-ms", "200", "--epochs", "1", "--steps", "2",
                               "--batch", "32", "--no-profiling", "--no-stacks", "--no-report", "--out", logs],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        report = subprocess.run([sys.executable, "-m", "kovra", "report", "--json", logs], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=300)
        assert report.returncode == 0, report.stderr
        cls.report = json.loads(report.stdout)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def run_sql(self, files):
        done = subprocess.run([NODE, RUNNER, DUCKDB_DIR, self.work, *files], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def check_queries(self, rows):
        job = self.report["collectives"]
        busy = {r["rank"]: (r["kernels"], r["gpu_busy_ns"]) for r in self.report["ranks"]}
        self.assertEqual({int(r["rank"]): (int(r["kernels"]), int(r["gpu_busy_ns"])) for r in rows["busy_per_rank.sql"]},
                         busy)
        straggler = [(int(r["rank"]), int(r["times_last"]), int(r["imposed_wait_ns"])) for r in rows["straggler.sql"]]
        self.assertEqual(sorted(straggler), sorted((r["rank"], r["times_last"], r["imposed_wait_ns"])
                                                   for r in job["ranks"]))
        self.assertEqual(straggler[0][0], job["straggler"]["rank"])  # the first row is the straggler
        self.assertEqual(job["straggler"]["rank"], 1)
        overlap = {int(r["rank"]): (int(r["communication_ns"]), int(r["overlapped_ns"])) for r in rows["overlap.sql"]}
        self.assertEqual(overlap, {t["rank"]: (t["communication_ns"], t["overlapped_ns"]) for t in job["timelines"]})
        for r in rows["overlap.sql"]:
            t = job["timelines"][int(r["rank"])]
            self.assertAlmostEqual(float(r["overlap_share"]), t["overlap_share"], places=9)

    def test_docs_sql_files(self):
        self.check_queries(self.run_sql([os.path.join(SQL, "load_duckdb.sql")]
                                        + [os.path.join(SQL, q) for q in QUERIES]))

    def readme_groups(self):
        """The README's DuckDB blocks as files, grouped by database: a block
        that creates views starts a database, the blocks after it query it."""
        groups = []
        for i, body in enumerate(readme_duckdb_blocks()):
            path = os.path.join(self.work, f"readme_{i}.sql")
            with open(path, "w", encoding="utf-8") as f:
                f.write(body)
            if "CREATE VIEW" in body or not groups:
                groups.append([])
            groups[-1].append(path)
        return groups

    def test_readme_blocks(self):
        groups = self.readme_groups()
        ranks_group = next(g for g in groups if any("CREATE VIEW ranks" in open(p).read() for p in g))
        self.assertGreaterEqual(len(ranks_group), 2, "the README shows loading and querying in DuckDB")
        rows = self.run_sql(ranks_group + [os.path.join(SQL, q) for q in QUERIES])
        self.check_queries(rows)
        # The README's own query: GPU busy time per rank.
        inline = rows[os.path.basename(ranks_group[-1])]
        self.assertEqual({int(r["rank"]): int(r["gpu_busy_ns"]) for r in inline},
                         {r["rank"]: r["gpu_busy_ns"] for r in self.report["ranks"]})
        # The records section's query: the kernels with the most GPU time over all ranks.
        others = [g for g in groups if g is not ranks_group]
        self.assertTrue(others)
        expected = {}
        for r in self.report["ranks"]:
            one = subprocess.run([sys.executable, "-m", "kovra", "report", "--json", "--top", "0", r["base_path"]],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
            self.assertEqual(one.returncode, 0, one.stderr)
            for k in json.loads(one.stdout)["sessions"][0]["kernels"]:
                v = expected.setdefault(k["name"], [0, 0])
                v[0] += k["count"]
                v[1] += k["total_ns"]
        for group in others:
            top = self.run_sql(group)[os.path.basename(group[-1])]
            self.assertEqual(len(top), min(10, len(expected)))
            for row in top:
                count, ns = expected[row["name"]]
                self.assertEqual(int(row["launches"]), count, row)
                self.assertAlmostEqual(float(row["gpu_ms"]), ns / 1e6, places=6)
            best = sorted(expected.values(), key=lambda v: -v[1])[0][1]
            self.assertAlmostEqual(float(top[0]["gpu_ms"]), best / 1e6, places=6)

if __name__ == "__main__":
    unittest.main()
