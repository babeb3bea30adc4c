"""Makes a set of small recordings that between them hold every record type
and every optional member the recorder writes, each from the configuration
that adds it, on the simulated GPU:

| name          | what it adds                                                     |
|---------------|------------------------------------------------------------------|
| demo          | the training example: every channel, profiling groups, stacks    |
| ranks         | two ranks of one job (RANK, WORLD_SIZE): run_info                |
| lossy         | losses of CUPTI, PC sampling, a failed subscription, the files   |
| graph         | kernels of a graph launch: graph_id and graph_node_id            |
| nvtx          | NVTX ranges as scopes, with and without a domain tag             |
| python_stacks | launch stacks made of Python frames                              |

    python recordings.py OUT_DIR

writes them below OUT_DIR (a folder each) and prints their log files by
recording as JSON. A record type or optional member the recorder gains needs
a configuration here that writes it (or formatter_lines.cpp, where no
recording of the build can): the schema test fails until every record type
has been validated. `make_recordings` does the same for a test. The NVTX
recording needs the NVTX caller library of tests/nvtx, named by
KOVRA_NVTX_CALLER (ctest sets it).
"""

import glob
import json
import os
import re
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

DEMO_SIZE = ["--epochs", "1", "--steps", "2", "--layers", "1", "--hidden", "64", "--seq", "32", "--batch", "2",
             "--seed", "3"]

RANK = """
import os
import _kovra_client as kovra
import kovra_sim as sim

sim.reset(seed=int(os.environ["RANK"]))
assert kovra.init("worker", enable_profiling=False)
with kovra.Scope("step"):
    sim.launch_kernel("allreduce", duration_ns=5_000)
    sim.synchronize()
kovra.shutdown()
"""

# Three sessions, one base path each: records dropped by CUPTI and PC samples
# it could not hold; GPU tracing that never started; lines the files could
# not take while their folder could not be made.
LOSSY = """
import os
import _kovra_client as kovra
import kovra_sim as sim

sim.reset(seed=1)
assert kovra.init("lossy", log_path="dropped", enable_profiling=True)
sim.drop_activity_records(3)
with kovra.Scope("work"):
    for _ in range(6):
        sim.launch_kernel("k", grid=(8,), block=(256,), duration_ns=200_000)
    sim.inject_dropped_pc_samples(5)
    sim.synchronize()
kovra.shutdown()

sim.reset(seed=1)
sim.inject("cuptiSubscribe", 39)
assert kovra.init("lossy", log_path="unsubscribed", enable_profiling=False)
with kovra.Scope("work"):
    sim.launch_kernel("k")
kovra.shutdown()

sim.reset(seed=1)
open("blocker", "w").close()
assert kovra.init("lossy", log_path="blocker/sub/run", enable_profiling=False)
with kovra.Scope("lost"):
    pass
os.remove("blocker")
with kovra.Scope("kept"):
    sim.launch_kernel("k")
    sim.synchronize()
kovra.shutdown()
"""

# A graph captured from a stream and launched twice, through the simulated
# platform's runtime entry points.
GRAPH = """
import ctypes
import _kovra_client as kovra
import kovra_sim as sim

rt = ctypes.CDLL("libkovra_cudasim.so")  # the library kovra_sim already loaded
sim.reset(seed=1)
assert kovra.init("graph", log_path="run", enable_profiling=False)
stream = sim.create_stream()
graph, graph_exec = ctypes.c_void_p(), ctypes.c_void_p()
with kovra.Scope("capture"):
    assert rt.cudaStreamBeginCapture(ctypes.c_void_p(stream), 0) == 0
    for name in ("layer0", "layer1", "layer2"):
        assert sim.launch_kernel(name, stream=stream, duration_ns=2_000) == 0
    assert rt.cudaStreamEndCapture(ctypes.c_void_p(stream), ctypes.byref(graph)) == 0
    assert rt.cudaGraphInstantiate(ctypes.byref(graph_exec), graph, ctypes.c_ulonglong(0)) == 0
with kovra.Scope("replay"):
    for _ in range(2):
        assert rt.cudaGraphLaunch(graph_exec, ctypes.c_void_p(stream)) == 0
    sim.launch_kernel("outside_graph", stream=stream)
    sim.synchronize(stream=stream)
kovra.shutdown()
"""

