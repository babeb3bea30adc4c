"""What profiling costs a loop whose outermost scope is each step, the common
way to mark steps (`for step: with Scope("step"): ...`), and how long the
closing thread spends leaving that scope.

    scripts/python bench/step_scopes.py [--steps 200] [--kernels 20] [--rounds 5]

Each round runs, in a process of its own and in rotating order:
  unrecorded   the loop without kovra
  profiled     the loop recorded with profiling on, stacks off
and prints the median wall and processor time of the loop (from the first
step to the return of shutdown, so that writing every sample is included)
with the ratio of profiled to unrecorded, the p50 and p99 of the time the
closing thread spent in each step scope's end (`Scope.__exit__`), and the
bytes of the log files. A recorded run first checks that every sample the
simulated platform took is in the scope file. A first round warms caches and
is not counted. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r'''
import glob, json, os, sys, time
import kovra_sim as sim
steps, kernels, record, base = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
sim.reset(seed=3)
functions = [{"name": f"k{i}", "instructions": 48, "source_file": f"ops/k{i}.cu", "source_dir": "/src",
              "first_line": 10} for i in range(4)]
exits = []
if record:
    import _kovra_client as kovra
    kovra.init("steps", log_path=base, enable_profiling=True, enable_stack_trace=False)
sim.load_module(functions=functions)
wall0, cpu0 = time.perf_counter(), time.process_time()
for step in range(steps):
    if record:
        scope = kovra.Scope("step", f"step={step}")
        scope.__enter__()
    for k in range(kernels):
        sim.launch_kernel(f"k{k % 4}", grid=(16,), block=(256,), duration_ns=50_000)
    if record:
        t = time.perf_counter_ns()
        scope.__exit__(None, None, None)
        exits.append(time.perf_counter_ns() - t)
sim.synchronize()
if record:
    kovra.shutdown()
wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
written = 0
files = 0
if record:
    for path in glob.glob(base + ".*.log"):
        files += os.path.getsize(path)
    for path in glob.glob(base + ".scope.*.log"):
        with open(path) as f:
            for line in f:
                if line.startswith('{"type":"profile_sample"') and '"sample_count"' in line:
                    written += json.loads(line)["sample_count"]
    if written != sim.pc_samples_taken():
        sys.exit(f"samples written {written} != taken {sim.pc_samples_taken()}")
print(json.dumps({"wall": wall, "cpu": cpu, "exits": exits, "bytes": files}))
'''


def run(steps: int, kernels: int, record: bool) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([sys.executable, "-c", CHILD, str(steps), str(kernels), "1" if record else "0",
                              os.path.join(tmp, "run")], capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(f"run failed: {out.stderr.strip()}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def percentile(values: list[int], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--kernels", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    results = {False: [], True: []}
    for r in range(args.rounds + 1):
        order = [False, True] if r % 2 == 0 else [True, False]
        for record in order:
            result = run(args.steps, args.kernels, record)
            if r > 0:
                results[record].append(result)
    med = {k: {m: statistics.median(x[m] for x in v) for m in ("wall", "cpu")} for k, v in results.items()}
    exits = [e for x in results[True] for e in x["exits"]]
    print(f"{args.steps} steps of {args.kernels} kernels, each step an outermost scope, "
          f"{args.rounds} rounds (medians)")
    for name, record in (("unrecorded", False), ("profiled", True)):
        print(f"  {name:<11} wall {med[record]['wall']:.3f} s  processor {med[record]['cpu']:.3f} s")
    print(f"  ratio       wall {med[True]['wall'] / med[False]['wall']:.2f}x (target <= 1.3x)  "
          f"processor {med[True]['cpu'] / med[False]['cpu']:.2f}x")
    print(f"  scope end on the closing thread: p50 {percentile(exits, 50) / 1e6:.3f} ms  "
          f"p99 {percentile(exits, 99) / 1e6:.3f} ms (target p99 <= 2 ms)")
    print(f"  log files {statistics.median(x['bytes'] for x in results[True]) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
