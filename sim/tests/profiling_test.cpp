// Module images, CRC, source correlation, PC Sampling API and SASS metrics.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_profiler_target.h>
#include <cupti_sass_metrics.h>
#include <cupti_target.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "kovra_sim/control.h"
#include "sim_test_client.h"

namespace kovra::sim {
namespace {

class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(11); }
  void TearDown() override { Reset(); }

  // A module with one function; loads it and makes the primary context current.
  CUcontext LoadKernel(std::uint32_t instructions, bool line_info = true) {
    FunctionDesc f;
    f.name = "stencil";
    f.instruction_count = instructions;
    f.source_file = "stencil.cu";
    f.source_dir = "/work";
    f.first_line = 40;
    desc_.functions = {f};
    desc_.line_info = line_info;
    image_ = BuildModuleImage(desc_);
    CUmodule mod = nullptr;
    EXPECT_EQ(LoadModule(desc_, &mod), CUDA_SUCCESS);
    CUcontext ctx = nullptr;
    cuCtxGetCurrent(&ctx);
    return ctx;
  }
  std::uint64_t Crc(const std::vector<std::uint8_t>& bytes) {
    CUpti_GetCubinCrcParams p{};
    p.size = CUpti_GetCubinCrcParamsSize;
    p.cubin = bytes.data();
    p.cubinSize = bytes.size();
    EXPECT_EQ(cuptiGetCubinCrc(&p), CUPTI_SUCCESS);
    return p.cubinCrc;
  }

  ModuleDesc desc_;
  std::vector<std::uint8_t> image_;
  testing::TestClient testing_client_;
};

TEST_F(ProfilingTest, CubinCrcIsAStableCrc32) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc(std::vector<std::uint8_t>(check.begin(), check.end())), 0xCBF43926u);
  LoadKernel(8);
  const std::uint64_t crc = Crc(image_);
  EXPECT_EQ(Crc(BuildModuleImage(desc_)), crc);
  auto changed = image_;
  changed.back() ^= 1;
  EXPECT_NE(Crc(changed), crc);
  CUpti_GetCubinCrcParams small{};
  small.size = CUpti_GetCubinCrcParamsSize - 1;
  EXPECT_EQ(cuptiGetCubinCrc(&small), CUPTI_ERROR_INVALID_PARAMETER);
}

struct Correlation {
  CUptiResult result;
  std::uint32_t line;
  std::string file, dir;
};

Correlation Correlate(const std::vector<std::uint8_t>& image, const char* function, std::uint64_t pc) {
  CUpti_GetSassToSourceCorrelationParams p{};
  p.size = CUpti_GetSassToSourceCorrelationParamsSize;
  p.cubin = image.data();
  p.cubinSize = image.size();
  p.functionName = function;
  p.pcOffset = pc;
  Correlation c{cuptiGetSassToSourceCorrelation(&p), p.lineNumber, "", ""};
  if (p.fileName != nullptr) c.file = p.fileName;
  if (p.dirName != nullptr) c.dir = p.dirName;
  std::free(p.fileName);
  std::free(p.dirName);
  return c;
}

TEST_F(ProfilingTest, SourceCorrelationReadsTheLineTable) {
  FunctionDesc f;
  f.name = "f";
  f.instruction_count = 4;
  f.lines = {{0, "a.cu", "/src", 7}, {32, "b.cuh", "/inc", 99}};  // pc 16 and 48 left out
  FunctionDesc g;
  g.name = "g";
  g.instruction_count = 8;
  ModuleDesc with_lines{{f, g}, true};
  ModuleDesc without_lines{{g}, false};
  const auto image = BuildModuleImage(with_lines);
  const auto bare = BuildModuleImage(without_lines);

  const std::tuple<const std::vector<std::uint8_t>*, const char*, std::uint64_t, Correlation> cases[] = {
      {&image, "f", 0, {CUPTI_SUCCESS, 7, "a.cu", "/src"}},
      {&image, "f", 32, {CUPTI_SUCCESS, 99, "b.cuh", "/inc"}},
      {&image, "f", 16, {CUPTI_SUCCESS, 0, "", ""}},
      {&image, "g", 16 * 5, {CUPTI_SUCCESS, 11, "kernel.cu", "/src"}},  // generated: first_line + 5 / 4
      {&bare, "g", 16, {CUPTI_SUCCESS, 0, "", ""}},
      {&image, "f", 64, {CUPTI_ERROR_INVALID_PARAMETER, 0, "", ""}},   // past the function
      {&image, "nope", 0, {CUPTI_ERROR_INVALID_PARAMETER, 0, "", ""}},
  };
  for (const auto& [img, fn, pc, want] : cases) {
    Correlation got = Correlate(*img, fn, pc);
    EXPECT_EQ(got.result, want.result) << fn << "@" << pc;
    if (want.result != CUPTI_SUCCESS) continue;
    EXPECT_EQ(got.line, want.line) << fn << "@" << pc;
    EXPECT_EQ(got.file, want.file) << fn << "@" << pc;
    EXPECT_EQ(got.dir, want.dir) << fn << "@" << pc;
  }
  std::vector<std::uint8_t> garbage(64, 0xab);
  EXPECT_EQ(Correlate(garbage, "f", 0).result, CUPTI_ERROR_INVALID_MODULE);
}

