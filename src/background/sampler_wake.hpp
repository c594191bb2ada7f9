// How anyone asks the monitor sampler for a fresh sample now.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantrel {

struct SamplerWake {
  std::mutex mutex;
  bool notified = false;  // under `mutex`
  std::condition_variable cv;
  // The latest time, in ms since 1970, at which a sample was asked for.
  std::atomic<std::uint64_t> requested_ms{0};
  // Set, before the wake, by a caller that needs a new snapshot at once;
  // the sampler clears it as it reads it.
  std::atomic<bool> sample_now{false};
};

// Raises the requested time (never lowers it) and wakes the sampler. Any thread.
void wake_sampler(SamplerWake& wake, std::uint64_t now_ms);
// Ends the sampler's wait for its next pass, asking for no sample. Any thread.
void nudge_sampler(SamplerWake& wake);

}  // namespace vantrel
