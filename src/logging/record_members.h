#pragma once

// The members of every record line, declared once. Each list below names a
// record's (or nested object's) members in the order its line writes them:
//
//   X(C++ type, key, format, presence, unit, meaning)
//
// - The key is both the JSON member name and the name of the struct member
//   that holds the value: the event structs (gpu_records.h, system_records.h,
//   device_info.h, host_sample.h) are generated from these lists.
// - The format says how the value is written; it names a Put<format>
//   function of record_format.cpp (Int, QuotedInt, Str, Float, Fixed1, Word,
//   Digit, Hex0x, Host, Devices, StaticDevices, Counts, Losses, LossName).
// - The presence is Always, or the name of an optional group: the group's
//   members are written together, where they stand in the list, when
//   KOVRA_PRESENT_<group>(event) holds.
// - Unit and meaning are text for docs/records.md and docs/schema; `|` is
//   written plainly, `code` in backquotes.
//
// A(...) declares a member with the same arguments whose value is not kept in
// the event but handed to the writer beside it (init's system_rate_ms comes
// from the logger's options).
//
// scripts/gen_records.py reads this file and writes the members' tables of
// docs/records.md, the schemas in docs/schema and python/kovra/record_members.py;
// its --check mode (a test) fails when any of them, or a hand-written list of
// members elsewhere, disagrees with these lists. See src/logging/README.md.
//
// Keep the format of this file: one X(...) or A(...) per line (a meaning may
// go on over continued lines as adjacent string literals), one list per
// #define.

// Conditions of the optional groups.
#define KOVRA_PRESENT_Always(e) true
#define KOVRA_PRESENT_Graph(e) ((e).graph_id != 0)
#define KOVRA_PRESENT_Stall(e) ((e).sample_count > 0)
#define KOVRA_PRESENT_Metric(e) (!(e).metric_name.empty())
#define KOVRA_PRESENT_Subscribe(e) ((e).source == LossSource::kSubscribe)

// Every record opens with "type" (the record type, written by the writer)
// and these.
#define KOVRA_HEAD_MEMBERS(X, A)                                                           \
  X(std::uint32_t, pid, Int, Always, "", "Process id of the recording process.")          \
  X(std::string, app, Str, Always, "", "Application name given to init.")                 \
  X(std::string, session_id, Str, Always, "", "Session id, a random UUID text; one per init.")

// ---- Nested objects

#define KOVRA_HOST_SAMPLE_MEMBERS(X, A)                                                     \
  X(double, cpu_pct, Fixed1, Always, "percent",                                            \
    "Busy share of all processors since the previous reading, percent, one decimal; "     \
    "null if not finite.")                                                                 \
  X(std::uint64_t, ram_used_mib, Int, Always, "MiB", "Host memory in use, MiB.")          \
  X(std::uint64_t, ram_total_mib, Int, Always, "MiB", "Host memory installed, MiB.")

#define KOVRA_DEVICE_SAMPLE_MEMBERS(X, A)                                                   \
  X(std::int32_t, id, Int, Always, "", "CUDA device index (as CUDA_VISIBLE_DEVICES numbers them).")                                    \
  X(std::string, name, Str, Always, "", "Device name.")                                    \
  X(std::string, uuid, Str, Always, "", "Device UUID.")                                    \
  X(std::string, vendor, Str, Always, "", "Vendor name.")                                  \
  X(std::int32_t, pci_bus, Int, Always, "", "PCI bus number.")                             \
  X(std::uint64_t, used_mib, Int, Always, "MiB", "Device memory in use, MiB.")            \
  X(std::uint64_t, free_mib, Int, Always, "MiB", "Free device memory, MiB.")              \
  X(std::uint64_t, total_mib, Int, Always, "MiB", "Device memory, MiB.")                  \
  X(std::uint32_t, util_gpu, Int, Always, "percent", "Share of the last sampling period a kernel ran, percent.") \
  X(std::uint32_t, util_mem, Int, Always, "percent",                                    \
    "Share of the last sampling period device memory was read or written, percent.") \
  X(std::uint32_t, temp_c, Int, Always, "°C", "Temperature, degrees Celsius.")            \
  X(std::uint32_t, power_mw, Int, Always, "mW", "Power draw, milliwatts.")                \
  X(std::uint32_t, clk_gfx, Int, Always, "MHz", "Graphics clock, MHz.") \
  X(std::uint32_t, clk_sm, Int, Always, "MHz", "Multiprocessor clock, MHz.") \
  X(std::uint32_t, clk_mem, Int, Always, "MHz", "Memory clock, MHz.") \
  X(bool, throttle_pwr, Digit, Always, "", "1 when the power limit holds the clocks back.") \
  X(bool, throttle_therm, Digit, Always, "", "1 when temperature holds the clocks back.") \
  X(std::uint64_t, pcie_rx_bw, Int, Always, "KB/s", "PCIe receive throughput (towards the device), KB/s.") \
  X(std::uint64_t, pcie_tx_bw, Int, Always, "KB/s", "PCIe transmit throughput (from the device), KB/s.") \
  X(std::uint64_t, energy_mj, Int, Always, "mJ",                                          \
    "The device's cumulative energy counter since the driver loaded, mJ; 0 where the device has none. "  \
    "The energy of a stretch of time is the difference of two readings.")                \
  X(bool, lost, Digit, Always, "", "1 when the device fell off the bus; every figure above is then 0.")