// The look-up on a table of modules: with and without line information, a
// function whose table leaves instructions out or names one offset twice, two
// functions of one name, unknown functions, offsets past the end, images given
// with bytes after them or cut short, and a buffer the caller refills with
// another image between look-ups.
TEST_F(ProfilingTest, SourceCorrelationAnswersOnATableOfModules) {
  FunctionDesc sparse;  // lines at pc 0 and 48 only; pc 32 listed twice, the first entry counts
  sparse.name = "sparse";
  sparse.instruction_count = 6;
  sparse.lines = {{0, "s.cu", "/s", 3}, {32, "first.cu", "/a", 5}, {32, "second.cu", "/b", 6},
                  {48, "s.cu", "/s", 9}};
  FunctionDesc dense;  // generated: line 70 + i / 4 of dense.cu
  dense.name = "dense";
  dense.instruction_count = 12;
  dense.source_file = "dense.cu";
  dense.source_dir = "/d";
  dense.first_line = 70;
  FunctionDesc twin_a = dense;  // two functions named "twin": the first is the one found
  twin_a.name = "twin";
  twin_a.source_file = "twin.cu";
  twin_a.instruction_count = 2;
  twin_a.first_line = 200;
  FunctionDesc twin_b = twin_a;
  twin_b.instruction_count = 8;
  twin_b.first_line = 300;
  const auto lined = BuildModuleImage(ModuleDesc{{sparse, dense, twin_a, twin_b}, true});
  const auto bare = BuildModuleImage(ModuleDesc{{sparse, dense}, false});
  auto padded = lined;  // bytes after the image are not read
  padded.insert(padded.end(), 64, 0xee);
  const std::vector<std::uint8_t> cut(lined.begin(), lined.end() - 1);  // shorter than its header says

  constexpr CUptiResult kOk = CUPTI_SUCCESS;
  constexpr CUptiResult kBadParam = CUPTI_ERROR_INVALID_PARAMETER;
  constexpr CUptiResult kBadModule = CUPTI_ERROR_INVALID_MODULE;
  const std::tuple<const std::vector<std::uint8_t>*, const char*, std::uint64_t, Correlation> cases[] = {
      {&lined, "sparse", 0, {kOk, 3, "s.cu", "/s"}},
      {&lined, "sparse", 16, {kOk, 0, "", ""}},  // no line entry
      {&lined, "sparse", 32, {kOk, 5, "first.cu", "/a"}},
      {&lined, "sparse", 48, {kOk, 9, "s.cu", "/s"}},
      {&lined, "sparse", 40, {kOk, 0, "", ""}},  // inside an instruction
      {&lined, "sparse", 80, {kOk, 0, "", ""}},  // the last instruction
      {&lined, "sparse", 96, {kBadParam, 0, "", ""}},  // one past the end
      {&lined, "sparse", ~std::uint64_t{0}, {kBadParam, 0, "", ""}},
      {&lined, "dense", 0, {kOk, 70, "dense.cu", "/d"}},
      {&lined, "dense", 16 * 7, {kOk, 71, "dense.cu", "/d"}},
      {&lined, "dense", 16 * 11, {kOk, 72, "dense.cu", "/d"}},
      {&lined, "dense", 16 * 12, {kBadParam, 0, "", ""}},
      {&lined, "twin", 16, {kOk, 200, "twin.cu", "/d"}},
      {&lined, "twin", 16 * 4, {kBadParam, 0, "", ""}},  // inside the second twin, past the first
      {&lined, "nope", 0, {kBadParam, 0, "", ""}},
      {&lined, "", 0, {kBadParam, 0, "", ""}},
      {&lined, "dens", 0, {kBadParam, 0, "", ""}},  // a prefix of a name is not the name
      {&bare, "sparse", 0, {kOk, 0, "", ""}},
      {&bare, "dense", 16 * 11, {kOk, 0, "", ""}},
      {&bare, "dense", 16 * 12, {kBadParam, 0, "", ""}},
      {&bare, "twin", 0, {kBadParam, 0, "", ""}},
      {&padded, "sparse", 32, {kOk, 5, "first.cu", "/a"}},
      {&padded, "dense", 16 * 12, {kBadParam, 0, "", ""}},
      {&cut, "sparse", 0, {kBadModule, 0, "", ""}},
  };
  // Twice over, so that a second look-up of a module answers as the first did.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [img, fn, pc, want] : cases) {
      const Correlation got = Correlate(*img, fn, pc);
      const std::string where = std::string(fn) + "@" + std::to_string(pc) + " round " + std::to_string(round);
      EXPECT_EQ(got.result, want.result) << where;
      EXPECT_EQ(got.line, want.line) << where;
      EXPECT_EQ(got.file, want.file) << where;
      EXPECT_EQ(got.dir, want.dir) << where;
    }
  }

  // One buffer refilled with other bytes of the same size: each look-up reads
  // what the buffer holds at that moment.
  FunctionDesc moved = dense;
  moved.first_line = 90;
  moved.source_file = "other.cu";  // as long as dense.cu, so the image keeps its size
  const auto other = BuildModuleImage(ModuleDesc{{sparse, moved, twin_a, twin_b}, true});
  ASSERT_EQ(other.size(), lined.size());
  std::vector<std::uint8_t> buffer = lined;
  EXPECT_EQ(Correlate(buffer, "dense", 16 * 4).line, 71u);
  std::memcpy(buffer.data(), other.data(), other.size());
  const Correlation refilled = Correlate(buffer, "dense", 16 * 4);
  EXPECT_EQ(refilled.line, 91u);
  EXPECT_EQ(refilled.file, "other.cu");
  std::memcpy(buffer.data(), bare.data(), std::min(bare.size(), buffer.size()));
  EXPECT_EQ(Correlate(buffer, "dense", 16 * 4).line, 0u);  // the bare image, with bytes after it
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xab});
  EXPECT_EQ(Correlate(buffer, "dense", 16 * 4).result, kBadModule);
}

