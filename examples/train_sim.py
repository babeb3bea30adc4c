"""A small transformer language model trained on the simulated GPU, recorded by kovra.

The loop is written as one writes a training script: a data-loading thread
collates batches and copies them to the device on a copy stream of its own,
the main thread runs forward, backward and the optimizer on a compute stream,
and `kovra.Scope` marks each part. The "framework" underneath is a thin layer
over `kovra_sim` that launches the kernels a transformer step really runs
(cuBLAS GEMMs, ATen element-wise, softmax and layer-norm kernels, a fused
Adam of our own) with their grid and block shapes, registers, shared memory
and a duration from a simple cost model. Everything is deterministic for a
seed.

After the run it prints `kovra report`, writes a Chrome trace and an HTML
timeline next to the logs, and says where everything is.

    scripts/demo                       # 2 epochs of 4 steps into ./kovra-logs
    scripts/demo --epochs 3 --steps 20 --layers 4 --out /tmp/run
    scripts/demo --no-record --no-report   # the same GPU work, not recorded
    scripts/demo --leak                    # a step-by-step leak for the report to find

The run allocates like a training script: weights and optimizer state at
set-up, activations in every step's forward, freed after its backward;
`--leak` makes each step keep a small buffer, which the report's device
memory section flags as growth.

`--no-record`, `--no-profiling`, `--no-stacks`, `--no-memory` and `--no-report` exist to
measure what recording costs (bench/demo_overhead.py); the GPU work of a
run is the same with any of them.

`plan(options)` works out, without a GPU, exactly what a run issues (kernels
with their durations, copies, sets, scopes): the same training code runs
against a counting stand-in of the GPU and of the recorder.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import dataclasses
import glob
import math
import os
import queue
import random
import subprocess
import sys
import threading
import time

APP_NAME = "train_sim"


# ---------------------------------------------------------------------------
# Kernels, as the libraries that ship them name and build them.

@dataclasses.dataclass(frozen=True)
class Kernel:
    name: str
    registers: int
    static_shared: int = 0
    instructions: int = 32
    source: tuple[str, str, int] | None = None  # (file, directory, first line) when built with line info


ATEN_DIR = "/opt/pytorch/aten/src/ATen/native/cuda"
EXT_DIR = "/home/user/train_sim/csrc"

# cuBLAS ships without line information, as vendor libraries do.
SGEMM_NN = Kernel("ampere_sgemm_128x64_nn", registers=122, static_shared=32768, instructions=16)
SGEMM_NT = Kernel("ampere_sgemm_128x64_nt", registers=122, static_shared=32768, instructions=16)
SGEMM_TN = Kernel("ampere_sgemm_128x64_tn", registers=122, static_shared=32768, instructions=16)
BGEMM_NN = Kernel("ampere_sgemm_64x64_nn", registers=90, static_shared=16384, instructions=16)
BGEMM_NT = Kernel("ampere_sgemm_64x64_nt", registers=90, static_shared=16384, instructions=16)
BGEMM_TN = Kernel("ampere_sgemm_64x64_tn", registers=90, static_shared=16384, instructions=16)
CUBLAS = (SGEMM_NN, SGEMM_NT, SGEMM_TN, BGEMM_NN, BGEMM_NT, BGEMM_TN)

EMBED_FWD = Kernel("void at::native::indexSelectLargeIndex<float, long, unsigned int, 2, 2, -2, true>",
                   registers=30, instructions=12, source=("Indexing.cu", ATEN_DIR, 1120))
EMBED_BWD = Kernel("void at::native::embedding_backward_feature_kernel<float, float, long>",
                   registers=38, static_shared=8192, instructions=12, source=("Embedding.cu", ATEN_DIR, 58))
ADD = Kernel("void at::native::vectorized_elementwise_kernel<4, at::native::CUDAFunctor_add<float>, "
             "at::detail::Array<char*, 3> >", registers=20, instructions=8, source=("CUDALoops.cuh", ATEN_DIR, 312))
GELU = Kernel("void at::native::vectorized_elementwise_kernel<4, GeluCUDAKernelImpl::{lambda(float)#1}, "
              "at::detail::Array<char*, 2> >", registers=24, instructions=8, source=("ActivationGeluKernel.cu",
                                                                                       ATEN_DIR, 33))
GELU_BWD = Kernel("void at::native::vectorized_elementwise_kernel<4, GeluBackwardCUDAKernelImpl::"
                  "{lambda(float, float)#1}, Array<char*, 3> >", registers=26, instructions=12,
                  source=("ActivationGeluKernel.cu", ATEN_DIR, 71))
SOFTMAX_FWD = Kernel("void (anonymous namespace)::softmax_warp_forward<float, float, float, 8, false, false>",
                     registers=40, instructions=16, source=("PersistentSoftmax.cuh", ATEN_DIR, 62))
SOFTMAX_BWD = Kernel("void (anonymous namespace)::softmax_warp_backward<float, float, float, 8, false, false>",
                     registers=40, instructions=16, source=("PersistentSoftmax.cuh", ATEN_DIR, 151))
LAYER_NORM_FWD = Kernel("layer_norm_fwd", registers=32, instructions=16, source=("layer_norm_kernel.cu",
                                                                                ATEN_DIR, 204))
LAYER_NORM_BWD = Kernel("layer_norm_bwd_dx", registers=48, static_shared=4096, instructions=20,
                        source=("layer_norm_kernel.cu", ATEN_DIR, 498))
LAYER_NORM_BWD_W = Kernel("layer_norm_bwd_dgamma_dbeta", registers=56, static_shared=16384, instructions=16,
                          source=("layer_norm_kernel.cu", ATEN_DIR, 587))
LOG_SOFTMAX_FWD = Kernel("void at::native::cunn_SoftMaxForward<4, float, float, float, "
                         "at::native::LogSoftMaxForwardEpilogue>", registers=36, instructions=16,
                         source=("SoftMax.cu", ATEN_DIR, 744))
LOG_SOFTMAX_BWD = Kernel("void at::native::cunn_SoftMaxBackward<4, float, float, float, "
                         "at::native::LogSoftMaxBackwardEpilogue>", registers=36, instructions=16,
                         source=("SoftMax.cu", ATEN_DIR, 823))
NLL_FWD = Kernel("void at::native::nll_loss_forward_reduce_cuda_kernel_2d<float, float, long>", registers=28,
                 static_shared=2048, instructions=8, source=("Loss.cu", ATEN_DIR, 236))
NLL_BWD = Kernel("void at::native::nll_loss_backward_reduce_cuda_kernel_2d<float, long>", registers=24,
                 instructions=8, source=("Loss.cu", ATEN_DIR, 391))
BIAS_GRAD = Kernel("void at::native::reduce_kernel<512, 1, at::native::ReduceOp<float, "
                   "sum_functor<float, float, float>, unsigned int, float, 4> >", registers=40,
                   static_shared=512, instructions=12, source=("Reduce.cuh", ATEN_DIR, 874))
ATEN = (EMBED_FWD, EMBED_BWD, ADD, GELU, GELU_BWD, SOFTMAX_FWD, SOFTMAX_BWD, LAYER_NORM_FWD, LAYER_NORM_BWD,
        LAYER_NORM_BWD_W, LOG_SOFTMAX_FWD, LOG_SOFTMAX_BWD, NLL_FWD, NLL_BWD, BIAS_GRAD)

ADAM = Kernel("adam_update", registers=64, instructions=20, source=("fused_adam.cu", EXT_DIR, 41))
GRAD_NORM = Kernel("grad_norm_partial", registers=32, static_shared=1024, instructions=12,
                   source=("fused_adam.cu", EXT_DIR, 12))
EXTENSION = (ADAM, GRAD_NORM)

MODULES = {"cublas": (CUBLAS, False), "aten": (ATEN, True), "extension": (EXTENSION, True)}


# The recorder keeps the first 127 bytes of a kernel name; ours fit whole.
NAME_LIMIT = 127


def module_functions(kernels) -> list[dict]:
    functions = []
    for k in kernels:
        assert len(k.name.encode()) <= NAME_LIMIT, k.name
        f = {"name": k.name, "registers": k.registers, "static_shared": k.static_shared,
             "instructions": k.instructions}
        if k.source:
            f["source_file"], f["source_dir"], f["first_line"] = k.source
        functions.append(f)
    return functions


# ---------------------------------------------------------------------------
# The GPU as the training code sees it: launches, copies, sets, streams.

@dataclasses.dataclass(frozen=True)
class Launch:
    kernel: Kernel
    grid: tuple[int, int, int]
    block: tuple[int, int, int]
    shared: int  # dynamic shared memory, bytes
    duration_ns: int


class SimGpu:
    """Issues the work on the simulated GPU through `kovra_sim`."""

    def __init__(self, sim) -> None:
        self.sim = sim

    @staticmethod
    def _check(what: str, code: int) -> None:
        if code != 0:
            raise RuntimeError(f"{what} failed with CUDA error {code}")

    def load_modules(self) -> None:
        for kernels, line_info in MODULES.values():
            self.sim.load_module(module_functions(kernels), line_info=line_info)

    def create_stream(self) -> int:
        return self.sim.create_stream()

    def launch(self, launch: Launch, stream: int) -> None:
        self._check(launch.kernel.name, self.sim.launch_kernel(
            launch.kernel.name, grid=launch.grid, block=launch.block, shared_mem=launch.shared, stream=stream,
            duration_ns=launch.duration_ns))

    def copy(self, kind: str, nbytes: int, host_memory: str = "pageable", stream: int = 0,
             asynchronous: bool = False) -> None:
        self._check(f"{kind} copy", self.sim.memcpy(kind=kind, bytes=nbytes, host_memory=host_memory, stream=stream,
                                                    asynchronous=asynchronous))

    def memset(self, nbytes: int, stream: int = 0, asynchronous: bool = False) -> None:
        self._check("memset", self.sim.memset(bytes=nbytes, value=0, stream=stream, asynchronous=asynchronous))

    def synchronize(self, stream: int = 0) -> None:
        self._check("synchronize", self.sim.synchronize(stream))

    def alloc(self, nbytes: int, stream: int = 0, api: str = "cudaMalloc") -> int:
        return self.sim.alloc(nbytes, api=api, stream=stream)

    def free(self, address: int, stream: int = 0, api: str = "cudaFree") -> None:
        self._check(api, self.sim.free(address, api=api, stream=stream))


# ---------------------------------------------------------------------------
# The model: a GPT-style decoder. Each method issues what the framework
# would for that operation; a seeded jitter makes durations vary the way
# measured ones do.

@dataclasses.dataclass(frozen=True)
class Shape:
    batch: int = 8
    seq: int = 256
    hidden: int = 512
    heads: int = 8
    layers: int = 2
    vocab: int = 8192

    @property
    def tokens(self) -> int:
        return self.batch * self.seq


FLOPS_PER_NS = 18_000  # fp32 GEMM throughput of the simulated card, 18 TFLOP/s
BYTES_PER_NS = 600     # memory-bound kernels, 600 GB/s
LAUNCH_NS = 2_500      # fixed cost of a kernel: launch, fill and drain
LEAK_BYTES = 256 << 10  # what each step keeps with --leak


def ceil_div(a: int, b: int) -> int:
    return -(-a // b)


class Model:
    def __init__(self, shape: Shape, gpu, stream: int, seed: int) -> None:
        self.s = shape
        self.gpu = gpu
        self.stream = stream
        self.rng = random.Random(seed)
        self.saved: list[int] = []   # activations of the step in flight
        self.kept: list[int] = []    # what --leak keeps

    # Parameters, in the buckets the optimizer and the gradient buffer use:
    # one per block, one for the embedding and the final norm.
    def bucket_params(self) -> list[int]:
        h = self.s.hidden
        block = 2 * h + (3 * h * h + 3 * h) + (h * h + h) + 2 * h + (4 * h * h + 4 * h) + (4 * h * h + h)
        return [self.s.vocab * h + self.s.seq * h + 2 * h] + [block] * self.s.layers

    def _run(self, kernel: Kernel, grid, block, ns: float, shared: int = 0) -> None:
        grid = tuple(grid) + (1,) * (3 - len(grid))
        block = tuple(block) + (1,) * (3 - len(block))
        jitter = self.rng.uniform(0.96, 1.06)
        self.gpu.launch(Launch(kernel, grid, block, shared, int(LAUNCH_NS + ns * jitter)), self.stream)

    def gemm(self, kernel: Kernel, m: int, n: int, k: int, batch: int = 1) -> None:
        tile_m, tile_n = (128, 64) if kernel in (SGEMM_NN, SGEMM_NT, SGEMM_TN) else (64, 64)
        threads = 128 if tile_m == 128 else 64
        self._run(kernel, (ceil_div(n, tile_n), ceil_div(m, tile_m), batch), (threads,),
                  2 * m * n * k * batch / FLOPS_PER_NS)

    def elementwise(self, kernel: Kernel, elements: int, tensors: int) -> None:
        self._run(kernel, (ceil_div(elements, 4 * 128),), (128,), elements * 4 * tensors / BYTES_PER_NS)

    def rows(self, kernel: Kernel, rows: int, width: int, tensors: int, shared: int = 0) -> None:
        warps_per_block = 4
        self._run(kernel, (ceil_div(rows, warps_per_block),), (32, warps_per_block), rows * width * 4 * tensors
                  / BYTES_PER_NS, shared)

    # Activations: each block's forward keeps what its backward reads, in
    # memory of the stream-ordered allocator, freed once the backward ran.
    def activation_bytes(self) -> int:
        return 2 * 4 * self.s.tokens * self.s.hidden

    def save_activations(self) -> None:
        self.saved.append(self.gpu.alloc(self.activation_bytes(), self.stream, "cudaMallocAsync"))

    def release_activations(self) -> None:
        while self.saved:
            self.gpu.free(self.saved.pop(), self.stream, "cudaFreeAsync")

    def remember_for_debugging(self) -> None:
        """The deliberate leak of `--leak`: a small buffer a step keeps and
        nobody frees, as a cache that only grows would."""
        self.kept.append(self.gpu.alloc(LEAK_BYTES))

    def forward(self) -> None:
        s, t, h = self.s, self.s.tokens, self.s.hidden
        self.elementwise(EMBED_FWD, t * h, 2)
        for _ in range(s.layers):
            self.save_activations()
            self.rows(LAYER_NORM_FWD, t, h, 2)
            self.gemm(SGEMM_NN, t, 3 * h, h)                                     # q, k, v
            self.gemm(BGEMM_NN, s.seq, s.seq, h // s.heads, s.batch * s.heads)   # scores
            self.rows(SOFTMAX_FWD, s.batch * s.heads * s.seq, s.seq, 2)
            self.gemm(BGEMM_NN, s.seq, h // s.heads, s.seq, s.batch * s.heads)   # attention @ v
            self.gemm(SGEMM_NN, t, h, h)                                         # output projection
            self.elementwise(ADD, t * h, 3)
            self.rows(LAYER_NORM_FWD, t, h, 2)
            self.gemm(SGEMM_NN, t, 4 * h, h)                                     # fc1
            self.elementwise(GELU, t * 4 * h, 2)
            self.gemm(SGEMM_NN, t, h, 4 * h)                                     # fc2
            self.elementwise(ADD, t * h, 3)
        self.rows(LAYER_NORM_FWD, t, h, 2)
        self.gemm(SGEMM_NT, t, s.vocab, h)                                       # tied output head
        self.rows(LOG_SOFTMAX_FWD, t, s.vocab, 2, shared=1024)
        self.rows(NLL_FWD, 1, t, 1)

    def backward(self, bucket_ready=None) -> None:
        """`bucket_ready(i)` is called as the gradients of bucket i (see
        `bucket_params`) are complete: the blocks from the last to the
        first, then the embedding, whose tied weight the head shares."""
        s, t, h = self.s, self.s.tokens, self.s.hidden
        self.rows(NLL_BWD, t, 1, 2)
        self.rows(LOG_SOFTMAX_BWD, t, s.vocab, 3, shared=1024)
        self.gemm(SGEMM_NN, t, h, s.vocab)                                       # head dgrad
        self.gemm(SGEMM_TN, s.vocab, h, t)                                       # head wgrad
        self.rows(LAYER_NORM_BWD, t, h, 3)
        self.rows(LAYER_NORM_BWD_W, h, t, 2)
        for layer in reversed(range(s.layers)):
            self.gemm(SGEMM_NT, t, 4 * h, h)                                     # fc2 dgrad
            self.gemm(SGEMM_TN, h, 4 * h, t)                                     # fc2 wgrad
            self.rows(BIAS_GRAD, h, t, 1)
            self.elementwise(GELU_BWD, t * 4 * h, 3)
            self.gemm(SGEMM_NT, t, h, 4 * h)                                     # fc1 dgrad
            self.gemm(SGEMM_TN, 4 * h, h, t)                                     # fc1 wgrad
            self.rows(BIAS_GRAD, 4 * h, t, 1)
            self.rows(LAYER_NORM_BWD, t, h, 3)
            self.rows(LAYER_NORM_BWD_W, h, t, 2)
            self.elementwise(ADD, t * h, 3)
            self.gemm(SGEMM_NT, t, h, h)                                         # output projection dgrad
            self.gemm(SGEMM_TN, h, h, t)                                         # output projection wgrad
            self.gemm(BGEMM_NT, s.seq, s.seq, h // s.heads, s.batch * s.heads)   # d(attention)
            self.gemm(BGEMM_TN, s.seq, h // s.heads, s.seq, s.batch * s.heads)   # d(v)
            self.rows(SOFTMAX_BWD, s.batch * s.heads * s.seq, s.seq, 3)
            self.gemm(BGEMM_NN, s.seq, h // s.heads, s.seq, s.batch * s.heads)   # d(q)
            self.gemm(BGEMM_TN, s.seq, h // s.heads, s.seq, s.batch * s.heads)   # d(k)
            self.gemm(SGEMM_NT, t, h, 3 * h)                                     # qkv dgrad
            self.gemm(SGEMM_TN, h, 3 * h, t)                                     # qkv wgrad
            self.rows(LAYER_NORM_BWD, t, h, 3)
            self.rows(LAYER_NORM_BWD_W, h, t, 2)
            self.elementwise(ADD, t * h, 3)
            if bucket_ready:
                bucket_ready(1 + layer)
        self.elementwise(EMBED_BWD, t * h, 2)
        if bucket_ready:
            bucket_ready(0)

    def optimizer_step(self) -> None:
        """Gradient norm, one fused Adam launch per bucket, then the gradient
        buckets are zeroed for the next step."""
        buckets = self.bucket_params()
        for n in buckets:
            self.elementwise(GRAD_NORM, n, 1)
        for n in buckets:
            self.elementwise(ADAM, n, 4)
        for n in buckets:
            self.gpu.memset(4 * n, stream=self.stream, asynchronous=True)

    def loss_value(self, step: int) -> float:
        """What `loss.item()` would read back: the device-to-host copy is real,
        the number is made up."""
        self.gpu.copy("DtoH", 4, stream=self.stream)
        return math.log(self.s.vocab) * (0.55 + 0.45 * math.exp(-step / 6)) + self.rng.uniform(-0.05, 0.05)


# ---------------------------------------------------------------------------
# Data loading: a thread collates batches and copies them to the device from
# pinned memory on a stream of its own, a few batches ahead of training.

class Loader:
    PREFETCH = 2

    def __init__(self, kovra, gpu, shape: Shape, steps: int, copy_stream: int, epoch: int) -> None:
        self.kovra, self.gpu, self.shape, self.steps = kovra, gpu, shape, steps
        self.copy_stream, self.epoch = copy_stream, epoch
        self.batches: queue.Queue = queue.Queue(self.PREFETCH)
        self.thread = threading.Thread(target=self._work, name=f"loader-{epoch}", daemon=True)
        self.error = None

    def __iter__(self):
        self.thread.start()
        for _ in range(self.steps):
            batch = self.batches.get()
            if batch is None:
                break
            yield batch
        self.thread.join()
        if self.error is not None:
            raise self.error

    def _work(self) -> None:
        kovra, token_bytes = self.kovra, self.shape.tokens * 8  # int64 token ids
        try:
            for i in range(self.steps):
                with kovra.Scope("dataloader", f"epoch={self.epoch} batch={i}"):
                    with kovra.Scope("collate"):
                        time.sleep(0.0005)  # tokenised samples cut and stacked on the host
                    with kovra.Scope("h2d"):
                        for _ in ("input_ids", "labels"):
                            self.gpu.copy("HtoD", token_bytes, host_memory="pinned", stream=self.copy_stream,
                                          asynchronous=True)
                        self.gpu.synchronize(self.copy_stream)
                self.batches.put(i)
        except BaseException as e:  # handed to the training thread
            self.error = e
            self.batches.put(None)


# ---------------------------------------------------------------------------
# The training run.

@dataclasses.dataclass(frozen=True)
class Options:
    epochs: int = 2
    steps: int = 4
    seed: int = 0
    shape: Shape = Shape()
    leak: bool = False  # each step keeps LEAK_BYTES it never frees


def train(opts: Options, kovra, gpu, progress=None) -> list[float]:
    """The training script proper; `kovra` is the recorder module."""
    shape = opts.shape
    with kovra.Scope("setup"):
        gpu.load_modules()
        compute, copy_stream = gpu.create_stream(), gpu.create_stream()
        model = Model(shape, gpu, compute, opts.seed)
        # Weights and the two Adam moments of each bucket stay for the run.
        state = [gpu.alloc(4 * n) for n in model.bucket_params() for _ in range(3)]
        for n in model.bucket_params():
            gpu.copy("HtoD", 4 * n)                                  # weights to the device
            for _ in ("exp_avg", "exp_avg_sq"):
                gpu.memset(4 * n, stream=compute, asynchronous=True)  # Adam state
        gpu.synchronize(compute)

    losses = []
    kovra.system_start("training")
    with kovra.Scope("train"):
        for epoch in range(opts.epochs):
            with kovra.Scope("epoch", f"epoch={epoch}"):
                for step, _ in enumerate(Loader(kovra, gpu, shape, opts.steps, copy_stream, epoch)):
                    with kovra.Scope("step", f"epoch={epoch} step={step}"):
                        with kovra.Scope("forward"):
                            model.forward()
                        with kovra.Scope("backward"):
                            model.backward()
                            model.release_activations()
                            if opts.leak:
                                model.remember_for_debugging()
                        with kovra.Scope("optimizer"):
                            model.optimizer_step()
                        losses.append(model.loss_value(epoch * opts.steps + step))
                    if progress:
                        progress(f"epoch {epoch} step {step}: loss {losses[-1]:.3f}")
    kovra.system_stop("training")

    with kovra.Scope("checkpoint"):
        for n in model.bucket_params():
            gpu.copy("DtoH", 4 * n)
        gpu.synchronize(compute)
        for address in state:
            gpu.free(address)
    return losses


# ---------------------------------------------------------------------------
# What a run issues, worked out without a GPU or a recorder.

@dataclasses.dataclass
class Plan:
    kernels: dict = dataclasses.field(default_factory=lambda: collections.defaultdict(list))  # name -> [ns]
    launches: collections.Counter = dataclasses.field(default_factory=collections.Counter)  # config -> count
    # (kind, host memory) -> [count, bytes]
    copies: dict = dataclasses.field(default_factory=lambda: collections.defaultdict(lambda: [0, 0]))
    sets: list = dataclasses.field(default_factory=lambda: [0, 0])  # count, bytes
    scope_calls: collections.Counter = dataclasses.field(default_factory=collections.Counter)  # path -> calls
    # path -> [kernels, copies, sets, kernel ns] issued directly in that scope
    issued: dict = dataclasses.field(default_factory=lambda: collections.defaultdict(lambda: [0, 0, 0, 0]))
    system_periods: list = dataclasses.field(default_factory=list)
    # path -> [allocations, bytes allocated, frees, bytes freed] the training code made directly in that scope
    # (the simulated GPU's copies and sets allocate and free their own buffers besides)
    memory: dict = dataclasses.field(default_factory=lambda: collections.defaultdict(lambda: [0, 0, 0, 0]))


class _PlanRecorder:
    """Stands in for `_kovra_client`: keeps each thread's open scopes."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self.local = threading.local()
        self.lock = threading.Lock()

    def path(self) -> str:
        return "|".join(getattr(self.local, "stack", []))

    def Scope(self, name: str, tag: str = ""):  # noqa: N802 (the recorder's name)
        recorder = self

        class _Scope:
            def __enter__(self):
                stack = recorder.local.__dict__.setdefault("stack", [])
                stack.append(name)
                with recorder.lock:
                    recorder.plan.scope_calls["|".join(stack)] += 1
                return self

            def __exit__(self, *exc):
                recorder.local.stack.pop()

        return _Scope()

    def system_start(self, name: str = "system") -> None:
        self.plan.system_periods.append(name)

    def system_stop(self, name: str = "system") -> None:
        pass


