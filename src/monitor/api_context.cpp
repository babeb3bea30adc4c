#include "monitor/api_context.h"

#include <cupti.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "logging/utf8.h"
#include "monitor/activity_record.h"
#include "monitor/scope_stack.h"
#include "platform/clock.h"
#include "profiling/call_stack.h"

namespace kovra::monitor {

namespace {

// A record's name field holds 127 bytes.
constexpr std::size_t kMaxNameChars = sizeof(ActivityRecord::name) - 1;

// Fills a fixed text field piece by piece. Once a piece had to be cut the
// field is full: a later, shorter piece must not slip into the room a cut
// between characters leaves, or the path would read as if it went on.
template <std::size_t N>
class FieldWriter {
 public:
  explicit FieldWriter(char (&field)[N]) : field_(field) { field_[0] = '\0'; }

  // Appends `text`, cut to fit without splitting a UTF-8 character.
  void Append(std::string_view text) {
    if (full_) return;
    const std::size_t n = Utf8CutLength(text, N - 1 - length_);
    if (n > 0) std::memcpy(field_ + length_, text.data(), n);
    length_ += n;
    field_[length_] = '\0';
    full_ = n < text.size();
  }

  // Appends a text known to fit whole (a short literal at the start).
  template <std::size_t M>
  void AppendWhole(const char (&text)[M]) {
    static_assert(M <= N);
    std::memcpy(field_ + length_, text, M);  // the literal's NUL ends the field
    length_ += M - 1;
  }

 private:
  char (&field_)[N];
  std::size_t length_ = 0;
  bool full_ = false;
};

}  // namespace

void NoteCaptureBegun() { g_captures_in_progress.fetch_add(1, std::memory_order_relaxed); }

void NoteCaptureEnded() {
  // Never below 0: a capture begun before the session was not counted.
  int n = g_captures_in_progress.load(std::memory_order_relaxed);
  while (n > 0 && !g_captures_in_progress.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}


[[gnu::noinline]] void FillApiSide(LaunchMetadata& metadata, const char* name, bool capture_stack) {
  metadata.api_start_ns = ApiClockNs();
  if (capture_stack) {
    // Skip the capture and this function.
    metadata.stack_hash = CaptureStackHash(2);
  }
  ScopeStack& scopes = ScopeStack::Current();
  scopes.Settle();  // scopes that other threads ended leave first
  FieldWriter scope_path(metadata.user_scope);
  if (scopes.Empty()) {
    scope_path.AppendWhole("global|");
    metadata.scope_depth = 0;
  } else {
    scope_path.Append(scopes.Path());
    scope_path.Append("|");
    metadata.scope_depth = static_cast<std::uint32_t>(scopes.Depth());
  }
  // The name is cut as a record's name field would cut it.
  std::string_view call = name != nullptr ? std::string_view(name) : std::string_view();
  if (call.size() > kMaxNameChars) call = call.substr(0, Utf8CutLength(call, kMaxNameChars));
  scope_path.Append(call);
}

bool CallFailed(const void* callback_data) {
  const auto* data = static_cast<const CUpti_CallbackData*>(callback_data);
  if (data->functionReturnValue == nullptr) return false;
  // cudaError_t and CUresult are both int-sized with 0 for success.
  return *static_cast<const int*>(data->functionReturnValue) != 0;
}

}  // namespace kovra::monitor
