// New task in project, Task completed and Comment added (Asana): each
// follows Asana's events of one project (or, for comments, one task) from
// the sync token in trigger memory, and reads the project's task list
// instead when Asana refuses events for the sign-in or the token expired.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {
namespace {

// Turns changes in an Asana project, or comments on a task, into trigger items. A check reads
// event pages from the stored sync token, picks out the gids that matter, queues them behind those
// still waiting, and looks each one up to build and filter its item. New-task and completed
// triggers can switch to listing the project's changed tasks, with the same seen keys, so moving
// between the two sources doesn't repeat an item. Memory is saved at the end of a successful pass,
// so a failed check is repeated from the old position. Test runs build a sample without that
// memory.
constexpr std::size_t kAsanaEventPages = 10;
// Changes looked up per check: each costs a request or two, and a burst
// beyond Asana's rate limit must still get through, a part at a time.
constexpr std::size_t kAsanaLookupsPerCheck = 50;
// 30 days of 86,400,000 ms each, matching the period named in kAsanaNoTaskChanged.
constexpr std::int64_t kAsanaSampleSpanMs = 2'592'000'000;
constexpr char kAsanaStoryFields[] = "text,created_at,created_by.name,resource_subtype,target.name,target.permalink_url";
constexpr char kAsanaExpired[] = "Asana's event position expired; catching up from the task list";
constexpr char kAsanaMissed[] = "comments on Asana between checks may have been missed";
constexpr char kAsanaNoTaskChanged[] = "No task in this project changed in the last 30 days.";
constexpr char kAsanaNoComments[] = "That task has no comments yet.";
constexpr char kAsanaNotYours[] = "That task isn't assigned to you, and \u201cOnly tasks assigned to me\u201d is on.";
constexpr char kAsanaNoMatch[] = "No task in this project matches yet.";

const char* asana_change_word(AsanaEventKind kind) {
  switch (kind) {
    case AsanaEventKind::completed:
      return "completed";
    case AsanaEventKind::comment:
      return "comment";
    case AsanaEventKind::new_task:
      break;
  }
  return "new";
}

std::string asana_text_at(const Json& object, std::initializer_list<std::string_view> path) {
  // Missing and non-string values both come out as empty text. Where the difference matters, as
  // for the subtype in selected_gid, the pointer is looked at directly.
  const Json* value = member_at(object, path);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Json asana_value_at(const Json& object, std::initializer_list<std::string_view> path, Json missing = nullptr) {
  const Json* value = member_at(object, path);
  return value != nullptr ? *value : missing;
}

// What a comment item adds to the task it is on.
void asana_add_story_members(Json& item, const Json& story) {
  const std::string text = member_text(story, "text");
  const std::string author = asana_text_at(story, {"created_by", "name"});
  item["change"] = "comment";
  item["comment"] = {{"gid", asana_value_at(story, {"gid"})},
                     {"text", text},
                     {"author", author},
                     {"createdAt", asana_value_at(story, {"created_at"})}};
  // The copy at the top level is the one passes() searches for the "contains" setting.
  item["text"] = text;
  item["author"] = author;
}

// The latest by the time in `key`: an unreadable time counts as 0, and on
// equal times the later one in the list wins.
const Json* asana_latest_by(const std::vector<const Json*>& tasks, std::string_view key) {
  const Json* picked = nullptr;
  std::int64_t picked_time = 0;
  for (const Json* task : tasks) {
    const std::int64_t time = parse_timestamp_ms(member_text(*task, key)).value_or(0);
    if (picked == nullptr || time >= picked_time) {
      picked = task;
      picked_time = time;
    }
  }
  return picked;
}

Json asana_completed_digest(std::vector<Json> items) {
  std::vector<Json> records;
  // The records have to be built before the items are moved into the digest below.
  for (const Json& item : items) records.push_back({{"title", member_text(item, "name")}, {"assignee", member_text(item, "assignee")}});
  Json digest = followup_digest(records, "done");
  digest["tasks"] = std::move(items);
  return digest;
}

bool asana_delivers_digest(AsanaEventKind kind, const Json& settings) {
  return kind == AsanaEventKind::completed && member_text(settings, "deliver") == "list";
}

// Lasting progress lives in trigger memory under memory_key_. The members own_user_ and
// events_refused_ last only as long as this object, so a new one asks for the user again and tries
// events again.
class AsanaEventTrigger final : public NodeTrigger {
 public:
  AsanaEventTrigger(AsanaEventKind kind, Json settings, TriggerContext context)
      : kind_(kind),
        settings_(std::move(settings)),
        context_(std::move(context)),
        memory_key_(trigger_memory_key("asana", context_)) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (!context_.account || context_.account->empty()) {
      return std::unexpected(step_problem(kAsanaNoAccountTrigger));
    }
    if (auto refused = guard_.refuse(at_ms)) return std::unexpected(std::move(*refused));
    auto items = checked(static_cast<std::int64_t>(at_ms));
    if (!items) return std::unexpected(check_failed("Asana", guard_.failed(std::move(items.error()), at_ms)));
    guard_.succeeded();
    // The digest is formed after the check has filtered and limited its items, so "list" hands out
    // one item per check that found something, and none for a check that found nothing.
    if (asana_delivers_digest(kind_, settings_) && !items->empty()) {
      return std::vector<Json>{asana_completed_digest(std::move(*items))};
    }
    return std::move(*items);
  }

  std::optional<std::uint64_t> wait_until() override { return guard_.wait_until(); }

 private:
  PipelineHost& host() { return *context_.host; }
  const std::string& account() const { return *context_.account; }

  std::expected<std::vector<Json>, HttpError> checked(std::int64_t now) {
    // Needed before any item is judged, since passes() compares assignees with it. Unlike the
    // lookup for ignoreMine, a failure here ends the check. The answer is kept, so later checks
    // skip the request.
    if (!own_user_ && bool_member(settings_, "onlyMine") == true) {
      auto own = asana_current_user(host(), account());
      if (!own) return std::unexpected(std::move(own.error()));
      own_user_ = std::move(*own);
    }
    auto watched = watched_gid();
    if (!watched) return std::unexpected(std::move(watched.error()));
    const std::optional<AsanaSeenMemory> stored = read_asana_seen_memory(host().memory_get(memory_key_));
    AsanaSeenMemory memory = stored.value_or(AsanaSeenMemory{});
    const bool listing_kind = kind_ != AsanaEventKind::comment;
    // An unfinished catch-up listing is read to its end before events are asked for again. The
    // sync token stays in memory meanwhile, and the events after it are read once the listing is
    // through.
    if (listing_kind && (events_refused_ || memory.more)) return catch_up(std::move(memory), now);

    std::vector<Json> events;
    std::optional<std::string> token = memory.sync;
    for (std::size_t page = 0; page < kAsanaEventPages; ++page) {
      TextPairs query = {{"resource", *watched}};
      // Without a token Asana answers 412 and supplies one, so a trigger's very first request
      // normally ends in expired() below.
      if (token) query.emplace_back("sync", *token);
      auto answer = asana_get(host(), account(), {"events"}, std::move(query));
      if (!answer) {
        HttpError& error = answer.error();
        const Json* fresh = find_member(error.body, "sync");
        // Asana uses the same 412 for a missing and an expired token. The stored memory, not the
        // fresh token, tells the two apart: only a trigger that already had a token has lost its
        // place.
        if (error.status == 412 && fresh != nullptr && fresh->is_string()) {
          memory.sync = fresh->get<std::string>();
          return expired(std::move(memory), stored.has_value() && stored->sync.has_value(), now);
        }
        // Only the task kinds have another source to turn to. The task list carries no comments,
        // so for a comment trigger a 403 is returned as an error.
        if (error.status == 403 && listing_kind) {
          diag("pipelines", fmt::format("Asana refused events for this sign-in ({}); checking the task list instead",
                                        error.message));
          events_refused_ = true;
          return catch_up(std::move(memory), now);
        }
        return std::unexpected(std::move(error));
      }
      if (const Json* data = find_member(*answer, "data"); data != nullptr && data->is_array()) {
        events.insert(events.end(), data->begin(), data->end());
      }
      if (const Json* sync = find_member(*answer, "sync"); sync != nullptr && sync->is_string()) {
        // Each page's token is the position for the next request. If more remains after the tenth
        // page, the last token is stored and the next check goes on from there.
        token = sync->get<std::string>();
      }
      if (bool_member(*answer, "has_more") != true) break;
    }
    memory.sync = token;

    // What earlier checks took and didn't get to goes first.
    std::vector<std::string> pending = std::move(memory.waiting);
    memory.waiting.clear();
    for (const Json& event : events) {
      std::string gid = selected_gid(event);
      // One task can appear in several events, so gids already queued are skipped. A completion is
      // remembered as gid@time and doesn't match a bare gid here; item_for catches those repeats
      // once it knows the completion time.
      if (gid.empty() || std::find(memory.seen.begin(), memory.seen.end(), gid) != memory.seen.end() ||
          std::find(pending.begin(), pending.end(), gid) != pending.end()) {
        continue;
      }
      pending.push_back(std::move(gid));
    }
    std::vector<Json> items;
    std::size_t looked_up = 0;
    // Stops at whichever limit is reached first, lookups or items. With 120 gids pending, few of
    // them passing and no new events, three checks look up 50, 50 and 20.
    for (; looked_up < pending.size() && looked_up < kAsanaLookupsPerCheck && items.size() < kAsanaItemsPerCheck;
         ++looked_up) {
      auto item = item_for(pending[looked_up], memory);
      // Leaves without saving, so the token, the waiting gids and the seen keys all stay as they
      // were. The next check goes through the same changes again, including those whose items were
      // already built here.
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) items.push_back(std::move(**item));
    }
    // The token has moved past these events, so this list is the only record of them.
    memory.waiting.assign(pending.begin() + static_cast<std::ptrdiff_t>(looked_up), pending.end());
    if (memory.waiting.size() > kAsanaWaitingLimit) {
      const std::size_t dropped = memory.waiting.size() - kAsanaWaitingLimit;
      // New gids are appended behind the waiting ones, so the oldest are at the front.
      memory.waiting.erase(memory.waiting.begin(), memory.waiting.begin() + static_cast<std::ptrdiff_t>(dropped));
      diag("pipelines", fmt::format("Asana check: more changes came in than Vantrel keeps waiting ({}), so the {} "
                                    "oldest {} dropped",
                                    kAsanaWaitingLimit, dropped, dropped == 1 ? "was" : "were"));
    }
    memory.at = now;
    save_asana_seen_memory(memory, host(), memory_key_);
    return items;
  }

