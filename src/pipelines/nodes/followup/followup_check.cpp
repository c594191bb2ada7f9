/*
 * Finds tasks that have gone quiet, are past due or were finished, and turns them into trigger
 * outputs. FollowupTrigger::check calls followup_check, which loads the stored memory, runs the
 * check for its kind and saves the memory only if that check succeeded. The memory's "fired" map
 * says what was already reported for each task, and "seen" says when the task was last among the
 * open ones. Each check sorts by time and then id, so a cap on the number of outputs holds back
 * the latest tasks.
 */
#include "pipelines/nodes/followup/followup_check.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::int64_t kFollowupHourMs = 3'600'000;
// Items done this close before a check may still be on their way into the
// service's done list, so the next check looks back this far.
constexpr std::int64_t kDoneOverlapMs = 120'000;
// Hours beyond this would overflow the window's milliseconds.
constexpr std::int64_t kMaxQuietHours = 1'000'000'000;

// Missing and non-string values both give nullopt, which equals no text. Callers can thus compare
// the result directly with a word such as "list" and get the default branch for anything unset.
std::optional<std::string> followup_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool followup_switch_on(const Json& settings, std::string_view key) { return bool_member(settings, key) == true; }

// nullopt covers both a missing key and a stored value that isn't a whole number, so a damaged
// entry counts as not there.
std::optional<std::int64_t> whole_entry(const Json& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : json_i64(*it);
}

// Whole days, rounded down: a span of two and a half kFollowupDayMs gives 2. An end before the
// start gives 0 and not a negative count.
std::int64_t days_between(std::int64_t from, std::int64_t to) { return to > from ? (to - from) / kFollowupDayMs : 0; }

std::string due_output_text(const FollowupDue& due) {
  if (const auto* day = std::get_if<DueDay>(&due)) return day->text;
  if (const auto* moment = std::get_if<DueMoment>(&due)) return iso_time_from_ms(moment->ms);
  return {};
}

// What fired remembers of a past-due report.
std::string past_due_key(const FollowupDue& due) {
  // A timed due date is remembered by its milliseconds and a plain day by its text. If someone
  // changes the due date the key changes too, and the task can be reported again.
  if (const auto* moment = std::get_if<DueMoment>(&due)) return std::to_string(moment->ms);
  return due_output_text(due);
}

std::string digest_member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A task is quiet when neither its creation nor its last counting comment falls within the window.
// What gets stored is the start of the quiet stretch, not the time of the report, so a later
// comment opens a new stretch that can be reported in turn.
std::expected<std::vector<Json>, HttpError> check_quiet(const FollowupCall& call, FollowupMemory& state,
                                                        const std::optional<std::string>& own_user) {
  const std::int64_t window = quiet_window_ms(call.settings);
  auto items = followup_items(call.source, call.host, call.account, call.settings, own_user);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::vector<std::string> own_list = own_comment_ids(call.host, call.source.service_id(), call.account);
  // Comments with these ids are left out from the start, so they don't end a quiet stretch.
  const std::set<std::string> own(own_list.begin(), own_list.end());
  const bool only_assignee = followup_switch_on(call.settings, "onlyAssignee");

  // item points into the list read above, so that list must stay unchanged until the outputs are
  // built.
  struct Candidate {
    const FollowupItem* item;
    std::int64_t since;
    std::optional<FollowupComment> comment;
  };
  std::vector<Candidate> candidates;
  for (const FollowupItem& item : *items) {
    if (call.now - item.created_at < window) continue;  // too young to be quiet
    const auto fired = whole_entry(state.fired, item.id);
    // Asks the source about the stretch already reported, which saves fetching comments for a task
    // where nothing has changed.
    if (fired && call.source.has_last_comment(item, *fired)) continue;
    std::optional<FollowupComment> comment;
    // When the source confirms the creation time here, no comment is fetched and the stretch runs
    // from the creation of the task.
    if (!call.source.has_last_comment(item, item.created_at)) {
      auto counted = counting_last_comment(call.source, call.host, call.account, item, own, only_assignee);
      if (!counted) return std::unexpected(std::move(counted.error()));
      comment = std::move(*counted);
    }
    const std::int64_t since = comment ? comment->at : item.created_at;
    if (call.now - since < window) continue;
    // If 500 was stored and the last counting comment is still at 500, the task is skipped. A new
    // comment at 900 makes since 900, and the task is reported once the window has passed from
    // there.
    if (fired && *fired >= since) continue;  // this stretch was reported
    candidates.push_back({&item, since, std::move(comment)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.since, a.item->id) < std::tie(b.since, b.item->id);
  });
  // The list is sorted by now, so the longest quiet tasks stay. Those cut off aren't marked as
  // fired and come up again at the next check.
  if (candidates.size() > kFollowupPerCheck) candidates.resize(kFollowupPerCheck);

  // Holds every open task and not just the candidates, because a task that was reported earlier
  // must still count as present. update_seen runs before the new marks are set, as it rebuilds
  // both maps and may drop entries.
  std::set<std::string> current;
  for (const auto& item : *items) current.insert(item.id);
  update_seen(state, current, call.now);
  std::vector<Json> outputs;
  for (const Candidate& c : candidates) {
    state.fired[c.item->id] = c.since;
    state.seen[c.item->id] = call.now;
    outputs.push_back(quiet_output(*c.item, c.comment, call.now));
  }
  return outputs;
}


