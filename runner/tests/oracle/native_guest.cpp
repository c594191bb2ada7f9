/*
 * Runs a guest request through the natively built guest_run and supplies the C functions the guest
 * calls back. Those callbacks have no context argument, so run_native_guest keeps the host in
 * current_host while guest_run works. Two runs must therefore not overlap, and a callback outside
 * a run would find a null host.
 */
#include "native_guest.hpp"

#include <algorithm>
#include <cstring>

#include "host.h"

namespace {

vantrel::runner::HostState* current_host;

// Text past max_guest_text is cut off, not refused.
std::span<const uint8_t> guest_text(const char* text, size_t length) {
  return {reinterpret_cast<const uint8_t*>(text), std::min(length, vantrel::runner::max_guest_text)};
}

}  // namespace

extern "C" {

void host_log(const char* text, size_t length) { current_host->log(guest_text(text, length)); }
double host_random(void) { return vantrel::runner::host_random(); }
double host_now_us(void) { return vantrel::runner::host_now_us(); }
int64_t host_read(const char* handle, size_t length) { return current_host->read(guest_text(handle, length)); }

// The destination must have room for the whole text; no terminating zero is written.
void host_take(char* destination) {
  std::string text = current_host->take();
  std::memcpy(destination, text.data(), text.size());
}

}  // extern "C"

namespace vantrel::runner {

std::string run_native_guest(std::string_view request, uint32_t heap_limit, HostState& host) {
  current_host = &host;
  // The glue reads up to a terminating zero.
  std::string terminated(request);
  const char* answer;
  size_t length;
  guest_run(terminated.c_str(), terminated.size(), heap_limit, 262'144, &answer, &length);
  current_host = nullptr;
  return std::string(answer, length);
}

}  // namespace vantrel::runner
