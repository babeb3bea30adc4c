// Program-counter sampling around user scopes.
//
// CUPTI offers two ways to sample: the activity kind (records arrive in the
// activity buffers and need nothing from us here) and the PC Sampling API,
// which is tied to user scopes. With the latter the first scope to open (all
// threads together) configures and starts sampling, scopes opened while it runs
// only raise a count, and the last scope to close stops sampling. Everything
// after the stop runs on the recorder's profiling thread (see
// src/profiling/README.md): waiting for the device, fetching the parsed PC
// records, naming and locating each sample and writing it.
//
// The hand-over. A closing scope stops sampling and leaves the range "stopped,
// not fetched"; the profiling thread later waits for the device, fetches and
// disables. When a new outermost scope opens before that, the opener fetches
// what CUPTI holds itself (CUPTI wants the data read after every stop, and a
// fetch is a copy, bounded by what one range sampled) and starts a new range
// with sampling still enabled, so nothing of either range is lost and the
// opener never waits for the slow part. Fetched records are staged with the
// number of the range they were fetched after, so the profiling thread turns
// them into samples in range order whoever fetched them.
//
// The buffers CUPTI fills are made by the first configuration and kept until
// the backend shuts down: a later fetch re-arms only the records the previous
// fetch used. Samples CUPTI reports as dropped are counted as losses of PC
// sampling.
//
// Lock order: control_mutex_, then either the source locator's lock (which
// takes the cubin store's) or stall_reason_mutex_, never those two together.
// The profiling thread takes control_mutex_ only to fetch and to take staged
// records, never while it waits for the device, locates or writes.
#pragma once

#include <cupti_pcsampling.h>

#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // Zero-filled by the C library: memory fresh from the system comes zeroed,
  // so pages no fetch reaches are never touched. Filling the 20 MiB here
  // cost the opening scope a page fault per 4 KiB; most stay unused.
  struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
  };

  std::size_t stall_reasons_per_record;
  std::unique_ptr<CUpti_PCSamplingPCData[], FreeDeleter> records;
  // One block holding every record's stall-reason slots, record i owning
  // [i * n, i * n + n): one allocation instead of one per record.
  std::unique_ptr<CUpti_PCSamplingStallReason[], FreeDeleter> stall_slots;
  CUpti_PCSamplingData data{};
};

class PcSampler {
 public:
  // `sampling_period_cycles`: the period asked for, in GPU cycles.
  PcSampler(ProfilingContext& context, SourceLocator& sources, IProfileSampleSink& sink,
            std::int64_t sampling_period_cycles);
  PcSampler(const PcSampler&) = delete;
  PcSampler& operator=(const PcSampler&) = delete;
  ~PcSampler();

  // Picks the interface; called once per session by the backend's Start,
  // after the handlers' activity kinds are enabled.
  void ChooseInterface();
  // A user scope opened.
  void StartPcSampling();
  // A user scope closed. When it was the last open one, sampling is stopped
  // and the number of the stopped range returned (above 0): the caller hands
  // CollectStopped(range) to the profiling thread. 0 otherwise.
  std::uint64_t StopPcSampling();
  // The profiling thread's part of a stopped range: waits for the device,
  // fetches and disables unless a new range has started since, and writes the
  // samples of every range up to `range` fetched so far.
  void CollectStopped(std::uint64_t range);
  // Stop and collect in one call, on the calling thread.
  void CollectPcSamples();
  // Releases the buffers (the backend's Shutdown, once no collection runs).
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
  // Where sampling stands between CUPTI calls; guarded by control_mutex_.
  enum class State { kIdle, kRunning, kStopped };

  struct StagedRecord {
    std::uint64_t cubin_crc = 0;
    std::uint64_t pc_offset = 0;
    char* function_name = nullptr;     // CUPTI's, freed once written
    std::uint32_t correlation_id = 0;
    std::uint32_t first_stall = 0;     // into the fetch's stalls
    std::uint32_t stalls = 0;
  };
  // The records of one fetch (every cuptiPCSamplingGetData call of one
  // FetchLocked), staged for the profiling thread as compact copies.
  struct Staged {
    std::uint64_t range = 0;           // the range stopped last when fetched
    std::uint32_t device_id = 0;
    std::vector<StagedRecord> records;
    std::vector<CUpti_PCSamplingStallReason> stalls;
    std::size_t Bytes() const {
      return records.capacity() * sizeof(StagedRecord) + stalls.capacity() * sizeof(CUpti_PCSamplingStallReason);
    }
  };
  // Spent fetches kept for reuse, so a warm session allocates nothing per
  // range, up to this many bytes of staging: a loop of short ranges keeps
  // many small ones (the writing may lag behind by many ranges), a long
  // range's large fetch only a few.
  static constexpr std::size_t kSpareBytes = 16u << 20;