  std::expected<std::string, HttpError> watched_gid() const {
    if (kind_ == AsanaEventKind::comment) {
      const std::string task(trim_unicode_space(member_text(settings_, "task")));
      if (!task.empty()) {
        if (auto gid = asana_gid(task, "task")) return std::move(*gid);
        // A task that was filled in but can't be read is an error. Falling back to the project
        // would quietly widen what the trigger watches; only an empty task setting does that.
        return std::unexpected(http_problem(400, kAsanaNotATaskRef));
      }
    }
    if (auto gid = asana_gid(member_text(settings_, "project"), "project")) return std::move(*gid);
    return std::unexpected(http_problem(400, kAsanaChooseProjectTrigger));
  }

  // A fresh token: the first check starts from it; a later one lost its place.
  std::expected<std::vector<Json>, HttpError> expired(AsanaSeenMemory memory, bool had_position, std::int64_t now) {
    // For the first check there is nothing to recover: the fresh token is stored, nothing is
    // reported, and events count from here on.
    if (had_position) {
      diag("pipelines", kAsanaExpired);
      // The fresh token travels inside memory and is saved by catch_up. If the listing fails, the
      // old token stays stored and the next check comes through here again.
      if (kind_ != AsanaEventKind::comment) return catch_up(std::move(memory), now);
      diag("pipelines", kAsanaMissed);
    }
    memory.at = now;
    save_asana_seen_memory(memory, host(), memory_key_);
    return std::vector<Json>();
  }

