"""`kovra report` on the hand-made recording tests/tools/fixtures/basic.

Expected figures were worked out by hand from the fixture's lines (times
relative to the init record at T):
  kernels  gemm  s7  1000..11000, 12000..32000, 33000..63000   (10, 20, 30 us)
           relu  s7 64000..69000 (5 us, train|step); s8 64000..66000 (2 us, train, no details)
  copies   HtoD Pageable->Device 1,000,000 B in 100 us (train); DtoH Device->Pinned 4096 B in 1 us
  set      256 B in 500 ns, no scope
  GPU time 67,000 + 101,000 + 500 = 168,500 ns
"""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from kovra import model, report
from kovra.logfiles import LogSet, Problems, issued_in
from kovra.stats import EXACT_LIMIT, DurationStats

from logmaker import Recording

HERE = os.path.dirname(os.path.abspath(__file__))
BASIC = os.path.join(HERE, "fixtures", "basic")
SID = "4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
GPU_NS = 168_500


def run_kovra(*args):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, env=env,
                          timeout=120)


def build(path=BASIC, **kw):
    problems = Problems()
    return model.build(LogSet.find(path), problems, **kw), problems


def by(rows, key, value):
    match = [r for r in rows if r[key] == value]
    assert len(match) == 1, (value, rows)
    return match[0]


class BasicReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data, cls.problems = build()
        cls.s = cls.data["sessions"][0]

    def test_reads_clean_fixture_without_complaint(self):
        self.assertFalse(self.problems, self.problems.as_dict())
        self.assertEqual(len(self.data["sessions"]), 1)

    def test_session_summary(self):
        s = self.s
        self.assertEqual((s["session_id"], s["app"], s["pid"]), (SID, "trainer", 4242))
        self.assertEqual(s["duration_ns"], 200_000)
        self.assertTrue(s["complete"])
        self.assertEqual(s["gpu_ns"], GPU_NS)
        self.assertEqual(s["devices"], [{"id": 0, "name": "Kovra Sim GPU", "compute_capability": "8.0",
                                         "multiprocessors": 108, "kernels": 5, "copies": 2, "sets": 1,
                                         "gpu_ns": GPU_NS}])
        # init and shutdown are in all three files but count once.
        self.assertEqual(s["records"]["init"], 1)
        self.assertEqual(s["records"]["shutdown"], 1)

    def test_kernel_table(self):
        k = self.s["kernels"]
        self.assertEqual([x["name"] for x in k], ["gemm", "relu"])  # by total time
        gemm, relu = k
        self.assertEqual((gemm["count"], gemm["total_ns"], gemm["mean_ns"], gemm["p50_ns"], gemm["p95_ns"],
                          gemm["max_ns"]), (3, 60_000, 20_000, 20_000, 30_000, 30_000))
        self.assertAlmostEqual(gemm["share"], 60_000 / GPU_NS)
        # Nearest rank over {2000, 5000}: p50 is the first value, p95 the second.
        self.assertEqual((relu["count"], relu["total_ns"], relu["mean_ns"], relu["p50_ns"], relu["p95_ns"],
                          relu["max_ns"]), (2, 7_000, 3_500, 2_000, 5_000, 5_000))

    def test_scope_table(self):
        sc = self.s["scopes"]
        train = by(sc, "path", "train")
        step = by(sc, "path", "train|step")
        none = by(sc, "path", model.NO_SCOPE)
        # train issued relu (2 us) and the HtoD copy (100 us) itself; step adds 66 us.
        self.assertEqual((train["calls"], train["wall_ns"], train["kernels"], train["copies"], train["sets"],
                          train["gpu_self_ns"], train["gpu_total_ns"]), (1, 149_900, 1, 1, 0, 102_000, 168_000))
        self.assertEqual((step["calls"], step["wall_ns"], step["kernels"], step["copies"], step["gpu_self_ns"],
                          step["gpu_total_ns"]), (1, 69_100, 4, 1, 66_000, 66_000))
        self.assertEqual((none["sets"], none["gpu_self_ns"], none["calls"]), (1, 500, 0))
        self.assertAlmostEqual(train["share"], 168_000 / GPU_NS)

    def test_transfer_table(self):
        t = {(x["kind"], x["src_kind"], x["dst_kind"]): x for x in self.s["transfers"]}
        cases = [(("HtoD", "Pageable", "Device"), 1, 1_000_000, 100_000, 10.0),
                 (("DtoH", "Device", "Pinned"), 1, 4096, 1_000, 4.096),
                 (("memset", "", ""), 1, 256, 500, 0.512)]
        self.assertEqual(len(t), len(cases))
        for key, count, nbytes, ns, gbps in cases:
            with self.subTest(key=key):
                x = t[key]
                self.assertEqual((x["count"], x["bytes"], x["total_ns"]), (count, nbytes, ns))
                self.assertAlmostEqual(x["bandwidth_gbps"], gbps)

    def test_launch_table(self):
        gemm = by(self.s["launches"], "name", "gemm")
        self.assertEqual((gemm["count"], gemm["total_ns"], gemm["grid"], gemm["block"], gemm["registers"],
                          gemm["static_shared_bytes"], gemm["occupancy"], gemm["limiting_resource"],
                          gemm["max_active_blocks"]),
                         (3, 60_000, "(64,1,1)", "(256,1,1)", 32, 4096, 0.75, "registers", 6))
        # The relu on stream 8 had no details: one configuration row of one launch.
        self.assertEqual(by(self.s["launches"], "name", "relu")["count"], 1)
        self.assertEqual(self.s["records"]["kernel_without_details"], 1)

    def test_source_line_tables(self):
        s = self.s
        self.assertEqual(s["pc_samples"], 12)
        self.assertEqual([(r["reason"], r["samples"]) for r in s["stall_reasons"]],
                         [("long_scoreboard", 9), ("math_pipe_throttle", 3)])
        self.assertEqual([(x["source_file"], x["source_line"], x["samples"], x["stall_reasons"])
                          for x in s["pc_lines"]],
                         [("gemm.cu", 42, 8, {"long_scoreboard": 5, "math_pipe_throttle": 3}),
                          ("gemm.cu", 57, 4, {"long_scoreboard": 4})])
        self.assertEqual([(x["source_file"], x["source_line"], x["instructions"]) for x in s["sass_lines"]],
                         [("gemm.cu", 42, 2), ("gemm.cu", 57, 1), ("relu.cu", 7, 1)])

    def test_system_periods(self):
        # "warmup" is closed by its stop; the automatic period has no stop
        # (no telemetry backend) and runs to the shutdown record.
        self.assertEqual(self.s["system_periods"], [{"name": "sampling_start", "count": 1, "total_ns": 199_950},
                                                    {"name": "warmup", "count": 1, "total_ns": 40_000}])