// Reports tasks whose due moment has been reached, the moment itself included. Single delivery
// reports each due date once, while list delivery sends the whole overdue list each time.
std::expected<std::vector<Json>, HttpError> check_past_due(const FollowupCall& call, FollowupMemory& state,
                                                           const std::optional<std::string>& own_user) {
  auto items = followup_items(call.source, call.host, call.account, call.settings, own_user);
  if (!items) return std::unexpected(std::move(items.error()));
  struct Overdue {
    const FollowupItem* item;
    std::int64_t due_at;
    std::string key;
  };
  std::vector<Overdue> overdue;
  for (const FollowupItem& item : *items) {
    // Tasks for which due_moment gives nothing, and those due later than now, are passed over.
    const auto due_at = due_moment(item.due, call.zone);
    if (due_at && *due_at <= call.now) overdue.push_back({&item, *due_at, past_due_key(item.due)});
  }
  std::stable_sort(overdue.begin(), overdue.end(), [](const Overdue& a, const Overdue& b) {
    return std::tie(a.due_at, a.item->id) < std::tie(b.due_at, b.item->id);
  });

  std::set<std::string> current;
  for (const auto& item : *items) current.insert(item.id);
  // Done before the two deliveries part, so the marks are still aged and trimmed in list mode,
  // where no new ones are set.
  update_seen(state, current, call.now);

  std::vector<Json> outputs;
  if (delivers_list(call.settings)) {
    // Nothing is marked: the list goes out again while they stay overdue.
    if (overdue.empty()) return outputs;
    std::vector<Json> records;
    for (const auto& o : overdue) records.push_back(past_due_output(*o.item, o.due_at, call.now));
    outputs.push_back(followup_digest(records, "overdue"));
    return outputs;
  }
  // Reported tasks go before the cap is applied. Otherwise the oldest overdue tasks would take up
  // the places at every check and later ones would never get a turn.
  std::erase_if(overdue, [&](const Overdue& o) {
    auto it = state.fired.find(o.item->id);
    return it != state.fired.end() && it->is_string() && it->get_ref<const std::string&>() == o.key;
  });
  if (overdue.size() > kFollowupPerCheck) overdue.resize(kFollowupPerCheck);
  for (const auto& o : overdue) {
    state.fired[o.item->id] = o.key;
    state.seen[o.item->id] = call.now;
    outputs.push_back(past_due_output(*o.item, o.due_at, call.now));
  }
  return outputs;
}

// Ends on done_at because check_done reads that value without testing it again. A task without a
// finishing time is therefore left out even if it is marked done.
bool done_candidate(const FollowupItem& item, const Json& settings, const std::optional<std::string>& own_user) {
  if (!item.done && !item.cancelled) return false;
  if (item.cancelled && followup_switch_on(settings, "leaveOutCancelled")) return false;
  if (own_user && !assigned_to(item, *own_user)) return false;
  return item.done_at.has_value();
}

