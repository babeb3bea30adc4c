"""Allocations and frees with track_memory: each family's memory_event lines,
joined with their API call, scope and Python frames; frees of memory allocated
before init kept; frees that free nothing or fail leave no line and no loss;
dropped memory records counted; nothing written without the option."""

import os
import tempfile
import unittest

from kovra_test_support import check_line, check_summary, read_records, run_child

SESSION = """
import json
import _kovra_client as kovra
import kovra_sim as sim

sim.reset(seed=2)
sim.configure_devices(count=1)
sim.set_nvml_present(False)
stream = sim.create_stream()
before = sim.alloc(1 << 16)  # made before recording: only its free is seen

def allocate_weights(api, bytes):
    return sim.alloc(bytes, api=api, stream=stream)

assert kovra.init("mem", log_path="logs/run", track_memory=True, python_stacks=True, enable_profiling=False)
FAMILIES = [("cudaMalloc", "cudaFree"), ("cudaMallocManaged", "cudaFree"), ("cudaMallocHost", "cudaFreeHost"),
            ("cudaHostAlloc", "cudaFreeHost"), ("cudaMallocAsync", "cudaFreeAsync"), ("cuMemAlloc", "cuMemFree"),
            ("cuMemAllocManaged", "cuMemFree"), ("cuMemAllocHost", "cuMemFreeHost"),
            ("cuMemAllocAsync", "cuMemFreeAsync")]
made = []
with kovra.Scope("setup"):
    for i, (alloc, free) in enumerate(FAMILIES):
        made.append((allocate_weights(alloc, 1000 * (i + 1)), free))
    kept = sim.alloc(777)
with kovra.Scope("teardown"):
    for address, free in made:
        assert sim.free(address, api=free, stream=stream) == 0
    assert sim.free(before) == 0
    assert sim.free(0) == 0              # frees nothing: no line, no loss
    assert sim.free(12345) == 1          # refused: no line, no loss
    sim.drop_activity_records(1)         # this allocation's record is lost
    sim.alloc(64)
kovra.shutdown()
# A session without the option writes no memory line.
assert kovra.init("plain", log_path="logs/run")
sim.free(sim.alloc(128))
kovra.shutdown()
print(json.dumps({"made": [a for a, _ in made], "before": before, "kept": kept}))
"""

KINDS = {"cudaMalloc": "Device", "cudaMallocManaged": "Managed", "cudaMallocHost": "Pinned",
         "cudaHostAlloc": "Pinned", "cudaMallocAsync": "Device", "cuMemAlloc": "Device",
         "cuMemAllocManaged": "Managed", "cuMemAllocHost": "Pinned", "cuMemAllocAsync": "Device"}


class MemoryEventsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        result = run_child(SESSION, cls.tmp.name)
        if result.returncode != 0:
            raise AssertionError(result.stderr.decode())
        import json
        cls.out = json.loads(result.stdout.decode().strip().split("\n")[-1])
        cls.base = os.path.join(cls.tmp.name, "logs", "run")
        cls.lines = read_records(cls.base, "device")
        sessions = [r for _, r in cls.lines if r["type"] == "init"]
        cls.first, cls.second = sessions[0]["session_id"], sessions[1]["session_id"]
        cls.memory = [r for _, r in cls.lines if r["type"] == "memory_event"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_lines_follow_the_record_format_and_only_the_tracking_session_has_them(self):
        for line, record in self.lines:
            check_line(self, line)
        self.assertTrue(self.memory)
        self.assertEqual({r["session_id"] for r in self.memory}, {self.first})
        check_summary(self, self.base, self.first)
        check_summary(self, self.base, self.second)

    def test_each_family_allocates_and_frees_with_its_kind_api_and_scope(self):
        by_address = {}
        for r in self.memory:
            by_address.setdefault(int(r["address"], 16), []).append(r)
        for i, (address, (alloc, free)) in enumerate(zip(self.out["made"], [
                ("cudaMalloc", "cudaFree"), ("cudaMallocManaged", "cudaFree"), ("cudaMallocHost", "cudaFreeHost"),
                ("cudaHostAlloc", "cudaFreeHost"), ("cudaMallocAsync", "cudaFreeAsync"), ("cuMemAlloc", "cuMemFree"),
                ("cuMemAllocManaged", "cuMemFree"), ("cuMemAllocHost", "cuMemFreeHost"),
                ("cuMemAllocAsync", "cuMemFreeAsync")])):
            with self.subTest(alloc):
                got = by_address[address]
                self.assertEqual([r["op"] for r in got], ["alloc", "free"])
                a, f = got
                self.assertEqual(a["address"], "0x%x" % address)
                self.assertEqual(a["bytes"], 1000 * (i + 1))
                self.assertEqual(f["bytes"], a["bytes"])
                self.assertEqual(a["memory_kind"], KINDS[alloc])
                self.assertEqual(f["memory_kind"], KINDS[alloc])
                self.assertTrue(a["api_name"].startswith(alloc), a["api_name"])
                self.assertTrue(f["api_name"].startswith(free), f["api_name"])
                self.assertEqual(a["user_scope"], "setup|" + a["api_name"])
                self.assertEqual(f["user_scope"], "teardown|" + f["api_name"])
                self.assertEqual((a["scope_depth"], f["scope_depth"]), (1, 1))
                # The Python frames of the call, innermost last.
                self.assertIn("allocate_weights", a["stack_trace"].split("|")[-1])
                stream_ordered = alloc.endswith("Async")
                self.assertEqual(a["pool"], "local" if stream_ordered else "")
                self.assertEqual(a["stream_id"] != "0", stream_ordered)
                self.assertEqual(f["stream_id"] != "0", stream_ordered)
                self.assertNotEqual(a["corr_id"], f["corr_id"])
                self.assertLessEqual(a["ts_ns"], f["ts_ns"])

    def test_a_free_of_memory_allocated_before_init_is_kept_and_nothing_else_leaks_into_the_file(self):
        before = [r for r in self.memory if int(r["address"], 16) == self.out["before"]]
        self.assertEqual([r["op"] for r in before], ["free"])
        self.assertEqual(before[0]["bytes"], 1 << 16)
        kept = [r for r in self.memory if int(r["address"], 16) == self.out["kept"]]
        self.assertEqual([r["op"] for r in kept], ["alloc"])
        # 9 families twice, the kept one, the early one's free; the last allocation's record was dropped.
        self.assertEqual(len(self.memory), 9 * 2 + 2)

    def test_the_dropped_record_and_its_waiting_call_are_counted_and_nothing_else_is(self):
        summary = [r for _, r in read_records(self.base, "system")
                   if r["type"] == "session_summary" and r["session_id"] == self.first][0]
        # The free of a null pointer and the refused free wait for no record.
        self.assertEqual(summary["lost"], {"cupti": 1, "pending": 1})
        self.assertEqual(summary["written"]["memory_event"], len(self.memory))


if __name__ == "__main__":
    unittest.main()
