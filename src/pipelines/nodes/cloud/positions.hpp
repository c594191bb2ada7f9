// What the cloud triggers (AWS, Azure and Google Cloud logs, health and
// alerts) remember between checks, each as one compact JSON text in trigger
// memory, and the error signature the log triggers group lines by.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

// Times are ms since 1970; maps are in byte order of their keys.
struct LogPos {
  std::int64_t hw = 0;                       // lines are read up to here
  std::map<std::string, std::int64_t> seen;  // lines already handled, with their times
  std::int64_t since = 0;                    // the first check; older lines never count
  bool partial = false;                      // the last read stopped before the end
  std::map<std::string, std::int64_t> kinds;  // error kinds, with the latest time met

  friend bool operator==(const LogPos&, const LogPos&) = default;
};

struct HealthPos {
  std::map<std::string, bool> healthy;  // per resource, at the last check
  LogPos logs;

  friend bool operator==(const HealthPos&, const HealthPos&) = default;
};

struct AlertPos {
  std::int64_t at = 0;
  std::map<std::string, std::int64_t> open;
  std::map<std::string, std::int64_t> closed;

  friend bool operator==(const AlertPos&, const AlertPos&) = default;
};

// Readers take the object form or the positional array form; the error is
// for diagnostics only. A caller treats an unreadable text as no position.
std::expected<LogPos, std::string> log_pos_from_json(std::string_view text);
std::expected<LogPos, std::string> read_log_pos(const Json& value);
std::expected<HealthPos, std::string> health_pos_from_json(std::string_view text);
std::expected<AlertPos, std::string> alert_pos_from_json(std::string_view text);

// Writers give the object form, members in declared order; "kinds" is left
// out when empty.
void write_log_pos(std::string& out, const LogPos& pos);
std::string health_pos_to_json(const HealthPos& pos);
std::string alert_pos_to_json(const AlertPos& pos);

// Keeps the record bounded: seen lines for 6 minutes before `hw`, error
// kinds for 30 days, at most 5000 of each (the latest).
void prune_log_pos(LogPos& pos);
void save_log_pos(PipelineHost& host, std::string_view key, const LogPos& pos);

// The text shared by messages that differ only in numbers, identifiers and
// quoted values: "ERROR 2024-05-01T10:00:00Z request 7f3a failed" gives
// "error # request # failed".
std::string error_signature(std::string_view message);

}  // namespace vantrel::nodes
