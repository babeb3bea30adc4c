#pragma once

#include <atomic>

namespace kovra::monitor {

class CuptiBackend;

// The collector thread: the one consumer of the event ring and the one walker
// of the backend's completed buffers. It writes what it finds
// (activity_events.h), flushes CUPTI's buffers and reports the losses counted
// meanwhile every 100 ms, and at its end drains everything left.

// Starts the collector over `backend`, flushing CUPTI's buffers while
// `started` holds; both outlive the thread (StopCollector joins it). Throws
// what starting a thread throws, leaving no collector.
void StartCollector(CuptiBackend& backend, const std::atomic<bool>& started);
// Wakes the collector, lets it drain everything left, and joins it.
void StopCollector();
// In a child just forked: forgets the parent's collector without touching it.
void AbandonCollectorInForkedChild();

// One step of the collector: true when a record was taken from the ring,
// whether or not it could be written.
bool DrainOne();

}  // namespace kovra::monitor