class _PlanGpu:
    def __init__(self, plan: Plan, recorder: _PlanRecorder) -> None:
        self.plan, self.recorder, self.streams = plan, recorder, 0
        self.lock = threading.Lock()
        self.sizes: dict[int, int] = {}

    def _issued(self, slot: int, ns: int = 0) -> None:
        with self.lock:
            issued = self.plan.issued[self.recorder.path()]
            issued[slot] += 1
            issued[3] += ns

    def load_modules(self) -> None:
        pass

    def create_stream(self) -> int:
        self.streams += 1
        return self.streams

    def launch(self, launch: Launch, stream: int) -> None:
        k = launch.kernel
        self.plan.kernels[k.name].append(launch.duration_ns)
        self.plan.launches[(k.name, launch.grid, launch.block, k.registers, k.static_shared, launch.shared)] += 1
        self._issued(0, launch.duration_ns)

    def copy(self, kind: str, nbytes: int, host_memory: str = "pageable", stream: int = 0,
             asynchronous: bool = False) -> None:
        with self.lock:
            c = self.plan.copies[(kind, host_memory)]
            c[0] += 1
            c[1] += nbytes
        self._issued(1)

    def memset(self, nbytes: int, stream: int = 0, asynchronous: bool = False) -> None:
        with self.lock:
            self.plan.sets[0] += 1
            self.plan.sets[1] += nbytes
        self._issued(2)

    def synchronize(self, stream: int = 0) -> None:
        pass

    def alloc(self, nbytes: int, stream: int = 0, api: str = "cudaMalloc") -> int:
        with self.lock:
            m = self.plan.memory[self.recorder.path()]
            m[0] += 1
            m[1] += nbytes
            address = 0x1000 * sum(v[0] for v in self.plan.memory.values())
            self.sizes[address] = nbytes
            return address

    def free(self, address: int, stream: int = 0, api: str = "cudaFree") -> None:
        with self.lock:
            m = self.plan.memory[self.recorder.path()]
            m[2] += 1
            m[3] += self.sizes.pop(address)