NVTX = """
import ctypes, os
import _kovra_client as kovra
import kovra_sim as sim

lib = ctypes.CDLL(os.environ["KOVRA_NVTX_CALLER"])
lib.caller_push.argtypes = [ctypes.c_char_p]
lib.caller_domain_push.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
lib.caller_domain_pop.argtypes = [ctypes.c_char_p]
sim.reset(seed=1)
assert kovra.init("nvtx", log_path="run", enable_profiling=False, capture_nvtx=True)
assert lib.caller_push(b"step") == 0
sim.launch_kernel("inside", duration_ns=1_000)
lib.caller_domain_push(b"data", b"load", 0)
with kovra.Scope("py"):
    sim.launch_kernel("deep", duration_ns=1_000)
lib.caller_domain_pop(b"data")
lib.caller_pop()
lib.caller_push(b"open at shutdown")
kovra.shutdown()
lib.caller_pop()
"""

PYTHON_STACKS = """
import _kovra_client as kovra
import kovra_sim as sim


def layer(name):
    sim.launch_kernel(name, duration_ns=1_000)
    sim.memcpy(kind="DtoH", bytes=256)


def forward():
    layer("linear")
    sim.memset(bytes=64)


sim.reset(seed=1)
assert kovra.init("stacks", log_path="run", enable_profiling=False, python_stacks=True)
with kovra.Scope("forward"):
    forward()
kovra.shutdown()
"""

PROGRAMS = {"lossy": LOSSY, "graph": GRAPH, "nvtx": NVTX, "python_stacks": PYTHON_STACKS}
NAMES = ["demo", "ranks", *PROGRAMS]
LOG_FILE = re.compile(r"\.(device|scope|system)\.[0-9]+\.log$")


def _run(args, cwd, env=None, timeout=300):
    done = subprocess.run(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args[:3])} in {cwd} failed ({done.returncode}):\n"
                           f"{done.stdout.decode('utf-8', 'replace')}\n{done.stderr.decode('utf-8', 'replace')}")


def _program(folder, code, env=None):
    path = os.path.join(folder, "program.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(code))
    _run([sys.executable, path], folder, env)


def log_files(folder):
    """The record files below a folder (the demo's console log is not one)."""
    found = glob.glob(os.path.join(glob.escape(folder), "**", "*.log"), recursive=True)
    return sorted(p for p in found if LOG_FILE.search(p))


def make_recordings(out_dir, names=NAMES):
    """Records each named configuration into out_dir/<name>; returns
    {name: [log file, ...]}."""
    made = {}
    for name in names:
        folder = os.path.join(out_dir, name)
        os.makedirs(folder, exist_ok=True)
        if name == "demo":
            _run([sys.executable, os.path.join(ROOT, "examples", "train_sim.py"), "--out", folder, "--no-report",
                  *DEMO_SIZE], folder, timeout=600)
        elif name == "ranks":
            for rank in range(2):
                env = dict(os.environ, RANK=str(rank), WORLD_SIZE="2", LOCAL_RANK=str(rank), KOVRA_RUN_ID="job-7")
                _program(folder, RANK, env)
        else:
            if name == "nvtx" and not os.environ.get("KOVRA_NVTX_CALLER"):
                raise RuntimeError("KOVRA_NVTX_CALLER must name the NVTX caller library of tests/nvtx")
            _program(folder, PROGRAMS[name])
        made[name] = log_files(folder)
        if not made[name]:
            raise RuntimeError(f"recording {name} wrote no log file in {folder}")
    return made


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(json.dumps(make_recordings(sys.argv[1]), indent=1))