#define KOVRA_CUDA_STATIC_DEVICE_MEMBERS(X, A)                                              \
  X(std::int32_t, id, Int, Always, "", "CUDA device ordinal.")                             \
  X(std::string, name, Str, Always, "", "Device name.")                                    \
  X(std::string, uuid, Str, Always, "", "Device UUID, GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.") \
  X(std::int32_t, compute_major, QuotedInt, Always, "",                                    \
    "Major compute capability, a decimal number written as a string.")                    \
  X(std::int32_t, compute_minor, Int, Always, "", "Minor compute capability.")            \
  X(std::int32_t, l2_cache_size, Int, Always, "bytes", "L2 cache, bytes.")                 \
  X(std::int32_t, shared_mem_per_block, Int, Always, "bytes", "Shared memory a block may use, bytes.") \
  X(std::int32_t, regs_per_block, Int, Always, "", "32-bit registers a block may use.")   \
  X(std::int32_t, multi_processor_count, Int, Always, "", "Streaming multiprocessors.")   \
  X(std::int32_t, warp_size, Int, Always, "", "Threads per warp.")

// ---- Records of the system channel and of all three

#define KOVRA_INIT_MEMBERS(X, A)                                                            \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::string, log_path, Str, Always, "", "Base path the files are named after.")       \
  X(std::int64_t, ts_ns, Int, Always, "ns", "Moment of init. Wall-clock nanoseconds since 1970-01-01 UTC.") \
  A(std::int32_t, system_rate_ms, Int, Always, "ms",                                       \
    "Period of the system sampler, milliseconds; 0 = no sampling.")                       \
  X(HostSample, host, Host, Always, "", "Host figures at that moment: the host object below.") \
  X(DeviceSnapshot, devices, Devices, Always, "",                              \
    "GPU telemetry at that moment (the backend's latest snapshot); empty without a telemetry backend.")   \
  X(std::vector<CudaStaticDeviceInfo>, cuda_static_devices, StaticDevices, Always, "",    \
    "Every CUDA device of the machine; empty when none was found.")

#define KOVRA_SHUTDOWN_MEMBERS(X, A)                                                        \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::int64_t, ts_ns, Int, Always, "ns", "Moment of shutdown. Wall-clock nanoseconds since 1970-01-01 UTC.")

#define KOVRA_RUN_INFO_MEMBERS(X, A)                                                        \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::int64_t, ts_ns, Int, Always, "ns", "Moment of the record. Wall-clock nanoseconds since 1970-01-01 UTC.") \
  X(std::int32_t, rank, Int, Always, "", "Rank of the process in the job.")               \
  X(std::int32_t, world_size, Int, Always, "", "Number of ranks; -1 when the launcher does not say.") \
  X(std::int32_t, local_rank, Int, Always, "", "Rank on this host; -1 when the launcher does not say.") \
  X(std::string, host, Str, Always, "", "Host name.")                                      \
  X(std::string, run_id, Str, Always, "", "`KOVRA_RUN_ID`, else the launcher's job id, else empty.") \
  X(std::int64_t, realtime_ns, Int, Always, "ns",                                          \
    "Wall clock, read together with `steady_ns`, for aligning ranks.")                    \
  X(std::int64_t, steady_ns, Int, Always, "ns", "Monotonic clock, read together with `realtime_ns`.")