class Unrecorded:
    """Stands in for `_kovra_client` in a run without the recorder: no
    init, no logs, and scopes that do nothing, so the training issues
    exactly the GPU work of a recorded run."""

    @staticmethod
    def Scope(name: str, tag: str = ""):  # noqa: N802 (the recorder's name)
        return contextlib.nullcontext()

    @staticmethod
    def system_start(name: str = "system") -> None:
        pass

    @staticmethod
    def system_stop(name: str = "system") -> None:
        pass


def plan(opts: Options) -> Plan:
    p = Plan()
    recorder = _PlanRecorder(p)
    train(opts, recorder, _PlanGpu(p, recorder))
    return p


# ---------------------------------------------------------------------------
# The command.

class _HelpWithDefaults(argparse.ArgumentDefaultsHelpFormatter):
    """Shows the default of every option that takes a value; a switch is off unless given."""

    def _get_help_string(self, action):
        return action.help if action.default is False else super()._get_help_string(action)


def parse_args(argv, prog: str | None = None) -> tuple[Options, argparse.Namespace]:
    a = build_parser(prog, "Train a small transformer on the simulated GPU, recorded by kovra.")
    if prog == "scripts/demo":
        a.epilog = ("With --ranks N it trains data-parallel over N rank processes instead "
                    "(examples/train_ddp_sim.py; scripts/demo --ranks 2 --help lists its options).")
    return options_from(a, a.parse_args(argv))