std::expected<std::vector<Json>, HttpError> check_done(const FollowupCall& call, FollowupMemory& state,
                                                       const std::optional<std::string>& own_user) {
  if (!state.done_since) {
    // The first check only marks where reporting starts.
    auto refused =
        call.source.done_settings_problem(call.host, call.account, call.settings, call.now, state.memory);
    // done_since stays unset after a refusal, so the next check goes through the first-check
    // branch again.
    if (!refused) return std::unexpected(std::move(refused.error()));
    state.done_since = call.now;
    return std::vector<Json>();
  }
  const std::int64_t since = *state.done_since;
  auto items = call.source.changed_since(call.host, call.account, call.settings, since, state.memory);
  if (!items) return std::unexpected(std::move(items.error()));

  std::vector<const FollowupItem*> candidates;
  for (const FollowupItem& item : *items) {
    // done_candidate has to come first: it guarantees the done_at that the right-hand side reads.
    if (!done_candidate(item, call.settings, own_user) || *item.done_at < since) continue;
    // The same finishing time means the task was already reported and has come back through the
    // overlap. A task reopened and finished again has another time and passes.
    if (whole_entry(state.fired, item.id) == item.done_at) continue;
    candidates.push_back(&item);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const FollowupItem* a, const FollowupItem* b) {
    return std::tie(*a->done_at, a->id) < std::tie(*b->done_at, b->id);
  });
  const bool list = delivers_list(call.settings);
  // A list holds any number of tasks, so the cap applies to single delivery alone.
  const bool held_back = !list && candidates.size() > kFollowupPerCheck;
  if (held_back) candidates.resize(kFollowupPerCheck);
  for (const FollowupItem* item : candidates) state.fired[item->id] = *item->done_at;
  // Held-back items are found again from the same start at the next check.
  if (!held_back) state.done_since = std::max(call.now - kDoneOverlapMs, since);
  // Marks older than the new start can go, since tasks finished before it are filtered out above.
  // With since 1,000,000 and now 1,600,000 the start becomes 1,480,000: a mark at 1,500,000 stays
  // and one at 1,200,000 is dropped. With now 1,060,000 the overlap would give 940,000, so max
  // keeps the start at 1,000,000 and it can't move backwards.
  Json fired = Json::object();
  for (auto& [id, value] : state.fired.items()) {
    const auto at = json_i64(value);
    if (at && *at >= *state.done_since) fired[id] = *at;
  }
  state.fired = std::move(fired);

  std::vector<Json> outputs;
  for (const FollowupItem* item : candidates) outputs.push_back(done_output(*item));
  if (list && !outputs.empty()) return std::vector<Json>{followup_digest(outputs, "done")};
  return outputs;
}

}  // namespace

bool delivers_list(const Json& settings) { return followup_text(settings, "deliver") == "list"; }

bool assigned_to(const FollowupItem& item, std::string_view user) {
  return std::any_of(item.assignees.begin(), item.assignees.end(), [&](const TaskPerson& p) { return p.id == user; });
}

// Missing or unreadable text gives a fresh state, and a member of the wrong type is ignored
// without losing the others. For finished tasks a fresh state means that reporting starts anew
// from the next check.
FollowupMemory read_followup_memory(const std::optional<std::string>& text) {
  FollowupMemory state;
  if (!text) return state;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return state;
  if (auto it = parsed->find("fired"); it != parsed->end() && it->is_object()) state.fired = std::move(*it);
  if (auto it = parsed->find("seen"); it != parsed->end() && it->is_object()) state.seen = std::move(*it);
  if (auto it = parsed->find("doneSince"); it != parsed->end()) state.done_since = json_i64(*it);
  if (auto it = parsed->find("memory"); it != parsed->end()) state.memory = std::move(*it);
  return state;
}

std::string write_followup_memory(const FollowupMemory& state) {
  Json out = Json::object();
  out["fired"] = state.fired;
  // An unset start is written as null, which is no whole number and so reads back as unset.
  out["doneSince"] = state.done_since ? Json(*state.done_since) : Json(nullptr);
  if (!state.seen.empty()) out["seen"] = state.seen;
  if (!state.memory.is_null()) out["memory"] = state.memory;
  return write_json(out);
}

