"""What a Python launch stack costs per launch: kernels launched from a
20-frame Python stack on the simulated GPU, in one process, with stacks off
(the baseline) and with each kind of stack on.

    scripts/python bench/python_stacks.py [--launches 20000] [--rounds 7]

Configurations, each a session of its own in this process:
  off               enable_stack_trace=False: no stack captured
  native            the native stack (enable_stack_trace=True)
  python            python_stacks=True, frames read through the internal layout
  python (public)   python_stacks=True, frames read through the public C API
The launches go through the program-extension stand-in the tests build
(kovra_stack_test_ext), which keeps the interpreter lock held as most GPU
libraries do, so that the public-API reader can serve them too.

The rounds are interleaved, one session per configuration per round in a
rotating order, so that load from other work on the machine falls on all of
them alike; the first round warms the caches and is not counted. Times are
the processor time of the launching thread, which leaves out the waits for
the recorder's and the simulator's own threads that dominate wall time on a
loaded machine. Prints the median and the lowest time per launch of each
configuration, its excess over the baseline and the ratio to it. Each
session checks that every launch is a kernel line, with a stack exactly
where one is captured. Not part of the test suite.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time

import _kovra_client as kovra
import kovra_sim as sim
import kovra_stack_test_ext as ext

DEPTH = 20  # Python frames on the stack of each launch

CONFIGS = [
    ("off", dict(enable_stack_trace=False), None),
    ("native", dict(enable_stack_trace=True), None),
    ("python", dict(python_stacks=True), "internal"),
    ("python (public)", dict(python_stacks=True), "public"),
]


def launches(n: int) -> int:
    launch = ext.launch_holding_lock
    start = time.thread_time_ns()
    for _ in range(n):
        launch("k")
    return time.thread_time_ns() - start


def at_depth(frames: int, n: int) -> int:
    # This frame and launches() count as two.
    if frames <= 2:
        return launches(n)
    return at_depth(frames - 1, n)


def check_session(name: str, base: str, launched: int, stacks: bool) -> None:
    """Every launch of the session a kernel line, with a stack exactly when
    the configuration captures one: a session that recorded less would time as
    cheap as it is wrong."""
    kernels = 0
    with open(f"{base}.device.0.log", encoding="utf-8") as f:
        for line in f:
            if not line.startswith('{"type":"kernel_event"'):
                continue
            kernels += 1
            has_stack = '"stack_trace":""' not in line
            if has_stack != stacks:
                raise SystemExit(f"python_stacks: {name}: a kernel line {'without' if stacks else 'with'} a stack: "
                                 f"{line[:300]}")
    if kernels != launched:
        raise SystemExit(f"python_stacks: {name}: {launched} launches gave {kernels} kernel lines")


def session(name: str, base: str, options: dict, reader: str | None, n: int) -> float:
    if reader:
        kovra._python_frame_reader(reader)
    sim.reset(seed=1)
    if not kovra.init("bench", log_path=base, enable_profiling=False, **options):
        raise SystemExit(f"python_stacks: {name}: init refused to start a session")
    if ext.launch_holding_lock("k") != 0:
        raise SystemExit(f"python_stacks: {name}: the platform refused the launch")
    at_depth(DEPTH - 2, 200)  # warm: the first launch of a call path builds its stack
    ns = at_depth(DEPTH - 2, n)
    kovra.shutdown()
    check_session(name, base, 1 + 200 + n, name != "off")
    return ns / n


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--launches", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    internal = kovra._python_frame_reader()
    configs = [c for c in CONFIGS if c[2] != "internal" or internal == "internal"]
    times = {name: [] for name, _, _ in configs}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds + 1):
            order = configs[r % len(configs):] + configs[:r % len(configs)]
            for name, options, reader in order:
                per_launch = session(name, f"{tmp}/{r}-{name.replace(' ', '_')}", options, reader, args.launches)
                if r > 0:
                    times[name].append(per_launch)
    if internal == "internal":
        kovra._python_frame_reader("internal")
    base = statistics.median(times["off"])
    print(f"{args.launches} launches per session, {args.rounds} rounds, {DEPTH} Python frames per launch")
    low = min(times["off"])
    print(f"{'configuration':18} {'median':>12} {'over off':>10} {'ratio':>7} {'lowest':>12} {'over off':>10}"
          f" {'ratio':>7}")
    for name, _, _ in configs:
        t, m = statistics.median(times[name]), min(times[name])
        print(f"{name:18} {t / 1000:9.3f} us {(t - base) / 1000:7.3f} us {t / base:6.2f}x"
              f" {m / 1000:9.3f} us {(m - low) / 1000:7.3f} us {m / low:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