  // Enables and configures sampling on `ctx`, current on the calling thread.
  // False when it did not: whatever was enabled is disabled again.
  bool ConfigurePcSampling(CUcontext ctx);
  static void DisablePcSampling(CUcontext ctx);
  void LoadStallReasonNames(CUcontext ctx, std::size_t count);
  // Fetches everything CUPTI holds into one staged fetch for range
  // stop_range_, queued on staged_. Holds control_mutex_; `ctx` current.
  void FetchLocked(CUcontext ctx);
  // Names, locates and hands to the sink every record of `batch`, then frees
  // the function names CUPTI handed over. The profiling thread's work.
  void WriteStaged(const Staged& batch);
  // Frees the function names of `batch` (shared names once) and empties it.
  void ReleaseNames(Staged& batch);
  // Hands the samples of one record to the sink and appends its console lines
  // to `console_lines`, which the caller writes once per fetch: one write per
  // sample would cost a system call (and a flush) each.
  void PushSamples(const Staged& batch, const StagedRecord& pc, std::string& console_lines);
  // The name of a stall reason: the table CUPTI gave, or "Stall_<index>".
  std::string_view ReasonName(std::uint32_t index, char (&scratch)[CUPTI_STALL_REASON_STRING_SIZE + 16]);

  // The writer's own copy of the source positions it met, so a sample asks
  // the shared locator (and takes its lock) once per (module, function, pc
  // offset) per session. Only settled answers are kept; the locations are
  // the locator's, valid until its Clear, which follows FreeBuffers.
  struct LocatedKey {
    std::uint64_t crc;
    std::uint64_t pc_offset;
    bool operator==(const LocatedKey&) const = default;
  };
  struct LocatedKeyHash {
    std::size_t operator()(const LocatedKey& k) const noexcept {
      return std::hash<std::uint64_t>()(k.crc * 0x9E3779B97F4A7C15ull ^ k.pc_offset);
    }
  };
  struct Located {
    std::string function;
    SourceLocator::Answer answer;
    // What a sample line writes for the location, cut to fit and escaped
    // between double quotes once, not once per line: the function name and
    // the source file (empty text without one).
    std::string function_json;
    std::string file_json;
  };
  const Located& Locate(std::uint64_t cubin_crc, const char* function, std::uint64_t pc_offset);
  // Fills the location's escaped texts from its answer and the whole function
  // name.
  static void EscapeTexts(Located& located, std::string_view function);
  // Stall indexes below this are named from a table; higher ones (not seen
  // from CUPTI) are formatted each time.
  static constexpr std::uint32_t kReasonNamesKept = 1024;

  ProfilingContext& context_;
  SourceLocator& sources_;
  IProfileSampleSink& sink_;
  const std::uint32_t sampling_period_exponent_;

  std::atomic<PcSamplingMode> pc_sampling_mode_{PcSamplingMode::Disabled};
  std::atomic<std::int32_t> pc_sampling_refcount_{0};
  mutable std::mutex control_mutex_;
  std::unique_ptr<PcSamplingBuffers> pc_sampling_buffers_;  // guarded by control_mutex_
  State state_ = State::kIdle;                              // guarded by control_mutex_
  std::uint64_t stop_range_ = 0;                            // guarded by control_mutex_
  // Fetched and not written yet, oldest first: a collection takes whole
  // fetches off the front, so the lock is held for a few pointer moves
  // however far the writing lags behind.
  std::deque<std::unique_ptr<Staged>> staged_;              // guarded by control_mutex_
  std::vector<std::unique_ptr<Staged>> spare_;              // guarded by control_mutex_
  std::size_t spare_bytes_ = 0;                             // guarded by control_mutex_

  // The profiling thread's own (one writer at a time: the thread, or a caller
  // of CollectPcSamples with no thread running).
  std::vector<std::unique_ptr<Staged>> writing_;
  std::vector<char*> fetched_names_;
  // The stall-reason names as samples carry them (cut to fit), by index.
  std::vector<std::string> reason_names_;
  bool reason_names_loaded_ = false;
  std::unordered_multimap<LocatedKey, Located, LocatedKeyHash> located_;
  Located unsettled_;  // the last answer not kept
  // The "sourceFile is" lines of the fetch being written.
  std::string console_lines_;

  mutable std::mutex stall_reason_mutex_;
  std::unordered_map<std::uint32_t, std::string> stall_reason_names_;
};

}  // namespace kovra
