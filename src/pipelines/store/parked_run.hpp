// The whole state of a run that may wait a long time, kept sealed in the
// parked_runs table so the run survives the end of the program.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/run_record.hpp"

namespace vantrel {

class Clock;
class PipelinesStore;
struct HistoryKey;

// A value handed between steps with the kinds of private data it carries
// (one bit per PrivateKind).
struct MarkedValue {
  Json value;
  std::uint8_t marks = 0;

  friend bool operator==(const MarkedValue&, const MarkedValue&) = default;
};

// The executor works on exactly these members.
struct Parked {
  Workflow workflow;  // the run's own copy
  RunRecord run;
  bool private_run = false;
  std::vector<std::string> hidden;
  // Unsettled edges into each node the trigger reaches.
  std::map<std::string, std::uint64_t, std::less<>> waiting_on;
  // Inputs handed to nodes that have not run yet, in delivery order.
  std::map<std::string, std::vector<MarkedValue>, std::less<>> delivered;
  std::deque<std::string> ready;
  std::set<std::string, std::less<>> done;
  std::optional<MarkedValue> trigger_out;
  std::optional<std::uint64_t> queued_since;
};

// Compact, members in field order.
std::string parked_json(const Parked& parked);
std::expected<Parked, std::string> read_parked(const Json& value);

// Keeps the state sealed; without a key nothing is kept and nothing is said.
void park_run(PipelinesStore& store, const Parked& parked, const Clock& clock);
// No error, also for a run that has no row.
void remove_parked_run(PipelinesStore& store, std::string_view run_id);

struct ParkedRow {
  std::string run_id;
  std::string state;
  std::optional<std::string> approval;
};
// Oldest update first. The caller holds the store lock.
std::expected<std::vector<ParkedRow>, std::string> list_parked_runs(sql::Database& db);
// Nothing when the state can't be opened or read.
std::optional<Parked> read_parked_run(const HistoryKey* key, std::string_view state);

}  // namespace vantrel
