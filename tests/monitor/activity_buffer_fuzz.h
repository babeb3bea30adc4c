#pragma once

// A fuzz body for the activity-buffer walk fed hostile buffers: random bytes
// laid out as records of every kind and of no kind, at every alignment, cut at
// any valid size, walked by the simulated platform's record iterator and
// offered to the handlers of a started backend, whose launch callbacks saw
// random scope paths, names and launch shapes. Nothing may crash, read
// outside the buffer (the sanitizer builds tell), or walk forever; every
// record that comes out must hold terminated texts cut between characters and
// format to a valid line. Run by the test suite (activity_buffer_fuzz_test.cpp)
// and by a libFuzzer target (tests/fuzz).

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "kovra_sim/control.h"
#include "logging/gpu_records.h"
#include "logging/record_format.h"
#include "logging/strict_json.h"
#include "logging/utf8.h"
#include "logging/utf8_reference.h"
#include "monitor/activity_buffers.h"
#include "monitor/activity_record.h"
#include "monitor/api_context.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/scope_stack.h"
#include "runtime/options.h"

namespace kovra::monitor::fuzz {

using kovra::testing::FuzzInput;
using kovra::testing::IsStrictUtf8;
using kovra::testing::StrictJson;

inline constexpr std::size_t kMaxBuffer = 4096;
// Correlation ids of records and API calls are drawn from a few, so that
// records find the launches they belong to.
inline constexpr std::uint32_t kCorrelationIds = 16;

// The record kinds the platform writes, with their sizes, and one it does not.
struct Kind {
  std::uint32_t code;
  std::size_t size;
  std::size_t correlation_at;
  std::size_t device_at;
};
inline const Kind kKinds[] = {
    {CUPTI_ACTIVITY_KIND_KERNEL, sizeof(CUpti_ActivityKernel10), offsetof(CUpti_ActivityKernel10, correlationId),
     offsetof(CUpti_ActivityKernel10, deviceId)},
    {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, sizeof(CUpti_ActivityKernel10),
     offsetof(CUpti_ActivityKernel10, correlationId), offsetof(CUpti_ActivityKernel10, deviceId)},
    {CUPTI_ACTIVITY_KIND_MEMCPY, sizeof(CUpti_ActivityMemcpy6), offsetof(CUpti_ActivityMemcpy6, correlationId),
     offsetof(CUpti_ActivityMemcpy6, deviceId)},
    {CUPTI_ACTIVITY_KIND_MEMCPY2, sizeof(CUpti_ActivityMemcpyPtoP4),
     offsetof(CUpti_ActivityMemcpyPtoP4, correlationId), offsetof(CUpti_ActivityMemcpyPtoP4, deviceId)},
    {CUPTI_ACTIVITY_KIND_MEMSET, sizeof(CUpti_ActivityMemset4), offsetof(CUpti_ActivityMemset4, correlationId),
     offsetof(CUpti_ActivityMemset4, deviceId)},
    {CUPTI_ACTIVITY_KIND_PC_SAMPLING, sizeof(CUpti_ActivityPCSampling3),
     offsetof(CUpti_ActivityPCSampling3, correlationId), 0},
    {CUPTI_ACTIVITY_KIND_MEMORY2, sizeof(CUpti_ActivityMemory4), offsetof(CUpti_ActivityMemory4, correlationId),
     offsetof(CUpti_ActivityMemory4, deviceId)},
    {CUPTI_ACTIVITY_KIND_MEMORY_POOL, sizeof(CUpti_ActivityMemoryPool3),
     offsetof(CUpti_ActivityMemoryPool3, correlationId), offsetof(CUpti_ActivityMemoryPool3, deviceId)},
};

// The size of a record of each kind the platform writes; 0 for any other.
// Hostile bytes can spell any of them, not only the kinds this test lays out.
inline std::size_t WrittenRecordSize(CUpti_ActivityKind kind) {
  for (const Kind& k : kKinds)
    if (k.code == static_cast<std::uint32_t>(kind)) return k.size;
  switch (kind) {
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_RUNTIME: return sizeof(CUpti_ActivityAPI);
    case CUPTI_ACTIVITY_KIND_CONTEXT: return sizeof(CUpti_ActivityContext3);
    case CUPTI_ACTIVITY_KIND_OVERHEAD: return sizeof(CUpti_ActivityOverhead3);
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: return sizeof(CUpti_ActivitySynchronization2);
    case CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION: return sizeof(CUpti_ActivityExternalCorrelation);
    default: return 0;
  }
}

template <typename T>
void Put(std::uint8_t* buffer, std::size_t valid_size, std::size_t at, T value) {
  if (at + sizeof(T) <= valid_size) std::memcpy(buffer + at, &value, sizeof(T));
}

// A fixed text field must be terminated inside it; when it came from
// `source` (cut there or at its first NUL), it must be a prefix of it that
// drops at most a split character's first bytes, and whole characters when
// the source is UTF-8.
template <std::size_t N>
std::string CheckField(const char (&field)[N], const char* what, const std::string* source = nullptr) {
  const auto length = static_cast<std::size_t>(std::find(field, field + N, '\0') - field);
  if (length == N) return std::string(what) + " is not terminated";
  if (source == nullptr) return {};
  const std::string_view kept(field, length);
  const std::string_view text(source->c_str());
  if (text.substr(0, length) != kept) return std::string(what) + " is not a prefix of its text";
  const std::size_t room = text.size() < N - 1 ? text.size() : N - 1;
  if (length + 3 < room) return std::string(what) + " dropped more than a split character";
  if (IsStrictUtf8(text) && !IsStrictUtf8(kept)) return std::string(what) + " ends inside a character";
  return {};
}

class ActivityBufferFuzz {
 public:
  // A backend subscribed and started on the simulated platform, with kernel
  // details, as a session has it.
  ActivityBufferFuzz() {
    sim::Reset();
    MonitorOptions options;
    options.enable_kernel_details = true;
    backend_.Initialize(options);
    backend_.Start();
    // A first completion fixes the process's time bases, as in a session, so
    // that record times are converted with realistic bases.
    BufferCompleted(nullptr, 0, nullptr, 0, 0);
  }
  ~ActivityBufferFuzz() {
    backend_.Stop();
    backend_.Shutdown();
    sim::Reset();
  }
  ActivityBufferFuzz(const ActivityBufferFuzz&) = delete;
  ActivityBufferFuzz& operator=(const ActivityBufferFuzz&) = delete;

