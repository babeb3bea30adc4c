"""The demo end to end: `examples/train_sim.py` runs a small training job on
the simulated GPU, and what `kovra report` reads back from its logs must be
exactly the work the job issued.

The expectations come from the job's own parameters: `train_sim.plan` runs
the same training code against counting stand-ins of the GPU and of the
recorder, in this process, from the same seed; a few totals are also worked
out here from the shape alone.
"""

import html.parser
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

import train_sim  # noqa: E402
from browser import Browser, find_chromium  # noqa: E402

SIZE = ["--epochs", "2", "--steps", "3", "--layers", "1", "--hidden", "128", "--seq", "64", "--batch", "2",
        "--seed", "7"]

LIMITS = {"warps", "registers", "shared_mem", "blocks"}

# The report names a copy by kind and memory kinds; the example by kind and
# host memory.
COPY_KEYS = {("HtoD", "pinned"): ("HtoD", "Pinned", "Device"), ("HtoD", "pageable"): ("HtoD", "Pageable", "Device"),
             ("DtoH", "pageable"): ("DtoH", "Device", "Pageable")}


def nearest_rank(values, pct):
    ordered = sorted(values)
    return ordered[max(1, math.ceil(pct / 100 * len(ordered))) - 1]


def kovra(*args):
    return subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=300)


def fmt_dim(dim):
    return "(" + ",".join(str(d) for d in dim) + ")"


class _PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []
        self.remote = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        for key, value in attrs:
            if key in ("src", "href") and value and "//" in value:
                self.remote.append(value)


