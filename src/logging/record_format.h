#pragma once

// The JSON line of every record type, formatted into a caller's buffer. The
// Logger's writers use these; they are public so the exact text of each line
// can be checked and measured without a file behind it.
//
// Every function appends one line, without its line feed, to `out`.

#include <string>
#include <string_view>
#include <vector>

#include "logging/gpu_records.h"
#include "logging/system_records.h"

namespace kovra {

void FormatInitLine(std::string& out, const InitEvent& event, std::int32_t system_rate_ms);
void FormatShutdownLine(std::string& out, const ShutdownEvent& event);
void FormatRunInfoLine(std::string& out, const RunInfoEvent& event);
// `type` is "system_start", "system_stop" or "system_sample".
void FormatSystemLine(std::string& out, std::string_view type, const SystemEvent& event);
void FormatKernelLine(std::string& out, const KernelEvent& event);
void FormatMemcpyLine(std::string& out, const MemcpyEvent& event);
void FormatMemsetLine(std::string& out, const MemsetEvent& event);
void FormatMemoryLine(std::string& out, const MemoryEvent& event);
void FormatProfileSampleLine(std::string& out, const ProfileSampleEvent& event);
// The same line and its line feed, written into `out` from `at` on (what lies
// there is overwritten); `out` grows only when the line does not fit and is
// never cut. Returns where the line ends. For a batch that reuses one buffer:
// once it has grown, a line costs neither an allocation nor the zeroing of
// room reserved ahead of it.
std::size_t WriteProfileSampleLineAt(std::string& out, std::size_t at, const ProfileSampleEvent& event);
void FormatRecordsLostLine(std::string& out, const RecordsLostEvent& event);
void FormatSessionSummaryLine(std::string& out, const SessionSummaryEvent& event);
// `type` is "scope_begin" or "scope_end".
void FormatScopeLine(std::string& out, std::string_view type, const ScopeEvent& event);

// The nested parts shared by several records.
void FormatHostObject(std::string& out, const HostSample& host);
void FormatDeviceArray(std::string& out, const std::vector<DeviceSample>& devices);
void FormatStaticDeviceArray(std::string& out, const std::vector<CudaStaticDeviceInfo>& devices);

}  // namespace kovra