// system_start, system_stop and system_sample.
#define KOVRA_SYSTEM_MEMBERS(X, A)                                                          \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::string, name, Str, Always, "", "Name of the period, or of the sampler for samples.") \
  X(std::int64_t, ts_ns, Int, Always, "ns", "Moment of the record. Wall-clock nanoseconds since 1970-01-01 UTC.") \
  X(HostSample, host, Host, Always, "", "Host figures at that moment: the host object below.") \
  X(DeviceSnapshot, devices, Devices, Always, "",                              \
    "GPU telemetry at that moment (the backend's latest snapshot); empty without a telemetry backend.")

#define KOVRA_SESSION_SUMMARY_MEMBERS(X, A)                                                 \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::int64_t, ts_ns, Int, Always, "ns", "Moment of the summary. Wall-clock nanoseconds since 1970-01-01 UTC.") \
  X(RecordCounts, written, Counts, Always, "records",                                     \
    "Lines that reached the files per record type, counted after the device and scope "   \
    "files were closed (init counts once per channel; the closing shutdown lines and the " \
    "summary itself are not counted); types without a line are left out.")               \
  X(LossCounts, lost, Losses, Always, "records",                                          \
    "Records lost per cause; causes without a loss are left out; subscribe is 0 (GPU "    \
    "tracing never started, count unknown).")

// ---- Records of the device channel

#define KOVRA_RECORDS_LOST_MEMBERS(X, A)                                                    \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::int64_t, ts_ns, Int, Always, "ns", "Moment the loss was learnt. Wall-clock nanoseconds since 1970-01-01 UTC.") \
  X(LossSource, source, LossName, Always, "", "Cause of the loss.")                        \
  X(std::uint64_t, count, Int, Always, "records", "Records lost; 0 for subscribe (GPU tracing never started).") \
  X(std::string, reason, Str, Subscribe, "",                                               \
    "Why GPU tracing did not start: CUPTI's result name, what failed when it was not the " \
    "subscription, and the tool holding CUPTI when CUPTI named one. Only on subscribe "   \
    "lines, as their last member.")

// Where and when device work ran: shared by kernels, copies and sets.
#define KOVRA_DEVICE_WORK_MEMBERS(X, A)                                                     \
  X(std::uint32_t, device_id, QuotedInt, Always, "",                                       \
    "CUDA device ordinal, a decimal number written as a string.")                         \
  X(std::uint32_t, stream_id, QuotedInt, Always, "",                                       \
    "CUDA stream id cut to 32 bits, a decimal number written as a string.")               \
  X(std::string, stack_trace, Str, Always, "",                                              \
    "Host call stack of the API call, frames outermost first joined by `|`; empty when "  \
    "not captured.")                                                                       \
  X(std::string, user_scope, Str, Always, "",                                               \
    "Scope path of the issuing thread, `|`, then the kernel or API name (`global|name` "   \
    "outside any scope); at most 255 bytes.")                                             \
  X(std::int32_t, scope_depth, Int, Always, "", "Scopes open on the issuing thread.")     \
  X(std::int64_t, start_ns, Int, Always, "ns",                                             \
    "Start of the device work. Wall-clock nanoseconds since 1970-01-01 UTC.")             \
  X(std::int64_t, end_ns, Int, Always, "ns",                                               \
    "End of the device work. Wall-clock nanoseconds since 1970-01-01 UTC.")               \
  X(std::int64_t, api_start_ns, Int, Always, "ns",                                         \
    "Entry of the CUDA call that issued it, 0 when not known. Wall-clock nanoseconds "    \
    "since 1970-01-01 UTC.")                                                               \
  X(std::int64_t, api_exit_ns, Int, Always, "ns",                                          \
    "Exit of the CUDA call that issued it, 0 when not known. Wall-clock nanoseconds "     \
    "since 1970-01-01 UTC.")

