// The callback-id classes against the toolkit's own headers: every id whose
// name says it launches, copies or sets must be in a class, and in the class
// its name says, so an id a new toolkit adds cannot slip past the handlers.
#include "monitor/callback_ids.h"

#include <cupti.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/kernel_launch_handler.h"
#include "monitor/mem_transfer_handler.h"
#include "monitor/stream_capture.h"

namespace kovra::monitor {
namespace {

struct HeaderId {
  std::string name;  // without the CUPTI_*_TRACE_CBID_ prefix
  std::uint32_t id = 0;
};

// Every "PREFIX<name> = <number>" of a header.
std::vector<HeaderId> ReadIds(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::regex entry(prefix + "(\\w+)\\s*=\\s*(\\d+)");
  std::vector<HeaderId> ids;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), entry); it != std::sregex_iterator(); ++it) {
    ids.push_back({(*it)[1].str(), static_cast<std::uint32_t>(std::stoul((*it)[2].str()))});
  }
  return ids;
}

// The class a name says, or kUnclassified when it is none of the families.
// Graph calls only build graphs, except the graph launch; a host function
// queued on a stream is no device work.
ApiCallKind ExpectedKind(const std::string& name) {
  const auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  if (has("Graph")) {
    if (has("GraphLaunch")) return ApiCallKind::kGraphLaunch;
    return has("Launch") || has("Memcpy") || has("Memset") ? ApiCallKind::kGraphBuild : ApiCallKind::kUnclassified;
  }
  if (has("LaunchHostFunc")) return ApiCallKind::kHostWork;
  if (has("Launch")) return ApiCallKind::kKernelLaunch;
  if (has("Memcpy")) return ApiCallKind::kCopy;
  if (has("Memset")) return ApiCallKind::kSet;
  return ApiCallKind::kUnclassified;
}

struct HeaderCase {
  const char* path;
  const char* prefix;
  std::uint32_t domain;
  std::size_t min_family_ids;  // a floor that shows the header was read
};

class CallbackIdHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CallbackIdHeaderTest, EveryLaunchCopyAndSetIdIsClassifiedByItsName) {
  const HeaderCase& c = GetParam();
  const std::vector<HeaderId> ids = ReadIds(c.path, c.prefix);
  std::size_t family = 0;
  const KernelLaunchHandler kernels(nullptr);
  const MemTransferHandler transfers(nullptr);
  for (const HeaderId& h : ids) {
    const ApiCallKind expected = ExpectedKind(h.name);
    EXPECT_EQ(ClassifyApiCall(c.domain, h.id), expected) << h.name << " = " << h.id;
    // Whether a call can go into a stream capture depends on its stream:
    // every launch has one but the legacy two (the legacy default stream),
    // and of the copies and sets the asynchronous ones.
    const bool launch = expected == ApiCallKind::kKernelLaunch || expected == ApiCallKind::kGraphLaunch;
    const bool asynchronous = (expected == ApiCallKind::kCopy || expected == ApiCallKind::kSet) &&
                              h.name.find("Async") != std::string::npos;
    const bool has_stream = asynchronous || (launch && h.name != "cuLaunch" && h.name != "cuLaunchGrid");
    EXPECT_EQ(StreamParameterOf(c.domain, h.id) != StreamParameter::kNone, has_stream) << h.name;
    if (expected == ApiCallKind::kUnclassified) continue;
    ++family;
    // Launches reach the kernel handler, copies and sets the transfer
    // handler, and nothing that makes no device record reaches either.
    const bool kernel = expected == ApiCallKind::kKernelLaunch || expected == ApiCallKind::kGraphLaunch;
    const bool transfer = expected == ApiCallKind::kCopy || expected == ApiCallKind::kSet;
    EXPECT_EQ(kernels.IsHandled(c.domain, h.id), kernel) << h.name;
    EXPECT_EQ(transfers.IsHandled(c.domain, h.id), transfer) << h.name;
  }
  EXPECT_GE(family, c.min_family_ids);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, CallbackIdHeaderTest,
    ::testing::Values(HeaderCase{KOVRA_RUNTIME_CBID_HEADER, "CUPTI_RUNTIME_TRACE_CBID_", CUPTI_CB_DOMAIN_RUNTIME_API, 90},
                      HeaderCase{KOVRA_DRIVER_CBID_HEADER, "CUPTI_DRIVER_TRACE_CBID_", CUPTI_CB_DOMAIN_DRIVER_API, 140}),
    [](const auto& param_info) { return param_info.param.domain == CUPTI_CB_DOMAIN_RUNTIME_API ? "Runtime" : "Driver"; });

TEST(CallbackIds, OtherDomainsAndIdsOutOfRangeAreUnclassified) {
  EXPECT_EQ(ClassifyApiCall(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED), ApiCallKind::kUnclassified);
  EXPECT_EQ(ClassifyApiCall(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_SIZE), ApiCallKind::kUnclassified);
  EXPECT_EQ(ClassifyApiCall(CUPTI_CB_DOMAIN_DRIVER_API, 0xffffffffu), ApiCallKind::kUnclassified);
  EXPECT_EQ(ClassifyApiCall(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaMalloc_v3020),
            ApiCallKind::kUnclassified);
}

}  // namespace
}  // namespace kovra::monitor
