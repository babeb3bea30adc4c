// A program's NVTX calls, for Python to make through ctypes: this library has
// its own copy of NVTX, as every library that includes the headers does.

#include <nvtx3/nvToolsExt.h>

#include <cstdint>

namespace {

nvtxEventAttributes_t Attributes() {
  nvtxEventAttributes_t attributes{};
  attributes.version = NVTX_VERSION;
  attributes.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
  return attributes;
}

}  // namespace

extern "C" {

int caller_push(const char* message) { return nvtxRangePushA(message); }
int caller_push_wide(const wchar_t* message) { return nvtxRangePushW(message); }
int caller_pop() { return nvtxRangePop(); }
std::uint64_t caller_start(const char* message) { return nvtxRangeStartA(message); }
void caller_end(std::uint64_t id) { nvtxRangeEnd(id); }

// A push in the named domain, with the message given as text or, when
// `registered` is not 0, as a string registered in that domain.
int caller_domain_push(const char* domain_name, const char* message, int registered) {
  nvtxDomainHandle_t domain = nvtxDomainCreateA(domain_name);
  nvtxEventAttributes_t attributes = Attributes();
  if (registered != 0) {
    attributes.messageType = NVTX_MESSAGE_TYPE_REGISTERED;
    attributes.message.registered = nvtxDomainRegisterStringA(domain, message);
  } else {
    attributes.messageType = NVTX_MESSAGE_TYPE_ASCII;
    attributes.message.ascii = message;
  }
  return nvtxDomainRangePushEx(domain, &attributes);
}

int caller_domain_pop(const char* domain_name) { return nvtxDomainRangePop(nvtxDomainCreateA(domain_name)); }

}  // extern "C"
