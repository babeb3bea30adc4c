"""The simulated platform seen through its Python control module only."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import kovra_sim as sim

KERNEL, MEMCPY, MEMSET, CONCURRENT_KERNEL, MEMCPY2 = 3, 1, 2, 10, 22


class KovraSimTest(unittest.TestCase):
    def setUp(self):
        sim.reset(seed=4)

    def tearDown(self):
        sim.reset()

    def test_device_clock_offset_and_drift(self):
        host0, dev0 = time.monotonic_ns(), sim.timestamp()
        self.assertLess(abs(dev0 - host0), 50_000_000)  # the host's steady clock by default
        sim.set_device_clock(offset_ns=2_000_000_000, drift_ppm=50_000.0)  # 5 % fast
        host1, dev1 = time.monotonic_ns(), sim.timestamp()
        self.assertGreater(dev1 - host1, 1_900_000_000)
        time.sleep(0.2)
        host2, dev2 = time.monotonic_ns(), sim.timestamp()
        ratio = (dev2 - dev1) / (host2 - host1)
        self.assertGreater(ratio, 1.03)
        self.assertLess(ratio, 1.07)
        # Record times follow the device clock.
        with sim.TraceClient() as client:
            self.assertEqual(sim.launch_kernel("tick", duration_ns=1000), 0)
            self.assertEqual(sim.synchronize(), 0)
            client.flush(forced=True)
            records = client.records()
        self.assertEqual(len(records), 1)
        self.assertGreater(records[0]["start"], time.monotonic_ns() + 1_900_000_000)

    def test_client_reads_kernel_copy_and_set_records_with_sane_times(self):
        with sim.TraceClient() as client:
            t0 = sim.timestamp()
            self.assertEqual(sim.launch_kernel("saxpy", grid=(32,), block=(256,), duration_ns=40_000), 0)
            self.assertEqual(sim.memcpy(kind="DtoH", bytes=1 << 18, host_memory="pinned"), 0)
            self.assertEqual(sim.memset(bytes=8192, value=3, memory="managed"), 0)
            self.assertEqual(sim.synchronize(), 0)
            t1 = sim.timestamp()
            self.assertEqual(client.flush(forced=True), 0)
            records = client.records()
            calls = client.callbacks()
        by_kind = {r["kind"]: r for r in records}
        self.assertEqual(sorted(by_kind), [MEMCPY, MEMSET, CONCURRENT_KERNEL])
        kernel, copy, fill = by_kind[CONCURRENT_KERNEL], by_kind[MEMCPY], by_kind[MEMSET]
        self.assertEqual(kernel["name"], "saxpy")
        self.assertEqual(kernel["end"] - kernel["start"], 40_000)
        self.assertEqual(kernel["grid"], (32, 1, 1))
        self.assertEqual((copy["copy_kind"], copy["src_kind"], copy["dst_kind"]), (2, 3, 2))
        self.assertEqual(copy["bytes"], 1 << 18)
        self.assertEqual((fill["bytes"], fill["value"], fill["memory_kind"]), (8192, 3, 5))
        for r in records:
            self.assertLessEqual(t0, r["start"])
            self.assertLess(r["start"], r["end"])
            self.assertLessEqual(r["end"], t1)
        # The kernel's record and its launch callbacks share the correlation id.
        launch = [c for c in calls if c.get("function") == "cudaLaunchKernel"]
        self.assertEqual([c["site"] for c in launch], ["enter", "exit"])
        self.assertEqual(launch[0]["correlation_id"], kernel["correlation_id"])
        self.assertEqual(launch[0]["symbol"], "saxpy")

    def test_alloc_and_free_through_each_entry_point(self):
        stream = sim.create_stream()
        for alloc, free in [("cudaMalloc", "cudaFree"), ("cudaMallocManaged", "cudaFree"),
                            ("cudaMallocHost", "cudaFreeHost"), ("cudaHostAlloc", "cudaFreeHost"),
                            ("cudaMallocAsync", "cudaFreeAsync"), ("cuMemAlloc", "cuMemFree"),
                            ("cuMemAllocManaged", "cuMemFree"), ("cuMemAllocHost", "cuMemFreeHost"),
                            ("cuMemAllocAsync", "cuMemFreeAsync")]:
            with self.subTest(alloc):
                address = sim.alloc(4096, api=alloc, stream=stream)
                self.assertNotEqual(address, 0)
                self.assertEqual(sim.free(address, api=free, stream=stream), 0)
                self.assertEqual(sim.free(address, api=free, stream=stream), 1)  # freed already
        with self.assertRaises(ValueError):
            sim.alloc(16, api="malloc")
        with self.assertRaises(RuntimeError):
            sim.alloc(0)

    def test_every_copy_kind_through_its_api(self):
        sim.configure_devices(count=2)
        cases = [("HtoD", "runtime"), ("DtoH", "driver"), ("DtoD", "runtime"), ("HtoH", "runtime"),
                 ("PtoP", "runtime"), ("PtoP", "driver"), ("HtoA", "driver"), ("AtoH", "driver"),
                 ("AtoA", "driver"), ("AtoD", "driver"), ("DtoA", "driver")]
        codes = {"HtoD": 1, "DtoH": 2, "HtoA": 3, "AtoH": 4, "AtoA": 5, "AtoD": 6, "DtoA": 7, "DtoD": 8,
                 "HtoH": 9, "PtoP": 10}
        with sim.TraceClient(kinds=[MEMCPY]) as client:
            for kind, api in cases:
                with self.subTest(kind=kind, api=api):
                    self.assertEqual(sim.memcpy(kind=kind, api=api, bytes=1024), 0)
            client.flush()
            got = [r["copy_kind"] for r in client.records()]
        self.assertEqual(got, [codes[k] for k, _ in cases])

    def test_injection_no_driver_and_result_strings(self):
        sim.inject("cudaLaunchKernel", result=98, count=2)
        self.assertEqual(sim.launch_kernel(), 98)
        self.assertEqual(sim.launch_kernel(), 98)
        self.assertEqual(sim.launch_kernel(), 0)
        sim.set_driver_present(False)
        self.assertEqual(sim.launch_kernel(), 35)  # cudaErrorInsufficientDriver
        with self.assertRaises(RuntimeError):
            sim.TraceClient()
        self.assertEqual(sim.result_string(999), "CUPTI_ERROR_UNKNOWN")
        self.assertIsNone(sim.result_string(4242))

    def test_every_device_property_is_set_and_read_back_by_name(self):
        wanted = {}
        for key, value in sim.device().items():
            if isinstance(value, bool):
                wanted[key] = not value
            elif isinstance(value, int):
                wanted[key] = value + 1
            elif isinstance(value, bytes):
                wanted[key] = bytes(range(1, 17))
            else:
                wanted[key] = value + " x"
        self.assertEqual(sim.device(**wanted), wanted)
        with self.assertRaisesRegex(TypeError, "unknown device property 'sm_counts'"):
            sim.device(sm_counts=4)

    def test_devices_and_worker_delivery(self):
        sim.configure_devices(devices=[sim.device(major=7, minor=5, name="Sim T"), sim.device(fail_properties=True)])
        devs = sim.devices()
        self.assertEqual([d["name"] for d in devs], ["Sim T", "Kovra Sim GPU"])
        self.assertEqual(devs[0]["max_threads_per_sm"], 1024)
        self.assertEqual(devs[0]["chip_name"], "tu102")
        self.assertEqual(len(devs[0]["uuid"]), 16)
        sim.set_delivery("worker", flush_period_ms=10)
        with sim.TraceClient(kinds=[CONCURRENT_KERNEL]) as client:
            for _ in range(3):
                sim.launch_kernel()
            deadline = time.monotonic() + 5
            records = []
            while len(records) < 3 and time.monotonic() < deadline:
                records += client.records()
                time.sleep(0.005)
        self.assertEqual(len(records), 3)


if __name__ == "__main__":
    unittest.main()


# One rank of a collective group: three all-reduces on a stream of its own,
# rank 1 late by 30 ms in the second; prints its collective kernels' windows.
RANK_SCRIPT = """
import json, sys
import kovra_sim as sim
folder, rank = sys.argv[1], int(sys.argv[2])
sim.reset(seed=3)
assert sim.collective_init(folder, rank, 3, timeout_ms=30000)
with sim.TraceClient(kinds=[10]) as client:
    stream = sim.create_stream()
    for call in range(3):
        if rank == 1 and call == 1:
            sim.set_collective_delay(30_000_000)
        assert sim.all_reduce(1 << 20, stream=stream) == 0
    assert sim.synchronize() == 0
    client.flush(forced=True)
    print(json.dumps([(r["name"], r["start"], r["end"]) for r in client.records()]))
