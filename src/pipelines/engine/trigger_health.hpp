// Whether each switched-on trigger's last check worked, since when it has
// been failing and until when its service asked to be left alone. Kept in
// memory for the page, announced whole whenever something it shows changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace vantrel {

inline constexpr char kTriggerHealthEvent[] = "pipelines_trigger_health";

struct TriggerHealth {
  std::optional<std::uint64_t> failing_since;
  std::optional<std::uint64_t> retry_at;
  std::string workflow_id;
  std::string node_id;
  std::optional<std::string> error;
  std::uint64_t checked_at = 0;

  friend bool operator==(const TriggerHealth&, const TriggerHealth&) = default;
};

using TriggerKeyPair = std::pair<std::string, std::string>;  // workflow id, node id
using TriggerHealthAnnounce = std::function<void(const std::vector<TriggerHealth>& list)>;

class TriggerHealthTable {
 public:
  explicit TriggerHealthTable(TriggerHealthAnnounce announce = {}) : announce_(std::move(announce)) {}

  Guarded<std::map<TriggerKeyPair, TriggerHealth>>& records() { return records_; }
  void announce(const std::vector<TriggerHealth>& list) const {
    if (announce_) announce_(list);
  }

 private:
  TriggerHealthAnnounce announce_;
  Guarded<std::map<TriggerKeyPair, TriggerHealth>> records_;
};

// Records one check that ran; the list is announced when the error, its
// start or the service's requested wait changed.
void update_trigger_health(TriggerHealthTable& table, std::string_view workflow_id, std::string_view node_id,
                           const std::optional<std::string>& error, bool has_wait, std::uint64_t wait_end,
                           std::uint64_t now);
// Every record, by workflow id and then node id; empty when poisoned.
std::vector<TriggerHealth> trigger_health_list(TriggerHealthTable& table);
// Drops every record not kept; announces when one went.
void prune_trigger_health(TriggerHealthTable& table, const std::function<bool(const TriggerKeyPair&)>& keep);

OrderedJson trigger_health_json(const std::vector<TriggerHealth>& list);

}  // namespace vantrel