  // The gid an event names when it is the kind of change this trigger watches.
  std::string selected_gid(const Json& event) const {
    const std::string gid = asana_text_at(event, {"resource", "gid"});
    const std::string type = asana_text_at(event, {"resource", "resource_type"});
    const std::string action = member_text(event, "action");
    switch (kind_) {
      case AsanaEventKind::new_task: {
        if (type != "task" || action != "added" || asana_text_at(event, {"parent", "resource_type"}) != "project") return {};
        const auto project = asana_gid(member_text(settings_, "project"), "project");
        // A task can belong to several projects, so the parent named in the event must be the
        // chosen one.
        if (project && asana_text_at(event, {"parent", "gid"}) != *project) return {};
        return gid;
      }
      case AsanaEventKind::completed:
        // The event only says that the completed field changed, which is also true of reopening.
        // item_for reads the task to see which it was.
        if (type != "task" || action != "changed" || asana_text_at(event, {"change", "field"}) != "completed") return {};
        return gid;
      case AsanaEventKind::comment: {
        const Json* subtype = member_at(event, {"resource", "resource_subtype"});
        if (type != "story" || action != "added") return {};
        // An event without a subtype is let through, because item_for checks the subtype again on
        // the story itself.
        if (subtype != nullptr && subtype->is_string() && subtype->get_ref<const std::string&>() != "comment_added") {
          return {};
        }
        return gid;
      }
    }
    return {};
  }