// An empty result means watching the open tasks of a scope. With "one" chosen but no task given,
// the result holds an empty string, which followup_items answers with kPasteTaskLink.
FollowupTarget followup_target(const Json& settings) {
  if (followup_text(settings, "target") != "one") return {};
  return {std::string(trim_unicode_space(followup_text(settings, "task").value_or("")))};
}

// Reads the hours as plain digits with space around them allowed: "36" gives 36 * 3,600,000 =
// 129,600,000 ms. Empty text, "0", "-2" and "1.5" all fall back to kDefaultQuietHours.
std::int64_t quiet_window_ms(const Json& settings) {
  const auto text = followup_text(settings, "quietFor");
  std::int64_t hours = 0;
  if (text) {
    const std::string_view digits = trim_unicode_space(*text);
    const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    for (char c : whole ? digits : std::string_view()) {
      // The limit is applied at each digit, so the sum stays small however long the text is. At
      // the limit, the final product is 3.6 * 10^15 ms, well within 64 bits.
      hours = std::min(kMaxQuietHours, hours * 10 + (c - '0'));
    }
  }
  return (hours >= 1 ? hours : kDefaultQuietHours) * kFollowupHourMs;
}

// Gives problems found here the form of a service error, so they travel the same path to the
// trigger as real ones.
HttpError followup_problem(std::string message) {
  HttpError error;
  error.message = std::move(message);
  error.status = 400;
  return error;
}

// Returns the open tasks to look at, either the one named or those of the chosen scope. Finished
// and cancelled tasks are removed on both paths, so a named task that is done gives an empty list
// and no error.
std::expected<std::vector<FollowupItem>, HttpError> followup_items(const FollowupSource& source, PipelineHost& host,
                                                                   std::string_view account, const Json& settings,
                                                                   const std::optional<std::string>& own_user) {
  std::vector<FollowupItem> items;
  const FollowupTarget target = followup_target(settings);
  if (target.one) {
    if (target.one->empty()) return std::unexpected(followup_problem(kPasteTaskLink));
    auto item = source.item_by_ref(host, account, *target.one);
    if (!item) {
      // Just a 404 is reworded; other failures keep their status and any wait the service asked
      // for.
      if (item.error().status == 404) return std::unexpected(followup_problem(kTaskNotFound));
      return std::unexpected(std::move(item.error()));
    }
    items.push_back(std::move(*item));
  } else {
    auto open = source.open_items(host, account, settings);
    if (!open) return std::unexpected(std::move(open.error()));
    const std::size_t max = source.max_open_items();
    // Too many tasks is an error and not a silent cut, which would leave some tasks unwatched
    // without anyone knowing. Exactly max is still accepted.
    if (open->size() > max) {
      return std::unexpected(followup_problem(
          fmt::format("This {} has more than {} open tasks. Pick a smaller project, list or sprint.",
                      source.scope_noun(settings), max)));
    }
    items = std::move(*open);
  }
  std::erase_if(items, [&](const FollowupItem& item) {
    return item.done || item.cancelled || (own_user && !assigned_to(item, *own_user));
  });
  return items;
}

// Finds the latest comment that ends a quiet stretch. With only_assignee on, it walks back one
// comment per question until one was written by an assignee.
std::expected<std::optional<FollowupComment>, HttpError> counting_last_comment(
    const FollowupSource& source, PipelineHost& host, std::string_view account, const FollowupItem& item,
    const std::set<std::string>& own_comments, bool only_assignee) {
  std::set<std::string> leave_out = own_comments;
  // Caps the requests spent on one task. If no question turns up an assignee's comment, the result
  // is empty and the task counts as quiet since its creation.
  for (std::size_t asked = 0; asked < kOnlyAssigneeQuestions; ++asked) {
    auto comment = source.last_comment(host, account, item, leave_out);
    if (!comment) return std::unexpected(std::move(comment.error()));
    if (!*comment || !only_assignee) return std::move(*comment);
    const auto& author = (*comment)->author;
    if (author && assigned_to(item, author->id)) return std::move(*comment);
    // Leaving this comment out makes the next question return the one before it. If the latest is
    // by someone else and the one before by an assignee, the second question finds it.
    leave_out.insert((*comment)->id);
  }
  return std::optional<FollowupComment>();
}

