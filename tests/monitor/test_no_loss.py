"""Python programs that launch as fast as they can: every kernel, copy and set
they issue is one line in the device files, whatever the number of threads,
the buffer delivery or the options, and the session summary agrees."""

import glob
import json
import os
import tempfile
import unittest

from kovra_test_support import parse_line, read_lines, run_child

FLOOD = """
import json, threading, time
import _kovra_client as kovra, kovra_sim as sim

sim.reset(seed=1)
sim.set_delivery({delivery!r}, flush_period_ms=5)
assert kovra.init("flood", log_path="run", enable_stack_trace=True, enable_profiling={profiling})
issued = [[0, 0, 0] for _ in range({threads})]

def worker(t):
    counts = issued[t]
    deadline = time.monotonic() + {seconds}
    with kovra.Scope(f"thread{{t}}"):
        while time.monotonic() < deadline:
            with kovra.Scope("step"):
                for _ in range(200):
                    sim.launch_kernel(f"kernel_{{t}}", grid=(8, 1, 1), block=(128, 1, 1))
                    counts[0] += 1
                sim.memcpy(kind="HtoD", bytes=4096)
                counts[1] += 1
                sim.memset(bytes=512)
                counts[2] += 1

threads = [threading.Thread(target=worker, args=(t,)) for t in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
kovra.shutdown()
print(json.dumps([sum(c[i] for c in issued) for i in range(3)]))
"""


class FloodTest(unittest.TestCase):
    def flood(self, threads, delivery="sync", profiling=False, seconds=1):
        with tempfile.TemporaryDirectory() as tmp:
            code = FLOOD.format(threads=threads, delivery=delivery, profiling=profiling, seconds=seconds)
            result = run_child(code, cwd=tmp, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            issued = dict(zip(("kernel_event", "memcpy_event", "memset_event"),
                              json.loads(result.stdout.decode().splitlines()[-1])))
            types = {}
            for path in glob.glob(os.path.join(tmp, "run.device.*.log")):
                for line in read_lines(path):
                    kind = parse_line(line)["type"]
                    types[kind] = types.get(kind, 0) + 1
            summary = [parse_line(line) for line in read_lines(os.path.join(tmp, "run.system.0.log"))
                       if line.startswith(b'{"type":"session_summary"')]
        self.assertGreater(issued["kernel_event"], 1000 * threads, "the flood issued too little to show anything")
        for kind, count in issued.items():
            self.assertEqual(types.get(kind, 0), count, kind)
        self.assertNotIn("records_lost", types)
        self.assertEqual(len(summary), 1)
        self.assertEqual(summary[0]["lost"], {})
        for kind, count in issued.items():
            self.assertEqual(summary[0]["written"][kind], count, kind)

    def test_one_thread(self):
        self.flood(threads=1)

    def test_four_threads(self):
        self.flood(threads=4)

    def test_four_threads_buffers_delivered_by_a_worker(self):
        self.flood(threads=4, delivery="worker")

    def test_four_threads_with_profiling(self):
        self.flood(threads=4, profiling=True)


if __name__ == "__main__":
    unittest.main()
