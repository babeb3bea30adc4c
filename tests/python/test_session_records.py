"""A whole session from Python: nested scopes on several threads, a system
period, a second init and shutdown. Every line of the three files follows the
record formats to the byte; the console carries the runtime's lines exactly
with debug output on and nothing at all with it off."""

import os
import tempfile
import unittest

from kovra_test_support import (CHANNELS, GPU_BACKEND_ERROR, check_line, check_summary, is_subsequence, kovra_lines, read_lines,
                                read_records, run_child)

SESSION = """
import os, threading
import _kovra_client as kovra
import kovra_sim as sim

sim.reset(seed=1)
sim.configure_devices(count=2, name="Sim Test GPU")
# The session as without telemetry: no management library.
sim.set_nvml_present(False)

DEBUG = {debug}
print("child-pid", os.getpid(), flush=True)
assert kovra.init("first", log_path="logs/run", enable_debug_output=DEBUG, sampling_auto_start=True) is True
with kovra.Scope("early"):
    pass
# A second init ends the first session and starts a new one on the same files.
assert kovra.init("trainer", log_path="logs/run", enable_debug_output=DEBUG, sampling_auto_start=True) is True
kovra.system_start("epoch")

def worker(n):
    with kovra.Scope(f"thread{{n}}", f"n={{n}}"):
        for step in range(3):
            with kovra.Scope("step", str(step)):
                with kovra.Scope("inner"):
                    sim.launch_kernel(f"kernel_{{n}}", grid=(4, 2, 1), block=(128, 1, 1))
                sim.memcpy(kind="HtoD", bytes=4096 * (n + 1))
        sim.memset(bytes=512, value=n)
        sim.synchronize()

with kovra.Scope("main", "outer"):
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
kovra.system_stop("epoch")
kovra.shutdown()
kovra.shutdown()
"""