  bool Started() const { return backend_.active(); }

  std::string OneInput(FuzzInput& in) {
    names_.clear();
    records_.clear();
    if (std::string problem = ApiSide(in); !problem.empty()) return problem;

    // The buffer: random bytes, exactly as long as the valid size, so a read
    // past it is a read outside the allocation; its start at any alignment.
    const std::size_t valid_size = in.Below(kMaxBuffer + 1);
    const std::size_t misalign = in.Below(8);
    const auto storage = std::make_unique<std::uint8_t[]>(misalign + valid_size);
    std::uint8_t* const buffer = storage.get() + misalign;
    for (std::size_t i = 0; i < valid_size; ++i) buffer[i] = in.Byte();
    LayOutRecords(in, buffer, valid_size, misalign);
    for (std::size_t n = in.Below(4); n > 0; --n) names_.push_back(in.Text(200));

    std::size_t walked = 0;
    bool unreadable = false;
    if (std::string problem = CheckIterator(in, buffer, valid_size, walked, unreadable); !problem.empty()) {
      return problem;
    }
    // A record the walk could not read stands for the rest of the buffer.
    if (CountActivityRecords(buffer, valid_size) != walked + (unreadable ? 1 : 0)) {
      return "CountActivityRecords disagrees with the walk";
    }
    walked_ += walked;

    {
      EventRing::ConsumerScope consumer(GlobalEventRing(), &Take, this);
      WalkActivityBuffer(backend_.CurrentHandlers(), buffer, valid_size);
    }
    for (const ActivityRecord& record : records_) {
      if (std::string problem = CheckRecord(record); !problem.empty()) return problem;
      joined_ += record.api_start_ns != 0 ? 1 : 0;
    }
    handed_out_ += records_.size();
    return {};
  }

  // How far the inputs got: records the iterator returned, records the
  // handlers made of them, and those joined with a launch seen at the API.
  void PrintReach() const {
    std::printf("[fuzz] %zu records walked, %zu handed out, %zu joined with their API call\n", walked_,
                handed_out_, joined_);
  }

