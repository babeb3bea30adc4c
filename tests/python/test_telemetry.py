"""GPU telemetry on the simulated management library: devices matched to CUDA
indices through their UUIDs, the energy and power of a busy scope against the
model's own figures, the system sampler fed by the backend, the no-library
behaviour, and the `telemetry_rate_ms` keyword."""

import os
import tempfile
import time
import unittest

import _kovra_client as kovra
import kovra_sim as sim

from kovra_test_support import GPU_BACKEND_ERROR, check_line, kovra_lines, read_lines, read_records, run_child


def full_grid():
    """A grid that fills every thread slot of a default simulated device."""
    d = sim.devices()[0]
    return (d["sm_count"] * d["max_threads_per_sm"] // 256,)


class TelemetryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.base = os.path.join(self.dir.name, "run")
        sim.reset(seed=7)

    def tearDown(self):
        kovra.shutdown()
        os.environ.pop("CUDA_VISIBLE_DEVICES", None)
        sim.reset()
        self.dir.cleanup()

    def records(self, channel):
        for line in read_lines(f"{self.base}.{channel}.0.log"):
            check_line(self, line)
        return [r for _, r in read_records(self.base, channel)]

    def test_devices_are_matched_to_cuda_indices_through_their_uuids(self):
        # Three boards; CUDA sees the third as 0 and the first as 1, and not
        # the second. NVML lists all three in board order.
        os.environ["CUDA_VISIBLE_DEVICES"] = "2,0"
        sim.configure_devices([sim.device(name="Board 0"), sim.device(name="Board 1"), sim.device(name="Board 2")])
        cuda = sim.devices()
        self.assertEqual([d["name"] for d in cuda], ["Board 2", "Board 0"])
        sim.set_power_model(2, idle_mw=41000)
        sim.set_power_model(0, idle_mw=37000)
        self.assertTrue(kovra.init("tele", log_path=self.base, enable_profiling=False, telemetry_rate_ms=5))
        kovra.shutdown()
        init = self.records("system")[0]
        self.assertEqual(init["type"], "init")
        devices = init["devices"]
        self.assertEqual([(d["id"], d["name"]) for d in devices], [(0, "Board 2"), (1, "Board 0")])
        self.assertEqual([d["uuid"] for d in devices], [d["uuid"] for d in init["cuda_static_devices"]])
        self.assertEqual([d["power_mw"] for d in devices], [41000, 37000])
        self.assertEqual([d["pci_bus"] for d in devices], [3, 1], "the board's bus, not CUDA's index")
        self.assertTrue(all(d["vendor"] == "NVIDIA" and d["lost"] == 0 for d in devices))

    def test_busy_scope_energy_and_power_follow_the_model(self):
        sim.configure_devices(count=2)
        model = [sim.power_model(0), sim.power_model(1)]
        self.assertTrue(kovra.init("tele", log_path=self.base, enable_profiling=False, telemetry_rate_ms=5))
        with kovra.Scope("busy"):
            sim.launch_kernel("work", grid=full_grid(), block=(256,), duration_ns=300_000_000)
            # Halfway through the kernel every sampling window is busy, even
            # when a loaded machine wakes the sampling thread late; at the
            # end the last window may reach past the kernel.
            time.sleep(0.15)
            with kovra.Scope("halfway"):
                pass
            sim.synchronize()
        kovra.shutdown()
        scopes = self.records("scope")
        scope = {r["type"]: r for r in scopes if r.get("name") == "busy"}
        halfway = next(r for r in scopes if r.get("name") == "halfway" and r["type"] == "scope_begin")
        begin, end = scope["scope_begin"], scope["scope_end"]
        seconds = (end["ts_ns"] - begin["ts_ns"]) / 1e9
        energy_j = [(e["energy_mj"] - b["energy_mj"]) / 1000 for b, e in zip(begin["devices"], end["devices"])]
        # Device 0 ran the kernel: its energy is the busy power over the
        # kernel's 300 ms (each snapshot up to one 5 ms period old) and idle
        # power over the rest; device 1 idled throughout.
        busy_w, idle_w = model[0]["busy_mw"] / 1000, model[0]["idle_mw"] / 1000
        self.assertGreater(energy_j[0], busy_w * 0.28)
        self.assertLess(energy_j[0], busy_w * 0.31 + idle_w * seconds)
        self.assertAlmostEqual(energy_j[1] / seconds, model[1]["idle_mw"] / 1000, delta=model[1]["idle_mw"] / 1000 * 0.1)
        self.assertGreater(end["devices"][0]["temp_c"], begin["devices"][0]["temp_c"])
        self.assertGreaterEqual(halfway["devices"][0]["util_gpu"], 90)
        self.assertEqual(halfway["devices"][1]["util_gpu"], 0)
        self.assertEqual(end["devices"][1]["util_gpu"], 0)

    def test_system_sampler_writes_the_backend_snapshots(self):
        sim.configure_devices(count=2)
        self.assertTrue(kovra.init("tele", log_path=self.base, enable_profiling=False, system_sample_rate_ms=10,
                                   telemetry_rate_ms=5))
        kovra.system_start("period")
        sim.launch_kernel("work", grid=full_grid(), block=(256,), duration_ns=60_000_000)
        sim.synchronize()
        kovra.system_stop("period")
        kovra.shutdown()
        samples = [r for r in self.records("system") if r["type"] == "system_sample"]
        self.assertGreaterEqual(len(samples), 2)
        self.assertTrue(all(len(r["devices"]) == 2 and r["name"] == "period" for r in samples))
        self.assertTrue(any(r["devices"][0]["power_mw"] == sim.power_model(0)["busy_mw"] for r in samples))
        energy = [r["devices"][0]["energy_mj"] for r in samples]
        self.assertEqual(energy, sorted(energy), "the counter never goes back")

    def test_without_the_library_the_session_runs_as_before(self):
        code = f"""
            import kovra_sim as sim, _kovra_client as kovra
            sim.set_nvml_present(False)
            assert kovra.init("tele", log_path={self.base!r}, enable_profiling=False, enable_debug_output=True,
                              system_sample_rate_ms=5, sampling_auto_start=True)
            with kovra.Scope("s"):
                sim.launch_kernel("k")
                sim.synchronize()
            kovra.shutdown()
        """
        child = run_child(code, self.dir.name)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertIn(GPU_BACKEND_ERROR, kovra_lines(child.stderr))
        records = self.records("system") + self.records("scope")
        self.assertTrue(all(r["devices"] == [] for r in records if "devices" in r))
        self.assertFalse([r for r in records if r["type"] == "system_sample"])

    def test_a_second_session_in_the_process_has_telemetry_again(self):
        for n in range(2):
            base = f"{self.base}-{n}"
            self.assertTrue(kovra.init("tele", log_path=base, enable_profiling=False))
            kovra.shutdown()
            init = read_records(base, "system")[0][1]
            self.assertEqual(len(init["devices"]), 1, n)
            self.assertGreater(init["devices"][0]["energy_mj"], 0)
        self.assertEqual(sim.nvml_lifecycle()["references"], 0, "shut down with the last backend")

    def test_telemetry_rate_must_be_above_zero(self):
        options = kovra.InitOptions()
        self.assertEqual(options.telemetry_rate_ms, 100)
        for rate in (0, -1):
            with self.assertRaises(ValueError, msg=rate):
                kovra.init("tele", log_path=self.base, telemetry_rate_ms=rate)
            with self.assertRaises(ValueError, msg=rate):
                options.telemetry_rate_ms = rate
        self.assertEqual(options.telemetry_rate_ms, 100, "a refused rate leaves the option as it was")
        options.telemetry_rate_ms = 5
        self.assertEqual(options.telemetry_rate_ms, 5)
        self.assertFalse(os.path.exists(f"{self.base}.system.0.log"), "refused before anything was opened")


if __name__ == "__main__":
    unittest.main()