"""


class CollectiveAcrossProcessesTest(unittest.TestCase):
    def test_three_ranks_meet_and_the_straggler_holds_the_others(self):
        with tempfile.TemporaryDirectory() as folder:
            procs = [subprocess.Popen([sys.executable, "-c", RANK_SCRIPT, os.path.join(folder, "meet"), str(r)],
                                      stdout=subprocess.PIPE, text=True) for r in range(3)]
            outs = [p.communicate(timeout=60)[0] for p in procs]
            self.assertEqual([p.returncode for p in procs], [0, 0, 0])
        kernels = [json.loads(o) for o in outs]
        transfer = sim.ring_transfer_ns("all_reduce", 1 << 20, 3)
        for call in range(3):
            windows = [k[call] for k in kernels]
            self.assertEqual({w[0] for w in windows}, {"ncclDevKernel_AllReduce_Sum_f32_RING_LL"})
            ends = {w[2] for w in windows}
            self.assertEqual(len(ends), 1, windows)  # one end on every rank
            self.assertEqual(ends.pop(), max(w[1] for w in windows) + transfer)
        # The delayed call: rank 1 arrives last, at least 30 ms after its own previous call ended.
        late = [k[1][1] for k in kernels]
        self.assertEqual(late.index(max(late)), 1)
        self.assertGreaterEqual(late[1], kernels[1][0][2] + 30_000_000)