class SessionRecordsTest(unittest.TestCase):
    def run_session(self, debug):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        result = run_child(SESSION.format(debug=debug), self.tmp.name)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result

    def base(self):
        return os.path.join(self.tmp.name, "logs", "run")

    def test_every_line_follows_the_record_formats(self):
        result = self.run_session(debug=False)
        pid = int(result.stdout.split()[1])
        records = {}
        for channel in CHANNELS:
            lines = read_lines(f"{self.base()}.{channel}.0.log")
            records[channel] = [check_line(self, line) for line in lines]
            for record in records[channel]:
                self.assertEqual(record["pid"], pid)
            # Each session's init and shutdown lines are the same bytes in all three files.
            init_lines = [line for line in lines if line.startswith(b'{"type":"init"')]
            shutdown_lines = [line for line in lines if line.startswith(b'{"type":"shutdown"')]
            self.assertEqual(len(init_lines), 2)
            self.assertEqual(len(shutdown_lines), 2)
            if channel == "device":
                first_lines = (init_lines, shutdown_lines)
            else:
                self.assertEqual((init_lines, shutdown_lines), first_lines)

        # Each session closes with an account of every line it wrote, and lost nothing.
        session_ids = {r["session_id"] for r in records["system"]}
        self.assertEqual(len(session_ids), 2)
        for session_id in session_ids:
            self.assertEqual(check_summary(self, self.base(), session_id)["lost"], {})

        device_types = [r["type"] for r in records["device"]]
        self.assertEqual([t for t in device_types if t in ("init", "shutdown")], ["init", "shutdown", "init", "shutdown"])
        self.assertEqual(device_types.count("kernel_event"), 4 * 3)
        self.assertEqual(device_types.count("memcpy_event"), 4 * 3)
        self.assertEqual(device_types.count("memset_event"), 4)
        # CUDA work carries the scope path of the thread that issued it, ended
        # by the kernel's or the API call's name, and the number of open scopes.
        for record in records["device"]:
            if record["type"] == "kernel_event":
                n = record["name"].rsplit("_", 1)[1]
                self.assertEqual((record["user_scope"], record["scope_depth"]),
                                 (f"thread{n}|step|inner|kernel_{n}", 3))
            elif record["type"] == "memcpy_event":
                n = record["bytes"] // 4096 - 1
                self.assertTrue(record["user_scope"].startswith(f"thread{n}|step|"), record["user_scope"])
                self.assertEqual(record["scope_depth"], 2)
                self.assertEqual((record["copy_kind"], record["src_kind"], record["dst_kind"]),
                                 ("HtoD", "Pageable", "Device"))
            elif record["type"] == "memset_event":
                self.assertRegex(record["user_scope"], r"^thread[0-3]\|[^|]+$")
                self.assertEqual(record["scope_depth"], 1)
        system = [(r["type"], r.get("name"), r["app"]) for r in records["system"]]
        self.assertEqual(system, [("init", None, "first"), ("system_start", "sampling_start", "first"),
                                  ("session_summary", None, "first"), ("shutdown", None, "first"),
                                  ("init", None, "trainer"), ("system_start", "sampling_start", "trainer"),
                                  ("system_start", "epoch", "trainer"), ("system_stop", "epoch", "trainer"),
                                  ("session_summary", None, "trainer"), ("shutdown", None, "trainer")])
        first_id = records["system"][0]["session_id"]
        second_id = records["system"][4]["session_id"]
        self.assertNotEqual(first_id, second_id)
        for channel in CHANNELS:
            for record in records[channel]:
                self.assertEqual(record["session_id"], first_id if record["app"] == "first" else second_id)

        init = records["system"][4]
        self.assertEqual((init["log_path"], init["system_rate_ms"], init["devices"]), ("logs/run", 0, []))
        self.assertEqual([(d["id"], d["name"]) for d in init["cuda_static_devices"]],
                         [(0, "Sim Test GPU"), (1, "Sim Test GPU")])
        self.assertGreater(init["host"]["ram_total_mib"], 0)

        scopes = [r for r in records["scope"] if r["type"].startswith("scope_")]
        self.assertEqual(len(scopes), 2 + 2 + 4 * 2 * (1 + 3 * 2))
        for record in scopes:
            self.assertEqual(record["devices"], [])
            path = record["user_scope"].split("|")
            self.assertEqual(path[-1], record["name"])
            self.assertEqual(record["scope_depth"], len(path) - 1)
        # Each worker thread's stack is its own: the main thread's open scope
        # never shows in a worker's paths.
        worker_paths = {(r["tag"], r["user_scope"]) for r in scopes if r["user_scope"].startswith("thread")}
        for n in range(4):
            for step in range(3):
                self.assertIn((str(step), f"thread{n}|step"), worker_paths)
            self.assertIn(("", f"thread{n}|step|inner"), worker_paths)
        begins = [(r["name"], r["user_scope"]) for r in scopes if r["type"] == "scope_begin"]
        ends = [(r["name"], r["user_scope"]) for r in scopes if r["type"] == "scope_end"]
        self.assertEqual(sorted(begins), sorted(ends))

    def test_console_lines_with_debug_output(self):
        result = self.run_session(debug=True)
        out = kovra_lines(result.stdout)
        err = kovra_lines(result.stderr)
        start = ["[KOVRA] Initializing...", "[KOVRA] Opening log file: logs/run",
                 "[KOVRA] Initializing Monitor (CUPTI)...", "[KOVRA] Starting Monitor...", "[KOVRA] Monitor started",
                 "[KOVRA] Initialization complete!"]
        restart = ["[KOVRA] Initializing...", "[KOVRA] Runtime already exists, shutting down first...",
                   "[KOVRA] Shutdown complete!", "[KOVRA] Opening log file: logs/run"]
        self.assertTrue(is_subsequence(start + restart + start[2:] + ["[KOVRA] Shutdown complete!"], out), out)
        self.assertEqual(out.count("[KOVRA] Shutdown complete!"), 2)  # the second shutdown prints nothing
        self.assertEqual(err.count(GPU_BACKEND_ERROR), 2)
        # Lines reach the native descriptors whole, each ending in one line feed.
        self.assertIn(b"[KOVRA] Monitor started\n", result.stdout)
        self.assertIn((GPU_BACKEND_ERROR + "\n").encode(), result.stderr)

    def test_nothing_on_the_console_without_debug_output(self):
        result = self.run_session(debug=False)
        self.assertEqual(result.stdout.split(b"\n")[1:], [b""])  # only the child's own pid line
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