def build_parser(prog: str | None, description: str) -> argparse.ArgumentParser:
    """The options of a training run; train_ddp_sim adds its own."""
    a = argparse.ArgumentParser(prog=prog, formatter_class=_HelpWithDefaults, description=description)
    a.add_argument("--out", default="kovra-logs", help="folder for logs, trace and timeline")
    a.add_argument("--epochs", type=int, default=Options.epochs, help="epochs")
    a.add_argument("--steps", type=int, default=Options.steps, help="steps per epoch")
    a.add_argument("--layers", type=int, default=Shape.layers, help="transformer layers")
    a.add_argument("--hidden", type=int, default=Shape.hidden,
                   help=f"hidden size, a multiple of {Shape.heads} (the attention heads)")
    a.add_argument("--batch", type=int, default=Shape.batch, help="sequences per batch")
    a.add_argument("--seq", type=int, default=Shape.seq, help="tokens per sequence")
    a.add_argument("--seed", type=int, default=Options.seed, help="seed of the data and the simulated GPU")
    a.add_argument("--no-export", action="store_true", help="skip the trace and the HTML timeline")
    a.add_argument("--no-report", action="store_true", help="skip the report, the trace and the HTML timeline")
    a.add_argument("--no-record", action="store_true",
                   help="run the same GPU work without kovra: no init, no logs, nothing to report")
    a.add_argument("--no-profiling", action="store_true", help="record without PC sampling and SASS counts")
    a.add_argument("--no-stacks", action="store_true", help="record without host stack traces")
    a.add_argument("--no-telemetry", action="store_true",
                   help="record without GPU telemetry (power, energy, clocks, temperature: backend None)")
    a.add_argument("--no-memory", action="store_true", help="record without allocations and frees (track_memory)")
    a.add_argument("--leak", action="store_true",
                   help="each step keeps a small buffer it never frees: the report flags the growth")
    return a


