"""What recording costs a whole training run: examples/train_sim.py on the
simulated GPU, unrecorded and recorded three ways, each run a process of
its own, timed from start to exit; and what GPU telemetry adds to a
recorded run.

    scripts/python bench/demo_overhead.py [--runs 5] [--epochs 2 --steps 4 ...]

Configurations:
  unrecorded        --no-record: no kovra init, the same GPU work
  demo              recorded as scripts/demo does (profiling and stacks on)
  stacks only       profiling off, stacks on
  tracing only      profiling and stacks off
  ..., no telemetry the demo and tracing only without GPU telemetry
                    (--no-telemetry: backend None), to give telemetry's
                    own cost (the demo reads the simulated devices every
                    5 ms) as the ratio of each pair
  memory off        as the demo, without track_memory: the demo's ratio to
                    it is what recording allocations and frees costs
The recorded runs skip the report and the exports (--no-report): reading
the logs afterwards is not part of what recording costs.

The runs are interleaved, one of each configuration per round in a
rotating order, so that load from other work on the machine falls on all
of them alike; a first round warms caches and is not counted. Prints the
median wall time per configuration (and the training loop's own time,
which leaves out interpreter start-up and imports) with the ratio to the
unrecorded run beside its target, and the median CPU time (user + system,
all threads), which load from other work on a shared machine disturbs far
less than wall time. Before any run is counted, the logs of each recorded
configuration are checked: kernel lines with their API times, launch
details and occupancy, and no losses; a configuration that recorded less
stops the script instead of timing as cheap as it is wrong. --check does
one small round and the checks only; --memory runs only the unrecorded run,
the demo and the demo without track_memory. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRAIN_SIM = os.path.join(ROOT, "examples", "train_sim.py")

# (name, options of train_sim.py, target ratio to the unrecorded run)
CONFIGS = [
    ("unrecorded", ["--no-record"], None),
    ("demo", ["--no-report"], 1.5),
    ("stacks only", ["--no-report", "--no-profiling"], 1.1),
    ("tracing only", ["--no-report", "--no-profiling", "--no-stacks"], 1.03),
    ("demo, no telemetry", ["--no-report", "--no-telemetry"], None),
    ("memory off", ["--no-report", "--no-memory"], None),
    ("tracing only, no telemetry", ["--no-report", "--no-profiling", "--no-stacks", "--no-telemetry"], None),
]

# (with telemetry, without, target ratio of the first to the second)
TELEMETRY_PAIRS = [
    ("demo", "demo, no telemetry", 1.02),
    ("tracing only", "tracing only, no telemetry", 1.02),
]
# What tracking memory may cost: the demo (track_memory on) against the same
# recording without it.
MEMORY_TARGET = 1.02

_TRAINED = re.compile(r"trained \d+ steps in ([0-9.]+) s")


def _children_cpu() -> float:
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def run_once(options: list[str], size: list[str], out: str) -> tuple[float, float, float]:
    """Wall time of one whole run, its CPU time (user + system, every thread)
    and the training time it prints."""
    cpu_before = _children_cpu()
    started = time.perf_counter()
    r = subprocess.run([sys.executable, TRAIN_SIM, "--out", out, *size, *options], capture_output=True, text=True,
                       cwd=out)
    wall = time.perf_counter() - started
    cpu = _children_cpu() - cpu_before
    if r.returncode != 0:
        raise SystemExit(f"demo_overhead: train_sim.py {' '.join(options)} failed ({r.returncode}):\n"
                         f"{r.stdout[-2000:]}\n{r.stderr[-2000:]}")
    m = _TRAINED.search(r.stdout)
    if m is None:
        raise SystemExit(f"demo_overhead: no training time in the output of train_sim.py {' '.join(options)}:\n"
                         f"{r.stdout[-2000:]}")
    return wall, cpu, float(m.group(1))


def check_recording(name: str, out: str, memory: bool) -> int:
    """The kernel lines of the run recorded into `out`, each complete; stops
    the script on an incomplete line, a loss or no kernel line at all, and
    on memory lines missing (or present) as `memory` says."""
    kernels = 0
    allocations = 0
    for path in sorted(glob.glob(os.path.join(out, "train_sim.device.*.log"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                record = json.loads(line)
                if record["type"] == "records_lost":
                    raise SystemExit(f"demo_overhead: {name}: the run lost records: {line.strip()}")
                if record["type"] == "memory_event":
                    allocations += 1
                    if not (record["api_name"] and record["bytes"] > 0):
                        raise SystemExit(f"demo_overhead: {name}: a memory line without its API call: "
                                         f"{line.strip()[:400]}")
                if record["type"] != "kernel_event":
                    continue
                kernels += 1
                if not (record["api_start_ns"] > 0 and record["api_exit_ns"] >= record["api_start_ns"]
                        and record["has_details"] and record["max_active_blocks"] > 0 and record["occupancy"] > 0):
                    raise SystemExit(f"demo_overhead: {name}: a kernel line without its API times, launch details "
                                     f"or occupancy: {line.strip()[:400]}")
    if kernels == 0:
        raise SystemExit(f"demo_overhead: {name}: the run wrote no kernel line into {out}")
    if (allocations > 0) != memory:
        raise SystemExit(f"demo_overhead: {name}: {allocations} memory lines with track_memory "
                         f"{'on' if memory else 'off'}")
    return kernels


def check_telemetry(name: str, out: str, expected: bool) -> int:
    """The scope lines of the run recorded into `out`: each carries device
    figures with telemetry, none without; stops the script otherwise."""
    scopes = 0
    for path in sorted(glob.glob(os.path.join(out, "train_sim.scope.*.log"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                record = json.loads(line)
                if record["type"] not in ("scope_begin", "scope_end"):
                    continue
                scopes += 1
                if bool(record["devices"]) != expected or any(d["power_mw"] == 0 for d in record["devices"]):
                    raise SystemExit(f"demo_overhead: {name}: a scope line "
                                     f"{'without device figures' if expected else 'with devices'}: "
                                     f"{line.strip()[:400]}")
    if scopes == 0:
        raise SystemExit(f"demo_overhead: {name}: the run wrote no scope line into {out}")
    return scopes


def main(argv=None) -> int:
    a = argparse.ArgumentParser(description="Whole-run overhead of recording the demo training job.")
    a.add_argument("--runs", type=int, default=5, help="counted runs per configuration (default 5)")
    a.add_argument("--warmup", type=int, default=1, help="uncounted rounds first (default 1)")
    for name in ("epochs", "steps", "layers", "hidden", "batch", "seq", "seed"):
        a.add_argument(f"--{name}", type=int, help="passed to train_sim.py (its default if not given)")
    a.add_argument("--memory", action="store_true",
                   help="only what track_memory costs: the unrecorded run, the demo and the demo without it")
    a.add_argument("--check", action="store_true",
                   help="one round of a small run per configuration, its logs checked, nothing timed")
    args = a.parse_args(argv)
    if args.check:
        args.runs, args.warmup = 1, 0
        for name, value in (("epochs", 1), ("steps", 2)):
            if getattr(args, name) is None:
                setattr(args, name, value)
    if args.runs < 1:
        a.error("--runs must be at least 1")
    size = []
    for name in ("epochs", "steps", "layers", "hidden", "batch", "seq", "seed"):
        if getattr(args, name) is not None:
            size += [f"--{name}", str(getattr(args, name))]

    global CONFIGS
    if args.memory:
        CONFIGS = [c for c in CONFIGS if c[0] in ("unrecorded", "demo", "memory off")]
    walls = {name: [] for name, _, _ in CONFIGS}
    cpus = {name: [] for name, _, _ in CONFIGS}
    loops = {name: [] for name, _, _ in CONFIGS}
    with tempfile.TemporaryDirectory(prefix="kovra-overhead-") as tmp:
        outs = {}
        for i, (name, _, _) in enumerate(CONFIGS):
            outs[name] = os.path.join(tmp, f"config{i}")
            os.makedirs(outs[name])
        rounds = args.warmup + args.runs
        for r in range(rounds):
            # Rotate who goes first, so no configuration always follows another.
            order = CONFIGS[r % len(CONFIGS):] + CONFIGS[:r % len(CONFIGS)]
            for name, options, _ in order:
                wall, cpu, loop = run_once(options, size, outs[name])
                if r >= args.warmup:
                    walls[name].append(wall)
                    cpus[name].append(cpu)
                    loops[name].append(loop)
            if r == 0:
                for name, options, _ in CONFIGS:
                    if "--no-record" not in options:
                        kernels = check_recording(name, outs[name], "--no-memory" not in options)
                        scopes = check_telemetry(name, outs[name], "--no-telemetry" not in options)
                        print(f"{name}: {kernels} complete kernel lines, {scopes} scope lines", file=sys.stderr,
                              flush=True)
            print(f"round {r + 1}/{rounds}{' (warm-up)' if r < args.warmup else ''} done", file=sys.stderr,
                  flush=True)
    if args.check:
        return 0

    base_wall = statistics.median(walls["unrecorded"])
    base_cpu = statistics.median(cpus["unrecorded"])
    base_loop = statistics.median(loops["unrecorded"])
    print(f"train_sim.py {' '.join(size) or '(default size)'}: {args.runs} runs per configuration, "
          f"median wall time of the whole process and of the training loop")
    header = ["configuration", "wall", "min..max", "ratio", "target", "", "loop", "ratio", "cpu", "ratio"]
    rows = []
    for name, _, target in CONFIGS:
        wall, loop, cpu = statistics.median(walls[name]), statistics.median(loops[name]), statistics.median(cpus[name])
        ratio = wall / base_wall
        verdict = "" if target is None else ("ok" if ratio <= target else "OVER")
        rows.append([name, f"{wall:.3f} s", f"{min(walls[name]):.3f}..{max(walls[name]):.3f}", f"{ratio:.3f}x",
                     "-" if target is None else f"<= {target}x", verdict, f"{loop:.3f} s",
                     f"{loop / base_loop:.3f}x" if base_loop else "-", f"{cpu:.3f} s",
                     f"{cpu / base_cpu:.3f}x" if base_cpu else "-"])
    print_table(header, rows)

    if "memory off" in walls and "demo" in walls:
        on, off = statistics.median(walls["demo"]), statistics.median(walls["memory off"])
        on_cpu, off_cpu = statistics.median(cpus["demo"]), statistics.median(cpus["memory off"])
        ratio = on / off
        print(f"track_memory on (demo) against off: {ratio:.3f}x wall, {on_cpu / off_cpu:.3f}x cpu "
              f"(target <= {MEMORY_TARGET}x wall: {'ok' if ratio <= MEMORY_TARGET else 'OVER'})")
    pairs = [pair for pair in TELEMETRY_PAIRS if pair[0] in walls and pair[1] in walls]
    if pairs:
        print("GPU telemetry: each configuration with it against the same without (median of each)")
        header = ["configuration", "wall ratio", "target", "", "loop ratio", "cpu ratio"]
        rows = []
        for on, off, target in pairs:
            ratio = statistics.median(walls[on]) / statistics.median(walls[off])
            rows.append([on, f"{ratio:.3f}x", f"<= {target}x", "ok" if ratio <= target else "OVER",
                         f"{statistics.median(loops[on]) / statistics.median(loops[off]):.3f}x",
                         f"{statistics.median(cpus[on]) / statistics.median(cpus[off]):.3f}x"])
        print_table(header, rows)
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    return 0


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    for row in [header] + rows:
        print("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))


if __name__ == "__main__":
    sys.exit(main())