// The names belong to the caller: each answer is its own pair of malloc'd
// texts, still readable after an earlier answer's were freed.
TEST_F(ProfilingTest, SourceCorrelationNamesBelongToTheCaller) {
  LoadKernel(8);
  CUpti_GetSassToSourceCorrelationParams first{};
  first.size = CUpti_GetSassToSourceCorrelationParamsSize;
  first.cubin = image_.data();
  first.cubinSize = image_.size();
  first.functionName = "stencil";
  first.pcOffset = 16;
  CUpti_GetSassToSourceCorrelationParams second = first;
  ASSERT_EQ(cuptiGetSassToSourceCorrelation(&first), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiGetSassToSourceCorrelation(&second), CUPTI_SUCCESS);
  ASSERT_NE(first.fileName, nullptr);
  ASSERT_NE(first.dirName, nullptr);
  EXPECT_NE(first.fileName, second.fileName);
  EXPECT_NE(first.dirName, second.dirName);
  std::free(first.fileName);
  std::free(first.dirName);
  EXPECT_STREQ(second.fileName, "stencil.cu");
  EXPECT_STREQ(second.dirName, "/work");
  std::free(second.fileName);
  std::free(second.dirName);

  // Refused blocks and arguments leave the outputs alone.
  CUpti_GetSassToSourceCorrelationParams refused = first;
  refused.fileName = nullptr;
  refused.dirName = nullptr;
  refused.lineNumber = 1234;
  refused.pcOffset = 16 * 8;
  EXPECT_EQ(cuptiGetSassToSourceCorrelation(&refused), CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(refused.lineNumber, 1234u);
  EXPECT_EQ(refused.fileName, nullptr);
  refused.pcOffset = 0;
  refused.functionName = nullptr;
  EXPECT_EQ(cuptiGetSassToSourceCorrelation(&refused), CUPTI_ERROR_INVALID_PARAMETER);
  refused.functionName = "stencil";
  refused.cubinSize = 0;
  EXPECT_EQ(cuptiGetSassToSourceCorrelation(&refused), CUPTI_ERROR_INVALID_PARAMETER);
  refused.cubinSize = image_.size();
  refused.size = CUpti_GetSassToSourceCorrelationParamsSize - 1;
  EXPECT_EQ(cuptiGetSassToSourceCorrelation(&refused), CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(refused.lineNumber, 1234u);
}

// An image is read once and answered from after: per look-up only a bounded
// part of it is compared with what was read. The same bytes at another
// address share what was read; other bytes at a known address are read
// again; unloading the module lets go of its bytes.
TEST_F(ProfilingTest, SourceCorrelationReadsEachImageOnce) {
  FunctionDesc f;
  f.name = "stencil";
  f.instruction_count = 64;
  f.source_file = "stencil.cu";
  f.first_line = 40;
  desc_.functions = {f};
  image_ = BuildModuleImage(desc_);
  CUmodule module = nullptr;
  ASSERT_EQ(LoadModule(desc_, &module), CUDA_SUCCESS);
  ASSERT_EQ(SourceLookups().lookups, 0u);

  for (std::uint32_t i = 0; i < 64; ++i) {
    const Correlation got = Correlate(image_, "stencil", 16 * i);
    ASSERT_EQ(got.result, CUPTI_SUCCESS);
    EXPECT_EQ(got.line, 40 + i / 4);
  }
  EXPECT_EQ(Correlate(image_, "stencil", 16 * 64).result, CUPTI_ERROR_INVALID_PARAMETER);
  SourceLookupStats stats = SourceLookups();
  EXPECT_EQ(stats.lookups, 65u);
  EXPECT_EQ(stats.image_reads, 1u);
  EXPECT_EQ(stats.images_held, 1u);

  auto copy = image_;
  EXPECT_EQ(Correlate(copy, "stencil", 16 * 9).line, 42u);
  stats = SourceLookups();
  EXPECT_EQ(stats.image_reads, 1u);
  EXPECT_EQ(stats.images_held, 2u);

  // Another image of the same size in the copy's place.
  f.first_line = 50;
  const auto other = BuildModuleImage(ModuleDesc{{f}, true});
  ASSERT_EQ(other.size(), copy.size());
  copy = other;
  EXPECT_EQ(Correlate(copy, "stencil", 16 * 9).line, 52u);
  EXPECT_EQ(SourceLookups().image_reads, 2u);

  ASSERT_EQ(UnloadModule(module), CUDA_SUCCESS);
  EXPECT_EQ(SourceLookups().images_held, 1u);  // the other image stays
  EXPECT_EQ(Correlate(image_, "stencil", 16 * 9).line, 42u);
  EXPECT_EQ(SourceLookups().image_reads, 3u);

  // Many buffers: a bounded number is kept, and one let go answers again.
  std::vector<std::vector<std::uint8_t>> buffers(80, image_);
  for (const auto& buffer : buffers) EXPECT_EQ(Correlate(buffer, "stencil", 0).line, 40u);
  EXPECT_LE(SourceLookups().images_held, 64u);
  EXPECT_EQ(Correlate(buffers.front(), "stencil", 16 * 63).line, 55u);

  Reset(11);
  stats = SourceLookups();
  EXPECT_EQ(stats.lookups, 0u);
  EXPECT_EQ(stats.images_held, 0u);
}

// Look-ups from several threads at once, on two images, one of them refilled
// with a third image while the others read; every answer is one of the images'.
TEST_F(ProfilingTest, SourceCorrelationFromSeveralThreads) {
  FunctionDesc f;
  f.name = "k";
  f.instruction_count = 256;
  f.first_line = 100;
  const auto first = BuildModuleImage(ModuleDesc{{f}, true});
  f.first_line = 1000;
  const auto second = BuildModuleImage(ModuleDesc{{f}, true});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto& image = (t % 2 == 0) ? first : second;
      const std::uint32_t base = (t % 2 == 0) ? 100 : 1000;
      for (int round = 0; round < 3; ++round) {
        for (std::uint32_t i = 0; i < 256; ++i) {
          const Correlation got = Correlate(image, "k", 16 * i);
          if (got.result != CUPTI_SUCCESS || got.line != base + i / 4 || got.file != "kernel.cu") ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(SourceLookups().lookups, 4u * 3 * 256);
}

struct PcSample {
  std::uint64_t crc, pc;
  std::string function;
  std::uint32_t correlation;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stalls;
  bool operator==(const PcSample&) const = default;
};

// Drives the PC Sampling API the way the recorder does and returns every
// record, fetched `collect` at a time.
class PcSampler {
 public:
  PcSampler(CUcontext ctx, std::size_t collect,
            CUpti_PCSamplingCollectionMode mode = CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED)
      : ctx_(ctx), pcs_(collect) {
    CUpti_PCSamplingEnableParams en{CUpti_PCSamplingEnableParamsSize, nullptr, ctx};
    EXPECT_EQ(cuptiPCSamplingEnable(&en), CUPTI_SUCCESS);
    EXPECT_EQ(cuptiPCSamplingEnable(&en), CUPTI_ERROR_INVALID_OPERATION);
    std::size_t n = 0;
    CUpti_PCSamplingGetNumStallReasonsParams num{CUpti_PCSamplingGetNumStallReasonsParamsSize, nullptr, ctx, &n};
    EXPECT_EQ(cuptiPCSamplingGetNumStallReasons(&num), CUPTI_SUCCESS);
    EXPECT_GT(n, 0u);
    std::vector<std::uint32_t> index(n);
    std::vector<std::vector<char>> storage(n, std::vector<char>(CUPTI_STALL_REASON_STRING_SIZE));
    std::vector<char*> names(n);
    for (std::size_t i = 0; i < n; ++i) names[i] = storage[i].data();
    CUpti_PCSamplingGetStallReasonsParams reasons{CUpti_PCSamplingGetStallReasonsParamsSize, nullptr, ctx, n,
                                                  index.data(), names.data()};
    EXPECT_EQ(cuptiPCSamplingGetStallReasons(&reasons), CUPTI_SUCCESS);
    EXPECT_EQ(std::string(names[0]).rfind("smsp__pcsamp_warps_issue_stalled_", 0), 0u);
    stalls_.assign(pcs_.size() * n, CUpti_PCSamplingStallReason{});
    for (std::size_t j = 0; j < pcs_.size(); ++j) {
      pcs_[j].size = sizeof(CUpti_PCSamplingPCData);
      pcs_[j].stallReasonCount = n;
      pcs_[j].stallReason = &stalls_[j * n];
    }
    data_.size = sizeof(CUpti_PCSamplingData);
    data_.collectNumPcs = pcs_.size();
    data_.pPcData = pcs_.data();
    reasons_ = n;

    CUpti_PCSamplingConfigurationInfo attrs[4] = {};
    attrs[0].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE;
    attrs[0].attributeData.collectionModeData.collectionMode = mode;
    attrs[1].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD;
    attrs[1].attributeData.samplingPeriodData.samplingPeriod = 5000;  // cycles, not an exponent: out of range
    attrs[2].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL;
    attrs[2].attributeData.enableStartStopControlData.enableStartStopControl = 1;
    attrs[3].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER;
    attrs[3].attributeData.samplingDataBufferData.samplingDataBuffer = &data_;
    CUpti_PCSamplingConfigurationInfoParams cfg{CUpti_PCSamplingConfigurationInfoParamsSize, nullptr, ctx, 4, attrs};
    EXPECT_EQ(cuptiPCSamplingSetConfigurationAttribute(&cfg), CUPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(attrs[1].attributeStatus, CUPTI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(attrs[2].attributeStatus, CUPTI_SUCCESS);
    // Nothing of a refused configuration applies: start/stop control stayed
    // off, so an explicit start is refused.
    EXPECT_EQ(Start(), CUPTI_ERROR_INVALID_OPERATION);
    attrs[1].attributeData.samplingPeriodData.samplingPeriod = 8;
    EXPECT_EQ(cuptiPCSamplingSetConfigurationAttribute(&cfg), CUPTI_SUCCESS);
  }
  CUptiResult Start() {
    CUpti_PCSamplingStartParams p{CUpti_PCSamplingStartParamsSize, nullptr, ctx_};
    return cuptiPCSamplingStart(&p);
  }
  CUptiResult Stop() {
    CUpti_PCSamplingStopParams p{CUpti_PCSamplingStopParamsSize, nullptr, ctx_};
    return cuptiPCSamplingStop(&p);
  }
  // Fetch loop: result 8 means more records remain. Like the recorder, it
  // does not reset the stall-reason counts between fetches.
  std::vector<PcSample> Collect(int* fetches) {
    std::vector<PcSample> out;
    *fetches = 0;
    for (;;) {
      data_.totalNumPcs = 0;
      CUpti_PCSamplingGetDataParams get{CUpti_PCSamplingGetDataParamsSize, nullptr, ctx_, &data_};
      CUptiResult r = cuptiPCSamplingGetData(&get);
      EXPECT_TRUE(r == CUPTI_SUCCESS || r == CUPTI_ERROR_OUT_OF_MEMORY) << r;
      ++*fetches;
      FetchReport report{data_.droppedSamples, data_.hardwareBufferFull, data_.totalSamples, 0};
      EXPECT_LE(data_.totalNumPcs, pcs_.size());
      if (r == CUPTI_ERROR_OUT_OF_MEMORY) {
        EXPECT_GT(data_.remainingNumPcs, 0u);
      } else {
        EXPECT_EQ(data_.remainingNumPcs, 0u);
      }
      for (std::size_t j = 0; j < data_.totalNumPcs; ++j) {
        const auto& p = pcs_[j];
        PcSample s{p.cubinCrc, p.pcOffset, p.functionName, p.correlationId, {}};
        std::free(p.functionName);
        for (std::size_t i = 0; i < p.stallReasonCount; ++i) {
          const std::uint32_t reason = p.stallReason[i].pcSamplingStallReasonIndex;
          const std::uint32_t count = p.stallReason[i].samples;
          s.stalls.emplace_back(reason, count);
          report.record_samples += count;
        }
        out.push_back(std::move(s));
      }
      reports_.push_back(report);
      if (r != CUPTI_ERROR_OUT_OF_MEMORY) break;
    }
    return out;
  }
  CUptiResult Disable() {
    CUpti_PCSamplingDisableParams p{CUpti_PCSamplingDisableParamsSize, nullptr, ctx_};
    return cuptiPCSamplingDisable(&p);
  }
  // What each successful fetch of Collect said besides its records.
  struct FetchReport {
    std::uint64_t dropped;
    std::uint8_t buffer_full;
    std::uint64_t total_samples;
    std::uint64_t record_samples;  // the samples of its records, summed
  };
  const std::vector<FetchReport>& Reports() const { return reports_; }

 private:
  CUcontext ctx_;
  std::vector<CUpti_PCSamplingPCData> pcs_;
  std::vector<CUpti_PCSamplingStallReason> stalls_;
  CUpti_PCSamplingData data_{};
  std::size_t reasons_ = 0;
  std::vector<FetchReport> reports_;
};


TEST_F(ProfilingTest, PcSamplingYieldsParsedRecordsForKernelsBetweenStartAndStop) {
  CUcontext ctx = LoadKernel(40);
  const std::uint64_t crc = Crc(image_);
  PcSampler sampler(ctx, 8);
  LaunchDesc k;
  k.kernel = "stencil";
  k.grid = {64, 1, 1};
  k.duration_ns = 200000;
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);  // before start: not sampled
  ASSERT_EQ(sampler.Start(), CUPTI_SUCCESS);
  EXPECT_EQ(sampler.Start(), CUPTI_ERROR_INVALID_OPERATION);
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  ASSERT_EQ(sampler.Stop(), CUPTI_SUCCESS);
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);  // after stop: not sampled
  int fetches = 0;
  auto samples = sampler.Collect(&fetches);
  ASSERT_GT(samples.size(), 8u);
  EXPECT_EQ(fetches, static_cast<int>((samples.size() + 7) / 8));
  std::uint32_t correlation = samples[0].correlation;
  for (const auto& s : samples) {
    EXPECT_EQ(s.crc, crc);
    EXPECT_EQ(s.function, "stencil");
    EXPECT_EQ(s.pc % 16, 0u);
    EXPECT_LT(s.pc, 40u * 16);
    EXPECT_EQ(s.correlation, correlation);
    ASSERT_FALSE(s.stalls.empty());
    for (const auto& [reason, count] : s.stalls) EXPECT_GT(count, 0u);
  }
  EXPECT_EQ(sampler.Disable(), CUPTI_SUCCESS);
  EXPECT_EQ(sampler.Disable(), CUPTI_ERROR_INVALID_OPERATION);
}

// CUPTI keeps PCs unique until the data is read: kernel-serialized mode gives
// each kernel its own records with its correlation id; continuous mode (the
// default) gives one record per PC of a range, correlation id 0, its stall
// counts summed over the range's kernels. Ranges stay apart, a record handed
// out is not reopened, and every sample taken is in some record.
TEST_F(ProfilingTest, ContinuousModeKeepsOneRecordPerPcOfARange) {
  CUcontext ctx = LoadKernel(40);
  LaunchDesc k;
  k.kernel = "stencil";
  k.grid = {64, 1, 1};
  k.duration_ns = 200000;
  auto samples_of = [](const std::vector<PcSample>& records) {
    std::uint64_t n = 0;
    for (const auto& r : records) {
      for (const auto& st : r.stalls) n += st.second;
    }
    return n;
  };
  int fetches = 0;

  std::vector<PcSample> per_kernel;
  {
    PcSampler serialized(ctx, 16);
    ASSERT_EQ(serialized.Start(), CUPTI_SUCCESS);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(LaunchKernel(k), cudaSuccess);
    ASSERT_EQ(serialized.Stop(), CUPTI_SUCCESS);
    per_kernel = serialized.Collect(&fetches);
    EXPECT_EQ(serialized.Disable(), CUPTI_SUCCESS);
  }
  ASSERT_FALSE(per_kernel.empty());
  ASSERT_EQ(per_kernel.size() % 3, 0u);
  const std::size_t pcs = per_kernel.size() / 3;
  // The same kernel three times: three runs of the same records, each with
  // its kernel's correlation id.
  for (std::size_t i = 0; i < pcs; ++i) {
    EXPECT_NE(per_kernel[i].correlation, per_kernel[i + pcs].correlation);
    EXPECT_EQ(per_kernel[i].pc, per_kernel[i + 2 * pcs].pc);
    EXPECT_EQ(per_kernel[i].stalls, per_kernel[i + pcs].stalls);
  }

  PcSampler continuous(ctx, 16, CUPTI_PC_SAMPLING_COLLECTION_MODE_CONTINUOUS);
  const std::uint64_t taken_before = PcSamplesTaken();
  ASSERT_EQ(continuous.Start(), CUPTI_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  ASSERT_EQ(continuous.Stop(), CUPTI_SUCCESS);
  const auto summed = continuous.Collect(&fetches);
  ASSERT_EQ(summed.size(), pcs);
  for (std::size_t i = 0; i < pcs; ++i) {
    PcSample expected = per_kernel[i];
    expected.correlation = 0;
    for (auto& st : expected.stalls) st.second *= 3;
    EXPECT_EQ(summed[i], expected);
  }
  EXPECT_EQ(samples_of(summed), PcSamplesTaken() - taken_before);

  // Two ranges read together: each keeps its own records.
  for (int range = 0; range < 2; ++range) {
    ASSERT_EQ(continuous.Start(), CUPTI_SUCCESS);
    ASSERT_EQ(LaunchKernel(k), cudaSuccess);
    ASSERT_EQ(continuous.Stop(), CUPTI_SUCCESS);
  }
  const auto two_ranges = continuous.Collect(&fetches);
  ASSERT_EQ(two_ranges.size(), 2 * pcs);
  for (std::size_t i = 0; i < pcs; ++i) EXPECT_EQ(two_ranges[i], two_ranges[i + pcs]);

  // Read while sampling runs: the PCs sampled after the read get new records.
  ASSERT_EQ(continuous.Start(), CUPTI_SUCCESS);
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  const auto before_read = continuous.Collect(&fetches);
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  ASSERT_EQ(continuous.Stop(), CUPTI_SUCCESS);
  const auto after_read = continuous.Collect(&fetches);
  EXPECT_EQ(before_read, after_read);
  EXPECT_EQ(std::vector<PcSample>(two_ranges.begin(), two_ranges.begin() + static_cast<std::ptrdiff_t>(pcs)),
            before_read);
  EXPECT_EQ(continuous.Disable(), CUPTI_SUCCESS);
}

// Injected drops go to the next fetch that hands out data: counted as dropped
// and in the total, with the hardware buffer marked full; its records are
// unchanged, and later fetches report no drops.
TEST_F(ProfilingTest, InjectedDropsReachTheNextFetchOnly) {
  CUcontext ctx = LoadKernel(40);
  PcSampler sampler(ctx, 8);
  LaunchDesc k;
  k.kernel = "stencil";
  k.grid = {64, 1, 1};
  k.duration_ns = 200000;
  ASSERT_EQ(sampler.Start(), CUPTI_SUCCESS);
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  ASSERT_EQ(sampler.Stop(), CUPTI_SUCCESS);

  // A fetch that fails hands out nothing and leaves the drops waiting;
  // injections before the next fetch add up.
  InjectDroppedPcSamples(500);
  InjectResult("cuptiPCSamplingGetData", CUPTI_ERROR_UNKNOWN);
  CUpti_PCSamplingData probe{};
  probe.size = sizeof probe;
  CUpti_PCSamplingGetDataParams get{CUpti_PCSamplingGetDataParamsSize, nullptr, ctx, &probe};
  EXPECT_EQ(cuptiPCSamplingGetData(&get), CUPTI_ERROR_UNKNOWN);
  InjectDroppedPcSamples(200);

  int fetches = 0;
  const auto samples = sampler.Collect(&fetches);
  ASSERT_GT(fetches, 2);
  const auto& reports = sampler.Reports();
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(fetches));
  EXPECT_EQ(reports[0].dropped, 700u);
  EXPECT_EQ(reports[0].buffer_full, 1u);
  EXPECT_EQ(reports[0].total_samples, reports[0].record_samples + 700u);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].dropped, 0u) << i;
    EXPECT_EQ(reports[i].buffer_full, 0u) << i;
    EXPECT_EQ(reports[i].total_samples, reports[i].record_samples) << i;
  }

  // The same workload without drops gives the same records.
  Reset(11);
  CUcontext again = LoadKernel(40);
  PcSampler clean(again, 8);
  ASSERT_EQ(clean.Start(), CUPTI_SUCCESS);
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  ASSERT_EQ(clean.Stop(), CUPTI_SUCCESS);
  int clean_fetches = 0;
  auto clean_samples = clean.Collect(&clean_fetches);
  auto dropped_samples = samples;
  for (auto* list : {&clean_samples, &dropped_samples}) {
    for (auto& s : *list) s.correlation = 0;  // ids keep counting across resets
  }
  EXPECT_EQ(dropped_samples, clean_samples);
}

TEST_F(ProfilingTest, ResetDropsInjectedDrops) {
  InjectDroppedPcSamples(9);
  Reset(11);
  CUcontext ctx = LoadKernel(8);
  PcSampler sampler(ctx, 64);
  LaunchDesc k;
  k.kernel = "stencil";
  k.duration_ns = 100000;
  ASSERT_EQ(sampler.Start(), CUPTI_SUCCESS);
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  int fetches = 0;
  EXPECT_FALSE(sampler.Collect(&fetches).empty());
  ASSERT_EQ(sampler.Reports().size(), 1u);
  EXPECT_EQ(sampler.Reports()[0].dropped, 0u);
  EXPECT_EQ(sampler.Reports()[0].buffer_full, 0u);
}

TEST_F(ProfilingTest, PcSamplesAreDeterministicForASeed) {
  auto run = [this](std::uint64_t seed) {
    Reset(seed);
    CUcontext ctx = LoadKernel(24);
    PcSampler sampler(ctx, 1000);
    LaunchDesc k;
    k.kernel = "stencil";
    k.duration_ns = 100000;
    EXPECT_EQ(sampler.Start(), CUPTI_SUCCESS);
    EXPECT_EQ(LaunchKernel(k), cudaSuccess);
    EXPECT_EQ(sampler.Stop(), CUPTI_SUCCESS);
    int fetches = 0;
    auto s = sampler.Collect(&fetches);
    for (auto& x : s) x.correlation = 0;  // ids keep counting across resets
    return s;
  };
  auto a = run(5), b = run(5), c = run(6);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(ProfilingTest, PcSamplingCallsNeedTheContextCurrent) {
  CUcontext ctx = LoadKernel(8);
  CUcontext popped = nullptr;
  ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
  CUpti_PCSamplingEnableParams en{CUpti_PCSamplingEnableParamsSize, nullptr, ctx};
  EXPECT_EQ(cuptiPCSamplingEnable(&en), CUPTI_ERROR_INVALID_CONTEXT);
  CUpti_PCSamplingStartParams st{CUpti_PCSamplingStartParamsSize, nullptr, ctx};
  EXPECT_EQ(cuptiPCSamplingStart(&st), CUPTI_ERROR_INVALID_CONTEXT);
  ASSERT_EQ(cuCtxPushCurrent(ctx), CUDA_SUCCESS);
  EXPECT_EQ(cuptiPCSamplingEnable(&en), CUPTI_SUCCESS);
  CUpti_PCSamplingEnableParams small{CUpti_PCSamplingEnableParamsSize - 1, nullptr, ctx};
  EXPECT_EQ(cuptiPCSamplingDisable(reinterpret_cast<CUpti_PCSamplingDisableParams*>(&small)),
            CUPTI_ERROR_INVALID_PARAMETER);
}

TEST_F(ProfilingTest, LegacyDevicesDeliverPcSamplesAsActivityRecords) {
  ConfigureDevices({DeviceConfig::ForComputeCapability(6, 1)});
  testing_client_.RegisterBuffers();
  ASSERT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_PC_SAMPLING), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);
  LaunchDesc k;
  k.kernel = "legacy";
  k.duration_ns = 100000;
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  std::uint32_t kernel_correlation = 0;
  std::vector<CUpti_ActivityPCSampling3> samples;
  testing_client_.ForEachRecord([&](CUpti_Activity* r) {
    if (r->kind == CUPTI_ACTIVITY_KIND_KERNEL) {
      kernel_correlation = reinterpret_cast<CUpti_ActivityKernel10*>(r)->correlationId;
    } else if (r->kind == CUPTI_ACTIVITY_KIND_PC_SAMPLING) {
      samples.push_back(*reinterpret_cast<CUpti_ActivityPCSampling3*>(r));
    }
  });
  ASSERT_FALSE(samples.empty());
  for (const auto& a : samples) {
    EXPECT_EQ(a.correlationId, kernel_correlation);
    EXPECT_GT(a.samples, 0u);
    EXPECT_GE(a.stallReason, CUPTI_ACTIVITY_PC_SAMPLING_STALL_NONE);
    EXPECT_LE(a.stallReason, CUPTI_ACTIVITY_PC_SAMPLING_STALL_SLEEPING);
    EXPECT_EQ(a.pcOffset % 16, 0u);
  }
}

