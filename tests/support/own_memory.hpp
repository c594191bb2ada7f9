// What this test process holds, for the tests that bound a reader's memory.
// The ordinary build reads the kernel's resident figures. Under
// AddressSanitizer those also count its shadow memory and the freed blocks it
// keeps in quarantine to catch a later use (256 MiB of them by default),
// neither of which the program holds; there the figures are the heap bytes
// allocated and not yet freed, as the sanitizer's allocation hooks count them.
// So too under ThreadSanitizer, whose shadow and per-block records grow with
// every byte the program touches.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "support/sanitizers.hpp"

#if defined(VANTREL_TEST_ASAN) || defined(VANTREL_TEST_TSAN)
#define VANTREL_TEST_HEAP_COUNT 1
#endif

#ifdef VANTREL_TEST_HEAP_COUNT
#include <sanitizer/allocator_interface.h>
#endif

namespace vantrel::testing {

#ifdef VANTREL_TEST_HEAP_COUNT
namespace own_memory_detail {

// Counted from the hooks' installation on, so blocks allocated before and
// freed after may take the count below where it started.
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};
inline std::int64_t base = 0;

inline void on_allocate(const volatile void*, std::size_t size) {
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  for (std::int64_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
}

inline void on_free(const volatile void* block) {
  if (block == nullptr) return;
  // Free hooks run while the block is still allocated.
  live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(block))));
}

inline void install() {
  static const bool installed = [] {
    base = static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
    return __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free) != 0;
  }();
  (void)installed;
}

inline std::size_t bytes(std::int64_t counted) {
  const std::int64_t total = base + counted;
  return total > 0 ? static_cast<std::size_t>(total) : 0;
}

}  // namespace own_memory_detail
#else
// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline std::size_t own_status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}
#endif

// What the process holds now.
inline std::size_t own_memory_now() {
#ifdef VANTREL_TEST_HEAP_COUNT
  own_memory_detail::install();
  return own_memory_detail::bytes(own_memory_detail::live.load());
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// The peak starts again from what the process holds now.
inline void restart_own_memory_peak() {
#ifdef VANTREL_TEST_HEAP_COUNT
  own_memory_detail::install();
  own_memory_detail::peak = own_memory_detail::live.load();
#else
  std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

// The most the process held since the last restart.
inline std::size_t own_memory_peak() {
#ifdef VANTREL_TEST_HEAP_COUNT
  own_memory_detail::install();
  return own_memory_detail::bytes(own_memory_detail::peak.load());
#else
  return own_status_bytes("VmHWM");
#endif
}

}  // namespace vantrel::testing
