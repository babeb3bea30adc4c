// Program-counter sampling around user scopes.
//
// CUPTI offers two ways to sample: the activity kind (records arrive in the
// activity buffers and need nothing from us here) and the PC Sampling API,
// which is tied to user scopes. With the latter the first scope to open (all
// threads together) configures and starts sampling, scopes opened while it runs
// only raise a count, and the last scope to close stops sampling, drains the
// parsed PC records and disables it. Every (instruction, stall reason) with
// samples becomes one sample for the sink, named and located in source.
//
// The buffers CUPTI fills are made by the first configuration and kept until
// the backend shuts down: a later outermost scope re-arms only the records the
// previous fetches used. Samples CUPTI reports as dropped are counted as
// losses of PC sampling.
//
// The count is changed with atomic read-modify-writes so that exactly one
// opener sees 0 and exactly one closer sees 1. The CUPTI work of a start and
// of a collection is further serialised by control_mutex_, so a collection can
// never overlap the configuration that allocates the buffers it reads.
// Lock order: control_mutex_, then either the source locator's lock (which
// takes the cubin store's) or stall_reason_mutex_, never those two together.
#pragma once

#include <cupti_pcsampling.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "profiling/cubin_store.h"
#include "profiling/source_correlation.h"
#include "profiling/profile_sample.h"
#include "profiling/profiling_context.h"

namespace kovra {

enum class PcSamplingMode : std::int32_t {
  Disabled = 0,     // profiling off, or the activity kind refused for another reason than 38
  ActivityApi = 1,  // activity kind 30 enabled; scopes do not touch sampling
  SamplingApi = 2,  // PC Sampling API driven by user scopes
};

// Room for one fetch of parsed PC records, handed to CUPTI once and reused by
// every later fetch.
struct PcSamplingBuffers {
  static constexpr std::size_t kRecords = 65536;

  explicit PcSamplingBuffers(std::size_t stall_reasons);

  // Gives entries [0, used) their stall-reason slots back and clears what a
  // fetch wrote into them.
  void Rearm(std::size_t used);
  std::size_t Bytes() const;

  std::size_t stall_reasons_per_record;
  std::vector<CUpti_PCSamplingPCData> records;
  // One block holding every record's stall-reason slots, record i owning
  // [i * n, i * n + n): one allocation instead of one per record.
  std::vector<CUpti_PCSamplingStallReason> stall_slots;
  CUpti_PCSamplingData data{};
};

class PcSampler {
 public:
  // `sampling_period_cycles`: the period asked for, in GPU cycles.
  PcSampler(ProfilingContext& context, SourceLocator& sources, IProfileSampleSink& sink,
            std::int32_t sampling_period_cycles);
  PcSampler(const PcSampler&) = delete;
  PcSampler& operator=(const PcSampler&) = delete;

  // Picks the interface; called once per session by the backend's Start,
  // after the handlers' activity kinds are enabled.
  void ChooseInterface();
  // A user scope opened.
  void StartPcSampling();
  // A user scope closed.
  void CollectPcSamples();
  // Releases the buffers (the backend's Shutdown).
  void FreeBuffers();

  PcSamplingMode Mode() const { return pc_sampling_mode_.load(std::memory_order_acquire); }
  std::int32_t RefCount() const { return pc_sampling_refcount_.load(); }
  // Bytes held by the PC-record buffers (0 before the first configuration).
  std::size_t BufferBytes() const;
  // Where the PC records live (null before the first configuration); the same
  // for every scope until FreeBuffers.
  const void* BufferAddress() const;

  // CUPTI reads the sampling period as an exponent: 2^e cycles, e in [5, 31].
  // Returns the exponent whose period lies nearest to `cycles`.
  static std::uint32_t SamplingPeriodExponent(std::int64_t cycles);

 private:
  // Enables and configures sampling on `ctx`, current on the calling thread.
  // False when it did not: whatever was enabled is disabled again.
  bool ConfigurePcSampling(CUcontext ctx);
  static void DisablePcSampling(CUcontext ctx);
  void LoadStallReasonNames(CUcontext ctx, std::size_t count);
  void Collect(CUcontext ctx);
  // Hands the samples of one record to the sink and appends its console lines
  // to `console_lines`, which the caller writes once per fetch: one write per
  // sample would cost a system call (and a flush) each.
  void PushSamples(CUcontext ctx, const CUpti_PCSamplingPCData& pc, std::string& console_lines);
  // Function names CUPTI handed over during one collection; they may be shared
  // between records, so each distinct one is freed once, after the last fetch.
  std::vector<char*> fetched_names_;  // guarded by control_mutex_

  ProfilingContext& context_;
  SourceLocator& sources_;
  IProfileSampleSink& sink_;
  const std::uint32_t sampling_period_exponent_;

  std::atomic<PcSamplingMode> pc_sampling_mode_{PcSamplingMode::Disabled};
  std::atomic<std::int32_t> pc_sampling_refcount_{0};
  mutable std::mutex control_mutex_;
  std::unique_ptr<PcSamplingBuffers> pc_sampling_buffers_;  // guarded by control_mutex_

  mutable std::mutex stall_reason_mutex_;
  std::unordered_map<std::uint32_t, std::string> stall_reason_names_;
};

}  // namespace kovra
