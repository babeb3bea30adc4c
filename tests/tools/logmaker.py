"""Writes recordings line by line in the recorder's exact layout, for tests
that need many records or an unusual shape, and for the report benchmark.
"""

from __future__ import annotations

import json


def _s(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)


def _issued_in(scope: str, name: str) -> tuple[str, int]:
    """A device record's scope path is the issuing thread's scopes followed
    by the kernel or API name, "global|<name>" outside any scope."""
    if not scope:
        return "global|" + name, 0
    return scope + "|" + name, len(scope.split("|"))


class _Channel:
    """Appends lines, moving to the next numbered file when a line would
    pass the byte budget, as the recorder does."""

    def __init__(self, prefix: str, rotate_bytes: int) -> None:
        self.prefix = prefix
        self.rotate = rotate_bytes
        self.index = 0
        self.written = 0
        self.f = open(f"{prefix}.0.log", "a", encoding="utf-8")

    def write(self, line: str) -> None:
        n = len(line.encode())
        if self.rotate and self.written + n > self.rotate:
            self.f.close()
            self.index += 1
            self.written = 0
            self.f = open(f"{self.prefix}.{self.index}.log", "a", encoding="utf-8")
        self.f.write(line)
        self.written += n

    def close(self) -> None:
        self.f.close()


