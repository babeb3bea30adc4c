#pragma once

#include <cstdint>

namespace kovra::monitor {

// What a runtime or driver API call does on the device, by its CUPTI callback
// id. Every id of the toolkit's callback-id headers whose name says it
// launches, copies or sets is listed in one of the classes below (a test reads
// the installed headers to keep it so); every other id is kUnclassified.
enum class ApiCallKind : std::uint8_t {
  kUnclassified = 0,  // neither a launch, a copy nor a set
  kKernelLaunch,      // starts a kernel: one kernel record per device it runs on
  kGraphLaunch,       // starts an executable graph: a record per node, one correlation id
  kCopy,              // a memory copy record
  kSet,               // a memory set record
  kHostWork,          // queues a host function on a stream: no device record
  kGraphBuild,        // adds, reads or edits a graph node: no device work at the call
};

// The class of callback `callback_id` of `domain` (CUPTI_CB_DOMAIN_*); ids of
// other domains, and ids past the header's range, are kUnclassified.
ApiCallKind ClassifyApiCall(std::uint32_t domain, std::uint32_t callback_id);

}  // namespace kovra::monitor