// Keeps the marks of reported tasks from piling up. A task in current is seen as of now; an absent
// one keeps its earlier time and is forgotten after more than kFiredAbsenceMs, so a task that
// drops out for a short while isn't reported afresh.
void update_seen(FollowupMemory& state, const std::set<std::string>& current, std::int64_t now) {
  Json fired = Json::object();
  Json seen = Json::object();
  for (auto& [id, value] : state.fired.items()) {
    std::int64_t last = now;
    // A mark without a seen time starts its absence now, which gives it the full period before it
    // is dropped.
    if (!current.contains(id)) last = whole_entry(state.seen, id).value_or(now);
    if (now - last > kFiredAbsenceMs) continue;
    fired[id] = std::move(value);
    seen[id] = last;
  }
  if (fired.size() > kFiredLimit) {
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (auto& [id, last] : seen.items()) order.emplace_back(last.get<std::int64_t>(), id);
    // Orders by last seen time and then by id, so the longest absent go first. With three marks
    // over kFiredLimit, the first three are removed from both maps, which keeps their keys the
    // same.
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size() - kFiredLimit; ++i) {
      fired.erase(order[i].second);
      seen.erase(order[i].second);
    }
  }
  state.fired = std::move(fired);
  state.seen = std::move(seen);
}

// The members shared by all three kinds. assignee is the first person's name or empty, while
// assignees has all the names.
Json item_output(const FollowupItem& item, FollowupKind kind) {
  Json names = Json::array();
  for (const auto& person : item.assignees) names.push_back(person.name);
  Json out = {
      {"id", item.id},
      {"title", item.title},
      {"link", item.link},
      {"project", item.project},
      {"status", item.status},
      {"assignee", item.assignees.empty() ? std::string() : item.assignees.front().name},
      {"assignees", std::move(names)},
      {"due", due_output_text(item.due)},
      {"change", kind_word(kind)},
  };
  // Left out altogether when the task has no key, unlike the other members, which are present even
  // when empty.
  if (item.key) out["key"] = *item.key;
  return out;
}

Json quiet_output(const FollowupItem& item, const std::optional<FollowupComment>& comment, std::int64_t now) {
  Json out = item_output(item, FollowupKind::quiet);
  out["lastCommentAt"] = comment ? iso_time_from_ms(comment->at) : std::string();
  // A comment can come without an author, so both are tested before the name is read.
  out["lastCommentBy"] = comment && comment->author ? comment->author->name : std::string();
  // Counts from the same moment check_quiet used: the comment if there is one, otherwise the
  // creation.
  out["quietDays"] = days_between(comment ? comment->at : item.created_at, now);
  return out;
}

Json past_due_output(const FollowupItem& item, std::int64_t due_at, std::int64_t now) {
  Json out = item_output(item, FollowupKind::pastDue);
  // A day counts from its local start, a moment from itself.
  const std::int64_t start = std::holds_alternative<DueDay>(item.due) ? due_at - kFollowupDayMs : due_at;
  // At the very moment due_at is reached, a task due on a day already counts 1, because its start
  // lies one day earlier, and a timed one counts 0.
  out["overdueDays"] = days_between(start, now);
  return out;
}

Json done_output(const FollowupItem& item) {
  Json out = item_output(item, FollowupKind::done);
  out["doneAt"] = item.done_at ? iso_time_from_ms(*item.done_at) : std::string();
  out["cancelled"] = item.cancelled;
  return out;
}

// Builds one output for many tasks, with a readable summary. Two overdue tasks give "2 tasks are
// overdue:" and then a line each, such as "- Call back (Kim, due ...)"; a task with no notes gets
// no brackets. Due dates are left out of the done list.
Json followup_digest(const std::vector<Json>& objects, std::string_view word) {
  const bool done = word == "done";
  const std::size_t n = objects.size();
  std::string summary = n == 1 ? fmt::format("1 task is {}:", word) : fmt::format("{} tasks are {}:", n, word);
  for (const Json& object : objects) {
    std::vector<std::string> notes;
    if (std::string assignee = digest_member_text(object, "assignee"); !assignee.empty()) notes.push_back(assignee);
    if (std::string due = digest_member_text(object, "due"); !due.empty() && !done) notes.push_back("due " + due);
    if (auto it = object.find("cancelled"); it != object.end() && *it == true) notes.push_back("cancelled");
    summary += "\n- " + digest_member_text(object, "title");
    if (!notes.empty()) summary += fmt::format(" ({})", fmt::join(notes, ", "));
  }
  return {{"count", n}, {"tasks", objects}, {"summary", std::move(summary)}};
}