def options_from(a: argparse.ArgumentParser, args: argparse.Namespace) -> tuple[Options, argparse.Namespace]:
    for name in ("epochs", "steps", "layers", "hidden", "batch", "seq"):
        if getattr(args, name) < 1:
            a.error(f"--{name} must be at least 1")
    if args.hidden % Shape.heads:
        a.error(f"--hidden must be a multiple of {Shape.heads} (the attention heads)")
    shape = Shape(batch=args.batch, seq=args.seq, hidden=args.hidden, layers=args.layers)
    return Options(epochs=args.epochs, steps=args.steps, seed=args.seed, shape=shape, leak=args.leak), args


@contextlib.contextmanager
def recorder_console(path: str):
    """The recorder writes some console lines whatever its debug switch says
    (one per sampled source line with profiling on). They go to a file here,
    so the terminal shows the training; yields a stream to the terminal."""
    sys.stdout.flush()
    terminal = os.fdopen(os.dup(1), "w", buffering=1)
    with open(path, "wb") as log:
        os.dup2(log.fileno(), 1)
    try:
        yield terminal
    finally:
        sys.stdout.flush()
        os.dup2(terminal.fileno(), 1)
        terminal.close()


def remove_previous(base: str) -> None:
    """Log files are opened for appending; a fresh demo run starts clean."""
    for path in glob.glob(glob.escape(base) + ".*"):
        if path.endswith((".log", ".trace.json", ".timeline.html")):
            os.remove(path)