#define KOVRA_KERNEL_EVENT_MEMBERS(X, A)                                                    \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::string, name, Str, Always, "", "Kernel name as CUPTI reports it, at most 127 bytes.") \
  X(std::string, platform, Str, Always, "", "GPU platform.")                               \
  X(bool, has_details, Word, Always, "",                                                   \
    "Launch configuration, resource and occupancy members below are filled; without "     \
    "them they are 0 or empty.")                                                          \
  KOVRA_DEVICE_WORK_MEMBERS(X, A)                                                          \
  X(std::string, grid, Str, Always, "", "Grid extents '(x,y,z)'; empty without details.") \
  X(std::string, block, Str, Always, "", "Block extents '(x,y,z)'; empty without details.") \
  X(std::int32_t, dyn_shared_bytes, Int, Always, "bytes", "Dynamic shared memory per block, bytes.") \
  X(std::int32_t, num_regs, Int, Always, "registers", "Registers per thread.")            \
  X(std::uint64_t, static_shared_bytes, Int, Always, "bytes", "Static shared memory per block, bytes.") \
  X(std::uint64_t, local_bytes, Int, Always, "bytes", "Local memory per thread, bytes.")  \
  X(std::uint64_t, const_bytes, Int, Always, "bytes", "Constant memory, bytes; always 0 today.") \
  X(float, occupancy, Float, Always, "fraction",                                           \
    "Achieved occupancy of the launch as the occupancy calculator gives it: 0 to 1; null " \
    "if not finite.")                                                                      \
  X(float, reg_occupancy, Float, Always, "fraction",                                       \
    "Occupancy the registers allow: 0 to 1; null if not finite.")                         \
  X(float, smem_occupancy, Float, Always, "fraction",                                      \
    "Occupancy the shared memory allows: 0 to 1; null if not finite.")                    \
  X(float, warp_occupancy, Float, Always, "fraction",                                      \
    "Occupancy the warp limit allows: 0 to 1; null if not finite.")                       \
  X(float, block_occupancy, Float, Always, "fraction",                                     \
    "Occupancy the block limit allows: 0 to 1; null if not finite.")                      \
  X(std::string, limiting_resource, Str, Always, "",                                        \
    "Resource that limits occupancy; empty without details.")                             \
  X(std::int32_t, max_active_blocks, Int, Always, "", "Active blocks per multiprocessor.") \
  X(std::uint32_t, corr_id, Int, Always, "", "CUPTI correlation id; joins the kernel to its API call.") \
  X(std::uint32_t, local_mem_total, Int, Always, "bytes", "Local memory of the whole kernel, bytes.") \
  X(std::uint8_t, cache_config_requested, Int, Always, "",                                 \
    "CUPTI cache configuration code requested, 0 to 15.")                                 \
  X(std::uint8_t, cache_config_executed, Int, Always, "",                                  \
    "CUPTI cache configuration code the kernel ran with, 0 to 15.")                       \
  X(std::uint32_t, shared_mem_executed, Int, Always, "bytes", "Shared memory the kernel ran with, bytes.") \
  X(std::uint32_t, graph_id, Int, Graph, "",                                               \
    "Only on kernels of a CUDA graph launch: the graph the kernel's node belongs to. "    \
    "Those kernels carry the graph launch's API times, scope path and stack.")            \
  X(std::uint64_t, graph_node_id, Int, Graph, "", "Only with `graph_id`: the kernel's node in its graph.")

// The members a memory copy and a memory set share after their name.
#define KOVRA_TRANSFER_MEMBERS(X, A)                                                        \
  X(std::string, platform, Str, Always, "", "GPU platform.")                               \
  KOVRA_DEVICE_WORK_MEMBERS(X, A)                                                          \
  X(std::uint32_t, corr_id, Int, Always, "", "CUPTI correlation id; joins the work to its API call.")

#define KOVRA_MEMCPY_EVENT_MEMBERS(X, A)                                                    \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::string, name, Str, Always, "", "Always the text 'memcpy'.")                       \
  KOVRA_TRANSFER_MEMBERS(X, A)                                                             \
  X(std::uint64_t, bytes, Int, Always, "bytes", "Bytes copied.")                           \
  X(std::string, copy_kind, Str, Always, "",                                               \
    "Direction of the copy (H host, D device, A array, P peer).")                         \
  X(std::string, src_kind, Str, Always, "", "Kind of the source memory.")                  \
  X(std::string, dst_kind, Str, Always, "", "Kind of the destination memory.")

