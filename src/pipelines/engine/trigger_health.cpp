/*
 * Keeps one health record per trigger and passes the full list to the table's listener when
 * something worth showing changes. Updates and pruning both work under the records' lock, copy the
 * list there and announce it after the lock is released, so the listener doesn't run while the
 * records are held. Once the lock is poisoned, changes are ignored and the list reads as empty.
 */
#include "pipelines/engine/trigger_health.hpp"

namespace vantrel {
namespace {

std::vector<TriggerHealth> health_records_list(const std::map<TriggerKeyPair, TriggerHealth>& records) {
  std::vector<TriggerHealth> out;
  out.reserve(records.size());
  for (const auto& [key, record] : records) out.push_back(record);
  return out;
}

template <class T>
OrderedJson health_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

void update_trigger_health(TriggerHealthTable& table, std::string_view workflow_id, std::string_view node_id,
                           const std::optional<std::string>& error, bool has_wait, std::uint64_t wait_end,
                           std::uint64_t now) {
  // A wait that is already over counts as none: with now at 5000, an end of 5000 is dropped and
  // 5001 is kept.
  const std::optional<std::uint64_t> retry_at =
      has_wait && wait_end > now ? std::optional<std::uint64_t>(wait_end) : std::nullopt;
  std::vector<TriggerHealth> announce;
  {
    auto records = table.records().lock();
    if (records.poisoned()) return;
    TriggerKeyPair key{std::string(workflow_id), std::string(node_id)};
    auto it = records->find(key);
    bool changed;
    if (it == records->end()) {
      // A trigger's first record is announced even when its check worked.
      records->emplace(key, TriggerHealth{error ? std::optional(now) : std::nullopt, retry_at, key.first,
                                          key.second, error, now});
      changed = true;
    } else {
      TriggerHealth& old = it->second;
      std::optional<std::uint64_t> failing_since;
      // A run of failures keeps its first time, even if the message changes: errors at 100 and 200
      // give 100, a success at 300 clears it, and an error at 400 starts again at 400.
      if (error) failing_since = old.error ? old.failing_since : std::optional(now);
      changed = old.error != error || old.retry_at != retry_at;
      // Written even when nothing changed, so checked_at moves on without an announcement. It must
      // follow the comparison above, which needs the old values.
      old = TriggerHealth{failing_since, retry_at, key.first, key.second, error, now};
    }
    if (!changed) return;
    announce = health_records_list(*records);
  }
  table.announce(announce);
}

std::vector<TriggerHealth> trigger_health_list(TriggerHealthTable& table) {
  auto records = table.records().lock();
  if (records.poisoned()) return {};
  return health_records_list(*records);
}

void prune_trigger_health(TriggerHealthTable& table, const std::function<bool(const TriggerKeyPair&)>& keep) {
  std::vector<TriggerHealth> announce;
  {
    auto records = table.records().lock();
    if (records.poisoned()) return;
    const std::size_t before = records->size();
    // keep is called with the records locked, so it must not use this table.
    std::erase_if(*records, [&](const auto& entry) { return !keep(entry.first); });
    if (records->size() == before) return;
    announce = health_records_list(*records);
  }
  table.announce(announce);
}

OrderedJson trigger_health_json(const std::vector<TriggerHealth>& list) {
  // Starts as an array so that an empty list gives [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const auto& h : list) {
    OrderedJson item = OrderedJson::object();
    item["workflowId"] = h.workflow_id;
    item["nodeId"] = h.node_id;
    item["error"] = health_or_null(h.error);
    item["checkedAt"] = h.checked_at;
    item["failingSince"] = health_or_null(h.failing_since);
    item["retryAt"] = health_or_null(h.retry_at);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vantrel