 private:
  static void Take(void* self, const ActivityRecord& record) {
    static_cast<ActivityBufferFuzz*>(self)->records_.push_back(record);
  }

  // Launches and copies seen at the API, with random scope paths, names and
  // launch shapes, through the real handlers' callbacks; now and then their
  // exit too, as a success or a failure.
  std::string ApiSide(FuzzInput& in) {
    ScopeStack& scopes = ScopeStack::Current();
    std::vector<std::string> names;
    for (std::size_t n = in.Below(4); n > 0; --n) {
      names.push_back(in.Text(200));
      scopes.Push(names.back());
    }
    std::string problem;
    for (std::size_t n = in.Below(5); n > 0 && problem.empty(); --n) {
      const std::string call = in.Text(200);
      problem = CheckScopePath(scopes, call);
      Launch(in, call);
    }
    for (std::size_t i = 0; i < names.size(); ++i) scopes.Pop();
    return problem;
  }

  // The entry's scope path ends in the call's name, both cut to fit without
  // anything slipping in after a cut.
  static std::string CheckScopePath(const ScopeStack& scopes, const std::string& call) {
    LaunchMetadata m;
    FillApiSide(m, call.c_str(), false);
    std::string path = scopes.Empty() ? std::string("global|") : std::string(scopes.Path()) + "|";
    const std::string_view name(call.c_str());
    path += name.substr(0, Utf8CutLength(name, sizeof(ActivityRecord::name) - 1));
    return CheckField(m.user_scope, "user_scope at the API", &path);
  }

  void Launch(FuzzInput& in, const std::string& call) {
    static const char kFunction = 0;  // a function the platform does not know
    cudaLaunchKernel_v7000_params runtime{};
    cuLaunchKernel_params driver{};
    CUpti_CallbackData data{};
    data.callbackSite = CUPTI_API_ENTER;
    data.correlationId = static_cast<std::uint32_t>(in.Below(kCorrelationIds));
    data.symbolName = in.Bool() ? call.c_str() : nullptr;
    data.functionName = in.Bool() ? call.c_str() : nullptr;
    std::uint32_t domain = CUPTI_CB_DOMAIN_RUNTIME_API;
    std::uint32_t id = CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000;
    switch (in.Below(3)) {
      case 0:
        runtime.func = in.Bool() ? &kFunction : nullptr;
        runtime.gridDim = dim3(in.Int<unsigned>(), in.Int<unsigned>(), in.Int<unsigned>());
        runtime.blockDim = dim3(in.Int<unsigned>(), in.Int<unsigned>(), in.Int<unsigned>());
        runtime.sharedMem = in.Int<std::size_t>();
        data.functionParams = &runtime;
        break;
      case 1:
        domain = CUPTI_CB_DOMAIN_DRIVER_API;
        id = CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel;
        driver.f = in.Bool() ? reinterpret_cast<CUfunction>(const_cast<char*>(&kFunction)) : nullptr;
        driver.gridDimX = in.Int<unsigned>();
        driver.gridDimY = in.Int<unsigned>();
        driver.gridDimZ = in.Int<unsigned>();
        driver.blockDimX = in.Int<unsigned>();
        driver.blockDimY = in.Int<unsigned>();
        driver.blockDimZ = in.Int<unsigned>();
        driver.sharedMemBytes = in.Int<unsigned>();
        data.functionParams = &driver;
        break;
      default:
        id = CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020;
        break;
    }
    Dispatch(domain, id, data);
    if (in.Bool()) {
      int result = in.Bool() ? 0 : 1;
      data.callbackSite = CUPTI_API_EXIT;
      data.functionReturnValue = &result;
      Dispatch(domain, id, data);
    }
  }

  // As the backend's dispatcher does: to every handler that takes the callback.
  void Dispatch(std::uint32_t domain, std::uint32_t id, const CUpti_CallbackData& data) {
    for (const auto& handler : backend_.CurrentHandlers()) {
      if (handler->IsHandled(domain, id)) handler->HandleCallback(domain, id, &data);
    }
  }

