// Reading the history back: the stored sample nearest a moment, the busiest
// moments of a window, and a window shrunk to timeline points. The caller
// holds the read connection's lock for the whole call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "collectors/snapshot.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel::history {

struct TimelinePoint {
  std::uint64_t t = 0;
  // The bucket's highest network rate and CPU, and its average memory in use (0 to 1).
  std::uint64_t net = 0;
  float cpu = 0;
  float mem = 0;
  friend bool operator==(const TimelinePoint&, const TimelinePoint&) = default;
};

// The sample nearest `target_ms` when it lies within `max_gap_ms` of it; a
// tie goes to the earlier sample.
std::expected<std::optional<collectors::MonitorSnapshot>, std::string> sample_at(sql::Database& db,
                                                                                 std::uint64_t target_ms,
                                                                                 std::uint64_t max_gap_ms);

// Up to three sample times, busiest first, at least three minutes apart.
std::expected<std::vector<std::uint64_t>, std::string> top_cpu_moments(sql::Database& db, std::uint64_t from_ms,
                                                                        std::uint64_t to_ms);

// About `points` buckets of the window, in time order; empty buckets give no point.
std::expected<std::vector<TimelinePoint>, std::string> history_buckets(sql::Database& db, std::uint64_t from_ms,
                                                                        std::uint64_t to_ms, std::uint32_t points);

}  // namespace vantrel::history