  bool passes(const Json& item) const {
    if (bool_member(settings_, "onlyMine") == true) {
      const Json* assignee = find_member(item, "assigneeGid");
      // With "onlyMine" on, an unassigned task has no gid to compare and is turned down once the
      // own user is known.
      if (assignee != nullptr && assignee->is_string()) {
        if (!own_user_ || assignee->get_ref<const std::string&>() != *own_user_) return false;
      } else if (own_user_) {
        return false;
      }
    }
    const std::string wanted = unicode_lower(trim_unicode_space(member_text(settings_, "contains")));
    if (wanted.empty()) return true;
    // Name and comment text are searched as one string with a space between, both in lower case,
    // so "contains" set to "Invoice" finds "Pay invoice 12".
    const std::string words = unicode_lower(member_text(item, "name") + " " + member_text(item, "text"));
    return words.find(wanted) != std::string::npos;
  }

  // The item out when its key is new and it passes the filter; none when the
  // change is gone, the program's own, or no longer true.
  std::expected<std::optional<Json>, HttpError> item_for(const std::string& gid, AsanaSeenMemory& memory) {
    // Remembering the gid keeps later events for the same object from costing another request.
    const auto gone = [&]() -> std::expected<std::optional<Json>, HttpError> {
      remember_asana_seen(memory, gid);
      return std::optional<Json>();
    };
    const auto out = [&](Json item, std::string_view key) -> std::expected<std::optional<Json>, HttpError> {
      // Remembering comes before the filter, so an item turned down by passes() is not judged
      // again under the same key, even if it would match later.
      if (!remember_asana_seen(memory, key) || !passes(item)) return std::optional<Json>();
      return std::optional<Json>(std::move(item));
    };
    if (kind_ != AsanaEventKind::comment) {
      auto task = asana_fetch_task(host(), account(), gid);
      // Only a 404 means that the task is gone. Other failures end the check, so the change is
      // tried again and not lost.
      if (!task) return task.error().status == 404 ? gone() : std::unexpected(std::move(task.error()));
      if (kind_ == AsanaEventKind::new_task) return out(asana_task_record(*task, "new"), gid);
      // Reopened since: nothing is kept, so a later completion counts.
      if (bool_member(*task, "completed") != true) return std::optional<Json>();
      // The completion time makes each completion its own key: a task completed, reopened and
      // completed again is reported twice, while repeated events for one completion are reported
      // once.
      return out(asana_task_record(*task, "completed"), gid + "@" + member_text(*task, "completed_at"));
    }

    // Asked before any request, as the gid alone is enough to recognise a comment posted by the
    // Add comment step.
    if (is_own_comment(host(), "asana", gid)) return gone();
    auto answer = asana_get(host(), account(), {"stories", gid}, {{"opt_fields", kAsanaStoryFields}});
    if (!answer) return answer.error().status == 404 ? gone() : std::unexpected(std::move(answer.error()));
    const Json story = asana_value_at(*answer, {"data"}, Json::object());
    if (const Json* subtype = find_member(story, "resource_subtype");
        subtype != nullptr && subtype->is_string() && subtype->get_ref<const std::string&>() != "comment_added") {
      return gone();
    }
    // Compared with false, so a missing setting counts as on.
    if (bool_member(settings_, "ignoreMine") != false) {
      if (!own_user_) {
        // Without an answer the comment still counts.
        if (auto me = asana_get(host(), account(), {"users", "me"}, {{"opt_fields", "name"}})) {
          // A failed or empty answer leaves own_user_ unset, so the next comment looked up asks
          // again.
          if (std::string own = asana_text_at(*me, {"data", "gid"}); !own.empty()) own_user_ = std::move(own);
        }
      }
      // Covers comments the account's user wrote in Asana itself, which is_own_comment can't know
      // about.
      if (own_user_ && asana_text_at(story, {"created_by", "gid"}) == *own_user_) return gone();
    }
    Json item;
    if (const std::string target = asana_text_at(story, {"target", "gid"}); !target.empty()) {
      auto task = asana_fetch_task(host(), account(), target);
      if (!task) return task.error().status == 404 ? gone() : std::unexpected(std::move(task.error()));
      item = asana_task_record(*task, "comment");
    } else {
      // Without a gid for the target there is no task to fetch, so the item carries a null gid and
      // whatever name the story gives.
      item = {{"gid", nullptr}, {"name", asana_value_at(story, {"target", "name"})}};
    }
    asana_add_story_members(item, story);
    return out(std::move(item), gid);
  }