class TrainSimDemo(unittest.TestCase):
    """One demo run, checked from several sides."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls._tmp.name, "kovra-logs")
        cls.base = os.path.join(cls.out, train_sim.APP_NAME)
        cls.run_result = subprocess.run(
            [sys.executable, os.path.join(ROOT, "examples", "train_sim.py"), "--out", cls.out, *SIZE],
            cwd=cls._tmp.name, capture_output=True, text=True, timeout=600)
        if cls.run_result.returncode != 0:
            cls._tmp.cleanup()
            raise AssertionError(f"demo failed:\n{cls.run_result.stdout}\n{cls.run_result.stderr}")
        report = kovra("report", "--json", "--top", "0", cls.base)
        if report.returncode != 0:
            cls._tmp.cleanup()
            raise AssertionError(f"kovra report failed:\n{report.stderr}")
        cls.report_stderr = report.stderr
        cls.report = json.loads(report.stdout)
        cls.opts = train_sim.parse_args(SIZE)[0]
        cls.plan = train_sim.plan(cls.opts)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @property
    def session(self):
        return self.report["sessions"][0]

    def test_session(self):
        self.assertEqual(self.report_stderr, "", "the demo's logs read without complaint")
        self.assertEqual(len(self.report["sessions"]), 1)
        s = self.session
        self.assertEqual(s["app"], train_sim.APP_NAME)
        self.assertTrue(s["complete"])
        self.assertEqual([(d["id"], d["name"]) for d in s["devices"]], [(0, "Kovra Sim GPU")])
        periods = {p["name"]: p["count"] for p in s["system_periods"]}
        self.assertEqual(periods, {name: self.plan.system_periods.count(name) for name in self.plan.system_periods})

    def test_report_gives_the_energy_of_each_step(self):
        # The demo samples the simulated GPU's telemetry more often than a
        # step lasts, so the training steps have an energy and a power.
        scopes = {x["path"]: x for x in self.session["telemetry"]["scopes"]}
        step = scopes["train|epoch|step"]
        self.assertEqual(step["calls"], self.opts.epochs * self.opts.steps)
        self.assertGreater(step["measured_calls"], 0)
        self.assertGreater(step["energy_j"], 0)
        self.assertGreater(step["mean_power_w"], 0)
        self.assertEqual([d["id"] for d in self.session["telemetry"]["devices"]], [0])

    def test_kernels_are_the_launches_of_the_plan(self):
        kernels = {k["name"]: k for k in self.session["kernels"]}
        self.assertEqual(set(kernels), set(self.plan.kernels))
        for name, durations in self.plan.kernels.items():
            with self.subTest(kernel=name):
                k = kernels[name]
                self.assertEqual((k["count"], k["total_ns"], k["max_ns"], k["p50_ns"], k["p95_ns"]),
                                 (len(durations), sum(durations), max(durations), nearest_rank(durations, 50),
                                  nearest_rank(durations, 95)))
        # Counted from the shape: per step, the forward pass of a block runs
        # six GEMMs, the backward pass twelve; the output head adds one and two.
        gemms = sum(k["count"] for k in self.session["kernels"] if k["name"].startswith("ampere_sgemm"))
        steps = self.opts.epochs * self.opts.steps
        self.assertEqual(gemms, steps * (18 * self.opts.shape.layers + 3))
        adam = kernels["adam_update"]["count"]
        self.assertEqual(adam, steps * (self.opts.shape.layers + 1))

    def test_launch_configurations(self):
        seen = {}
        for x in self.session["launches"]:
            key = (x["name"], x["grid"], x["block"], x["registers"], x["static_shared_bytes"],
                   x["dynamic_shared_bytes"])
            seen[key] = x["count"]
            with self.subTest(launch=key):
                self.assertIn(x["limiting_resource"], LIMITS)
                self.assertGreater(x["occupancy"], 0)
                self.assertLessEqual(x["occupancy"], 1)
                self.assertGreater(x["max_active_blocks"], 0)
        expected = {(name, fmt_dim(grid), fmt_dim(block), regs, static, dyn): n
                    for (name, grid, block, regs, static, dyn), n in self.plan.launches.items()}
        self.assertEqual(seen, expected)
        self.assertEqual(self.session["records"].get("kernel_without_details", 0), 0)

    def test_copies_and_sets(self):
        transfers = {(t["kind"], t["src_kind"], t["dst_kind"]): t for t in self.session["transfers"]}
        expected = {COPY_KEYS[k]: tuple(v) for k, v in self.plan.copies.items()}
        expected[("memset", "", "")] = tuple(self.plan.sets)
        self.assertEqual({k: (t["count"], t["bytes"]) for k, t in transfers.items()}, expected)

        # From the shape alone: two int64 token tensors per batch, a 4-byte
        # loss read back per step, each parameter bucket uploaded once and
        # saved once, zeroed after every step and given two Adam states.
        shape, steps = self.opts.shape, self.opts.epochs * self.opts.steps
        buckets = shape.layers + 1
        pinned = transfers[("HtoD", "Pinned", "Device")]
        self.assertEqual((pinned["count"], pinned["bytes"]), (2 * steps, 2 * steps * shape.batch * shape.seq * 8))
        self.assertEqual(transfers[("DtoH", "Device", "Pageable")]["count"], steps + buckets)
        self.assertEqual(transfers[("HtoD", "Pageable", "Device")]["count"], buckets)
        self.assertEqual(transfers[("memset", "", "")]["count"], 2 * buckets + steps * buckets)
        for t in transfers.values():
            self.assertGreater(t["bandwidth_gbps"], 0)

    def test_scopes(self):
        scopes = {x["path"]: x for x in self.session["scopes"]}
        self.assertEqual(set(scopes), set(self.plan.scope_calls))
        for path, calls in self.plan.scope_calls.items():
            with self.subTest(scope=path):
                x = scopes[path]
                kernels, copies, sets, kernel_ns = self.plan.issued.get(path, [0, 0, 0, 0])
                self.assertEqual((x["calls"], x["kernels"], x["copies"], x["sets"]), (calls, kernels, copies, sets))
                self.assertGreater(x["wall_ns"], 0)
                if not copies and not sets:
                    self.assertEqual(x["gpu_self_ns"], kernel_ns)
        steps = self.opts.epochs * self.opts.steps
        for path in ("train|epoch|step", "train|epoch|step|forward", "train|epoch|step|backward",
                     "train|epoch|step|optimizer", "dataloader", "dataloader|collate", "dataloader|h2d"):
            self.assertEqual(scopes[path]["calls"], steps, path)
        self.assertEqual(scopes["train|epoch"]["calls"], self.opts.epochs)

    def test_device_memory(self):
        memory = self.session["memory"]
        scopes = {x["path"]: x for x in memory["scopes"]}
        # What the training code allocates and frees in each scope; the
        # simulated GPU's copies and sets add buffers of their own, freed
        # within the same call, so the net change is the training code's.
        for path, (allocs, nbytes, frees, freed) in self.plan.memory.items():
            with self.subTest(scope=path):
                x = scopes[path]
                self.assertGreaterEqual((x["allocs"], x["frees"]), (allocs, frees))
                self.assertEqual(x["net_bytes"], nbytes - freed)
        # Weights and optimizer state live from set-up to the checkpoint; the
        # activations of one step at a time come and go above them.
        state = self.plan.memory["setup"][1]
        activations = self.opts.shape.layers * train_sim.Model(self.opts.shape, None, 0, 0).activation_bytes()
        self.assertGreaterEqual(scopes["train|epoch|step|forward"]["peak_in_use_bytes"], state + activations)
        (device,) = memory["devices"]
        self.assertGreaterEqual(device["peak_bytes"], state + activations)
        self.assertEqual((memory["never_freed"], memory["growth"]), ([], []))

    def test_profiling_and_stacks(self):
        s = self.session
        self.assertGreater(s["pc_samples"], 0)
        self.assertTrue(s["sass_lines"])
        # Sampled lines lie in the kernels' own source ranges; the cuBLAS
        # module has no line information.
        ranges = {}
        for kernels, line_info in train_sim.MODULES.values():
            for k in kernels:
                if line_info and k.source:
                    first = k.source[2]
                    ranges[k.name] = (k.source[0], range(first, first + math.ceil(k.instructions / 4)))
                else:
                    ranges[k.name] = ("", range(0, 1))
        for row in s["pc_lines"] + s["sass_lines"]:
            with self.subTest(line=row):
                file, lines = ranges[row["function"]]
                self.assertEqual(row["source_file"], file)
                self.assertIn(row["source_line"], lines)
        self.assertTrue(any(row["source_file"] for row in s["pc_lines"]))

        with open(self.base + ".device.0.log", encoding="utf-8") as f:
            gpu = [json.loads(line) for line in f if '_event"' in line[:30]]
        self.assertTrue(gpu)
        self.assertEqual([r for r in gpu if not r["stack_trace"]], [])

    def test_trace_and_timeline(self):
        trace_path, page_path = self.base + ".trace.json", self.base + ".timeline.html"
        with open(trace_path, encoding="utf-8") as f:
            trace = json.load(f)
        slices, flows = {}, {}
        for e in trace["traceEvents"]:
            if e["ph"] == "X":
                slices[e["cat"]] = slices.get(e["cat"], 0) + 1
            elif e["ph"] in ("s", "f"):
                flows[e["ph"]] = flows.get(e["ph"], 0) + 1
        self.assertEqual(slices.get("kernel"), sum(len(d) for d in self.plan.kernels.values()))
        self.assertEqual(slices.get("memcpy"), sum(c for c, _ in self.plan.copies.values()))
        self.assertEqual(slices.get("memset"), self.plan.sets[0])
        self.assertEqual(slices.get("scope"), sum(self.plan.scope_calls.values()))
        # Each kernel, copy and set is joined to the API call that issued it.
        gpu = slices["kernel"] + slices["memcpy"] + slices["memset"]
        self.assertEqual((slices.get("api"), flows.get("s"), flows.get("f")), (gpu, gpu, gpu))

        parser = _PageParser()
        with open(page_path, encoding="utf-8") as f:
            parser.feed(f.read())
        parser.close()
        self.assertIn("html", parser.tags)
        self.assertIn("script", parser.tags)
        self.assertEqual(parser.remote, [], "the page is self-contained")
        self.check_page_in_browser(page_path, sum(slices.values()))

    def check_page_in_browser(self, page_path, slices):
        chromium = find_chromium()
        if chromium is None:
            self.skipTest("chromium is not installed (Debian package chromium; scripts/test installs it)")
        browser = Browser(chromium)
        try:
            browser.open("file://" + page_path)
            self.assertEqual(browser.errors(), [])
            labels = browser.evaluate("[...document.querySelectorAll('#tracks .label')].map((e) => e.textContent)")
            for name in ("CUDA API", "scopes: train", "scopes: dataloader", "scopes: setup", "system periods"):
                self.assertIn(name, labels)
            self.assertGreaterEqual(sum(label.startswith("stream ") for label in labels), 3)
            # At full view every slice of the trace is drawn, beside the
            # counter samples.
            drawn = browser.evaluate("""(function () {
              kovraTimeline.setView(0, kovraTimeline.span());
              const counters = JSON.parse(document.getElementById('kovra-data').textContent).items
                .filter((it) => it.length === 3).length;
              return kovraTimeline.visible() - counters;
            })()""")
            self.assertEqual(drawn, slices)
        finally:
            browser.close()

    def test_output_says_where_things_are(self):
        out = self.run_result.stdout
        steps = self.opts.epochs * self.opts.steps
        self.assertIn(f"trained {steps} steps", out)
        self.assertIn("GPU time per kernel", out)
        for path in (self.base + ".trace.json", self.base + ".timeline.html", self.base + ".console.log"):
            self.assertIn(path, out)
            self.assertTrue(os.path.isfile(path), path)
        self.assertNotIn("sourceFile is", out, "the recorder's console lines go to their file")


class LeakingDemo(unittest.TestCase):
    """`--leak`: each step keeps a small buffer, and the report says so."""

    def test_the_growth_is_flagged_with_its_site(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "logs")
            run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "train_sim.py"), "--out", out,
                                  *SIZE, "--leak", "--no-report", "--no-profiling"],
                                 cwd=tmp, capture_output=True, text=True, timeout=600)
            self.assertEqual(run.returncode, 0, run.stderr)
            base = os.path.join(out, train_sim.APP_NAME)
            text = kovra("report", base)
            self.assertEqual(text.returncode, 0, text.stderr)
            report = json.loads(kovra("report", "--json", base).stdout)
        memory = report["sessions"][0]["memory"]
        steps = 2 * 3
        growth = {g["path"]: g for g in memory["growth"]}
        step = growth["train|epoch|step"]
        self.assertEqual(step["calls"], steps)
        self.assertEqual(step["growth_per_call_bytes"], train_sim.LEAK_BYTES)
        # Only the kept buffers outlived their step; the last step has no next one to outlive.
        self.assertEqual(sum(x["allocations"] for x in step["sites"]), steps - 1)
        self.assertEqual(sum(x["bytes"] for x in step["sites"]), (steps - 1) * train_sim.LEAK_BYTES)
        never = memory["never_freed"]
        self.assertEqual([(x["allocations"], x["bytes"]) for x in never], [(steps, steps * train_sim.LEAK_BYTES)])
        self.assertIn("GROWING: device memory in use at the end of 'train|epoch|step'", text.stdout)


if __name__ == "__main__":
    unittest.main()
