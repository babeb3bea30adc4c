"""GPU event lines end to end: simulated kernels, copies and sets issued from
Python inside `Scope`s come out of the recorder as "kernel_event",
"memcpy_event" and "memset_event" lines."""

import os
import tempfile
import threading
import unittest

import _kovra_client as kovra
import kovra_sim as sim
from kovra_test_support import check_line, read_records, run_child

KERNEL_KEYS = ["type", "pid", "app", "session_id", "name", "platform", "has_details", "device_id", "stream_id",
               "stack_trace", "user_scope", "scope_depth", "start_ns", "end_ns", "api_start_ns", "api_exit_ns",
               "grid", "block", "dyn_shared_bytes", "num_regs", "static_shared_bytes", "local_bytes", "const_bytes",
               "occupancy", "reg_occupancy", "smem_occupancy", "warp_occupancy", "block_occupancy",
               "limiting_resource", "max_active_blocks", "corr_id", "local_mem_total", "cache_config_requested",
               "cache_config_executed", "shared_mem_executed"]
MEMCPY_KEYS = ["type", "pid", "app", "session_id", "name", "platform", "device_id", "stream_id", "stack_trace",
               "user_scope", "scope_depth", "start_ns", "end_ns", "api_start_ns", "api_exit_ns", "corr_id", "bytes",
               "copy_kind", "src_kind", "dst_kind"]
MEMSET_KEYS = MEMCPY_KEYS[:-3]


