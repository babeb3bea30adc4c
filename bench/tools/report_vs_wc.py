"""Measures `kovra report` on a generated recording against `wc -l` of the
same files, and the report's peak memory at two log sizes (flat memory
means the larger log costs no more).

    scripts/python bench/tools/report_vs_wc.py [--gb 1.0] [--dir DIR] [--keep] [--export]

Writes the recording (64 MiB rotations, like the recorder) under DIR or a
temporary folder, then runs each command as its own process. Not part of
the test suite: it needs a few GB of disk and some minutes.
"""

from __future__ import annotations

import argparse
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

from logmaker import Recording  # noqa: E402

KERNELS = ["volta_sgemm_128x64_nn", "void at::native::vectorized_elementwise_kernel<4, at::native::relu>",
           "cudnn::winograd_nonfused::winogradForwardData4x4", "void at::native::reduce_kernel<512, 1>",
           "ampere_fp16_s16816gemm_fp16_256x128_ldg8_f2f_stages_32x3_nn", "void cutlass::Kernel<Sm80Gemm>",
           "softmax_warp_forward<float, 10>", "adam_update_kernel"]


def generate(base: str, target_bytes: int, seed: int = 1) -> None:
    rng = random.Random(seed)
    rec = Recording(base, "7c1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", rotate_bytes=64 << 20)
    rec.init()
    t = 1000
    corr = 0
    step = 0
    check_every = 200
    while True:
        rec.scope("scope_begin", "step", t, "train|step", 1, tag=f"step={step}")
        for phase in ("forward", "backward", "optimizer"):
            path = f"train|step|{phase}"
            rec.scope("scope_begin", phase, t, path, 2)
            for _ in range(12):
                corr += 1
                a0 = t + rng.randint(100, 900)
                start = a0 + rng.randint(1000, 5000)
                end = start + int(rng.lognormvariate(10, 0.8))
                rec.kernel(rng.choice(KERNELS), rng.choice((7, 13)), start, end, (a0, a0 + 4000), corr, path,
                           stack="train.py:88 step|model.py:41 forward")
                t = end
            rec.scope("scope_end", phase, t, path, 2)
        corr += 1
        rec.memcpy(7, t, t + 40_000, (t - 500, t + 40_500), corr, 8 << 20, scope="train|step")
        for line in range(4):
            rec.pc_sample(t, corr - 3, rng.randint(1, 50), "long_scoreboard", "model.cu", 100 + line,
                          KERNELS[line])
        t += 41_000
        rec.scope("scope_end", "step", t, "train|step", 1, tag=f"step={step}")
        step += 1
        if step % check_every == 0 and total_size(base) >= target_bytes:
            break
    rec.shutdown(t + 1000)
    rec.close()


def log_files(base: str) -> list[str]:
    return sorted(glob.glob(glob.escape(base) + ".*.*.log"))


def total_size(base: str) -> int:
    return sum(os.path.getsize(p) for p in log_files(base))


def run(cmd: list[str]) -> tuple[float, int, float]:
    """Wall time, peak resident memory (KiB) and CPU time (user + system,
    with the processes it waited for) of one child process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - t0
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{cmd[:4]} failed: {err}")
    return elapsed, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--gb", type=float, default=1.0)
    ap.add_argument("--dir")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--export", action="store_true", help="also time the Chrome export and its peak memory")
    args = ap.parse_args()
    folder = args.dir or tempfile.mkdtemp(prefix="kovra-bench-")
    os.makedirs(folder, exist_ok=True)
    env_py = [sys.executable, "-m", "kovra", "report"]
    os.environ["PYTHONPATH"] = os.path.join(ROOT, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
    try:
        results = []
        for label, size in (("small", int(args.gb * (1 << 30) / 8)), ("full", int(args.gb * (1 << 30)))):
            base = os.path.join(folder, f"bench-{label}")
            if not log_files(base):
                t0 = time.perf_counter()
                generate(base, size)
                print(f"generated {total_size(base) / 2**20:.0f} MiB in {len(log_files(base))} files "
                      f"({time.perf_counter() - t0:.1f} s)", flush=True)
            files = log_files(base)
            wc_s, _, wc_cpu = run(["wc", "-l", *files])
            rep_s, rep_kib, rep_cpu = run(env_py + [base])
            results.append((label, total_size(base), wc_s, rep_s, rep_kib))
            print(f"{label}: {total_size(base) / 2**20:.0f} MiB  wc -l {wc_s:.2f} s ({wc_cpu:.2f} s CPU)  "
                  f"kovra report {rep_s:.2f} s ({rep_cpu:.2f} s CPU)  ratio {rep_s / wc_s:.1f}x wall, "
                  f"{rep_cpu / max(wc_cpu, 1e-3):.1f}x CPU  report peak RSS {rep_kib / 1024:.1f} MiB", flush=True)
            if args.export:
                trace = os.path.join(folder, f"bench-{label}.trace.json")
                exp_s, exp_kib, _ = run([sys.executable, "-m", "kovra", "export", "--format", "chrome", "-o", trace, base])
                print(f"{label}: kovra export --format chrome {exp_s:.2f} s, peak RSS {exp_kib / 1024:.1f} MiB, "
                      f"trace {os.path.getsize(trace) / 2**20:.0f} MiB", flush=True)
                os.remove(trace)
        (_, s_bytes, _, _, s_kib), (_, f_bytes, _, f_s, f_kib) = results
        print(f"report throughput {f_bytes / 2**20 / f_s:.0f} MiB/s; peak memory {s_kib / 1024:.1f} MiB at "
              f"{s_bytes / 2**20:.0f} MiB of log, {f_kib / 1024:.1f} MiB at {f_bytes / 2**20:.0f} MiB of log")
    finally:
        if not args.keep and not args.dir:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