  // The project's tasks changed since the last check, from the task list.
  std::expected<std::vector<Json>, HttpError> catch_up(AsanaSeenMemory memory, std::int64_t now) {
    auto project = asana_gid(member_text(settings_, "project"), "project");
    if (!project) return std::unexpected(http_problem(400, kAsanaChooseProjectTrigger));
    const std::optional<AsanaMoreTasks> resumed = memory.more;
    // A time of 0 means there is no earlier check to measure from. This one sets the starting
    // point and reports nothing, so existing tasks don't all arrive as new. It is reached when
    // events are refused from the start.
    if (!resumed && memory.at == 0) {
      memory.at = now;
      save_asana_seen_memory(memory, host(), memory_key_);
      return std::vector<Json>();
    }
    const TextPairs filters =
        resumed ? resumed->filters
                : TextPairs{{"project", *project}, {"modified_since", iso_time_from_ms(memory.at - kAsanaOverlapMs)}};
    // A resumed listing takes its lower bound from its own filter, because memory.at has moved on
    // to the time it began. If the last check was at 10:00 and the listing began at 12:00, a task
    // created at 11:00 on a later page would otherwise be skipped.
    std::int64_t since = memory.at - kAsanaOverlapMs;
    for (const auto& [name, value] : filters) {
      if (name == "modified_since") since = parse_timestamp_ms(value).value_or(since);
    }
    auto listed = asana_list_tasks(host(), account(), filters,
                                   resumed ? std::optional<std::string>(resumed->offset) : std::nullopt);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<Json> items;
    for (const Json& task : listed->tasks) {
      const std::string gid = member_text(task, "gid");
      if (kind_ == AsanaEventKind::new_task) {
        const auto created = parse_timestamp_ms(member_text(task, "created_at"));
        // The list holds tasks modified since the last check, so the creation time has to tell new
        // tasks from edited ones. The key is the bare gid, as in item_for, so a task seen through
        // events isn't reported again from the list.
        if (!created || *created < since || !remember_asana_seen(memory, gid)) continue;
        Json item = asana_task_record(task, "new");
        if (passes(item)) items.push_back(std::move(item));
      } else {
        const std::string completed_at = member_text(task, "completed_at");
        const auto done = parse_timestamp_ms(completed_at);
        // An old completion can show up here because the task was edited afterwards, hence the
        // test on the completion time. The key has the same form as in item_for, so both sources
        // recognise the same completion.
        if (bool_member(task, "completed") != true || !done || *done < since ||
            !remember_asana_seen(memory, gid + "@" + completed_at)) {
          continue;
        }
        Json item = asana_task_record(task, "completed");
        if (passes(item)) items.push_back(std::move(item));
      }
    }
    // Kept through every part of a split listing. Storing the finishing time instead would leave a
    // gap for tasks changed while the pages were being read.
    const std::int64_t began = resumed ? resumed->began : now;
    memory.more.reset();
    // The filters are stored with the offset, since the next check must repeat the same query to
    // go on from it. The flag is false because a catch-up reports what it finds.
    if (listed->more) memory.more = AsanaMoreTasks{*listed->more, filters, began, false};
    memory.at = resumed || listed->more ? began : now;
    // One listing can give more items than a check may hand out. The event path doesn't use the
    // cap: there the loop stops at the limit and the rest stays in memory.waiting.
    std::vector<Json> handed = cap_.take(host(), memory_key_, std::move(items));
    save_asana_seen_memory(memory, host(), memory_key_);
    return handed;
  }

