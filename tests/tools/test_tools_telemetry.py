"""GPU telemetry in the readers, on a hand-made recording: the report's
"Power and energy per scope path" table and per-device summary (text and
--json), and the per-device counter tracks of the Chrome trace and the HTML
timeline."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from kovra import timeline
from kovra.logfiles import LogSet, Problems

from logmaker import Recording

MS = 1_000_000


def kovra(*args):
    r = subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout


class TelemetryReadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.base = os.path.join(cls.tmp.name, "run")
        rec = Recording(cls.base, "7e1e0000-0000-4000-8000-000000000001")
        dev = Recording.device
        rec.init(0)
        rec.system("system_start", "sampling_start", 0, [dev(0, 1_000_000, 60_000), dev(1, 2_000_000, 30_000)])
        energy = [1_000_000, 2_000_000]
        for call in range(3):
            t = (1 + call) * 1000 * MS
            # 200 ms per call: device 0 gains 40 J, device 1 5 J: 225 W in all.
            rec.scope("scope_begin", "step", t, "step", 0,
                      devices=[dev(0, energy[0], 60_000, temp_c=50), dev(1, energy[1], 30_000)])
            energy = [energy[0] + 40_000, energy[1] + 5_000]
            rec.scope("scope_end", "step", t + 200 * MS, "step", 0,
                      devices=[dev(0, energy[0], 200_000, temp_c=70 + call, clk_sm=1500 if call == 2 else 1800,
                                   throttle_pwr=1 if call == 2 else 0),
                               dev(1, energy[1], 25_000)])
            # Begin and end within one sampling period: the same snapshot.
            same = [dev(0, energy[0], 200_000, temp_c=60), dev(1, energy[1], 25_000)]
            rec.scope("scope_begin", "tiny", t + 300 * MS, "tiny", 0, devices=same)
            rec.scope("scope_end", "tiny", t + 301 * MS, "tiny", 0, devices=same)
        rec.system("system_sample", "sampling_start", 4500 * MS,
                   [dev(0, energy[0] + 1000, 50_000), dev(1, 0, 0, temp_c=0, clk_sm=0, lost=1, used_mib=0, util=0)])
        rec.system("system_stop", "sampling_end", 5000 * MS, [dev(0, energy[0] + 2000, 40_000)])
        rec.shutdown(5000 * MS)
        rec.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_report_json_has_energy_and_power_per_scope_path_and_device(self):
        report = json.loads(kovra("report", "--json", self.base))
        t = report["sessions"][0]["telemetry"]
        scopes = {x["path"]: x for x in t["scopes"]}
        step = scopes["step"]
        self.assertEqual((step["calls"], step["measured_calls"], step["short_calls"]), (3, 3, 0))
        self.assertAlmostEqual(step["energy_j"], 3 * 45.0)
        self.assertAlmostEqual(step["mean_power_w"], 225.0)
        self.assertEqual((step["peak_temp_c"], step["lowest_sm_clock_mhz"]), (72, 1500))
        self.assertAlmostEqual(step["throttled_share"], 1 / 12, msg="one of 3 calls x 2 ends x 2 devices")
        tiny = scopes["tiny"]
        self.assertEqual((tiny["calls"], tiny["measured_calls"], tiny["short_calls"]), (3, 0, 3))
        self.assertIsNone(tiny["energy_j"], "no made-up energy for scopes shorter than the sampling period")
        self.assertIsNone(tiny["mean_power_w"])

        devices = {d["id"]: d for d in t["devices"]}
        self.assertAlmostEqual(devices[0]["energy_j"], 122.0, msg="first to last counter reading")
        self.assertAlmostEqual(devices[0]["peak_power_w"], 200.0)
        self.assertEqual(devices[0]["peak_temp_c"], 72)
        self.assertFalse(devices[0]["lost"])
        self.assertTrue(devices[1]["lost"])
        self.assertAlmostEqual(devices[1]["energy_j"], 15.0, msg="readings of a lost device are left out")

    def test_report_text_shows_both_tables(self):
        text = kovra("report", self.base)
        self.assertIn("Power and energy per scope path", text)
        lines = text.splitlines()
        lines = lines[lines.index(next(x for x in lines if x.startswith("Power and energy per scope path"))):]
        step = next(line for line in lines if line.split()[:2] == ["step", "3"])
        self.assertEqual(step.split()[2:4], ["135.000", "225.0"])
        tiny = next(line for line in lines if line.split()[:2] == ["tiny", "3"])
        self.assertIn("(< period)", tiny)
        self.assertIn("GPU telemetry per device", text)

    def test_chrome_trace_has_counters_per_device(self):
        out = os.path.join(self.tmp.name, "trace.json")
        kovra("export", "--format", "chrome", "-o", out, self.base)
        with open(out) as f:
            events = json.load(f)["traceEvents"]
        names = {e["pid"]: e["args"]["name"] for e in events if e.get("name") == "process_name"}
        power = [e for e in events if e.get("ph") == "C" and e["name"] == "power"]
        by_device = {}
        for e in power:
            by_device.setdefault(names[e["pid"]], []).append(e["args"]["W"])
        self.assertEqual(len(by_device), 2, by_device.keys())
        gpu0 = next(v for k, v in by_device.items() if "0" in k.split("GPU", 1)[-1])
        self.assertIn(200.0, gpu0)
        self.assertEqual(max(gpu0), 200.0)
        counters = {e["name"] for e in events if e.get("ph") == "C"}
        self.assertLessEqual({"power", "SM clock", "temperature", "utilisation", "memory used"}, counters)
        units = {e["name"]: next(iter(e["args"])) for e in events if e.get("ph") == "C"}
        self.assertEqual((units["power"], units["SM clock"], units["temperature"], units["memory used"]),
                         ("W", "MHz", "°C", "MiB"))

    def test_html_timeline_has_counter_tracks_with_units(self):
        problems = Problems()
        tl = timeline.build(LogSet.find(self.base), problems)
        for _ in tl.items():  # lanes are laid out as the events are walked
            pass
        counters = sorted({ln.name for ln in tl.lanes if ln.counter})
        self.assertIn("power W", counters)
        self.assertIn("SM clock MHz", counters)
        self.assertIn("temperature °C", counters)
        self.assertIn("utilisation %", counters)
        self.assertIn("memory used MiB", counters)
        out = os.path.join(self.tmp.name, "page.html")
        kovra("export", "--format", "html", "-o", out, self.base)
        with open(out, encoding="utf-8") as f:
            page = f.read()
        self.assertIn("power W", page)


if __name__ == "__main__":
    unittest.main()