  // Writes record kinds where the iterator will look for them (records start
  // at the buffer's first 8-byte boundary and follow back to back), mostly
  // kinds the platform writes, with correlation ids that match launches and
  // device ids of real devices.
  static void LayOutRecords(FuzzInput& in, std::uint8_t* buffer, std::size_t valid_size, std::size_t misalign) {
    std::size_t at = (8 - misalign) % 8;
    while (at < valid_size && in.Remaining() > 0) {
      if (in.Below(8) == 0) {
        Put(buffer, valid_size, at, in.Int<std::uint32_t>());  // a kind of its own
        at += 8 * (1 + in.Below(32));
        continue;
      }
      const Kind& kind = kKinds[in.Below(std::size(kKinds))];
      Put(buffer, valid_size, at, kind.code);
      Put(buffer, valid_size, at + kind.correlation_at, static_cast<std::uint32_t>(in.Below(kCorrelationIds)));
      if (kind.device_at != 0) Put(buffer, valid_size, at + kind.device_at, static_cast<std::uint32_t>(in.Below(2)));
      at += kind.size;
    }
  }

  // Steps through the buffer as the walk will, checking each record the
  // iterator returns, and points kernel records' names at texts of this
  // input: the names a buffer carries are the platform's own strings, never
  // bytes of the buffer.
  std::string CheckIterator(FuzzInput& in, std::uint8_t* buffer, std::size_t valid_size, std::size_t& walked,
                            bool& unreadable) {
    CUpti_Activity* record = nullptr;
    std::size_t next_free = 0;
    CUptiResult status;
    while ((status = cuptiActivityGetNextRecord(buffer, valid_size, &record)) == CUPTI_SUCCESS) {
      const auto* bytes = reinterpret_cast<std::uint8_t*>(record);
      if (bytes < buffer + next_free || bytes >= buffer + valid_size) return "a record outside the buffer or behind";
      if (reinterpret_cast<std::uintptr_t>(record) % 8 != 0) return "a record not on an 8-byte boundary";
      const std::size_t size = WrittenRecordSize(record->kind);
      if (size == 0) return "a record of a kind the platform never writes";
      const auto offset = static_cast<std::size_t>(bytes - buffer);
      if (offset + size > valid_size) return "a record running past the valid size";
      next_free = offset + size;
      if (++walked > valid_size / 8 + 1) return "the walk does not end";
      if (record->kind == CUPTI_ACTIVITY_KIND_KERNEL || record->kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) {
        auto* kernel = reinterpret_cast<CUpti_ActivityKernel10*>(record);
        const std::size_t pick = in.Below(names_.size() + 1);
        kernel->name = pick < names_.size() ? names_[pick].c_str() : nullptr;
      }
    }
    unreadable = status != CUPTI_ERROR_MAX_LIMIT_REACHED;
    return {};
  }

  std::string CheckRecord(const ActivityRecord& r) {
    std::string problem;
    if (r.kind == RecordKind::Kernel) {
      // One of this input's names, or the handler's own for a record without one.
      problem = "kernel name is none of the names";
      const std::string fallback = "kernel";
      for (const std::string& name : names_) {
        if (CheckField(r.name, "name", &name).empty()) problem.clear();
      }
      if (CheckField(r.name, "name", &fallback).empty()) problem.clear();
    }
    for (const std::string& p :
         {problem, CheckField(r.name, "name"), CheckField(r.limiting_resource, "limiting_resource"),
          CheckField(r.source_file, "source_file"), CheckField(r.function_name, "function_name"),
          CheckField(r.user_scope, "user_scope"), CheckField(r.metric_name, "metric_name")}) {
      if (!p.empty()) return p;
    }
    // The texts as the collector writes them.
    KernelEvent e;
    e.name = r.name;
    e.user_scope = r.user_scope;
    e.limiting_resource = r.limiting_resource;
    e.start_ns = r.start_ns;
    e.corr_id = r.corr_id;
    e.occupancy = r.occupancy;
    e.warp_occupancy = r.warp_occupancy;
    std::string line;
    FormatKernelLine(line, e);
    if (std::string json = StrictJson::Check(line); !json.empty()) return "record line: " + json + "\n" + line;
    return {};
  }

  CuptiBackend backend_;
  std::vector<std::string> names_;
  std::vector<ActivityRecord> records_;
  std::size_t walked_ = 0;
  std::size_t handed_out_ = 0;
  std::size_t joined_ = 0;
};

}  // namespace kovra::monitor::fuzz
