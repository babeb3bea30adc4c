#pragma once

#include <cupti.h>

#include <cstddef>
#include <cstdint>

namespace kovra::monitor {

class CuptiBackend;

inline constexpr std::size_t kActivityBufferBytes = 65536;

// The buffer functions registered with cuptiActivityRegisterCallbacks.
void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* max_num_records);
void CUPTIAPI BufferCompleted(CUcontext context, uint32_t stream_id, uint8_t* buffer, size_t size,
                              size_t valid_size);

// The backend whose handlers receive completed buffers.
void SetActiveBackend(CuptiBackend* backend);
// Clears the active backend when it is `backend`, then waits until no buffer
// walk that may still use it is running. Never call from inside a walk.
void ClearActiveBackend(CuptiBackend* backend);
CuptiBackend* ActiveBackend();

// The time bases fixed by the first completed buffer of the process (0 before).
std::int64_t HostTimeBase();
std::uint64_t CuptiTimeBase();

}  // namespace kovra::monitor
