// The monitor's ticks folded into ten-second history buckets, and the
// stretches in which no history was kept because sampling was paused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "collectors/snapshot.hpp"
#include "history/writer.hpp"

namespace vantrel::collectors {

inline constexpr std::uint64_t kBucketMs = 10'000;
// A bucket keeps this many apps besides the program itself.
inline constexpr std::size_t kBucketApps = 20;
// An open span is sent again after this long, with a later end.
inline constexpr std::uint64_t kSpanResendMs = 60'000;

// Halves away from zero; negative and not-a-number give 0.
std::uint64_t round_to_count(double value);

class HistoryBuckets {
 public:
  // Adds one sampled tick; answers the finished bucket when this tick opens
  // a later one.
  std::optional<history::HistoryMessage::Sample> add(const MonitorSnapshot& tick);
  // Forgets the bucket being filled, so the next tick starts a fresh one.
  void drop() { bucket_.reset(); }
  // The start of the bucket after the one being filled: the first tick from
  // then on finishes it. None while none is filled.
  std::optional<std::uint64_t> next_start_ms() const;

 private:
  struct AppSums {
    std::string name;
    bool is_self = false;
    double cpu = 0, memory = 0, disk_read = 0, disk_write = 0, net_rx = 0, net_tx = 0;
    std::uint64_t most_processes = 0;
  };
  struct Bucket {
    std::uint64_t index = 0;
    std::uint64_t ticks = 0;
    double cpu = 0, unattributed = 0, memory = 0, swap = 0, disk_read = 0, disk_write = 0, net_rx = 0, net_tx = 0,
           processes = 0;
    std::uint64_t cores = 0, memory_total = 0, swap_total = 0;
    PerAppNetStatus per_app;
    std::map<std::string, AppSums> apps;
  };
  static history::HistoryMessage::Sample finish(const Bucket& bucket);

  std::optional<Bucket> bucket_;
};

// The paused stretches: opened on the first pass that keeps no history,
// resent each minute, closed on the first pass that keeps it again.
class SpanTracker {
 public:
  struct Step {
    std::optional<history::HistoryMessage::Span> send;
    // The span closed: the bucket being filled must start afresh.
    bool closed = false;
  };
  Step track(bool keep_history, std::uint64_t now_ms);
  // When the open span is sent again; none while none is open.
  std::optional<std::uint64_t> next_send_ms() const;

 private:
  bool open_ = false;
  std::uint64_t start_ms_ = 0;
  std::uint64_t sent_ms_ = 0;
};

}  // namespace vantrel::collectors