class SessionTest(unittest.TestCase):
    def setUp(self):
        sim.reset(seed=1)
        self._tmp = tempfile.TemporaryDirectory()
        self.base = os.path.join(self._tmp.name, "run")

    def tearDown(self):
        kovra.shutdown()
        sim.reset()
        self._tmp.cleanup()

    def init(self, **options):
        options.setdefault("enable_profiling", False)
        self.assertTrue(kovra.init("trainer", log_path=self.base, **options))

    def device_records(self, kind=None):
        records = []
        for line, record in read_records(self.base, "device"):
            check_line(self, line)
            if kind is None or record["type"] == kind:
                records.append(record)
        return records

    def test_kernel_copy_and_set_in_scopes(self):
        self.init(enable_kernel_details=True)
        session = None
        with kovra.Scope("train"):
            with kovra.Scope("step", "epoch=0"):
                self.assertEqual(sim.launch_kernel("saxpy", grid=(4, 2), block=(256,), shared_mem=1024,
                                                   duration_ns=50_000, registers=32), 0)
            self.assertEqual(sim.memcpy(kind="HtoD", bytes=1 << 20), 0)
        self.assertEqual(sim.memset(bytes=4096, value=7), 0)
        kovra.shutdown()

        kernels = self.device_records("kernel_event")
        copies = self.device_records("memcpy_event")
        sets = self.device_records("memset_event")
        self.assertEqual((len(kernels), len(copies), len(sets)), (1, 1, 1))

        k = kernels[0]
        self.assertEqual(list(k), KERNEL_KEYS)
        session = self.device_records("init")[0]["session_id"]
        self.assertEqual((k["app"], k["session_id"], k["pid"]), ("trainer", session, os.getpid()))
        self.assertEqual((k["name"], k["platform"], k["device_id"], k["stream_id"]), ("saxpy", "cuda", "0", "7"))
        self.assertEqual((k["user_scope"], k["scope_depth"]), ("train|step|saxpy", 2))
        self.assertEqual(k["end_ns"] - k["start_ns"], 50_000)
        self.assertLess(0, k["api_start_ns"])
        self.assertLessEqual(k["api_start_ns"], k["api_exit_ns"])
        self.assertTrue(k["has_details"])
        self.assertEqual((k["grid"], k["block"], k["dyn_shared_bytes"], k["num_regs"]), ("(4,2,1)", "(256,1,1)",
                                                                                        1024, 32))
        self.assertEqual(k["const_bytes"], 0)
        self.assertIn(k["limiting_resource"], ["warps", "registers", "shared_mem", "blocks"])
        self.assertGreater(k["max_active_blocks"], 0)
        self.assertGreater(k["occupancy"], 0)
        # The interpreter's native frames, cut before the first frame of the
        # GPU platform (here the simulator's control module) and without the
        # binding layer's templates.
        self.assertNotIn(k["stack_trace"], ["", "global", "unknown"])
        self.assertIn("|_PyEval_EvalFrameDefault|", k["stack_trace"])
        for platform_frame in ("kovra::sim::", "cudaLaunchKernel", "pybind11::", "kovra::monitor"):
            self.assertNotIn(platform_frame, k["stack_trace"])

        c = copies[0]
        self.assertEqual(list(c), MEMCPY_KEYS)
        self.assertEqual((c["name"], c["bytes"], c["copy_kind"], c["src_kind"], c["dst_kind"]),
                         ("memcpy", 1 << 20, "HtoD", "Pageable", "Device"))
        self.assertTrue(c["user_scope"].startswith("train|cuda") or c["user_scope"].startswith("train|cu"),
                        c["user_scope"])
        self.assertEqual(c["scope_depth"], 1)
        self.assertLessEqual(c["api_start_ns"], c["start_ns"])

        s = sets[0]
        self.assertEqual(list(s), MEMSET_KEYS)
        self.assertEqual((s["name"], s["bytes"], s["scope_depth"]), ("memset", 4096, 0))
        self.assertTrue(s["user_scope"].startswith("global|"), s["user_scope"])

        # The GPU lines of the session come before its shutdown record.
        types = [r["type"] for r in self.device_records()]
        self.assertEqual(types[0], "init")
        self.assertEqual(types[-1], "shutdown")

    def test_options_off(self):
        self.init(enable_kernel_details=False, enable_stack_trace=False)
        sim.launch_kernel("k")
        kovra.shutdown()
        (k,) = self.device_records("kernel_event")
        self.assertFalse(k["has_details"])
        self.assertEqual((k["grid"], k["block"], k["limiting_resource"], k["stack_trace"]), ("", "", "", ""))
        self.assertEqual((k["occupancy"], k["warp_occupancy"], k["max_active_blocks"], k["num_regs"]), (0, 0, 0, 0))
        self.assertEqual(k["user_scope"], "global|k")
        self.assertGreater(k["api_start_ns"], 0)

    def test_copy_kinds(self):
        sim.configure_devices(count=2)
        self.init()
        cases = [("HtoD", "pinned", "HtoD", "Pinned", "Device"), ("DtoH", "pageable", "DtoH", "Device", "Pageable"),
                 ("DtoD", "pageable", "DtoD", "Device", "Device"), ("PtoP", "pageable", "PtoP", "Device", "Device")]
        for kind, host, *_ in cases:
            self.assertEqual(sim.memcpy(kind=kind, bytes=4096, host_memory=host), 0)
        kovra.shutdown()
        copies = self.device_records("memcpy_event")
        self.assertEqual([(c["copy_kind"], c["src_kind"], c["dst_kind"]) for c in copies],
                         [tuple(case[2:]) for case in cases])
        self.assertTrue(all(c["api_start_ns"] > 0 for c in copies))

    def test_threads_keep_their_own_scopes(self):
        self.init()

        def work(n):
            with kovra.Scope(f"worker{n}"):
                for _ in range(25):
                    sim.launch_kernel(f"k{n}")

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        kovra.shutdown()
        kernels = self.device_records("kernel_event")
        self.assertEqual(len(kernels), 100)
        for k in kernels:
            n = k["name"][1:]
            self.assertEqual((k["user_scope"], k["scope_depth"]), (f"worker{n}|k{n}", 1))
        self.assertEqual(len({k["corr_id"] for k in kernels}), 100)

    def test_kernel_sampling_rate(self):
        self.init(kernel_sample_rate_ms=10)
        for ms in (5, 7, 1):  # back to back: starts at 0, 5 and 12 ms
            sim.launch_kernel("k", duration_ns=ms * 1_000_000)
        kovra.shutdown()
        kernels = self.device_records("kernel_event")
        self.assertEqual([k["end_ns"] - k["start_ns"] for k in kernels], [5_000_000, 1_000_000])

    def test_device_times_share_one_offset_across_sessions(self):
        self.init()
        t0 = sim.timestamp()
        sim.launch_kernel("k", duration_ns=10_000)
        kovra.shutdown()
        first = self.device_records("kernel_event")[0]
        self.init()
        sim.launch_kernel("k", duration_ns=10_000)
        t1 = sim.timestamp()
        kovra.shutdown()
        second = [r for r in self.device_records("kernel_event")][-1]
        # Device time moves on exactly as the simulated clock does.
        self.assertLessEqual(second["start_ns"] - first["start_ns"], t1 - t0)
        self.assertGreater(second["start_ns"], first["end_ns"])

    def test_profiling_on_still_writes_events(self):
        self.init(enable_profiling=True)
        with kovra.Scope("prof"):
            sim.launch_kernel("k", duration_ns=100_000)
        kovra.shutdown()
        (k,) = self.device_records("kernel_event")
        self.assertTrue(k["has_details"])
        self.assertEqual(k["user_scope"], "prof|k")


