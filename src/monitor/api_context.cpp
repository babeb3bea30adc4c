#include "monitor/api_context.h"

#include <cupti.h>

#include <cstring>
#include <string_view>

#include "logging/utf8.h"
#include "monitor/activity_record.h"
#include "platform/clock.h"
#include "profiling/call_stack.h"
#include "runtime/scope_stack.h"

namespace kovra::monitor {

std::int64_t ApiClockNs() { return SystemTime100ns() * 100; }

namespace {

// A record's name field holds 127 bytes.
constexpr std::size_t kMaxNameChars = sizeof(ActivityRecord::name) - 1;

// Appends `text` to the field at `length`, cut to fit without splitting a
// UTF-8 character; returns the new length.
template <std::size_t N>
std::size_t Append(char (&field)[N], std::size_t length, std::string_view text) {
  const std::size_t n = Utf8CutLength(text, N - 1 - length);
  if (n > 0) std::memcpy(field + length, text.data(), n);
  length += n;
  field[length] = '\0';
  return length;
}

}  // namespace

[[gnu::noinline]] void FillApiSide(LaunchMetadata& metadata, const char* name, bool capture_stack) {
  metadata.api_start_ns = ApiClockNs();
  if (capture_stack) {
    // Skip the capture and this function.
    metadata.stack_hash = CaptureStackHash(2);
  }
  const ScopeStack& scopes = ScopeStack::Current();
  std::size_t length = 0;
  if (scopes.Empty()) {
    length = Append(metadata.user_scope, length, "global|");
    metadata.scope_depth = 0;
  } else {
    length = Append(metadata.user_scope, length, scopes.Path());
    length = Append(metadata.user_scope, length, "|");
    metadata.scope_depth = static_cast<std::uint32_t>(scopes.Depth());
  }
  // The name is cut as a record's name field would cut it.
  std::string_view call = name != nullptr ? std::string_view(name) : std::string_view();
  call = call.substr(0, Utf8CutLength(call, kMaxNameChars));
  Append(metadata.user_scope, length, call);
}

bool CallFailed(const void* callback_data) {
  const auto* data = static_cast<const CUpti_CallbackData*>(callback_data);
  if (data->functionReturnValue == nullptr) return false;
  // cudaError_t and CUresult are both int-sized with 0 for success.
  return *static_cast<const int*>(data->functionReturnValue) != 0;
}

}  // namespace kovra::monitor