TEST_F(ProfilingTest, SassMetricsCountExecutedInstructions) {
  CUcontext ctx = LoadKernel(8);
  CUpti_Device_GetChipName_Params chip{CUpti_Device_GetChipName_Params_STRUCT_SIZE, nullptr, 0, nullptr};
  ASSERT_EQ(cuptiDeviceGetChipName(&chip), CUPTI_SUCCESS);
  EXPECT_STREQ(chip.pChipName, "ga102");
  CUpti_Device_GetChipName_Params bad{CUpti_Device_GetChipName_Params_STRUCT_SIZE, nullptr, 3, nullptr};
  EXPECT_EQ(cuptiDeviceGetChipName(&bad), CUPTI_ERROR_INVALID_DEVICE);

  CUpti_SassMetrics_GetProperties_Params props{CUpti_SassMetrics_GetProperties_Params_STRUCT_SIZE, nullptr,
                                               chip.pChipName, "smsp__sass_inst_executed", {}};
  EXPECT_EQ(cuptiSassMetricsGetProperties(&props), CUPTI_ERROR_NOT_INITIALIZED);
  CUpti_Profiler_Initialize_Params init{CUpti_Profiler_Initialize_Params_STRUCT_SIZE, nullptr};
  ASSERT_EQ(cuptiProfilerInitialize(&init), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiSassMetricsGetProperties(&props), CUPTI_SUCCESS);
  EXPECT_STREQ(props.metric.pMetricName, "smsp__sass_inst_executed");

  CUpti_SassMetrics_Config config{props.metric.metricId, CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_GPU};
  CUpti_SassMetricsSetConfig_Params set{CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE, nullptr, 1, &config, 0};
  ASSERT_EQ(cuptiSassMetricsSetConfig(&set), CUPTI_SUCCESS);
  EXPECT_EQ(cuptiSassMetricsSetConfig(&set), CUPTI_ERROR_INVALID_OPERATION);
  CUpti_SassMetricsEnable_Params enable{CUpti_SassMetricsEnable_Params_STRUCT_SIZE, nullptr, ctx, 1};
  ASSERT_EQ(cuptiSassMetricsEnable(&enable), CUPTI_SUCCESS);

  LaunchDesc k;
  k.kernel = "stencil";
  k.grid = {3, 1, 1};
  k.block = {64, 1, 1};  // 2 warps per block: 6 warps
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  CUpti_SassMetricsGetDataProperties_Params dp{CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE, nullptr, ctx, 0, 0};
  ASSERT_EQ(cuptiSassMetricsGetDataProperties(&dp), CUPTI_SUCCESS);
  ASSERT_EQ(dp.numOfPatchedInstructionRecords, 8u);
  ASSERT_EQ(dp.numOfInstances, 1u);
  std::vector<CUpti_SassMetrics_Data> data(8);
  std::vector<CUpti_SassMetrics_InstanceValue> values(8);
  for (std::size_t i = 0; i < 8; ++i) {
    data[i].structSize = sizeof(CUpti_SassMetrics_Data);
    data[i].pInstanceValues = &values[i];
  }
  CUpti_SassMetricsFlushData_Params flush{CUpti_SassMetricsFlushData_Params_STRUCT_SIZE, nullptr, ctx, 8, 1, data.data()};
  ASSERT_EQ(cuptiSassMetricsFlushData(&flush), CUPTI_SUCCESS);
  const auto crc = static_cast<std::uint32_t>(Crc(image_));
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(data[i].cubinCrc, crc);
    EXPECT_STREQ(data[i].functionName, "stencil");
    EXPECT_EQ(data[i].pcOffset, 16 * i);
    EXPECT_EQ(values[i].metricId, props.metric.metricId);
    if (i % 4 == 3) {
      // Loop instructions: 2 to 5 trips per warp.
      EXPECT_GE(values[i].value, 12u);
      EXPECT_LE(values[i].value, 30u);
    } else {
      EXPECT_EQ(values[i].value, 6u);
    }
  }
  ASSERT_EQ(cuptiSassMetricsGetDataProperties(&dp), CUPTI_SUCCESS);
  EXPECT_EQ(dp.numOfPatchedInstructionRecords, 0u);  // the flush took them
}

}  // namespace
}  // namespace kovra::sim