void add_extra_members(std::vector<Json>& objects, const Json& members) {
  if (!members.is_object() || members.empty()) return;
  for (Json& object : objects) {
    // "change" marks an output for a single task. A digest doesn't have it, so it is passed over,
    // and the tasks inside it aren't reached.
    if (!object.is_object() || !object.contains("change")) continue;
    for (const auto& [key, value] : members.items()) object[key] = value;
  }
}

// Runs one check from loading the memory to saving it. own_user belongs to the caller and is
// filled in here, so the service is asked who the user is once and not at each check. A single
// named task skips that question, since it is watched whoever has it.
std::expected<std::vector<Json>, HttpError> followup_check(const FollowupCall& call,
                                                           std::optional<std::string>& own_user) {
  if (!own_user && followup_switch_on(call.settings, "onlyMine") && !followup_target(call.settings).one) {
    auto user = call.source.current_user(call.host, call.account);
    if (!user) return std::unexpected(std::move(user.error()));
    own_user = std::move(*user);
  }
  FollowupMemory state = read_followup_memory(call.host.memory_get(call.memory_key));
  std::expected<std::vector<Json>, HttpError> outputs;
  switch (call.kind) {
    case FollowupKind::quiet:
      outputs = check_quiet(call, state, own_user);
      break;
    case FollowupKind::pastDue:
      outputs = check_past_due(call, state, own_user);
      break;
    case FollowupKind::done:
      outputs = check_done(call, state, own_user);
      break;
  }
  // Leaves before the save, so changes a failed check made to state are dropped and the next check
  // starts from the earlier memory.
  if (!outputs) return outputs;
  call.host.memory_put(call.memory_key, write_followup_memory(state));
  add_extra_members(*outputs, call.source.people_setting(call.settings));
  return outputs;
}

// The kind's word is part of the memory key, so a quiet, a past-due and a done trigger don't read
// each other's marks.
FollowupTrigger::FollowupTrigger(FollowupKind kind, const FollowupSource& source, Json settings,
                                 const TriggerContext& context)
    : kind_(kind),
      source_(source),
      settings_(std::move(settings)),
      account_(context.account),
      memory_key_(trigger_memory_key(fmt::format("followup/{}", kind_word(kind)), context)),
      host_(context.host),
      guard_(source.display_name(), true) {}

std::expected<std::vector<Json>, StepError> FollowupTrigger::check(std::uint64_t at_ms) {
  const std::string display = source_.display_name();
  if (!account_ || account_->empty()) {
    return std::unexpected(step_problem(fmt::format("No {} account is connected to this trigger.", display)));
  }
  // Asked before anything is sent, so a trigger that is being held back makes no request.
  if (auto refused = guard_.refuse(at_ms)) return std::unexpected(std::move(*refused));
  const auto now = static_cast<std::int64_t>(at_ms);
  const FollowupCall call{source_, kind_, *host_, *account_, settings_, memory_key_, now, host_->time_zone()};
  auto outputs = followup_check(call, own_user_);
  if (outputs) {
    // Tells the guard about the success, as the failure path below tells it about errors. A
    // missing account goes to neither, because no service was called.
    guard_.succeeded();
    return std::move(*outputs);
  }
  HttpError error = std::move(outputs.error());
  diag("pipelines", fmt::format("{} follow-up check failed: {}", display, error.message));
  // A wait the service named slows the trigger down whatever the status.
  if (error.wait) error.status = 429;
  return std::unexpected(guard_.failed(std::move(error), at_ms));
}

std::unique_ptr<NodeTrigger> make_followup_trigger(FollowupKind kind, const FollowupSource& source,
                                                   const Json& settings, const TriggerContext& context) {
  return std::make_unique<FollowupTrigger>(kind, source, settings, context);
}

}  // namespace vantrel::nodes
