// What a task service gives the status-move engine: the statuses of the
// place an item lives in, the item's current status, and the move itself.
// Implementations keep no state.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>  // HttpError holds Json members

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

struct StatusEntry {
  bool ranked = false;   // whether rank means anything
  std::int64_t rank = 0;  // higher is further along
  std::string key;        // what the "status" setting holds; compared byte for byte
  std::string label;      // what the user sees

  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
};

// An item in another project, board, team or database than the step's.
inline constexpr std::int64_t kElsewhereRank = std::numeric_limits<std::int64_t>::min();
inline StatusEntry elsewhere_status(std::string label = {}) { return {true, kElsewhereRank, {}, std::move(label)}; }
inline bool is_elsewhere(const StatusEntry& entry) { return entry.ranked && entry.rank == kElsewhereRank; }
// An item with no status yet: behind every ranked status and free to take an unranked one.
inline StatusEntry no_status_yet(std::string label = {}) { return {true, -1, {}, std::move(label)}; }

struct FetchedStatusItem {
  StatusEntry status;
  std::optional<std::string> link;
};

template <class T>
using TargetAnswer = std::expected<T, HttpError>;

class StatusTarget {
 public:
  virtual ~StatusTarget() = default;

  virtual std::string service_id() const = 0;
  // "issue", "card", "task" or "page".
  virtual std::string item_noun() const = 0;
  // The statuses of the place the settings choose, in the service's order;
  // a place not chosen is a failure with status 400.
  virtual TargetAnswer<std::vector<StatusEntry>> container_check(PipelineHost& host, std::string_view account,
                                                                 const Json& settings) const = 0;
  virtual TargetAnswer<StatusEntry> current_status(PipelineHost& host, std::string_view account,
                                                   std::string_view item, const Json& settings) const = 0;
  virtual TargetAnswer<void> move_to(PipelineHost& host, std::string_view account, std::string_view item,
                                     const Json& settings, const StatusEntry& target) const = 0;
  virtual std::expected<std::string, StepError> item_from_input(const Json& settings, const Json& input) const = 0;
  // None to go ahead, or why the item is left.
  virtual TargetAnswer<std::optional<std::string>> same_container_check(PipelineHost& host, std::string_view account,
                                                                        std::string_view item, const Json& settings,
                                                                        const StatusEntry& current,
                                                                        const StatusEntry& target) const = 0;
  virtual TargetAnswer<FetchedStatusItem> fetch_item(PipelineHost& host, std::string_view account,
                                                     std::string_view item, const Json& settings) const = 0;
  virtual std::optional<std::string> item_link(std::string_view item, const Json& settings,
                                               const Json& input) const = 0;
  // Extra members of the "before" setting's schema, for services whose
  // statuses have no order of their own.
  virtual std::optional<Json> before_setting() const { return std::nullopt; }
};

// The instance of a task service, by its id; null until that service is built.
const StatusTarget* status_target(std::string_view service_id);
// Scripted instances in front of the table. Only the test support library
// defines it; in the program the weak, hidden reference stays null.
[[gnu::weak, gnu::visibility("hidden")]] const StatusTarget* test_status_target(std::string_view service_id);

}  // namespace vantrel::nodes