class Recording:
    def __init__(self, base: str, session_id: str, app: str = "trainer", pid: int = 4242,
                 t0: int = 1765800000000000000, rotate_bytes: int = 0) -> None:
        self.base = base
        self.sid = session_id
        self.app = app
        self.pid = pid
        self.t0 = t0
        self.files = {c: _Channel(f"{base}.{c}", rotate_bytes) for c in ("device", "scope", "system")}

    def head(self, kind: str) -> str:
        return f'"type":"{kind}","pid":{self.pid},"app":{_s(self.app)},"session_id":"{self.sid}"'

    @staticmethod
    def host(cpu: float = 10.0, used: int = 1000) -> str:
        return f'{{"cpu_pct":{cpu:.1f},"ram_used_mib":{used},"ram_total_mib":16000}}'

    def init(self, ts: int = 0) -> None:
        line = (f'{{{self.head("init")},"log_path":{_s(self.base)},"ts_ns":{self.t0 + ts},"system_rate_ms":0,'
                f'"host":{self.host()},"devices":[],"cuda_static_devices":[]}}')
        for f in self.files.values():
            f.write(line + "\n")

    def run_info(self, ts: int, rank: int, world_size: int, host: str = "node1", run_id: str = "job",
                 steady: int = 5_000_000_000) -> None:
        """The rank's place in its job; the clock anchor pairs the wall clock
        at `ts` with `steady` on the monotonic clock."""
        self.files["system"].write(
            f'{{{self.head("run_info")},"ts_ns":{self.t0 + ts},"rank":{rank},"world_size":{world_size},'
            f'"local_rank":{rank},"host":{_s(host)},"run_id":{_s(run_id)},"realtime_ns":{self.t0 + ts},'
            f'"steady_ns":{steady + ts}}}\n')

    def shutdown(self, ts: int) -> None:
        line = f'{{{self.head("shutdown")},"ts_ns":{self.t0 + ts}}}'
        for f in self.files.values():
            f.write(line + "\n")

    def kernel(self, name: str, stream: int, start: int, end: int, api: tuple[int, int] | None, corr: int,
               scope: str = "", stack: str = "") -> None:
        a0, a1 = (self.t0 + api[0], self.t0 + api[1]) if api else (0, 0)
        path, depth = _issued_in(scope, name)
        self.files["device"].write(
            f'{{{self.head("kernel_event")},"name":{_s(name)},"platform":"cuda","has_details":true,"device_id":"0",'
            f'"stream_id":"{stream}","stack_trace":{_s(stack)},"user_scope":{_s(path)},"scope_depth":{depth},'
            f'"start_ns":{self.t0 + start},"end_ns":{self.t0 + end},"api_start_ns":{a0},"api_exit_ns":{a1},'
            f'"grid":"(128,1,1)","block":"(256,1,1)","dyn_shared_bytes":0,"num_regs":40,"static_shared_bytes":8192,'
            f'"local_bytes":0,"const_bytes":0,"occupancy":0.625,"reg_occupancy":0.625,"smem_occupancy":1,'
            f'"warp_occupancy":1,"block_occupancy":1,"limiting_resource":"registers","max_active_blocks":5,'
            f'"corr_id":{corr},"local_mem_total":0,"cache_config_requested":0,"cache_config_executed":0,'
            f'"shared_mem_executed":8192}}\n')

    def memcpy(self, stream: int, start: int, end: int, api: tuple[int, int], corr: int, nbytes: int,
               kind: str = "HtoD", src: str = "Pinned", dst: str = "Device", scope: str = "",
               api_name: str = "cudaMemcpyAsync", stack: str = "") -> None:
        path, depth = _issued_in(scope, api_name)
        self.files["device"].write(
            f'{{{self.head("memcpy_event")},"name":"memcpy","platform":"cuda","device_id":"0","stream_id":"{stream}",'
            f'"stack_trace":{_s(stack)},"user_scope":{_s(path)},"scope_depth":{depth},"start_ns":{self.t0 + start},'
            f'"end_ns":{self.t0 + end},"api_start_ns":{self.t0 + api[0]},"api_exit_ns":{self.t0 + api[1]},'
            f'"corr_id":{corr},"bytes":{nbytes},"copy_kind":"{kind}","src_kind":"{src}","dst_kind":"{dst}"}}\n')

    def memory(self, ts: int, op: str, address: int, nbytes: int, kind: str = "Device", dev: int = 0,
               scope: str = "", api_name: str = "cudaMalloc", stack: str = "", corr: int = 0, stream: int = 0,
               pool: str = "") -> None:
        """One memory_event (track_memory)."""
        path, depth = _issued_in(scope, api_name)
        self.files["device"].write(
            f'{{{self.head("memory_event")},"ts_ns":{self.t0 + ts},"op":"{op}","address":"0x{address:x}",'
            f'"bytes":{nbytes},"memory_kind":{_s(kind)},"device_id":"{dev}","stream_id":"{stream}",'
            f'"pool":{_s(pool)},"api_name":{_s(api_name)},"user_scope":{_s(path)},"scope_depth":{depth},'
            f'"stack_trace":{_s(stack)},"corr_id":{corr}}}\n')

    @staticmethod
    def device(dev: int, energy_mj: int, power_mw: int, temp_c: int = 40, clk_sm: int = 1800,
               throttle_pwr: int = 0, lost: int = 0, used_mib: int = 100, util: int = 50) -> str:
        """One object of "devices", as the telemetry backend fills it."""
        return (f'{{"id":{dev},"name":"GPU {dev}","uuid":"GPU-{dev:08d}","vendor":"NVIDIA","pci_bus":{dev + 1},'
                f'"used_mib":{used_mib},"free_mib":{8192 - used_mib},"total_mib":8192,"util_gpu":{util},'
                f'"util_mem":{util // 2},"temp_c":{temp_c},"power_mw":{power_mw},"clk_gfx":{clk_sm},"clk_sm":{clk_sm},'
                f'"clk_mem":7000,"throttle_pwr":{throttle_pwr},"throttle_therm":0,"pcie_rx_bw":0,"pcie_tx_bw":0,'
                f'"energy_mj":{energy_mj},"lost":{lost}}}')

    def scope(self, kind: str, name: str, ts: int, path: str, depth: int, tag: str = "",
              devices: list[str] | None = None) -> None:
        self.files["scope"].write(
            f'{{{self.head(kind)},"name":{_s(name)},"tag":{_s(tag)},"ts_ns":{self.t0 + ts},"user_scope":{_s(path)},'
            f'"scope_depth":{depth},"host":{self.host()},"devices":[{",".join(devices or [])}]}}\n')

    def pc_sample(self, ts: int, corr: int, count: int, reason: str, file: str, line: int, func: str) -> None:
        self.files["scope"].write(
            f'{{{self.head("profile_sample")},"ts_ns":{self.t0 + ts},"device_id":0,"corr_id":{corr},'
            f'"sample_count":{count},"stall_reason":7,"reason_name":{_s(reason)},"source_file":{_s(file)},'
            f'"function_name":{_s(func)},"source_line":{line}}}\n')

    def sass_sample(self, ts: int, corr: int, executed: int, pc: int, file: str, line: int, func: str) -> None:
        self.files["scope"].write(
            f'{{{self.head("profile_sample")},"ts_ns":{self.t0 + ts},"device_id":0,"corr_id":{corr},'
            f'"metric_name":"smsp__sass_inst_executed","metric_value":{executed},"pc_offset":"0x{pc:x}",'
            f'"source_file":{_s(file)},"function_name":{_s(func)},"source_line":{line}}}\n')

    def system(self, kind: str, name: str, ts: int, devices: list[str] | None = None) -> None:
        self.files["system"].write(
            f'{{{self.head(kind)},"name":{_s(name)},"ts_ns":{self.t0 + ts},"host":{self.host()},'
            f'"devices":[{",".join(devices or [])}]}}\n')

    def records_lost(self, ts: int, source: str, count: int, reason: str | None = None) -> None:
        tail = "" if reason is None else f',"reason":{_s(reason)}'
        self.files["device"].write(
            f'{{{self.head("records_lost")},"ts_ns":{self.t0 + ts},"source":{_s(source)},"count":{count}{tail}}}\n')

    def session_summary(self, ts: int, written: dict, lost: dict) -> None:
        self.files["system"].write(
            f'{{{self.head("session_summary")},"ts_ns":{self.t0 + ts},'
            f'"written":{json.dumps(written, separators=(",", ":"))},'
            f'"lost":{json.dumps(lost, separators=(",", ":"))}}}\n')

    def close(self) -> None:
        for f in self.files.values():
            f.close()