class ProcessTest(unittest.TestCase):
    """Cases that need a process of their own: console output, process exit."""

    def run_session(self, body, debug=True):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            code = f"""
                import _kovra_client as kovra, kovra_sim as sim
                sim.reset()
                base = {base!r}
                debug = {debug!r}
            """ + body
            result = run_child(code, cwd=tmp, timeout=120)
            records = {}
            for channel in ("device", "scope", "system"):
                path = f"{base}.{channel}.0.log"
                records[channel] = [r for _, r in read_records(base, channel)] if os.path.exists(path) else []
            return result, records

    def test_exit_without_shutdown_writes_pending_events(self):
        result, records = self.run_session("""
                kovra.init("app", log_path=base, enable_profiling=False)
                with kovra.Scope("s"):
                    sim.launch_kernel("last")
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        kernels = [r for r in records["device"] if r["type"] == "kernel_event"]
        self.assertEqual([k["user_scope"] for k in kernels], ["s|last"])
        self.assertNotIn("shutdown", [r["type"] for r in records["device"]])

    def test_refused_subscription(self):
        result, records = self.run_session("""
                sim.inject("cuptiSubscribe", 39)
                kovra.init("app", log_path=base, enable_profiling=False, enable_debug_output=True)
                with kovra.Scope("s"):
                    sim.launch_kernel("k")
                kovra.shutdown()
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"[KOVRA Monitor] [KOVRA Monitor] ERROR: Failed to subscribe to CUPTI\n"
                      b"[KOVRA Monitor] This may indicate:\n"
                      b"  - CUPTI library not found or incompatible\n"
                      b"  - Insufficient permissions\n"
                      b"  - CUDA driver issues\n", result.stderr)
        self.assertNotIn(b"Backend started", result.stdout)
        # No GPU record can come, and the files say so: one loss record of
        # unknown size, right after init, and the summary.
        self.assertEqual([(r["type"], r.get("source"), r.get("count")) for r in records["device"]],
                         [("init", None, None), ("records_lost", "subscribe", 0), ("shutdown", None, None)])
        self.assertEqual([r["type"] for r in records["scope"]], ["init", "scope_begin", "scope_end", "shutdown"])
        summary = [r for r in records["system"] if r["type"] == "session_summary"]
        self.assertEqual([s["lost"] for s in summary], [{"subscribe": 0}])

    def test_monitor_console_lines(self):
        result, _ = self.run_session("""
                kovra.init("app", log_path=base, enable_profiling=False, enable_debug_output=True)
                kovra.shutdown()
        """)
        out = result.stdout.decode()
        for line in ["[KOVRA] Initializing Monitor (CUPTI)...", "[KOVRA] Subscribing to CUPTI...",
                     "[KOVRA] CUPTI subscription successful", "[KOVRA] Callbacks registered successfully.",
                     "[KOVRA] Starting Monitor...", "[KOVRA] Backend started. Mode bitmask: 1",
                     "[KOVRA] Monitor started", "[KOVRA] Shutdown complete!"]:
            self.assertIn(line + "\n", out)
        self.assertLess(out.index("Subscribing to CUPTI"), out.index("Starting Monitor"))
        self.assertLess(out.index("Backend started"), out.index("Monitor started"))


if __name__ == "__main__":
    unittest.main()
