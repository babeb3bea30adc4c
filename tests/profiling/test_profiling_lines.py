"""Profiling end to end: simulated kernels issued from Python inside nested
scopes on two threads come out of the recorder as "profile_sample" lines,
stall-attributed PC samples and SASS executed-instruction counts, located in
the source files of the modules the process loaded."""

import collections
import os
import tempfile
import threading
import unittest

import _kovra_client as kovra
import kovra_sim as sim
from kovra_test_support import check_line, is_subsequence, read_records, run_child

STALL_PREFIX = "smsp__pcsamp_warps_issue_stalled_"
SASS_METRIC = "smsp__sass_inst_executed"

# Two kernels of known shape: instruction i sits at pc offset 16 * i and on
# line first_line + i // 4 of its file.
MATMUL = {"name": "matmul_tile", "instructions": 32, "source_file": "ops/matmul.cu", "source_dir": "/src",
          "first_line": 100}
RELU = {"name": "relu_fwd", "instructions": 12, "source_file": "ops/activation.cu", "source_dir": "/src",
        "first_line": 20}
KERNELS = {k["name"]: k for k in (MATMUL, RELU)}


def expected_line(kernel, pc_offset):
    return kernel["first_line"] + (pc_offset // 16) // 4


class ProfilingSessionTest(unittest.TestCase):
    def setUp(self):
        sim.reset(seed=5)
        self._tmp = tempfile.TemporaryDirectory()
        self.base = os.path.join(self._tmp.name, "run")

    def tearDown(self):
        kovra.shutdown()
        sim.reset()
        self._tmp.cleanup()

    def records(self, channel, kind):
        out = []
        for line, record in read_records(self.base, channel):
            check_line(self, line)
            if record["type"] == kind:
                out.append(record)
        return out

    def test_nested_scopes_on_two_threads(self):
        self.assertTrue(kovra.init("trainer", log_path=self.base, enable_profiling=True))
        sim.load_module(functions=[MATMUL, RELU])

        def loader():
            with kovra.Scope("loader"):
                with kovra.Scope("prep", "batch=0"):
                    self.assertEqual(sim.launch_kernel("relu_fwd", grid=(4,), block=(128,),
                                                       duration_ns=1_000_000), 0)

        with kovra.Scope("train"):
            with kovra.Scope("step", "epoch=0"):
                worker = threading.Thread(target=loader)
                worker.start()
                worker.join()
                self.assertEqual(sim.launch_kernel("matmul_tile", grid=(8,), block=(256,),
                                                   duration_ns=2_000_000), 0)
        kovra.shutdown()

        kernels = {k["name"]: k for k in self.records("device", "kernel_event")}
        self.assertEqual(set(kernels), set(KERNELS))
        samples = self.records("scope", "profile_sample")
        session = self.records("scope", "init")[0]["session_id"]

        pcs = [s for s in samples if "sample_count" in s]
        self.assertEqual({s["function_name"] for s in pcs}, set(KERNELS))
        for s in pcs:
            kernel = KERNELS[s["function_name"]]
            self.assertEqual((s["app"], s["session_id"], s["pid"], s["device_id"]),
                             ("trainer", session, os.getpid(), 0))
            self.assertGreater(s["sample_count"], 0)
            self.assertTrue(s["reason_name"].startswith(STALL_PREFIX), s)
            self.assertEqual(s["source_file"], kernel["source_file"])
            self.assertGreaterEqual(s["source_line"], kernel["first_line"])
            self.assertLess(s["source_line"], kernel["first_line"] + kernel["instructions"] // 4)
            # The sample names the launch that ran the instruction.
            self.assertEqual(s["corr_id"], kernels[s["function_name"]]["corr_id"])
        # One line per (instruction, stall reason): more than one per kernel.
        self.assertGreater(len(pcs), len(KERNELS))

        # Every executed instruction is counted once per warp (loop bodies more
        # often), and located by its pc offset.
        sass = [s for s in samples if s.get("metric_name")]
        counts = collections.Counter()
        for s in sass:
            self.assertEqual(s["metric_name"], SASS_METRIC)
            self.assertNotIn("sample_count", s)
            kernel = KERNELS[s["function_name"]]
            pc = int(s["pc_offset"], 16)
            self.assertEqual(s["pc_offset"], hex(pc))
            self.assertEqual(s["source_file"], kernel["source_file"])
            self.assertEqual(s["source_line"], expected_line(kernel, pc))
            counts[(s["function_name"], pc)] += s["metric_value"]
        warps = {"matmul_tile": 8 * 256 // 32, "relu_fwd": 4 * 128 // 32}
        for name, kernel in KERNELS.items():
            for i in range(kernel["instructions"]):
                count = counts[(name, 16 * i)]
                if i % 4 == 3:
                    self.assertIn(count // warps[name], range(2, 6), (name, i))
                else:
                    self.assertEqual(count, warps[name], (name, i))

    def test_samples_cupti_dropped_are_counted_in_the_log(self):
        self.assertTrue(kovra.init("trainer", log_path=self.base, enable_profiling=True))
        sim.load_module(functions=[MATMUL])
        with kovra.Scope("train"):
            self.assertEqual(sim.launch_kernel("matmul_tile", grid=(8,), block=(256,), duration_ns=1_000_000), 0)
            sim.inject_dropped_pc_samples(37)
        kovra.shutdown()
        lost = self.records("device", "records_lost")
        self.assertEqual([(r["source"], r["count"]) for r in lost], [("pc_sampling", 37)])
        summary = self.records("system", "session_summary")
        self.assertEqual([s["lost"] for s in summary], [{"pc_sampling": 37}])
        self.assertTrue(self.records("scope", "profile_sample"), "the samples CUPTI kept are still written")

    def test_module_loaded_before_the_session_has_no_source(self):
        sim.load_module(functions=[MATMUL])
        self.assertTrue(kovra.init("trainer", log_path=self.base, enable_profiling=True))
        with kovra.Scope("train"):
            sim.launch_kernel("matmul_tile", grid=(8,), block=(256,), duration_ns=1_000_000)
        kovra.shutdown()
        samples = self.records("scope", "profile_sample")
        self.assertTrue(samples)
        for s in samples:
            self.assertIn("sample_count", s, "no SASS line for an instruction of an uncaptured module")
            self.assertEqual((s["function_name"], s["source_file"], s["source_line"]), ("matmul_tile", "", 0))
        # Its 32 counted instructions cannot be placed: they are counted lost.
        lost = self.records("device", "records_lost")
        self.assertEqual([(r["source"], r["count"]) for r in lost], [("sass_metrics", MATMUL["instructions"])])
        (summary,) = self.records("system", "session_summary")
        self.assertEqual(summary["lost"], {"sass_metrics": MATMUL["instructions"]})

    def run_steps(self, steps, kernels, **options):
        """A loop whose outermost scope is each step; returns the PC samples
        written and the samples the platform took."""
        sim.reset(seed=5)
        self.assertTrue(kovra.init("trainer", log_path=self.base, enable_profiling=True, **options))
        sim.load_module(functions=[MATMUL, RELU])
        for step in range(steps):
            with kovra.Scope("step", f"step={step}"):
                for k in range(kernels):
                    name = "matmul_tile" if k % 2 == 0 else "relu_fwd"
                    self.assertEqual(sim.launch_kernel(name, grid=(8,), block=(256,), duration_ns=200_000), 0)
        kovra.shutdown()
        pcs = [s for s in self.records("scope", "profile_sample") if "sample_count" in s]
        return pcs, sim.pc_samples_taken()

    def test_every_sample_taken_is_in_the_file(self):
        # Each step's close hands its collection over and the next step opens
        # at once, often before it ran: nothing may be lost either way.
        pcs, taken = self.run_steps(40, 6)
        self.assertGreater(taken, 0)
        self.assertEqual(sum(s["sample_count"] for s in pcs), taken)
        self.assertEqual(len({s["corr_id"] for s in pcs}), 40 * 6, "every launch has samples")
        self.assertEqual(self.records("device", "records_lost"), [])

    def test_sampling_period_sets_how_often_samples_are_taken(self):
        written = {}
        for period in (1 << 10, 1 << 12):
            pcs, taken = self.run_steps(3, 2, pc_sampling_period=period)
            written[period] = sum(s["sample_count"] for s in pcs)
            self.assertEqual(written[period], taken)
            kovra.shutdown()
            self._tmp.cleanup()
            self._tmp = tempfile.TemporaryDirectory()
            self.base = os.path.join(self._tmp.name, "run")
        # A period four times as long takes about a quarter of the samples.
        self.assertGreater(written[1 << 10], 3 * written[1 << 12])
        self.assertLess(written[1 << 10], 5 * written[1 << 12])

    def test_sampling_period_bounds(self):
        options = kovra.InitOptions()
        self.assertEqual(options.pc_sampling_period, 5000)
        for cycles in (32, 5000, 2**31):
            with self.subTest(cycles=cycles):
                options.pc_sampling_period = cycles
                self.assertEqual(options.pc_sampling_period, cycles)
        for cycles in (31, 0, -4096, 2**31 + 1, 2**40):
            with self.subTest(cycles=cycles):
                with self.assertRaises(ValueError):
                    options.pc_sampling_period = cycles
                with self.assertRaises(ValueError):
                    kovra.init("trainer", log_path=self.base, pc_sampling_period=cycles)
                self.assertFalse(os.path.exists(self.base + ".scope.0.log"), "a refused init starts nothing")

    def test_profiling_off_writes_no_samples(self):
        self.assertTrue(kovra.init("trainer", log_path=self.base, enable_profiling=False))
        sim.load_module(functions=[MATMUL])
        with kovra.Scope("train"):
            sim.launch_kernel("matmul_tile", grid=(8,), block=(256,), duration_ns=1_000_000)
        kovra.shutdown()
        self.assertEqual(self.records("scope", "profile_sample"), [])


class ConsoleTest(unittest.TestCase):
    """Console lines need a process of their own."""

    def run_session(self, body, devices="", debug=True):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            code = (f"import _kovra_client as kovra, kovra_sim as sim\n"
                    f"sim.reset(seed=5)\n{devices}\n"
                    f"kovra.init('app', log_path={base!r}, enable_profiling=True, enable_debug_output={debug!r})\n"
                    f"sim.load_module(functions=[{MATMUL!r}])\n" + body + "\nkovra.shutdown()\n")
            result = run_child(code, cwd=tmp, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            samples = [r for _, r in read_records(base, "scope") if r["type"] == "profile_sample"]
            self.kernels = [r for _, r in read_records(base, "device") if r["type"] == "kernel_event"]
            return result.stdout.decode(), result.stderr.decode(), samples

    def test_nested_scopes_sample_once(self):
        out, err, samples = self.run_session(
            "with kovra.Scope('outer'):\n"
            "    with kovra.Scope('inner'):\n"
            "        sim.launch_kernel('matmul_tile', grid=(8,), block=(256,), duration_ns=1_000_000)\n")
        lines = out.splitlines()
        expected_order = [
            "[KOVRA] [PC Sampling] Activity API not supported, trying PC Sampling API...",
            "[KOVRA] [PC Sampling] Using PC Sampling API (cuptiPCSampling*)",
            "[KOVRA] Backend started. Mode bitmask: 3",
            "[KOVRA] OnScopeStart",
            "[KOVRA] Configuring PC Sampling...",
            "[KOVRA] [PC Sampling] configured and enabled successfully.",
            "[KOVRA] [PC Sampling] >>> STARTED (Scope Begin) <<<",
            "[KOVRA] OnScopeStart",
            "[KOVRA] [PC Sampling] already active (RefCount=2)",
            "[KOVRA] OnScopeStop",
            "[KOVRA] [PC Sampling] still active (RefCount=1)",
            "[KOVRA] OnScopeStop",
            "[KOVRA] [PC Sampling] <<< STOPPING (Scope End) >>>",
        ]
        self.assertTrue(is_subsequence(expected_order, lines), out)
        # A millisecond of run time draws samples at every one of the 32
        # instructions: one PC record each, fetched at once.
        collected = [line for line in lines if line.startswith("[KOVRA] [PC Sampling] Collected ")]
        self.assertEqual(collected, ["[KOVRA] [PC Sampling] Collected 32 PC records."])
        pcs = [s for s in samples if "sample_count" in s]
        self.assertEqual(lines.count("sourceFile is ops/matmul.cu"), len(pcs))
        for word in ("PC Sampling", "SASS", "Correlation", "CRC"):
            self.assertNotIn(word, err)

    def test_debug_off_prints_only_the_source_file_lines(self):
        out, err, samples = self.run_session(
            "with kovra.Scope('outer'):\n"
            "    sim.launch_kernel('matmul_tile', grid=(8,), block=(256,), duration_ns=1_000_000)\n",
            debug=False)
        pcs = [s for s in samples if "sample_count" in s]
        self.assertTrue(pcs)
        # This one line of the collection bypasses the debug switch.
        self.assertEqual(out.splitlines(), ["sourceFile is ops/matmul.cu"] * len(pcs))
        self.assertEqual(err, "")

    def test_older_device_uses_the_activity_kind(self):
        out, _, samples = self.run_session(
            "with kovra.Scope('outer'):\n"
            "    sim.launch_kernel('matmul_tile', grid=(8,), block=(256,), duration_ns=1_000_000)\n",
            devices="sim.configure_devices(count=1, major=6, minor=1)")
        self.assertIn("[KOVRA] [PC Sampling] Using Activity API (CUPTI_ACTIVITY_KIND_PC_SAMPLING)\n", out)
        self.assertNotIn("Configuring PC Sampling", out)
        self.assertNotIn("RefCount", out)
        # The records come through the activity buffers: stall data and the
        # launch's correlation id, no time, names or location.
        (kernel,) = self.kernels
        pcs = [s for s in samples if "sample_count" in s]
        self.assertTrue(pcs)
        for s in pcs:
            self.assertGreater(s["sample_count"], 0)
            self.assertEqual((s["corr_id"], s["ts_ns"], s["reason_name"], s["source_file"], s["function_name"],
                              s["source_line"]), (kernel["corr_id"], 0, "", "", "", 0))


if __name__ == "__main__":
    unittest.main()
