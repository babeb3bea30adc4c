"""`kovra report` and `kovra merge` over a generated job of many ranks: peak
memory at 16, 64 and 256 ranks of the same size each (bounded means it does
not grow with the ranks), and time against `wc -l` of the same files.

    scripts/python bench/tools/ranks_bench.py [--ranks 16,64,256] [--steps 40] [--rounds N] [--dir DIR] [--keep]

The generator writes one recording per rank as the recorder would: run_info
with the rank, forward, backward and optimizer kernels on a compute stream,
three gradient all-reduces per step on a communication stream, overlapping
the backward pass, each ending when the last rank arrived plus a ring
transfer time; rank `--straggler` (default: the rank at 3/4 of the job)
arrives `--delay-us` late at the first all-reduce of every step. Before
timing, the report over each job is checked: it must name that straggler,
with the wait it imposed equal to the delays. Each round times `wc -l`,
the report and the merges once per job and prints the load average beside
them: on a shared machine the ratios move with the load. The package is
compiled first, as an installed one is. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import compileall
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

from logmaker import Recording  # noqa: E402

FORWARD = ["ampere_sgemm_128x64_nn", "void at::native::vectorized_elementwise_kernel<4, at::native::GeluCUDAKernelImpl>",
           "layer_norm_fwd", "void (anonymous namespace)::softmax_warp_forward<float, float, float, 8>"]
BACKWARD = ["ampere_sgemm_128x64_nt", "ampere_sgemm_128x64_tn", "layer_norm_bwd_dx",
            "void at::native::reduce_kernel<512, 1, at::native::ReduceOp<float>>"]
ALL_REDUCE = "ncclDevKernel_AllReduce_Sum_f32_RING_LL"
KERNELS_PER_PHASE = 12
BUCKETS = 3
STEP_NS = 20_000_000
TRANSFER_NS = 400_000


def _jitter(rank: int, step: int, i: int) -> float:
    """A fixed pseudo-random 0..2 % per kernel, the same on every call."""
    h = (rank * 1_000_003 + step * 10_007 + i * 101 + 17) * 2_654_435_761 % 4_294_967_296
    return (h % 1000) / 1000 * 0.02


def _backward_times(rank: int, step: int, start: int):
    """Kernel windows of the backward pass and the end of each bucket's gradients."""
    t, windows, ready = start, [], []
    for i in range(KERNELS_PER_PHASE):
        d = int(300_000 * (1 + _jitter(rank, step, 100 + i)))
        windows.append((t, t + d))
        t += d
        if (i + 1) % (KERNELS_PER_PHASE // BUCKETS) == 0:
            ready.append(t)
    return windows, ready


def _forward_end(rank: int, step: int, start: int) -> int:
    t = start
    for i in range(KERNELS_PER_PHASE):
        t += int(150_000 * (1 + _jitter(rank, step, i)))
    return t


def generate_job(folder: str, ranks: int, steps: int, straggler: int, delay_ns: int) -> None:
    # The last arrival of each call, over all ranks, in call order: the
    # communication stream of every rank frees at the common end.
    ends = [[0] * BUCKETS for _ in range(steps)]
    arrivals_by_rank = {}
    for step in range(steps):
        free = [0] * ranks
        for b in range(BUCKETS):
            last = 0
            arr = []
            for rank in range(ranks):
                start = step * STEP_NS + 1_000_000
                _, ready = _backward_times(rank, step, _forward_end(rank, step, start))
                a = max(ready[b], free[rank]) + (delay_ns if rank == straggler and b == 0 else 0)
                arr.append(a)
                last = max(last, a)
            ends[step][b] = last + TRANSFER_NS
            for rank in range(ranks):
                free[rank] = ends[step][b]
                arrivals_by_rank.setdefault(rank, []).append(arr[rank])
    for rank in range(ranks):
        rec = Recording(os.path.join(folder, f"trainer.rank{rank}"),
                        f"{rank:08x}-1b2c-4d3e-8f40-{rank:012x}", pid=10_000 + rank)
        rec.init()
        rec.run_info(100, rank, ranks, host=f"node{rank // 8}", run_id="bench-job")
        corr = 0
        mine = iter(arrivals_by_rank[rank])
        for step in range(steps):
            start = step * STEP_NS + 1_000_000
            rec.scope("scope_begin", "step", start - 500_000, "train|step", 1, tag=f"step={step}")
            rec.scope("scope_begin", "forward", start - 400_000, "train|step|forward", 2)
            t = start
            for i in range(KERNELS_PER_PHASE):
                d = int(150_000 * (1 + _jitter(rank, step, i)))
                corr += 1
                rec.kernel(FORWARD[i % len(FORWARD)], 7, t, t + d, (t - 300_000, t - 290_000), corr,
                           "train|step|forward")
                t += d
            rec.scope("scope_end", "forward", t - 300_000, "train|step|forward", 2)
            rec.scope("scope_begin", "backward", t - 300_000, "train|step|backward", 2)
            windows, _ = _backward_times(rank, step, t)
            for i, (s, e) in enumerate(windows):
                corr += 1
                rec.kernel(BACKWARD[i % len(BACKWARD)], 7, s, e, (s - 300_000, s - 290_000), corr,
                           "train|step|backward")
                if (i + 1) % (KERNELS_PER_PHASE // BUCKETS) == 0:
                    b = (i + 1) // (KERNELS_PER_PHASE // BUCKETS) - 1
                    a = next(mine)
                    corr += 1
                    rec.kernel(ALL_REDUCE, 13, a, ends[step][b], (e - 290_000, e - 280_000), corr,
                               "train|step|backward")
            t = max(windows[-1][1], ends[step][-1])
            rec.scope("scope_end", "backward", t - 200_000, "train|step|backward", 2)
            rec.scope("scope_begin", "optimizer", t - 200_000, "train|step|optimizer", 2)
            for i in range(4):
                corr += 1
                rec.kernel("adam_update", 7, t, t + 50_000, (t - 100_000, t - 90_000), corr, "train|step|optimizer")
                t += 50_000
            corr += 1
            rec.memcpy(7, t, t + 5_000, (t - 1000, t + 6000), corr, 4, kind="DtoH", src="Device", dst="Pageable",
                       scope="train|step|optimizer", api_name="cudaMemcpy")
            rec.scope("scope_end", "optimizer", t + 6000, "train|step|optimizer", 2)
            rec.scope("scope_end", "step", t + 7000, "train|step", 1, tag=f"step={step}")
        rec.shutdown(steps * STEP_NS + 2_000_000)
        rec.close()


def run(cmd: list[str]) -> tuple[float, int, bytes, float]:
    """Wall time, peak resident memory (KiB), output and processor time
    (user and system, with the worker processes it waited for) of one child
    process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - t0
    err = proc.stderr.read().decode()
    proc.stdout.close()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{cmd[:5]} failed: {err}")
    return elapsed, usage.ru_maxrss, out, usage.ru_utime + usage.ru_stime


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--ranks", default="16,64,256", help="job sizes, comma-separated")
    ap.add_argument("--steps", type=int, default=40, help="steps per rank")
    ap.add_argument("--delay-us", type=int, default=3000, help="how late the straggler is once a step")
    ap.add_argument("--rounds", type=int, default=1, help="timings of each job")
    ap.add_argument("--dir")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    folder = args.dir or tempfile.mkdtemp(prefix="kovra-ranks-bench-")
    os.environ["PYTHONPATH"] = os.path.join(ROOT, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
    kovra = [sys.executable, "-m", "kovra"]
    # Timed as installed, with the package compiled once: where bytecode is
    # not written (PYTHONDONTWRITEBYTECODE), each run would compile it anew.
    compileall.compile_dir(os.path.join(ROOT, "python", "kovra"), quiet=1)
    try:
        for n in (int(x) for x in args.ranks.split(",")):
            job = os.path.join(folder, f"job{n}")
            straggler = (3 * n) // 4
            if not os.path.isdir(job):
                os.makedirs(job)
                t0 = time.perf_counter()
                generate_job(job, n, args.steps, straggler, args.delay_us * 1000)
                print(f"{n} ranks: generated in {time.perf_counter() - t0:.1f} s", flush=True)
            files = sorted(glob.glob(os.path.join(job, "*.log")))
            size = sum(os.path.getsize(f) for f in files)
            for rnd in range(args.rounds):
                load = os.getloadavg()[0]
                wc_s, _, _, wc_cpu = run(["wc", "-l", *files])
                rep_s, rep_kib, out, rep_cpu = run(kovra + ["report", "--json", job])
                data = json.loads(out)["collectives"]
                want = args.steps * args.delay_us * 1000
                got = data["straggler"]
                if got is None or got["rank"] != straggler or abs(got["imposed_wait_ns"] - want) > want * 0.01:
                    raise SystemExit(f"{n} ranks: the report named {got}, not rank {straggler} with {want} ns")
                trace = os.path.join(folder, "job.trace.json")
                mrg_s, mrg_kib, _, mrg_cpu = run(kovra + ["merge", "-o", trace, job])
                merged = os.path.getsize(trace)
                wc2_s, _, _, wc2_cpu = run(["wc", "-l", *files])
                sel_s, sel_kib, _, _ = run(kovra + ["merge", "--ranks", "0-7,31", "-o", trace, job])
                selected = os.path.getsize(trace)
                os.remove(trace)
                wc_mean, wc_cpu = (wc_s + wc2_s) / 2, max((wc_cpu + wc2_cpu) / 2, 1e-3)
                print(f"{n} ranks, {size / 2**20:.0f} MiB in {len(files)} files, round {rnd + 1}, load "
                      f"{load:.1f}: wc -l {wc_s:.2f} s and {wc2_s:.2f} s (before and after), processor {wc_cpu:.3f} s; "
                      f"report {rep_s:.2f} s ({rep_s / wc_mean:.1f}x wc; processor {rep_cpu:.2f} s, {rep_cpu / wc_cpu:.1f}x), peak RSS {rep_kib / 1024:.1f} MiB; "
                      f"merge {mrg_s:.2f} s ({mrg_s / wc_mean:.1f}x wc; processor {mrg_cpu:.2f} s, {mrg_cpu / wc_cpu:.1f}x), peak RSS {mrg_kib / 1024:.1f} MiB, "
                      f"trace {merged / 2**20:.0f} MiB; merge --ranks 0-7,31 {sel_s:.2f} s, peak RSS "
                      f"{sel_kib / 1024:.1f} MiB, trace {selected / 2**20:.1f} MiB", flush=True)
    finally:
        if not args.keep and not args.dir:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