def kovra_tool(*args) -> int:
    # Shown as the command a reader can run again from the checkout.
    print(f"$ scripts/kovra {' '.join(args)}", flush=True)
    return subprocess.run([sys.executable, "-m", "kovra", *args]).returncode


def main(argv=None) -> int:
    opts, args = parse_args(argv)
    # Imported here, so that `plan` works where the native modules are not built.
    import kovra_sim as sim

    if args.no_record:
        sim.reset(seed=opts.seed)
        started = time.monotonic()
        losses = train(opts, Unrecorded(), SimGpu(sim), progress=print)
        print(f"trained {len(losses)} steps in {time.monotonic() - started:.2f} s, final loss {losses[-1]:.3f} "
              "(not recorded)", flush=True)
        return 0

    import _kovra_client as kovra

    base = os.path.join(args.out, APP_NAME)
    try:
        os.makedirs(args.out, exist_ok=True)
        remove_previous(base)
    except OSError as e:
        print(f"train_sim: cannot use {args.out} for the logs: {e}", file=sys.stderr)
        return 1
    console = base + ".console.log"

    sim.reset(seed=opts.seed)
    started = time.monotonic()
    with recorder_console(console) as terminal:
        # Telemetry every 5 ms: a training step here lasts tens of ms, and the
        # report gives a scope an energy only when a new reading of the
        # devices' energy counters came between its begin and end.
        if not kovra.init(app_name=APP_NAME, log_path=base, enable_kernel_details=True,
                          enable_profiling=not args.no_profiling, enable_stack_trace=not args.no_stacks,
                          telemetry_rate_ms=5, track_memory=not args.no_memory,
                          backend=getattr(kovra.BackendKind, "None" if args.no_telemetry else "Auto")):
            print(f"train_sim: kovra could not open its logs at {base}", file=sys.stderr)
            return 1
        try:
            losses = train(opts, kovra, SimGpu(sim), progress=lambda text: print(text, file=terminal))
        finally:
            kovra.shutdown()
    print(f"trained {len(losses)} steps in {time.monotonic() - started:.2f} s, final loss {losses[-1]:.3f}\n",
          flush=True)

    outputs = [("logs", base + ".{device,scope,system}.N.log"), ("recorder console", console)]
    status = 0 if args.no_report else kovra_tool("report", base)
    if not args.no_export and not args.no_report:
        trace, page = base + ".trace.json", base + ".timeline.html"
        status = status or kovra_tool("export", "--format", "chrome", "-o", trace, base)
        status = status or kovra_tool("export", "--format", "html", "-o", page, base)
        outputs += [("Chrome trace (ui.perfetto.dev or chrome://tracing)", trace), ("HTML timeline", page)]
    print()
    for what, path in outputs:
        print(f"{what}: {path}")
    return status


if __name__ == "__main__":
    sys.exit(main())
