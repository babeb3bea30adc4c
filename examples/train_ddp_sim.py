"""The demo's transformer trained data-parallel over N ranks on the simulated
GPU, each rank recorded by kovra into one folder.

Run without `RANK` in the environment it is the launcher: it starts one
process of itself per rank with `RANK`, `WORLD_SIZE` and `LOCAL_RANK` set
(as torchrun does), waits for them, and prints `kovra report` over the
folder. Each rank runs the training of train_sim.py with what a
data-parallel wrapper adds:

- the parameters are broadcast from rank 0 once at set-up, and the model's
  buffers at the start of every forward pass;
- during the backward pass each gradient bucket (see `Model.bucket_params`)
  is all-reduced on a communication stream as soon as its gradients are
  complete, so communication overlaps the rest of the backward pass; the
  optimizer waits for the last bucket (on the device, as after an event).

`--straggler R --delay-ms D` makes rank R arrive D ms late at one collective
of every step: the first gradient all-reduce (`--delay-in backward`, the
default) or the buffer broadcast before the forward pass (`--delay-in
forward`). The delay is the simulated platform's straggler control: as if the
rank's GPU had taken D ms longer over the work before that collective.

    scripts/demo --ranks 4
    scripts/demo --ranks 4 --straggler 2 --delay-ms 20 --out /tmp/ddp
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_sim  # noqa: E402

APP_NAME = "train_ddp_sim"
MEET_ENV = "KOVRA_DDP_MEET"  # the folder where the ranks' collectives meet, set by the launcher
BARRIER_POLL_S = 0.002


def parse_args(argv, prog: str | None = None):
    a = train_sim.build_parser(prog, "Train the demo's transformer data-parallel over several ranks on the "
                                     "simulated GPU, each rank recorded by kovra.")
    a.add_argument("--ranks", type=int, default=2, help="ranks (processes) of the job")
    a.add_argument("--straggler", type=int, default=None, metavar="R", help="the rank that arrives late")
    a.add_argument("--delay-ms", type=float, default=0.0, metavar="D",
                   help="how late the straggler arrives, once per step")
    a.add_argument("--delay-in", choices=("backward", "forward"), default="backward",
                   help="the collective the straggler is late for: the first gradient all-reduce of the backward "
                        "pass, or the buffer broadcast before the forward pass")
    opts, args = train_sim.options_from(a, a.parse_args(argv))
    if args.ranks < 1:
        a.error("--ranks must be at least 1")
    if args.straggler is not None and not 0 <= args.straggler < args.ranks:
        a.error(f"--straggler must be a rank of the job, 0 to {args.ranks - 1}")
    if args.delay_ms < 0:
        a.error("--delay-ms must not be negative")
    if args.delay_ms and args.straggler is None:
        a.error("--delay-ms needs --straggler")
    return opts, args


# ---------------------------------------------------------------------------
# One rank.

class Ddp:
    """What the data-parallel wrapper issues around the training step."""

    def __init__(self, sim, gpu, kovra, model, compute: int, comm: int, rank: int, delay_ns: int,
                 delay_in: str) -> None:
        self.sim, self.gpu, self.kovra, self.model = sim, gpu, kovra, model
        self.compute, self.comm = compute, comm
        self.rank, self.delay_ns, self.delay_in = rank, delay_ns, delay_in

    def _check(self, what: str, code: int) -> None:
        if code != 0:
            raise RuntimeError(f"{what} failed with CUDA error {code}")

    def _straggle(self, where: str) -> None:
        if self.delay_ns and where == self.delay_in:
            self.sim.set_collective_delay(self.delay_ns, 1)

    def _compute_waits_for_comm(self) -> None:
        # What waiting for an event recorded on the communication stream does.
        self.sim.stream_wait(self.compute, self.sim.stream_ready(self.comm))

    def broadcast_parameters(self) -> None:
        for n in self.model.bucket_params():
            self._check("broadcast", self.sim.broadcast(4 * n, stream=self.comm, root=0,
                                                        ready_ns=self.sim.stream_ready(self.compute)))
        self._compute_waits_for_comm()

    def broadcast_buffers(self) -> None:
        # Layer norms keep no running statistics here; the buffers are the
        # position ids and the causal mask.
        s = self.model.s
        with self.kovra.Scope("broadcast_buffers"):
            self._straggle("forward")
            self._check("broadcast", self.sim.broadcast(8 * s.seq + s.seq * s.seq, stream=self.comm, root=0,
                                                        ready_ns=self.sim.stream_ready(self.compute)))
            self._compute_waits_for_comm()

    def bucket_ready(self, index: int) -> None:
        if index == len(self.model.bucket_params()) - 1:  # the first bucket of the backward pass
            self._straggle("backward")
        n = self.model.bucket_params()[index]
        self._check("all-reduce", self.sim.all_reduce(4 * n, stream=self.comm,
                                                      ready_ns=self.sim.stream_ready(self.compute)))

    def finish_gradients(self) -> None:
        # The optimizer's kernels wait on the device for the last bucket.
        self._compute_waits_for_comm()


def barrier(folder: str, rank: int, world_size: int, name: str, timeout_s: float = 120.0) -> None:
    """Waits on the host, without the GPU, until every rank got here: the
    ranks start their recorded work together, whatever their start-up took."""
    open(os.path.join(folder, f"{name}.{rank}"), "w").close()
    deadline = time.monotonic() + timeout_s
    while not all(os.path.exists(os.path.join(folder, f"{name}.{r}")) for r in range(world_size)):
        if time.monotonic() > deadline:
            raise RuntimeError(f"ranks missing at the {name} barrier after {timeout_s:.0f} s")
        time.sleep(BARRIER_POLL_S)


def train_rank(opts, args, sim, kovra, rank: int, world_size: int, meet: str, progress=None) -> list[float]:
    gpu = train_sim.SimGpu(sim)
    shape = opts.shape
    delay_ns = int(args.delay_ms * 1e6) if args.straggler == rank else 0
    with kovra.Scope("setup"):
        gpu.load_modules()
        compute, copy_stream, comm = gpu.create_stream(), gpu.create_stream(), gpu.create_stream()
        # The ranks run one model on equal batches: the same kernels, the same durations.
        model = train_sim.Model(shape, gpu, compute, opts.seed)
        ddp = Ddp(sim, gpu, kovra, model, compute, comm, rank, delay_ns, args.delay_in)
        for n in model.bucket_params():
            gpu.copy("HtoD", 4 * n)                                  # weights to the device
        barrier(meet, rank, world_size, "setup")
        ddp.broadcast_parameters()
        # The optimizer state is zeroed once the parameters are in place;
        # the first step's work queues behind it on every rank alike.
        for n in model.bucket_params():
            for _ in ("exp_avg", "exp_avg_sq"):
                gpu.memset(4 * n, stream=compute, asynchronous=True)

    losses = []
    kovra.system_start("training")
    with kovra.Scope("train"):
        for epoch in range(opts.epochs):
            with kovra.Scope("epoch", f"epoch={epoch}"):
                loader = train_sim.Loader(kovra, gpu, shape, opts.steps, copy_stream, epoch)
                for step, _ in enumerate(loader):
                    with kovra.Scope("step", f"epoch={epoch} step={step}"):
                        with kovra.Scope("forward"):
                            ddp.broadcast_buffers()
                            model.forward()
                        with kovra.Scope("backward"):
                            model.backward(bucket_ready=ddp.bucket_ready)
                            ddp.finish_gradients()
                        with kovra.Scope("optimizer"):
                            model.optimizer_step()
                        # The loss is read back (which waits for the GPU) once an
                        # epoch: in between the host runs ahead and the GPU sets the pace.
                        if step == opts.steps - 1:
                            losses.append(model.loss_value(epoch * opts.steps + step))
                if progress:
                    progress(f"epoch {epoch}: loss {losses[-1]:.3f}")
    kovra.system_stop("training")
    gpu.synchronize()
    return losses


def run_rank(opts, args, rank: int, world_size: int, meet: str) -> int:
    import _kovra_client as kovra
    import kovra_sim as sim

    base = os.path.join(args.out, f"{APP_NAME}.rank{rank}")
    sim.reset(seed=opts.seed)
    if not sim.collective_init(os.path.join(meet, "collectives"), rank, world_size):
        print(f"{APP_NAME}: rank {rank} could not join the group in {meet}", file=sys.stderr)
        return 1
    if args.no_record:
        train_rank(opts, args, sim, train_sim.Unrecorded(), rank, world_size, meet)
        return 0
    with train_sim.recorder_console(base + ".console.log") as terminal:
        if not kovra.init(app_name=APP_NAME, log_path=base, enable_kernel_details=True,
                          enable_profiling=not args.no_profiling, enable_stack_trace=not args.no_stacks):
            print(f"{APP_NAME}: kovra could not open its logs at {base}", file=sys.stderr)
            return 1
        try:
            progress = (lambda text: print(f"rank 0: {text}", file=terminal)) if rank == 0 else None
            train_rank(opts, args, sim, kovra, rank, world_size, meet, progress)
        finally:
            kovra.shutdown()
    return 0


# ---------------------------------------------------------------------------
# The launcher.

def remove_previous(out: str) -> None:
    for name in os.listdir(out):
        if name.startswith(APP_NAME + ".") and name.endswith((".log", ".trace.json")):
            os.remove(os.path.join(out, name))


def launch(argv, opts, args) -> int:
    try:
        os.makedirs(args.out, exist_ok=True)
        remove_previous(args.out)
    except OSError as e:
        print(f"{APP_NAME}: cannot use {args.out} for the logs: {e}", file=sys.stderr)
        return 1
    meet = tempfile.mkdtemp(prefix="kovra-ddp-")
    started = time.monotonic()
    procs = []
    try:
        for rank in range(args.ranks):
            env = dict(os.environ, RANK=str(rank), WORLD_SIZE=str(args.ranks), LOCAL_RANK=str(rank),
                       **{MEET_ENV: meet})
            procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), *argv], env=env))
        codes = [p.wait() for p in procs]
    except BaseException:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        raise
    finally:
        shutil.rmtree(meet, ignore_errors=True)
    failed = [r for r, c in enumerate(codes) if c != 0]
    if failed:
        print(f"{APP_NAME}: ranks {', '.join(map(str, failed))} failed", file=sys.stderr)
        return 1
    steps = opts.epochs * opts.steps
    print(f"trained {steps} steps on {args.ranks} ranks in {time.monotonic() - started:.2f} s\n", flush=True)
    if args.no_record:
        return 0
    status = 0 if args.no_report else train_sim.kovra_tool("report", args.out)
    outputs = [("logs", os.path.join(args.out, APP_NAME + ".rank{N}.{device,scope,system}.N.log"))]
    if not args.no_export and not args.no_report:
        trace = os.path.join(args.out, APP_NAME + ".trace.json")
        status = status or train_sim.kovra_tool("merge", "-o", trace, args.out)
        outputs.append(("Chrome trace of all ranks (ui.perfetto.dev or chrome://tracing)", trace))
    print()
    for what, path in outputs:
        print(f"{what}: {path}")
    return status


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    opts, args = parse_args(argv)
    if "RANK" in os.environ and MEET_ENV in os.environ:
        return run_rank(opts, args, int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"]), os.environ[MEET_ENV])
    return launch(argv, opts, args)


if __name__ == "__main__":
    sys.exit(main())