  AsanaEventKind kind_;
  Json settings_;
  TriggerContext context_;
  std::string memory_key_;
  // Filled by "onlyMine" at the start of a check or by "ignoreMine" at the first comment that
  // needs it, and then shared by both.
  std::optional<std::string> own_user_;
  // Set by a 403 and not cleared, so this object stays with the task list from then on.
  bool events_refused_ = false;
  SlowDownGuard guard_{"Asana", true};
  DeliveryCap cap_{"Asana", kAsanaItemsPerCheck};
};

std::expected<std::string, StepError> asana_sample_project(const Json& settings) {
  if (auto project = asana_gid(member_text(settings, "project"), "project")) return std::move(*project);
  return std::unexpected(step_problem(kAsanaChooseProjectTrigger));
}

std::expected<std::vector<Json>, StepError> asana_sample_tasks(RunContext& context, const TextPairs& filters) {
  auto listed = asana_list_tasks(*context.host, *context.account, filters);
  if (!listed) return std::unexpected(http_error_to_step_error(std::move(listed.error())));
  return std::move(listed->tasks);
}

// No own user means "onlyMine" is off, so every task passes. With one set, an unassigned task
// gives an empty gid and fails the comparison.
bool asana_is_own_task(const Json& task, const std::optional<std::string>& own) {
  return !own || asana_text_at(task, {"assignee", "gid"}) == *own;
}

// Finds one real comment to show in a test run: on the named task, or else on the project's most
// recently modified task within the sample period. If that one task has no comments the sample
// fails; other tasks aren't tried.
std::expected<Json, StepError> asana_comment_sample(RunContext& context, const Json& settings,
                                              const std::optional<std::string>& own, const std::string& since) {
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  std::string task_gid;
  if (auto named = asana_gid(member_text(settings, "task"), "task")) {
    task_gid = std::move(*named);
  } else {
    auto project = asana_sample_project(settings);
    if (!project) return std::unexpected(std::move(project.error()));
    auto tasks = asana_sample_tasks(context, {{"project", *project}, {"modified_since", since}});
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    // Holds pointers into the fetched tasks, which therefore have to outlive the choice below.
    std::vector<const Json*> mine;
    for (const Json& task : *tasks) {
      if (asana_is_own_task(task, own)) mine.push_back(&task);
    }
    const Json* latest = asana_latest_by(mine, "modified_at");
    if (latest == nullptr) return std::unexpected(step_problem(kAsanaNoTaskChanged));
    task_gid = member_text(*latest, "gid");
  }
  auto stories = asana_get(host, account, {"tasks", task_gid, "stories"}, {{"opt_fields", kAsanaStoryFields}});
  if (!stories) return std::unexpected(http_error_to_step_error(std::move(stories.error())));
  const Json* data = find_member(*stories, "data");
  const Json* story = nullptr;
  if (data != nullptr && data->is_array()) {
    // Walks the stories from the back, so the last comment listed is picked. Stories also record
    // changes to the task, which the subtype test passes over.
    for (auto it = data->rbegin(); it != data->rend() && story == nullptr; ++it) {
      if (member_text(*it, "resource_subtype") == "comment_added") story = &*it;
    }
  }
  if (story == nullptr) return std::unexpected(step_problem(kAsanaNoComments));
  auto task = asana_fetch_task(host, account, task_gid);
  if (!task) return std::unexpected(http_error_to_step_error(std::move(task.error())));
  // Matters mainly for a task named in the settings, since tasks found through the project were
  // already filtered by assignee.
  if (own && asana_text_at(*task, {"assignee", "gid"}) != *own) return std::unexpected(step_problem(kAsanaNotYours));
  Json item = asana_task_record(*task, "comment");
  item["change"] = "comment";
  item["comment"] = {{"gid", asana_value_at(*story, {"gid"})},
                     {"text", asana_value_at(*story, {"text"})},
                     {"author", asana_value_at(*story, {"created_by", "name"})},
                     {"createdAt", asana_value_at(*story, {"created_at"})}};
  item["text"] = asana_value_at(*story, {"text"});
  item["author"] = asana_value_at(*story, {"created_by", "name"});
  return item;
}

