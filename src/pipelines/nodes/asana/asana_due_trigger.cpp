// Task assigned to me and Task due soon (Asana): both read the open tasks
// assigned to the account's own user in one workspace. The first reports a
// task the first time it appears after the first check; the second a task
// once per due time, when that comes close.
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {
namespace {

// Reads the open tasks assigned to the signed-in user and turns them into trigger items or a
// sample for a test run. Each check lists tasks from a fresh query or from a stored page offset,
// keeps those whose key isn't in the seen memory, filters them by name and passes them through the
// delivery cap. Keys, time of the last check and any unfinished listing live in trigger memory,
// which is saved only when the listing succeeded. A test run shares the query but leaves that
// memory alone.
constexpr std::int64_t kAsanaDefaultWithinMinutes = 1440;
constexpr std::int64_t kAsanaHourMs = 3'600'000;
constexpr char kAsanaNoOpenTasks[] = "You have no open tasks with these settings.";

// "within" as whole minutes: an optional sign and digits, else a day.
std::int64_t asana_within_minutes(const Json& settings) {
  std::string_view text;
  // A value that isn't a string leaves the text empty, which gives the default below.
  if (const Json* within = find_member(settings, "within"); within != nullptr && within->is_string()) {
    text = within->get_ref<const std::string&>();
  }
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return kAsanaDefaultWithinMinutes;
  }
  // from_chars takes a minus but not a plus. So "+90" gives 90 and "-5" gives -5, while "1.5" has
  // already fallen back to 1440 above.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // Passing the digit check doesn't mean the number fits: one too large for 64 bits ends here and
  // gives the default.
  if (error != std::errc() || end != text.data() + text.size()) return kAsanaDefaultWithinMinutes;
  return minutes;
}

TextPairs asana_my_open_tasks(const std::string& workspace) {
  // For Asana, a completed_since of "now" leaves only tasks that are still incomplete.
  return {{"assignee", "me"}, {"workspace", workspace}, {"completed_since", "now"}};
}

Json asana_due_item(const Json& task, std::int64_t due, std::int64_t now) {
  Json item = asana_task_record(task, "dueSoon");
  // Whole hours, cut toward zero: due in 90 minutes gives 1, due in 30 minutes gives 0, and 90
  // minutes overdue gives -1.
  item["hoursUntilDue"] = (due - now) / kAsanaHourMs;
  return item;
}

class AsanaDueTrigger final : public NodeTrigger {
 public:
  AsanaDueTrigger(AsanaDueKind kind, Json settings, TriggerContext context)
      : kind_(kind),
        settings_(std::move(settings)),
        context_(std::move(context)),
        memory_key_(trigger_memory_key("asana-mine", context_)) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (!context_.account || context_.account->empty()) {
      return std::unexpected(step_problem(kAsanaNoAccountTrigger));
    }
    // The guard brackets the check: a refusal ends it before any request, and afterwards it must
    // hear of either the failure or the success.
    if (auto refused = guard_.refuse(at_ms)) return std::unexpected(std::move(*refused));
    auto items = checked(static_cast<std::int64_t>(at_ms));
    if (!items) return std::unexpected(check_failed("Asana", guard_.failed(std::move(items.error()), at_ms)));
    guard_.succeeded();
    return std::move(*items);
  }

  std::optional<std::uint64_t> wait_until() override { return guard_.wait_until(); }

 private:
  std::expected<std::vector<Json>, HttpError> checked(std::int64_t now) {
    PipelineHost& host = *context_.host;
    const std::string& account = *context_.account;
    std::optional<AsanaSeenMemory> stored = read_asana_seen_memory(host.memory_get(memory_key_));
    AsanaSeenMemory memory = stored.value_or(AsanaSeenMemory{});

    // A listing that stopped at its tenth page goes on where it stopped.
    const std::optional<AsanaMoreTasks> resumed = memory.more;
    TextPairs filters;
    bool first = !stored;
    if (resumed) {
      // An offset belongs to the query that produced it, so the stored filters are used again and
      // the workspace isn't looked up. The first flag comes along too, since a first listing may
      // need several checks.
      filters = resumed->filters;
      first = resumed->first;
    } else {
      auto workspace = asana_workspace_gid(host, account, settings_);
      if (!workspace) return std::unexpected(std::move(workspace.error()));
      filters = asana_my_open_tasks(*workspace);
      // Only assigned can narrow by change time. A due time comes close without the task being
      // modified, so due_soon has to read the whole list on each fresh listing.
      if (kind_ == AsanaDueKind::assigned && stored) {
        filters.emplace_back("modified_since", iso_time_from_ms(memory.at - kAsanaOverlapMs));
      }
    }
    auto listed = asana_list_tasks(host, account, filters,
                                   resumed ? std::optional<std::string>(resumed->offset) : std::nullopt);
    if (!listed) return std::unexpected(std::move(listed.error()));

    std::vector<Json> items;
    if (kind_ == AsanaDueKind::assigned) {
      for (const Json& task : listed->tasks) {
        // Remembering must stay on the left of the &&. The first listing reports nothing but has
        // to record its gids, or the next check would report old tasks as newly assigned.
        if (remember_asana_seen(memory, member_text(task, "gid")) && !first) {
          items.push_back(asana_task_record(task, "assigned"));
        }
      }
    } else {
      // The first flag plays no part here, so even a first check reports tasks already inside the
      // window.
      const std::int64_t window = asana_within_minutes(settings_) * 60'000;
      const bool overdue = bool_member(settings_, "overdue") == true;
      for (const Json& task : listed->tasks) {
        const auto due = asana_task_due_ms(task, host.time_zone());
        if (!due) continue;
        // With a due time of 18:00 and 60 minutes, a task is taken from 17:00 until just before
        // 18:00. From 18:00 on, the overdue setting decides.
        const bool taken = now < *due ? now >= *due - window : overdue;
        // The due time is part of the key, so a task moved to another time can be reported again.
        // Tasks outside the window are not remembered, which leaves them free to be taken later.
        if (taken && remember_asana_seen(memory, member_text(task, "gid") + "@" + std::to_string(*due))) {
          items.push_back(asana_due_item(task, *due, now));
        }
      }
    }
    // The keys are already remembered at this point, so a task dropped for its name won't come
    // back under the same key after a rename.
    std::erase_if(items, [&](const Json& item) { return !asana_name_filter(settings_, item); });

    // While one listing spans checks, later ones ask from where it began.
    const std::int64_t began = resumed ? resumed->began : now;
    memory.more.reset();
    if (listed->more) memory.more = AsanaMoreTasks{*listed->more, filters, began, first};
    // A listing begun at 10:00 and finished at 10:10 stores 10:00, so the next one still sees
    // tasks changed while the pages were being read.
    memory.at = resumed || listed->more ? began : now;
    if (!stored) cap_.forget(host, memory_key_);
    std::vector<Json> handed = cap_.take(host, memory_key_, std::move(items));
    save_asana_seen_memory(memory, host, memory_key_);
    return handed;
  }

  AsanaDueKind kind_;
  Json settings_;
  TriggerContext context_;
  std::string memory_key_;
  SlowDownGuard guard_{"Asana", true};
  DeliveryCap cap_{"Asana", kAsanaItemsPerCheck};
};

