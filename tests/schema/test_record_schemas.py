"""Every line the recorder writes matches the JSON Schema of its record type
in docs/schema, and docs/records.md lists the same members.

The schemas allow no member they do not name, so a writer that gains a
member fails here until the schema (and the page) has it. The lines come
from a short run of the demo, with profiling and stacks on, and from a
session that lost activity records.
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCHEMA_DIR = os.path.join(ROOT, "docs", "schema")
RECORDS_MD = os.path.join(ROOT, "docs", "records.md")

from schema_check import Validator, check_line, load_schemas  # noqa: E402

DEMO_SIZE = ["--epochs", "1", "--steps", "2", "--layers", "1", "--hidden", "64", "--seq", "32", "--batch", "2",
             "--seed", "3"]

LOSSY_SESSION = textwrap.dedent("""
    import sys
    import _kovra_client as kovra
    import kovra_sim as sim
    kovra.init(app_name="lossy", log_path=sys.argv[1])
    sim.drop_activity_records(3)
    with kovra.Scope("work"):
        for _ in range(6):
            sim.launch_kernel("k")
        sim.synchronize()
    kovra.shutdown()
""")


def log_lines(base):
    for path in sorted(glob.glob(glob.escape(base) + ".*.*.log")):
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                yield f"{os.path.basename(path)}:{n}", line


class RecordSchemas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schemas = load_schemas(SCHEMA_DIR)
        cls.order = {kind: list(v.root["properties"]) for kind, v in cls.schemas.items()}
        cls._tmp = tempfile.TemporaryDirectory()
        out = os.path.join(cls._tmp.name, "demo")
        demo = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "train_sim.py"), "--out", out,
                               "--no-report", *DEMO_SIZE], cwd=cls._tmp.name, capture_output=True, text=True,
                              timeout=600)
        if demo.returncode != 0:
            cls._tmp.cleanup()
            raise AssertionError(f"demo failed:\n{demo.stdout}\n{demo.stderr}")
        cls.demo_base = os.path.join(out, "train_sim")
        cls.lossy_base = os.path.join(cls._tmp.name, "lossy", "run")
        lossy = subprocess.run([sys.executable, "-c", LOSSY_SESSION, cls.lossy_base], capture_output=True,
                               text=True, timeout=300)
        if lossy.returncode != 0:
            cls._tmp.cleanup()
            raise AssertionError(f"lossy session failed:\n{lossy.stdout}\n{lossy.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def check_recording(self, base):
        """Validates every line; returns the records by type."""
        by_type = {}
        problems = []
        for where, line in log_lines(base):
            errors = check_line(self.schemas, line)
            if errors and len(problems) < 20:
                problems.append(f"{where}: " + "; ".join(errors[:3]))
            rec = json.loads(line)
            by_type.setdefault(rec.get("type"), []).append(rec)
            # Members come in the order the schema (and docs/records.md)
            # lists them.
            order = self.order.get(rec.get("type"), [])
            if [k for k in order if k in rec] != list(rec) and len(problems) < 20:
                problems.append(f"{where}: members in the order {list(rec)}")
        self.assertEqual(problems, [])
        return by_type

    def test_demo_output_matches_the_schemas(self):
        by_type = self.check_recording(self.demo_base)
        self.assertLessEqual({"init", "shutdown", "session_summary", "system_start", "system_stop", "scope_begin",
                              "scope_end", "kernel_event", "memcpy_event", "memset_event", "profile_sample"},
                             set(by_type))
        samples = by_type["profile_sample"]
        self.assertTrue(any("sample_count" in r for r in samples), "PC sample records")
        self.assertTrue(any("metric_name" in r for r in samples), "executed-instruction records")
        self.assertTrue(any(r["has_details"] for r in by_type["kernel_event"]))
        self.assertTrue(any(r["stack_trace"] for r in by_type["kernel_event"]))
        # What the session says it wrote is what is there, type by type.
        (summary,) = by_type["session_summary"]
        counted = {t: len(v) for t, v in by_type.items() if t not in ("shutdown", "session_summary")}
        self.assertEqual(summary["written"], counted)

    def test_losses_match_the_schemas(self):
        by_type = self.check_recording(self.lossy_base)
        self.assertEqual(sum(r["count"] for r in by_type["records_lost"] if r["source"] == "cupti"), 3)
        (summary,) = by_type["session_summary"]
        # The three launches whose records CUPTI dropped still wait for them
        # when the session ends, and expire there.
        self.assertEqual(summary["lost"], {"cupti": 3, "pending": 3})

    def test_a_member_the_schema_lacks_fails(self):
        # One line of each type the demo wrote, changed the ways a writer
        # could drift from its schema.
        firsts = {}
        for _, line in log_lines(self.demo_base):
            firsts.setdefault(json.loads(line)["type"], line)
        for _, line in log_lines(self.lossy_base):
            firsts.setdefault(json.loads(line)["type"], line)
        self.assertGreaterEqual(len(firsts), 12)
        for kind, line in firsts.items():
            rec = json.loads(line)
            self.assertEqual(check_line(self.schemas, line), [], kind)
            with self.subTest(kind=kind, change="new member"):
                errors = check_line(self.schemas, json.dumps({**rec, "sm_clock_mhz": 4}))
                self.assertTrue(any("'sm_clock_mhz' is not in the schema" in e for e in errors), errors)
            with self.subTest(kind=kind, change="member gone"):
                errors = check_line(self.schemas, json.dumps({k: v for k, v in rec.items() if k != "session_id"}))
                self.assertTrue(any("'session_id' is missing" in e for e in errors), errors)
            with self.subTest(kind=kind, change="pid as text"):
                self.assertNotEqual(check_line(self.schemas, json.dumps({**rec, "pid": str(rec["pid"])})), [])
            if "host" in rec:
                with self.subTest(kind=kind, change="new host member"):
                    changed = {**rec, "host": {**rec["host"], "gpu_pct": 1.0}}
                    self.assertNotEqual(check_line(self.schemas, json.dumps(changed)), [])
        self.assertEqual(check_line(self.schemas, json.dumps({"type": "gpu_clock"})),
                         ["no schema for record type 'gpu_clock'"])
        # Kernels of a graph launch carry both graph members, never one alone.
        kernel = json.loads(firsts["kernel_event"])
        self.assertEqual(check_line(self.schemas, json.dumps({**kernel, "graph_id": 4, "graph_node_id": 2})), [])
        self.assertNotEqual(check_line(self.schemas, json.dumps({**kernel, "graph_id": 4})), [])

    def test_type_specific_rules(self):
        kernel = {"type": "kernel_event", "pid": 1, "app": "a", "session_id": "s", "name": "k", "platform": "cuda",
                  "has_details": True, "device_id": "0", "stream_id": "7", "stack_trace": "", "user_scope": "global|k",
                  "scope_depth": 0, "start_ns": 5, "end_ns": 9, "api_start_ns": 0, "api_exit_ns": 0,
                  "grid": "(1,2,3)", "block": "(128,1,1)", "dyn_shared_bytes": 0, "num_regs": 32,
                  "static_shared_bytes": 0, "local_bytes": 0, "const_bytes": 0, "occupancy": 0.333333,
                  "reg_occupancy": 1, "smem_occupancy": 1, "warp_occupancy": 1, "block_occupancy": None,
                  "limiting_resource": "warps", "max_active_blocks": 16, "corr_id": 3, "local_mem_total": 0,
                  "cache_config_requested": 3, "cache_config_executed": 0, "shared_mem_executed": 0}
        sample = {"type": "profile_sample", "pid": 1, "app": "a", "session_id": "s", "ts_ns": 0, "device_id": 0,
                  "corr_id": 0, "source_file": "", "function_name": "f", "source_line": 0}
        cases = [
            ("kernel as written", kernel, True),
            ("device id as a bare number", {**kernel, "device_id": 0}, False),
            ("grid that is no shape", {**kernel, "grid": "1x2x3"}, False),
            ("empty grid without details", {**kernel, "has_details": False, "grid": "", "block": "",
                                            "limiting_resource": ""}, True),
            ("unknown limiting resource", {**kernel, "limiting_resource": "threads"}, False),
            ("negative u32", {**kernel, "corr_id": -1}, False),
            ("past u32", {**kernel, "corr_id": 1 << 32}, False),
            ("true for a number", {**kernel, "num_regs": True}, False),
            ("bare sample", sample, True),
            ("PC sample", {**sample, "sample_count": 5, "stall_reason": 2, "reason_name": "r"}, True),
            ("stall without its count", {**sample, "stall_reason": 2, "reason_name": "r"}, False),
            ("sample count 0 written", {**sample, "sample_count": 0, "stall_reason": 2, "reason_name": "r"}, False),
            ("metric group", {**sample, "metric_name": "m", "metric_value": 4, "pc_offset": "0x1a20"}, True),
            ("metric without offset", {**sample, "metric_name": "m", "metric_value": 4}, False),
            ("offset in capitals", {**sample, "metric_name": "m", "metric_value": 4, "pc_offset": "0x1A20"}, False),
            ("summary", {"type": "session_summary", "pid": 1, "app": "a", "session_id": "s", "ts_ns": 1,
                         "written": {"init": 3}, "lost": {"subscribe": 0}}, True),
            ("summary of an unknown type", {"type": "session_summary", "pid": 1, "app": "a", "session_id": "s",
                                            "ts_ns": 1, "written": {"nvtx": 3}, "lost": {}}, False),
            ("loss of an unknown cause", {"type": "records_lost", "pid": 1, "app": "a", "session_id": "s", "ts_ns": 1,
                                          "source": "disk", "count": 1}, False),
        ]
        for name, rec, valid in cases:
            with self.subTest(name):
                self.assertEqual(check_line(self.schemas, json.dumps(rec)) == [], valid,
                                 check_line(self.schemas, json.dumps(rec)))


class SchemaFiles(unittest.TestCase):
    def setUp(self):
        self.schemas = {}
        for path in sorted(glob.glob(os.path.join(SCHEMA_DIR, "*.schema.json"))):
            with open(path, encoding="utf-8") as f:
                self.schemas[os.path.basename(path)[: -len(".schema.json")]] = json.load(f)

    def objects(self, node, where="$"):
        """Every object schema inside a schema."""
        if isinstance(node, dict):
            if node.get("type") == "object":
                yield where, node
            for k, v in node.items():
                yield from self.objects(v, f"{where}/{k}")
        elif isinstance(node, list):
            for i, v in enumerate(node):
                yield from self.objects(v, f"{where}/{i}")

    def test_every_object_is_closed(self):
        self.assertEqual(len(self.schemas), 14)
        for kind, schema in self.schemas.items():
            self.assertEqual(schema["title"], kind)
            self.assertEqual(schema["properties"]["type"], {"const": kind, "description": "Record type."})
            Validator(schema).errors({})  # every keyword is one the validator knows
            for where, obj in self.objects(schema):
                with self.subTest(kind=kind, at=where):
                    # Open maps (counts by name) say what their values are.
                    self.assertIn("additionalProperties", obj)
                    if obj["additionalProperties"] is False:
                        self.assertLessEqual(set(obj.get("required", ())), set(obj["properties"]))

    def test_records_page_lists_every_member(self):
        with open(RECORDS_MD, encoding="utf-8") as f:
            page = f.read()
        # Each record type has a section headed by its name; its tables name
        # the members in backticks in their first column.
        sections = dict(re.findall(r"^### `(\w+)`\n(.*?)(?=^##)", page + "\n##", re.S | re.M))
        self.assertEqual(set(sections), set(self.schemas))
        for kind, schema in self.schemas.items():
            listed = re.findall(r"^\| `(\w+)` \|", sections[kind], re.M)
            with self.subTest(kind=kind):
                self.assertEqual(listed, list(schema["properties"]), "same members, in the order written")


if __name__ == "__main__":
    unittest.main()