#define KOVRA_MEMSET_EVENT_MEMBERS(X, A)                                                    \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::string, name, Str, Always, "", "Always the text 'memset'.")                       \
  KOVRA_TRANSFER_MEMBERS(X, A)                                                             \
  X(std::uint64_t, bytes, Int, Always, "bytes", "Bytes set.")

// One allocation or free of memory a CUDA call made (track_memory).
#define KOVRA_MEMORY_EVENT_MEMBERS(X, A)                                                    \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::int64_t, ts_ns, Int, Always, "ns",                                                \
    "Moment of the allocation or free. Wall-clock nanoseconds since 1970-01-01 UTC.")     \
  X(std::string, op, Str, Always, "", "'alloc' or 'free'.")                                \
  X(std::uint64_t, address, Hex0x, Always, "",                                             \
    "Address of the allocation, '0x' and lowercase hexadecimal; a free names the "        \
    "address its allocation returned.")                                                    \
  X(std::uint64_t, bytes, Int, Always, "bytes", "Bytes allocated or freed.")               \
  X(std::string, memory_kind, Str, Always, "",                                             \
    "Kind of the memory, named as copies name theirs (Device, Pinned, Managed, ...); a "  \
    "kind without a name is its CUPTI number.")                                           \
  X(std::uint32_t, device_id, QuotedInt, Always, "",                                       \
    "CUDA device ordinal, a decimal number written as a string.")                         \
  X(std::uint32_t, stream_id, QuotedInt, Always, "",                                       \
    "Stream of a stream-ordered allocation or free (cudaMallocAsync, cudaFreeAsync, ...) " \
    "cut to 32 bits; \"0\" for the others.")                                               \
  X(std::string, pool, Str, Always, "",                                                    \
    "Kind of the memory pool of a stream-ordered allocation ('local', 'imported'); empty " \
    "for the others.")                                                                     \
  X(std::string, api_name, Str, Always, "",                                                \
    "CUDA call that allocated or freed (the runtime call when a runtime call made it); "  \
    "empty when not known.")                                                               \
  X(std::string, user_scope, Str, Always, "",                                               \
    "Scope path of the calling thread, `|`, then the API name (`global|name` outside any " \
    "scope); empty when the call is not known. At most 255 bytes.")                       \
  X(std::int32_t, scope_depth, Int, Always, "", "Scopes open on the calling thread.")     \
  X(std::string, stack_trace, Str, Always, "",                                              \
    "Host call stack of the API call, frames outermost first joined by `|`; empty when "  \
    "not captured.")                                                                       \
  X(std::uint32_t, corr_id, Int, Always, "", "CUPTI correlation id; joins the record to its API call.")

// ---- Records of the scope channel

// scope_begin and scope_end.
#define KOVRA_SCOPE_MEMBERS(X, A)                                                           \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  X(std::string, name, Str, Always, "", "Scope name.")                                     \
  X(std::string, tag, Str, Always, "", "Scope tag; empty when none was given.")            \
  X(std::int64_t, ts_ns, Int, Always, "ns",                                                \
    "Moment of entering or leaving. Wall-clock nanoseconds since 1970-01-01 UTC.")        \
  X(std::string, user_scope, Str, Always, "",                                               \
    "Path of the scope: the names of the enclosing scopes and its own, joined by `|`.")   \
  X(std::int32_t, scope_depth, Int, Always, "",                                            \
    "Enclosing scopes open on the thread (0 for an outermost scope).")                    \
  X(HostSample, host, Host, Always, "", "Host figures at that moment: the host object below.") \
  X(DeviceSnapshot, devices, Devices, Always, "",                              \
    "GPU telemetry at that moment (the backend's latest snapshot); empty without a telemetry backend.")

#define KOVRA_PROFILE_SAMPLE_MEMBERS(X, A)                                                  \
  KOVRA_HEAD_MEMBERS(X, A)                                                                 \
  KOVRA_PROFILE_SAMPLE_OWN_MEMBERS(X, A)