std::expected<StepOutput, StepError> asana_event_sample(AsanaEventKind kind, RunContext& context, const Json& settings,
                                                  const Json& input) {
  // Input that is already there is passed on before the account is checked, so no Asana request is
  // made for it.
  if (!input.is_null()) return pass_on_or_sample(input, Json());
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAsanaNoAccountTest));
  std::optional<std::string> own;
  if (bool_member(settings, "onlyMine") == true) {
    auto user = asana_current_user(*context.host, *context.account);
    if (!user) return std::unexpected(http_error_to_step_error(std::move(user.error())));
    own = std::move(*user);
  }
  // Limits the search for commented and completed tasks; the new-task sample doesn't use it.
  const std::string since = iso_time_from_ms(static_cast<std::int64_t>(context.attempt_ms) - kAsanaSampleSpanMs);
  if (kind == AsanaEventKind::comment) {
    auto item = asana_comment_sample(context, settings, own, since);
    if (!item) return std::unexpected(std::move(item.error()));
    return pass_on_or_sample(input, std::move(*item));
  }
  auto project = asana_sample_project(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  TextPairs filters = {{"project", *project}};
  // Asana's completed_since still returns open tasks along with those completed since then, which
  // is why the loop below checks the completed flag.
  if (kind == AsanaEventKind::completed) filters.emplace_back("completed_since", since);
  auto tasks = asana_sample_tasks(context, filters);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::vector<const Json*> taken;
  for (const Json& task : *tasks) {
    if (kind == AsanaEventKind::completed && bool_member(task, "completed") != true) continue;
    if (asana_is_own_task(task, own)) taken.push_back(&task);
  }
  if (taken.empty()) return std::unexpected(step_problem(kAsanaNoMatch));
  // The digest takes in all the tasks found, while the ordinary sample shows only the latest. The
  // "contains" filter isn't applied to either.
  if (asana_delivers_digest(kind, settings)) {
    std::vector<Json> records;
    for (const Json* task : taken) records.push_back(asana_task_record(*task, "completed"));
    return pass_on_or_sample(input, asana_completed_digest(std::move(records)));
  }
  // The time compared follows the kind: the latest completion for completed tasks, the latest
  // creation for new ones.
  const Json* latest = asana_latest_by(taken, kind == AsanaEventKind::completed ? "completed_at" : "created_at");
  return pass_on_or_sample(input, asana_task_record(*latest, asana_change_word(kind)));
}

}  // namespace

std::unique_ptr<NodeTrigger> make_asana_event_trigger(AsanaEventKind kind, const Json& settings,
                                                      const TriggerContext& context) {
  // Settings and context are taken by value, so the trigger works on its own copies and later
  // changes to the caller's objects don't reach it.
  return std::make_unique<AsanaEventTrigger>(kind, settings, context);
}

std::unique_ptr<NodeTrigger> make_asana_new_task_trigger(const Json& settings, const TriggerContext& context) {
  return make_asana_event_trigger(AsanaEventKind::new_task, settings, context);
}

std::unique_ptr<NodeTrigger> make_asana_completed_trigger(const Json& settings, const TriggerContext& context) {
  return make_asana_event_trigger(AsanaEventKind::completed, settings, context);
}

std::unique_ptr<NodeTrigger> make_asana_comment_trigger(const Json& settings, const TriggerContext& context) {
  return make_asana_event_trigger(AsanaEventKind::comment, settings, context);
}

std::expected<StepOutput, StepError> asana_new_task_run(RunContext& context, const Json& settings, const Json& input) {
  return asana_event_sample(AsanaEventKind::new_task, context, settings, input);
}

std::expected<StepOutput, StepError> asana_completed_run(RunContext& context, const Json& settings, const Json& input) {
  return asana_event_sample(AsanaEventKind::completed, context, settings, input);
}

std::expected<StepOutput, StepError> asana_comment_trigger_run(RunContext& context, const Json& settings,
                                                               const Json& input) {
  return asana_event_sample(AsanaEventKind::comment, context, settings, input);
}

std::vector<std::string> asana_event_validate(const Json& settings) {
  // Either a readable project or a readable task is enough. The kind isn't known here, so a task
  // alone passes even though new-task and completed triggers need a project; they report its
  // absence when they run.
  if (!asana_gid(member_text(settings, "project"), "project") && !asana_gid(member_text(settings, "task"), "task")) {
    return {"Choose a project"};
  }
  return {};
}

}  // namespace vantrel::nodes