class Output(unittest.TestCase):
    def test_text_tables_are_aligned(self):
        r = run_kovra("report", BASIC)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        i = lines.index("GPU time per kernel")
        header, rule, gemm, relu = lines[i + 1:i + 5]
        self.assertEqual(header.split(), ["kernel", "count", "total", "mean", "p50", "p95", "max", "share"])
        # Every right-aligned column ends where its rule ends.
        ends = [m for m in range(len(rule)) if rule[m] == "-" and (m + 1 == len(rule) or rule[m + 1] == " ")]
        for row in (header, gemm, relu):
            for e in ends[1:]:
                self.assertNotEqual(row[e], " ", f"column ending at {e} misaligned in {row!r}")
        self.assertIn("gemm", gemm)
        self.assertIn("60.000 us", gemm)
        self.assertIn("35.6%", gemm)
        self.assertIn("10.00 GB/s", r.stdout)

    def test_json_is_the_report(self):
        r = run_kovra("report", "--json", BASIC + ".scope.0.log")  # any one file names the recording
        self.assertEqual(r.returncode, 0, r.stderr)
        data = json.loads(r.stdout)
        expected, _ = build()
        self.assertEqual(data["sessions"], json.loads(json.dumps(expected["sessions"])))
        self.assertEqual(data["skipped"], {})

    def test_no_logs_is_an_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            for path in (os.path.join(tmp, "nothing"), tmp):
                with self.subTest(path=path):
                    r = run_kovra("report", path)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("no kovra log files", r.stderr)
                    self.assertEqual(r.stdout, "")


def interleave(a_lines, b_lines):
    out = []
    for i in range(max(len(a_lines), len(b_lines))):
        out += a_lines[i:i + 1] + b_lines[i:i + 1]
    return out


class WindowsLineEnds(unittest.TestCase):
    def test_crlf_files_read_alike(self):
        # Files written in text mode on Windows end each line in CR LF.
        with tempfile.TemporaryDirectory() as tmp:
            for ch in ("device", "scope", "system"):
                with open(f"{BASIC}.{ch}.0.log", "rb") as f:
                    data = f.read()
                with open(os.path.join(tmp, f"basic.{ch}.0.log"), "wb") as f:
                    f.write(data.replace(b"\n", b"\r\n"))
            crlf, problems = build(os.path.join(tmp, "basic"))
        self.assertFalse(problems, problems.as_dict())
        self.assertEqual(crlf["sessions"], build()[0]["sessions"])