// The members after the head: a batch of profile_sample lines writes the
// session's head once and these per line (FormatProfileSampleHead).
#define KOVRA_PROFILE_SAMPLE_OWN_MEMBERS(X, A)                                              \
  X(std::int64_t, ts_ns, Int, Always, "ns",                                                \
    "Moment of the sample; 0 for executed-instruction records. Wall-clock nanoseconds "   \
    "since 1970-01-01 UTC.")                                                               \
  X(std::uint32_t, device_id, Int, Always, "", "CUDA device ordinal (a bare number here).") \
  X(std::int32_t, corr_id, Int, Always, "",                                                \
    "Correlation id of the sampled kernel's launch; 0 for executed-instruction records.") \
  X(std::uint32_t, sample_count, Int, Stall, "samples",                                    \
    "PC samples this record stands for; present only for PC samples.")                    \
  X(std::uint32_t, stall_reason, Int, Stall, "", "CUPTI stall reason index; present with sample_count.") \
  X(std::string, reason_name, Str, Stall, "", "Name of the stall reason; present with sample_count.") \
  X(std::string, metric_name, Str, Metric, "",                                             \
    "SASS metric of an executed-instruction record (smsp__sass_inst_executed); present "  \
    "only for those.")                                                                     \
  X(std::uint64_t, metric_value, Int, Metric, "instructions",                              \
    "Value of the metric: instructions executed; present with metric_name.")              \
  X(std::uint32_t, pc_offset, Hex0x, Metric, "",                                           \
    "Offset of the instruction in its function, lowercase hexadecimal; present with "     \
    "metric_name.")                                                                        \
  X(std::string, source_file, Str, Always, "",                                             \
    "Source file of the instruction; empty when the module has no line information. At "  \
    "most 255 bytes.")                                                                     \
  X(std::string, function_name, Str, Always, "", "Function of the instruction, at most 255 bytes.") \
  X(std::uint32_t, source_line, Int, Always, "line", "Source line; 0 when not known.")

// The record types: type, members, event struct. The order is the order of
// docs/records.md.
#define KOVRA_RECORD_TYPES(R)                                                             \
  R(init, KOVRA_INIT_MEMBERS, InitEvent)                                                  \
  R(shutdown, KOVRA_SHUTDOWN_MEMBERS, ShutdownEvent)                                      \
  R(run_info, KOVRA_RUN_INFO_MEMBERS, RunInfoEvent)                                       \
  R(system_start, KOVRA_SYSTEM_MEMBERS, SystemEvent)                                      \
  R(system_stop, KOVRA_SYSTEM_MEMBERS, SystemEvent)                                       \
  R(system_sample, KOVRA_SYSTEM_MEMBERS, SystemEvent)                                     \
  R(session_summary, KOVRA_SESSION_SUMMARY_MEMBERS, SessionSummaryEvent)                  \
  R(records_lost, KOVRA_RECORDS_LOST_MEMBERS, RecordsLostEvent)                           \
  R(kernel_event, KOVRA_KERNEL_EVENT_MEMBERS, KernelEvent)                                \
  R(memcpy_event, KOVRA_MEMCPY_EVENT_MEMBERS, MemcpyEvent)                                \
  R(memset_event, KOVRA_MEMSET_EVENT_MEMBERS, MemsetEvent)                                \
  R(memory_event, KOVRA_MEMORY_EVENT_MEMBERS, MemoryEvent)                                \
  R(scope_begin, KOVRA_SCOPE_MEMBERS, ScopeEvent)                                         \
  R(scope_end, KOVRA_SCOPE_MEMBERS, ScopeEvent)                                           \
  R(profile_sample, KOVRA_PROFILE_SAMPLE_MEMBERS, ProfileSampleEvent)

// The nested objects: schema name, members, struct.
#define KOVRA_OBJECT_TYPES(O)                                                               \
  O(host, KOVRA_HOST_SAMPLE_MEMBERS, HostSample)                                           \
  O(device_sample, KOVRA_DEVICE_SAMPLE_MEMBERS, DeviceSample)                              \
  O(cuda_static_device, KOVRA_CUDA_STATIC_DEVICE_MEMBERS, CudaStaticDeviceInfo)

// A struct member of each X entry (A entries are not kept).
#define KOVRA_STRUCT_MEMBER(type, key, format, presence, unit, meaning) type key{};
#define KOVRA_NO_STRUCT_MEMBER(type, key, format, presence, unit, meaning)