std::expected<StepOutput, StepError> asana_due_sample(AsanaDueKind kind, RunContext& context, const Json& settings,
                                                const Json& input) {
  if (!input.is_null()) return pass_on_or_sample(input, Json());
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAsanaNoAccountTest));
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  auto workspace = resolve_asana_workspace(host, account, settings);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto listed = asana_list_tasks(host, account, asana_my_open_tasks(*workspace));
  if (!listed) return std::unexpected(http_error_to_step_error(std::move(listed.error())));
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  // Points into listed->tasks, so that list has to stay alive and unchanged until the item is
  // built.
  const Json* picked = nullptr;
  std::int64_t picked_time = 0;
  for (const Json& task : listed->tasks) {
    if (kind == AsanaDueKind::assigned) {
      // The newest; on equal times the later one.
      const std::int64_t created = parse_timestamp_ms(member_text(task, "created_at")).value_or(0);
      if (picked == nullptr || created >= picked_time) {
        picked = &task;
        picked_time = created;
      }
    } else if (const auto due = asana_task_due_ms(task, host.time_zone())) {
      // The one due first; on equal times the earlier one.
      if (picked == nullptr || *due < picked_time) {
        picked = &task;
        picked_time = *due;
      }
    }
  }
  if (picked == nullptr) return std::unexpected(step_problem(kAsanaNoOpenTasks));
  Json item = kind == AsanaDueKind::assigned ? asana_task_record(*picked, "assigned") : asana_due_item(*picked, picked_time, now);
  return pass_on_or_sample(input, std::move(item));
}

}  // namespace

std::unique_ptr<NodeTrigger> make_asana_due_trigger(AsanaDueKind kind, const Json& settings,
                                                    const TriggerContext& context) {
  return std::make_unique<AsanaDueTrigger>(kind, settings, context);
}

std::unique_ptr<NodeTrigger> make_asana_assigned_trigger(const Json& settings, const TriggerContext& context) {
  return make_asana_due_trigger(AsanaDueKind::assigned, settings, context);
}

std::unique_ptr<NodeTrigger> make_asana_due_soon_trigger(const Json& settings, const TriggerContext& context) {
  return make_asana_due_trigger(AsanaDueKind::due_soon, settings, context);
}

std::expected<StepOutput, StepError> asana_assigned_run(RunContext& context, const Json& settings, const Json& input) {
  return asana_due_sample(AsanaDueKind::assigned, context, settings, input);
}

std::expected<StepOutput, StepError> asana_due_soon_run(RunContext& context, const Json& settings, const Json& input) {
  return asana_due_sample(AsanaDueKind::due_soon, context, settings, input);
}

}  // namespace vantrel::nodes