class TwoSessions(unittest.TestCase):
    """Two processes that used the same base path at once: their lines
    alternate in every file, and each session must come out as if alone."""

    SID_B = "99999999-5e6f-4a7b-8c9d-0e1f2a3b4c5d"

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.base = os.path.join(self.tmp, "run")
        for ch in ("device", "scope", "system"):
            with open(f"{BASIC}.{ch}.0.log") as f:
                a = f.read().splitlines()
            b = [line.replace(SID, self.SID_B).replace('"trainer"', '"loader"') for line in a]
            with open(f"{self.base}.{ch}.0.log", "w") as f:
                f.write("\n".join(interleave(a, b)) + "\n")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_each_session_reported_alone(self):
        alone, _ = build()
        data, problems = build(self.base)
        self.assertFalse(problems, problems.as_dict())
        self.assertEqual(sorted(s["session_id"] for s in data["sessions"]), sorted([SID, self.SID_B]))
        for s in data["sessions"]:
            with self.subTest(session=s["session_id"]):
                expected = dict(alone["sessions"][0], session_id=s["session_id"], app=s["app"])
                self.assertEqual(s, expected)

    def test_session_option(self):
        r = run_kovra("report", "--json", "--session", "9999", self.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        sessions = json.loads(r.stdout)["sessions"]
        self.assertEqual([(s["session_id"], s["app"]) for s in sessions], [(self.SID_B, "loader")])
        for wanted, message in (("ffff", "matches no session"), ("", "matches several sessions")):
            with self.subTest(wanted=wanted):
                r = run_kovra("report", "--session", wanted, self.base)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertIn(SID, r.stderr)


class Parallel(unittest.TestCase):
    """Device files read by several processes give the report one process gives."""

    def test_same_report(self):
        rng = random.Random(3)
        with tempfile.TemporaryDirectory() as tmp:
            rec = Recording(os.path.join(tmp, "r"), "6a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", rotate_bytes=40_000)
            rec.init()
            t, corr = 1000, 0
            for step in range(60):
                rec.scope("scope_begin", "step", t, "train|step", 1)
                for _ in range(10):
                    corr += 1
                    d = rng.randint(100, 90_000)
                    rec.kernel(f"k{rng.randint(0, 3)}", 7, t, t + d, (t - 50, t - 10), corr, "train|step")
                    t += d
                rec.memcpy(7, t, t + 500, (t - 100, t + 600), corr + 1, 4096, scope="train|step")
                corr += 1
                rec.pc_sample(t, corr, rng.randint(1, 9), "wait", "a.cu", rng.randint(1, 5), "k0")
                rec.scope("scope_end", "step", t + 600, "train|step", 1)
                t += 1000
            rec.shutdown(t)
            rec.close()
            device_files = LogSet.find(rec.base).files["device"]
            self.assertGreater(len(device_files), 5)
            with open(device_files[2].path, "a") as f:
                f.write("not json\n")
            # More launches of one name than the exact buffer holds, split over files.
            with mock.patch("kovra.stats.EXACT_LIMIT", 50):
                one, p1 = build(rec.base, jobs=1)
                many, p2 = build(rec.base, jobs=3)
        self.assertEqual(many, one)
        self.assertEqual(p2.as_dict(), p1.as_dict())
        self.assertEqual(p1.counts, {"not JSON": 1})
        self.assertEqual(one["sessions"][0]["records"]["kernel_event"], 600)


class ExecutedInstructions(unittest.TestCase):
    """SASS records that carry the instruction-execution metric are summed
    per line; records without it count one patched instruction each."""

    def test_metric_values_summed_per_line(self):
        head = '{"type":"profile_sample","pid":1,"app":"a","session_id":"s1","ts_ns":0,"device_id":0,"corr_id":0'

        def sass(line, value, offset):
            return (head + f',"metric_name":"smsp__sass_inst_executed","metric_value":{value},"pc_offset":"{offset}",'
                    f'"source_file":"k.cu","function_name":"k","source_line":{line}}}')

        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "r.scope.0.log"), "w") as f:
                f.write("\n".join([sass(7, 100, "0x0"), sass(7, 50, "0x10"), sass(9, 500, "0x20")]) + "\n")
            data, problems = build(os.path.join(tmp, "r"))
        s = data["sessions"][0]
        self.assertTrue(s["sass_has_counts"])
        self.assertEqual([(x["source_line"], x["instructions"], x["executed"]) for x in s["sass_lines"]],
                         [(9, 1, 500), (7, 2, 150)])
        self.assertEqual(s["pc_samples"], 0)
        self.assertEqual(problems.counts, {"missing channel": 2, "session without init record": 1})


