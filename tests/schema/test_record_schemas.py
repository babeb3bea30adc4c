"""Every line the recorder writes matches the JSON Schema of its record type
in docs/schema, and docs/records.md lists the same members.

The schemas allow no member they do not name, so a writer that gains a
member fails here until the schema (and the page) has it. The lines come
from small recordings that between them hold every record type and optional
member (recordings.py: the demo with profiling and stacks, two ranks, a
lossy session, a graph launch, NVTX ranges, Python stacks) and from the
formatter's lines for what no recording of this build can hold
(formatter_lines.cpp). Ajv, an independent validator, checks them in strict
mode (AjvValidation); the standard-library validator adds exact integers and
the member order (RecordSchemas).
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCHEMA_DIR = os.path.join(ROOT, "docs", "schema")
RECORDS_MD = os.path.join(ROOT, "docs", "records.md")
VALIDATE_JS = os.path.join(HERE, "validate_records.js")

from recordings import make_recordings  # noqa: E402
from schema_check import Validator, check_line, load_schemas  # noqa: E402
from kovra import record_members  # noqa: E402

NODE = shutil.which("node")
NODE_MODULES = os.environ.get("KOVRA_NODE_MODULES", os.path.join(ROOT, "build", "node", "node_modules"))

_tmp = None
RECORDINGS = {}  # name -> log files; "formatter" holds the formatter's lines


def setUpModule():
    global _tmp
    _tmp = tempfile.TemporaryDirectory()
    try:
        RECORDINGS.update(make_recordings(_tmp.name))
        formatter = os.environ.get("KOVRA_FORMATTER_LINES")
        if not formatter:
            raise RuntimeError("KOVRA_FORMATTER_LINES must name the formatter_lines program (ctest sets it)")
        lines = os.path.join(_tmp.name, "formatter.log")
        subprocess.run([formatter, lines], check=True, timeout=60)
        RECORDINGS["formatter"] = [lines]
    except BaseException:
        _tmp.cleanup()
        raise


def tearDownModule():
    _tmp.cleanup()


def log_lines(files):
    for path in files:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                yield f"{os.path.basename(path)}:{n}", line


def records(name, kind=None):
    """The records of one recording, of one type when given."""
    out = [json.loads(line) for _, line in log_lines(RECORDINGS[name])]
    return [r for r in out if kind is None or r["type"] == kind]


def run_ajv(*args):
    """Runs validate_records.js; returns (exit code, its JSON report)."""
    done = subprocess.run([NODE, VALIDATE_JS, *args], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, NODE_PATH=NODE_MODULES))
    try:
        report = json.loads(done.stdout)
    except ValueError:
        raise AssertionError(f"validate_records.js printed no report ({done.returncode}):\n{done.stdout}\n"
                             f"{done.stderr}") from None
    return done.returncode, report


@unittest.skipUnless(NODE, "node (Node.js) is not installed: the records are not checked by Ajv here "
                           "(scripts/test installs node and Ajv)")
class AjvValidation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(NODE_MODULES, "ajv", "dist", "2020.js")):
            raise AssertionError(f"Ajv is not installed in {NODE_MODULES}: run scripts/test, or "
                                 "'source scripts/common.sh && kovra_schema_validator'")
        with open(os.path.join(SCHEMA_DIR, "session_summary.schema.json"), encoding="utf-8") as f:
            cls.type_order = json.load(f)["properties"]["written"]["propertyNames"]["enum"]

    def test_schema_files_pass_strict_mode(self):
        # The check can fail: a keyword strict mode does not know, one that
        # cannot apply beside its type, a reference to nothing.
        broken = [
            ("unknown keyword", "kernel_event", ["properties", "grid"], {"patern": "^x$"}, "unknown keyword"),
            ("keyword of another type", "records_lost", ["properties", "source"], {"minimum": 0}, "minimum"),
            ("reference to nothing", "session_summary", ["properties", "lost", "propertyNames"],
             {"$ref": "record_lost.schema.json#/properties/source"}, "record_lost.schema.json"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            folders = []
            for n, (_, kind, at, change, _) in enumerate(broken):
                folder = os.path.join(tmp, str(n))
                shutil.copytree(SCHEMA_DIR, folder)
                path = os.path.join(folder, f"{kind}.schema.json")
                with open(path, encoding="utf-8") as f:
                    schema = json.load(f)
                node = schema
                for key in at:
                    node = node[key]
                node.update(change)
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(schema, f)
                folders.append(folder)
            code, report = run_ajv("--schemas-only", SCHEMA_DIR, *folders)
        self.assertEqual(code, 0, report)
        self.assertIsNone(report[SCHEMA_DIR])
        for (name, *_, expected), folder in zip(broken, folders):
            with self.subTest(name):
                self.assertIn(expected, report[folder] or "")

    def test_every_recording_validates(self):
        files = [path for name in RECORDINGS for path in RECORDINGS[name]]
        code, report = run_ajv(SCHEMA_DIR, *files)
        self.assertEqual(report["errors"], [])
        self.assertEqual(code, 0)
        self.assertEqual(sorted(report["schemas"]), sorted(self.type_order))
        counts = {}
        for name, paths in RECORDINGS.items():
            for path in paths:
                for kind, n in report["files"][path].items():
                    counts.setdefault(name, {}).setdefault(kind, 0)
                    counts[name][kind] += n
        # What was validated, for the record of a run.
        for name, by_type in counts.items():
            print(f"{name}: {sum(by_type.values())} lines", json.dumps(by_type, sort_keys=True), file=sys.stderr)
        self.assertEqual(set().union(*counts.values()), set(self.type_order), "every record type validated")
        # The configurations hold what they are there for, so the validation
        # above covered it.
        written = [s["written"] for s in records("ranks", "session_summary")]
        self.assertEqual([w.get("run_info") for w in written], [1, 1])
        self.assertEqual(len(records("ranks", "run_info")), 2)
        lost = {r["source"] for r in records("lossy", "records_lost")}
        self.assertEqual(lost, {"cupti", "pending", "pc_sampling", "subscribe", "write"})
        self.assertEqual({s for r in records("lossy", "session_summary") for s in r["lost"]}, lost)
        self.assertEqual(len({r["source"] for r in records("formatter", "records_lost")}),
                         len(records("formatter", "records_lost")))
        (summary,) = records("formatter", "session_summary")
        self.assertEqual(list(summary["written"]), self.type_order)
        self.assertEqual(list(summary["lost"]), [r["source"] for r in records("formatter", "records_lost")])
        graph = [r for r in records("graph", "kernel_event") if "graph_id" in r]
        self.assertEqual(len(graph), 6)
        self.assertEqual(len({r["graph_node_id"] for r in graph}), 3)
        self.assertIn(("load", "data"), {(r["name"], r["tag"]) for r in records("nvtx", "scope_begin")})
        stacks = [r["stack_trace"] for r in records("python_stacks", "kernel_event")]
        self.assertTrue(stacks and all("program.py" in s and "forward" in s for s in stacks), stacks)
        samples = records("demo", "profile_sample")
        self.assertTrue(any("sample_count" in r for r in samples) and any("metric_name" in r for r in samples))

    def test_lines_that_drift_from_their_schema_fail(self):
        # One line of each type, changed the ways a writer could drift.
        firsts = {}
        for name in RECORDINGS:
            for rec in records(name):
                firsts.setdefault(rec["type"], rec)
        summary = firsts["session_summary"]
        kernel = firsts["kernel_event"]
        changed = []
        for kind, rec in sorted(firsts.items()):
            changed += [{**rec, "sm_clock_mhz": 4},
                        {k: v for k, v in rec.items() if k != "session_id"},
                        {**rec, "pid": str(rec["pid"])}]
        changed += [
            {"type": "gpu_clock", "pid": 1},
            {**summary, "written": {**summary["written"], "gpu_clock": 1}},
            {**summary, "lost": {"disk": 1}},
            {**summary, "lost": {"ring": -1}},
            {**firsts["records_lost"], "source": "disk"},
            {**kernel, "graph_id": 4},
            {**kernel, "grid": "1x2x3"},
            {**kernel, "device_id": 0},
            {**firsts["init"], "host": {**firsts["init"]["host"], "gpu_pct": 1.0}},
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "changed.log")
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(json.dumps(rec) + "\n" for rec in changed)
            code, report = run_ajv(SCHEMA_DIR, path)
        self.assertEqual(code, 1)
        failed = {int(e.split(":")[1]) for e in report["errors"]}
        self.assertEqual(sorted(set(range(1, len(changed) + 1)) - failed), [], report["errors"])


class RecordSchemas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schemas = load_schemas(SCHEMA_DIR)
        cls.order = {kind: list(v.root["properties"]) for kind, v in cls.schemas.items()}
        summary = cls.schemas["session_summary"].root["properties"]
        # The orders of the names inside a summary, as its schema documents them.
        cls.map_order = {"written": summary["written"]["propertyNames"]["enum"],
                         "lost": cls.schemas["records_lost"].root["properties"]["source"]["enum"]}

    def check_recording(self, name, files=None):
        """Validates every line; returns the records by type."""
        by_type = {}
        problems = []
        for where, line in log_lines(files or RECORDINGS[name]):
            errors = check_line(self.schemas, line)
            if errors and len(problems) < 20:
                problems.append(f"{where}: " + "; ".join(errors[:3]))
            rec = json.loads(line)
            by_type.setdefault(rec.get("type"), []).append(rec)
            # Members come in the order the schema (and docs/records.md)
            # lists them; so do the names of a summary's counts.
            order = self.order.get(rec.get("type"), [])
            if [k for k in order if k in rec] != list(rec) and len(problems) < 20:
                problems.append(f"{where}: members in the order {list(rec)}")
            if rec.get("type") == "session_summary":
                for member, names in self.map_order.items():
                    if [k for k in names if k in rec[member]] != list(rec[member]) and len(problems) < 20:
                        problems.append(f"{where}: {member} in the order {list(rec[member])}")
        self.assertEqual(problems, [])
        return by_type

    def test_every_recording_matches_the_schemas(self):
        for name in RECORDINGS:
            with self.subTest(name):
                self.check_recording(name)

    def test_demo_output_matches_the_schemas(self):
        by_type = self.check_recording("demo")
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
        sessions = {}
        for path in RECORDINGS["lossy"]:
            sessions.setdefault(re.sub(r"\.\w+\.[0-9]+\.log$", "", os.path.relpath(path, _tmp.name)), []).append(path)
        summaries = {}
        for base, files in sessions.items():
            by_type = self.check_recording("lossy", files)
            (summary,) = by_type["session_summary"]
            summaries[base] = summary["lost"]
            lost = {}
            for r in by_type.get("records_lost", []):
                lost[r["source"]] = lost.get(r["source"], 0) + r["count"]
            self.assertEqual(lost, summary["lost"], base)
        # The three launches whose records CUPTI dropped still wait for them
        # when the session ends, and expire there.
        self.assertEqual(summaries, {os.path.join("lossy", "dropped"): {"cupti": 3, "pending": 3, "pc_sampling": 5},
                                     os.path.join("lossy", "unsubscribed"): {"subscribe": 0},
                                     os.path.join("lossy", "blocker", "sub", "run"): {"write": 5}})

    def test_a_member_the_schema_lacks_fails(self):
        # One line of each type, changed the ways a writer could drift from
        # its schema.
        firsts = {}
        for name in RECORDINGS:
            for _, line in log_lines(RECORDINGS[name]):
                firsts.setdefault(json.loads(line)["type"], line)
        self.assertEqual(set(firsts), set(self.schemas))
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
            if isinstance(rec.get("host"), dict):  # run_info's host is the host's name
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
        # Members declared since take 0, in their place.
        kernel = {key: kernel.get(key, 0) for key in record_members.keys("kernel_event")}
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
            ("summary of a rank", {"type": "session_summary", "pid": 1, "app": "a", "session_id": "s", "ts_ns": 1,
                                   "written": {"init": 3, "run_info": 1}, "lost": {}}, True),
            ("summary of an unknown cause", {"type": "session_summary", "pid": 1, "app": "a", "session_id": "s",
                                             "ts_ns": 1, "written": {}, "lost": {"disk": 1}}, False),
            # What Ajv cannot tell apart, as JavaScript reads numbers as doubles.
            ("integer written as a float", {**kernel, "corr_id": 3.0}, False),
            ("u64 one past its maximum", {"type": "session_summary", "pid": 1, "app": "a", "session_id": "s",
                                          "ts_ns": 1, "written": {}, "lost": {"ring": 1 << 64}}, False),
            ("i64 one past its maximum", {**kernel, "start_ns": 1 << 63}, False),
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
        self.assertEqual(len(self.schemas), 15)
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

    def test_summary_names_every_record_type_and_cause(self):
        # A summary counts lines of every record type that has a schema, and
        # takes its loss causes from records_lost's.
        summary = self.schemas["session_summary"]["properties"]
        self.assertEqual(sorted(summary["written"]["propertyNames"]["enum"]), sorted(self.schemas))
        self.assertEqual(summary["lost"]["propertyNames"], {"$ref": "records_lost.schema.json#/properties/source"})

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
