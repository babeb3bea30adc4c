"""The tools on logs the recorder itself wrote on the simulated GPU.

WORKLOAD runs in a child process (a session is process-wide). The checked-in
recording fixtures/recorded.* was made by the same workload
(`scripts/python tests/tools/test_tools_recorded_logs.py --make-fixture`), so the
tools keep reading what the recorder writes even in builds without the
simulator; the live test re-records and checks that the figures still
follow from the workload.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_tools_chrome_trace import TraceChecks

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "fixtures", "recorded")

WORKLOAD = r"""
import sys
import _kovra_client as kovra
import kovra_sim as sim

sim.reset(seed=1)
ok = kovra.init(app_name="fixture", log_path=sys.argv[1], enable_kernel_details=True, enable_profiling=True,
                enable_stack_trace=False)
assert ok
stream = sim.create_stream()
with kovra.Scope("train"):
    kovra.system_start("warm")
    with kovra.Scope("step", "epoch=0"):
        for ns in (10_000, 20_000, 30_000):
            assert sim.launch_kernel("gemm", grid=[64, 1, 1], block=[256, 1, 1], stream=stream, duration_ns=ns,
                                     registers=32) == 0
        assert sim.memcpy("HtoD", 1 << 20, host_memory="pinned", asynchronous=True, stream=stream) == 0
        assert sim.memset(4096, asynchronous=True, stream=stream) == 0
    sim.synchronize(stream)
    kovra.system_stop("warm")
assert sim.launch_kernel("relu", duration_ns=5_000) == 0
sim.synchronize(0)
kovra.shutdown()
"""


def kovra_cli(*args):
    return subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=120)


def record(base):
    r = subprocess.run([sys.executable, "-c", WORKLOAD, base], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"workload failed:\n{r.stdout}\n{r.stderr}")


def modules_available():
    try:
        import _kovra_client  # noqa: F401
        import kovra_sim  # noqa: F401
    except ImportError:
        return False
    return True


class RecordingChecks(TraceChecks):
    """What the workload implies for the report and the trace."""

    def check_recording(self, base):
        r = kovra_cli("report", "--json", base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        data = json.loads(r.stdout)
        self.assertEqual(len(data["sessions"]), 1)
        s = data["sessions"][0]
        self.assertEqual(s["app"], "fixture")
        self.assertTrue(s["complete"])
        self.assertGreater(s["duration_ns"], 0)
        self.assertEqual([(d["name"], d["compute_capability"]) for d in s["devices"]], [("Kovra Sim GPU", "8.6")])

        kernels = {k["name"]: k for k in s["kernels"]}
        self.assertEqual(set(kernels), {"gemm", "relu"})
        gemm = kernels["gemm"]
        self.assertEqual((gemm["count"], gemm["total_ns"], gemm["p50_ns"], gemm["p95_ns"], gemm["max_ns"]),
                         (3, 60_000, 20_000, 30_000, 30_000))
        self.assertEqual((kernels["relu"]["count"], kernels["relu"]["total_ns"]), (1, 5_000))

        scopes = {x["path"]: x for x in s["scopes"]}
        step = scopes["train|step"]
        self.assertEqual((step["kernels"], step["copies"], step["sets"], step["calls"]), (3, 1, 1, 1))
        self.assertEqual((scopes["train"]["calls"], scopes["train"]["kernels"]), (1, 0))
        self.assertEqual(scopes["train"]["gpu_total_ns"], step["gpu_self_ns"])
        self.assertEqual(scopes["(no scope)"]["kernels"], 1)
        self.assertGreaterEqual(scopes["train"]["wall_ns"], step["wall_ns"])

        transfers = {(t["kind"], t["src_kind"], t["dst_kind"]): t for t in s["transfers"]}
        self.assertEqual(set(transfers), {("HtoD", "Pinned", "Device"), ("memset", "", "")})
        self.assertEqual(transfers[("HtoD", "Pinned", "Device")]["bytes"], 1 << 20)
        self.assertEqual(transfers[("memset", "", "")]["bytes"], 4096)
        self.assertEqual(s["gpu_ns"], 65_000 + sum(t["total_ns"] for t in s["transfers"]))

        launch = {x["name"]: x for x in s["launches"]}["gemm"]
        self.assertEqual((launch["count"], launch["grid"], launch["block"], launch["registers"]),
                         (3, "(64,1,1)", "(256,1,1)", 32))
        self.assertIn(launch["limiting_resource"], ("warps", "registers", "shared_mem", "blocks"))
        self.assertGreater(launch["occupancy"], 0)

        self.assertEqual([(p["name"], p["count"]) for p in s["system_periods"]], [("warm", 1)])

        # Profiling samples the simulated kernels, whose 16 instructions
        # map to kernel.cu lines 10 to 13.
        self.assertGreater(s["pc_samples"], 0)
        self.assertEqual(sum(x["samples"] for x in s["stall_reasons"]), s["pc_samples"])
        for x in s["pc_lines"]:
            self.assertEqual((x["source_file"], x["function"]), ("kernel.cu", "gemm"))
            self.assertIn(x["source_line"], range(10, 14))
            self.assertEqual(sum(x["stall_reasons"].values()), x["samples"])
        self.assertEqual(sorted(x["source_line"] for x in s["sass_lines"]), [10, 11, 12, 13])
        self.assertTrue(all(x["source_file"] == "kernel.cu" and x["instructions"] > 0 for x in s["sass_lines"]))

        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "t.json")
            r = kovra_cli("export", "--format", "chrome", "-o", out, base)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out) as f:
                from decimal import Decimal
                trace = json.load(f, parse_float=Decimal)
        self.check_structure(trace)
        self.check_sorted(trace)
        self.check_no_overlap(trace)
        # Every kernel, copy and set knows the API call that issued it.
        self.assertEqual(len(self.check_flows(trace)), 6)


class CheckedInRecording(RecordingChecks, unittest.TestCase):
    def test_recorded_fixture(self):
        self.check_recording(RECORDED)


# ctest names the flavour; the sim build must have both modules. Run by
# hand without them, the test is skipped.
@unittest.skipUnless(os.environ.get("KOVRA_GPU_FLAVOUR") == "sim"
                     or ("KOVRA_GPU_FLAVOUR" not in os.environ and modules_available()),
                     "needs the sim build's _kovra_client and kovra_sim")
class LiveRecording(RecordingChecks, unittest.TestCase):
    def test_fresh_recording(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "logs", "run")
            record(base)
            self.check_recording(base)


def make_fixture():
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "recorded")
        record(base)
        for ch in ("device", "scope", "system"):
            shutil.copy(f"{base}.{ch}.0.log", f"{RECORDED}.{ch}.0.log")


if __name__ == "__main__":
    if sys.argv[1:] == ["--make-fixture"]:
        make_fixture()
    else:
        unittest.main()