class GraphKernels(unittest.TestCase):
    """Kernels a graph launch ran carry the graph and node ids; the report
    groups them under their graph, one row per node, and counts launches."""

    def test_grouped_by_graph_and_node(self):
        head = '{"type":"kernel_event","pid":1,"app":"a","session_id":"s1"'

        def kernel(name, start, corr, graph=None):
            line = (head + f',"name":"{name}","platform":"cuda","has_details":false,"device_id":"0",'
                    f'"stream_id":"13","stack_trace":"","user_scope":"infer|cudaGraphLaunch","scope_depth":1,'
                    f'"start_ns":{start},"end_ns":{start + 100},"api_start_ns":0,"api_exit_ns":0,"grid":"",'
                    f'"block":"","corr_id":{corr}')
            if graph is not None:
                line += f',"graph_id":{graph[0]},"graph_node_id":{graph[1]}'
            return line + "}"

        lines = []
        for launch, corr in enumerate((40, 41)):
            for i, name in enumerate(("embed", "attn", "mlp")):
                lines.append(kernel(name, 1000 * launch + 10 * i + 1, corr, (3, 11 + i)))
        lines.append(kernel("plain", 5000, 50))
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "r.device.0.log"), "w") as f:
                f.write("\n".join(lines) + "\n")
            data, _ = build(os.path.join(tmp, "r"))
        s = data["sessions"][0]
        self.assertEqual(len(s["graphs"]), 1)
        g = s["graphs"][0]
        self.assertEqual((g["graph_id"], g["launches"], g["kernels"], g["total_ns"]), (3, 2, 6, 600))
        self.assertEqual([(n["node_id"], n["name"], n["count"]) for n in g["nodes"]],
                         [(11, "embed", 2), (12, "attn", 2), (13, "mlp", 2)])
        # Graph kernels still count as kernels; the plain one is in no graph.
        self.assertEqual(by(s["kernels"], "name", "plain")["count"], 1)
        self.assertEqual(by(s["kernels"], "name", "attn")["count"], 2)
        text = report.render_text(data)
        self.assertIn("CUDA graphs", text)
        self.assertIn("graph 3", text)

    def test_no_graph_table_without_graph_kernels(self):
        data, _ = build()
        self.assertEqual(data["sessions"][0]["graphs"], [])
        self.assertNotIn("CUDA graphs", report.render_text(data))


class IssuedIn(unittest.TestCase):
    def test_scope_and_name_of_device_records(self):
        cases = [
            ("train|step|gemm", 2, ("train|step", "gemm")),
            ("global|cudaMemset", 0, ("", "cudaMemset")),
            ("train|operator|(a, b)", 1, ("train", "operator|(a, b)")),  # "|" in a kernel name
            ("a|b|c", 5, ("a|b|c", "")),  # a path cut at its length limit
            ("", 0, ("", "")),
        ]
        for path, depth, expected in cases:
            with self.subTest(path=path, depth=depth):
                self.assertEqual(issued_in({"user_scope": path, "scope_depth": depth}), expected)


class Percentiles(unittest.TestCase):
    def test_nearest_rank_while_exact(self):
        cases = [([7], 50, 7), ([7], 95, 7), ([1, 2, 3, 4], 50, 2), ([1, 2, 3, 4], 95, 4),
                 (list(range(1, 101)), 95, 95), (list(range(1, 101)), 50, 50), ([5, 1, 3], 50, 3)]
        for values, p, expected in cases:
            with self.subTest(values=values[:5], p=p):
                d = DurationStats()
                for v in values:
                    d.add(v)
                self.assertTrue(d.exact)
                self.assertEqual(d.percentile(p), expected)

    def test_bounded_memory_past_the_limit(self):
        rng = random.Random(7)
        values = [int(rng.lognormvariate(10, 1.5)) for _ in range(EXACT_LIMIT * 3)]
        d = DurationStats()
        for v in values:
            d.add(v)
        self.assertFalse(d.exact)
        self.assertLess(len(d._buckets), 3000)
        ordered = sorted(values)
        self.assertEqual((d.count, d.total, d.min, d.max), (len(values), sum(values), ordered[0], ordered[-1]))
        for p in (50, 95, 99):
            exact = ordered[math.ceil(p / 100 * len(values)) - 1]
            with self.subTest(p=p):
                self.assertLess(abs(d.percentile(p) - exact) / exact, 0.011)


if __name__ == "__main__":
    unittest.main()
