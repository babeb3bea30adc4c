#pragma once

// The JSON line of every record type, formatted into a caller's buffer. The
// Logger's writers use these; they are public so the exact text of each line
// can be checked and measured without a file behind it.
//
// Every function appends one line, without its line feed, to `out`.

#include <string>
#include <string_view>
#include <type_traits>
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

// The batch writer's pieces. Every profile_sample line of a session starts
// with the same type and head members, and a program location's function and
// file names come back line after line: a batch writer keeps their escaped
// text and copies it, instead of escaping the same bytes for every line.
//
// A text member as the batch writer takes it: `json` is its escaped form
// between double quotes (AppendJsonQuoted), when the caller keeps one; empty,
// `text` is escaped as the line is written. Either way the bytes are those of
// FormatProfileSampleLine.
struct LineText {
  std::string_view text;
  std::string_view json;
  bool empty() const noexcept { return text.empty(); }
};
template <typename T>
using LinePiece = std::conditional_t<std::is_same_v<T, std::string>, LineText, T>;
#define KOVRA_PIECE_MEMBER(type, key, format, presence, unit, meaning) LinePiece<type> key{};
// The members of a profile_sample line after its head.
struct ProfileSamplePieces {
  KOVRA_PROFILE_SAMPLE_OWN_MEMBERS(KOVRA_PIECE_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};
#undef KOVRA_PIECE_MEMBER
// Appends `{"type":"profile_sample"` and the head members of `event` (pid,
// app, session id): how every line of the session starts.
void FormatProfileSampleHead(std::string& out, const ProfileSampleEvent& event);
// Appends `text` escaped and between double quotes, as a line writes it.
void AppendJsonQuoted(std::string& out, std::string_view text);
// The line FormatProfileSampleLine writes, with its line feed, from `head`
// (FormatProfileSampleHead's text) and the pieces, written into `out` from
// `at` on as the writer above does. Returns where the line ends.
std::size_t WriteProfileSampleLineAt(std::string& out, std::size_t at, std::string_view head,
                                     const ProfileSamplePieces& pieces);
void FormatRecordsLostLine(std::string& out, const RecordsLostEvent& event);
void FormatSessionSummaryLine(std::string& out, const SessionSummaryEvent& event);
// `type` is "scope_begin" or "scope_end".
void FormatScopeLine(std::string& out, std::string_view type, const ScopeEvent& event);

// The nested parts shared by several records.
void FormatHostObject(std::string& out, const HostSample& host);
void FormatDeviceArray(std::string& out, const std::vector<DeviceSample>& devices);
void FormatStaticDeviceArray(std::string& out, const std::vector<CudaStaticDeviceInfo>& devices);

}  // namespace kovra
