#pragma once
// Which calls go into a stream capture.
//
// A launch, copy or set issued into a stream that is being captured
// (cudaStreamBeginCapture / cuStreamBeginCapture, and every stream that joins
// the capture by waiting on one of its events) does not run: it becomes a
// node of the capture's graph, and its work comes back as the records of the
// graph's launches, under their correlation ids. Such a call never gets an
// activity record of its own, so its pending entry must expire without
// counting as lost. Capture is per stream: a call into any other stream runs
// as usual, and one whose record never comes is a loss like any other.
//
// The capture mode (global, thread-local, relaxed) only says which other
// calls are refused during the capture; it does not change which calls are
// captured, so it plays no part here. The legacy default stream is never
// captured; a per-thread default stream (stream 0 given to a _ptsz or _ptds
// call, or cudaStreamPerThread) is one stream per thread and can be.

#include <cstdint>

namespace kovra::monitor {

enum class CaptureAnswer : std::uint8_t {
  kNotCaptured,  // runs (no capture anywhere, another stream, or no stream at all)
  kCaptured,     // goes into a capture's graph
  kUnknown,      // a capture is in progress and the call's stream cannot be read
};

// Whether the call `callback_id` of `domain`, with CUPTI's parameter block
// `params` (may be null), goes into a stream being captured. Called at the
// call's API entry on the calling thread. While no capture is in progress in
// the process (NoteCaptureBegun/Ended) this is one atomic load; during one,
// the call's stream is asked (cudaStreamIsCapturing for a runtime call,
// cuStreamIsCapturing for a driver call), which takes no lock of ours and
// allocates nothing.
CaptureAnswer CallIntoCapture(std::uint32_t domain, std::uint32_t callback_id, const void* params);

// How a call names its stream: it has none (synchronous copies and sets, the
// legacy launches: they use the legacy default stream), its parameter block
// holds it, or it has one that the parameters do not show.
enum class StreamParameter : std::uint8_t { kNone, kReadable, kUnreadable };
StreamParameter StreamParameterOf(std::uint32_t domain, std::uint32_t callback_id);

}  // namespace kovra::monitor
