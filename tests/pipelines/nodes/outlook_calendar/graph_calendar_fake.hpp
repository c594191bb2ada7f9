// Microsoft Graph v1.0 calendar and To Do on loopback behind
// graph.microsoft.com, with state: events whose every change is numbered,
// the calendar view of a window paged by next links, the calendar-view
// delta that pages by the Prefer page size and ends in a delta link (tokens
// the test expires answer 410), event creation, To Do lists, a list's
// tasks newest first, its task delta, and task creation and completion.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/outlook/outlook_fake.hpp"
#include "support/fake_service.hpp"

namespace vantrel::testing {

// Graph's UTC date-time object as Prefer outlook.timezone="UTC" gives it.
inline Json graph_utc(std::int64_t ms) {
  // The first 19 characters end at the seconds, as in 2026-10-14T17:46:40, which drops the
  // fraction and the Z. The zone is told only by the timeZone member.
  return Json{{"dateTime", nodes::iso_time_from_ms(ms).substr(0, 19) + ".0000000"}, {"timeZone", "UTC"}};
}

// The end is the start plus the minutes at 60,000 ms each, so the default 30 adds 1,800,000. The
// web link and the created and modified times are left for put() to fill in.
inline Json graph_event(std::string id, std::string subject, std::int64_t start_ms, std::int64_t minutes = 30) {
  return Json{{"id", std::move(id)},
              {"subject", std::move(subject)},
              {"start", graph_utc(start_ms)},
              {"end", graph_utc(start_ms + minutes * 60'000)},
              {"isAllDay", false},
              {"isCancelled", false},
              {"showAs", "busy"},
              {"responseStatus", {{"response", "organizer"}, {"time", "0001-01-01T00:00:00Z"}}}};
}

// Tests change the state through the public methods while the handlers answer requests from it,
// both under mutex_. Events and tasks draw their change numbers from one counter, and a delta
// token is simply that counter's value at the time. The handlers capture this, so the object has
// to stay where it is for as long as graph serves.
class GraphCalendarFake {
 public:
  GraphCalendarFake() {
    graph.on("GET", "/v1.0/me/calendarView", [this](const ReceivedRequest& r) { return view(r); });
    graph.on("GET", "/v1.0/me/calendarView/delta", [this](const ReceivedRequest& r) { return event_delta(r); });
    graph.on("POST", "/v1.0/me/events", [this](const ReceivedRequest& r) { return create_event(r); });
    graph.on("GET", "/v1.0/me/todo/lists", [this](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return graph_json_reply(Json{{"value", lists_}});
    });
  }

  // Adds or replaces an event (by id); either way it is a change now.
  void put(Json event) {
    std::lock_guard lock(mutex_);
    // Work goes to the _locked function because handlers that already hold the mutex need it too,
    // and a std::mutex can't be locked twice by one thread.
    put_locked(std::move(event));
  }
  // Replaces the given top-level members whole and leaves the others. An unknown id changes
  // nothing; an event removed earlier comes back, since the replacement isn't marked as removed.
  void change(const std::string& id, const Json& members) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : events_) {
      if (entry.item["id"] != id) continue;
      // A copy, because put_locked erases the entry this loop is standing on. For the same reason
      // the method returns straight after it.
      Json event = entry.item;
      event.update(members);
      put_locked(std::move(event));
      return;
    }
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto& entry : events_) {
      if (entry.item["id"] != id) continue;
      // The entry stays in the list under a new number, so that the next delta can report the
      // removal.
      entry.removed = true;
      entry.sequence = ++sequence_;
    }
  }
  // Every delta token handed out so far answers 410 from now on.
  void expire_tokens() {
    std::lock_guard lock(mutex_);
    // Uses up a number to part old tokens from new: with the counter at 5 it becomes 6, so token 5
    // is refused, while a delta link handed out next carries 6 and passes.
    expired_before_ = ++sequence_;
  }

  // Registers the routes for reading, following and creating tasks, one set per list, so a list
  // must be added before a client can ask for its tasks. The id is percent-encoded in the path,
  // and the handlers keep their own copy of the plain one.
  void add_list(std::string id, std::string name, std::string well_known = "none") {
    std::lock_guard lock(mutex_);
    lists_.push_back(Json{{"id", id}, {"displayName", name}, {"wellknownListName", well_known}});
    const std::string base = "/v1.0/me/todo/lists/" + nodes::percent_encode(id) + "/tasks";
    graph.on("GET", base, [this, id](const ReceivedRequest&) { return newest_tasks(id); });
    graph.on("GET", base + "/delta", [this, id](const ReceivedRequest& r) { return task_delta(r, id); });
    graph.on("POST", base, [this, id](const ReceivedRequest& r) { return create_task(r, id); });
  }
  // Adds or replaces a task of a list; either way it is a change now.
  void put_task(const std::string& list, Json task) {
    std::lock_guard lock(mutex_);
    put_task_locked(list, std::move(task));
  }
  void change_task(const std::string& list, const std::string& id, const Json& members) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : tasks_[list]) {
      if (entry.item["id"] != id) continue;
      // Copied first and followed by a return, as for events: the put erases the entry in hand.
      Json task = entry.item;
      task.update(members);
      put_task_locked(list, std::move(task));
      return;
    }
  }
  void remove_task(const std::string& list, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto& entry : tasks_[list]) {
      if (entry.item["id"] != id) continue;
      entry.removed = true;
      entry.sequence = ++sequence_;
    }
  }
  // The bodies as clients posted them, before ids or defaults are added; events and tasks share
  // the one list, in order of arrival.
  std::vector<Json> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // Reads the service's own record of requests, not the state here, so it doesn't take mutex_.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : graph.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Stamps the created, modified and completed times. It doesn't advance by itself, so several
  // changes can share a time; their sequence numbers still tell them apart.
  std::int64_t now_ms = 1'792'000'000'000;  // Wed 14 Oct 2026, 17:46 UTC
  std::size_t view_page = 100;              // the most events a calendar-view page holds
  FakeService graph{"graph.microsoft.com"};

 private:
  // One event or task with the number of its latest change. A removed one is kept as a marker for
  // the delta.
  struct Entry {
    Json item;
    std::uint64_t sequence = 0;
    bool removed = false;
  };

  void put_locked(Json event) {
    // Taken as a copy, since event is moved from further down while the id is needed to find the
    // old entry.
    const std::string id = event["id"].get<std::string>();
    // Keeps a created time that is already there, so a later change moves only the modified time.
    if (!event.contains("createdDateTime")) event["createdDateTime"] = nodes::iso_time_from_ms(now_ms);
    event["lastModifiedDateTime"] = nodes::iso_time_from_ms(now_ms);
    event["webLink"] = "https://outlook.office365.com/owa/?itemid=" + nodes::percent_encode(id);
    // The old entry goes and the new one is appended, so an id occurs once and the item just put
    // is at the back, which create_event relies on.
    std::erase_if(events_, [&](const Entry& e) { return e.item["id"] == id; });
    events_.push_back(Entry{std::move(event), ++sequence_, false});
  }
  void put_task_locked(const std::string& list, Json task) {
    const std::string id = task["id"].get<std::string>();
    if (!task.contains("createdDateTime")) task["createdDateTime"] = nodes::iso_time_from_ms(now_ms);
    // A created task may come with little more than a title; these defaults fill in the status and
    // importance a reader expects.
    if (!task.contains("status")) task["status"] = "notStarted";
    if (!task.contains("importance")) task["importance"] = "normal";
    task["lastModifiedDateTime"] = nodes::iso_time_from_ms(now_ms);
    auto& tasks = tasks_[list];
    std::erase_if(tasks, [&](const Entry& e) { return e.item["id"] == id; });
    tasks.push_back(Entry{std::move(task), ++sequence_, false});
    const std::string path =
        "/v1.0/me/todo/lists/" + nodes::percent_encode(list) + "/tasks/" + nodes::percent_encode(id);
    // Registered with every put, so a task can be patched as soon as it exists. List and id are
    // captured by value because the handler outlives this call.
    graph.on("PATCH", path, [this, list, id](const ReceivedRequest& r) { return patch_task(r, list, id); });
  }

  // Puts back the Z that graph_utc cuts off. The timeZone member isn't read, so all times count as
  // UTC, and text that can't be parsed counts as 1970.
  static std::int64_t utc_ms(const Json& time) {
    return nodes::parse_timestamp_ms(time["dateTime"].get<std::string>() + "Z").value_or(0);
  }

  // Links name the public host that graph stands behind, so a client that follows one comes back
  // to this fake.
  std::string link(std::string_view path, std::string_view query) const {
    return fmt::format("https://graph.microsoft.com/v1.0/{}?{}", path, query);
  }

  // A page of `items` from `offset`, with a next link or, at the end, the delta link.
  ServerReply delta_page(const std::vector<Json>& items, std::size_t offset, std::size_t size, std::string_view path,
                         std::uint64_t after) {
    Json answer{{"value", Json::array()}};
    for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) answer["value"].push_back(items[i]);
    // With 25 items and a size of 10, offsets 0 and 10 get a next link and offset 20 gets the
    // delta link. The next link repeats `after`, so the following page is cut from the changes
    // since the same point.
    if (offset + size < items.size()) {
      answer["@odata.nextLink"] = link(path, fmt::format("$skiptoken={}-{}", after, offset + size));
    } else {
      // Carries the counter as it stands now, so the next round begins with whatever is numbered
      // after this.
      answer["@odata.deltaLink"] = link(path, fmt::format("$deltatoken={}", sequence_));
    }
    return graph_json_reply(answer);
  }

  static std::size_t prefer_page_size(const ReceivedRequest& r, std::size_t fallback) {
    const auto prefer = r.header("prefer").value_or("");
    const auto at = prefer.find("odata.maxpagesize=");
    // The name with its equals sign is 18 characters long, and stoul stops at the first non-digit:
    // "odata.maxpagesize=50, outlook.timezone" gives 50.
    return at == std::string::npos ? fallback : std::stoul(prefer.substr(at + 18));
  }

  // Which changes a delta request asks for: after this sequence, from this offset; none for an expired token.
  std::optional<std::pair<std::uint64_t, std::size_t>> delta_position(const ReceivedRequest& r) {
    std::uint64_t after = 0;
    std::size_t offset = 0;
    // A delta token starts at offset 0. A skip token holds both numbers: "7-10" means the changes
    // after 7, from the eleventh on. A request with neither returns before the expiry check, so
    // starting over works even after tokens have expired.
    if (auto token = graph_fake_param(r.target, "$deltatoken")) {
      after = std::stoull(*token);
    } else if (auto skip = graph_fake_param(r.target, "$skiptoken")) {
      std::sscanf(skip->c_str(), "%lu-%zu", &after, &offset);
    } else {
      return std::pair{std::uint64_t{0}, std::size_t{0}};
    }
    if (after < expired_before_) return std::nullopt;
    return std::pair{after, offset};
  }

  // Lists what changed after the given number. Take entries numbered 3, 5 (removed) and 7: from 0,
  // a first read, it gives 3 and 7, since a new reader never saw the removed one; from 3 it gives
  // the removal of 5, as an id with a reason, and then 7.
  std::vector<Json> changes(const std::vector<Entry>& entries, std::uint64_t after) {
    std::vector<const Entry*> changed;
    for (const auto& entry : entries) {
      if (entry.sequence > after && !(after == 0 && entry.removed)) changed.push_back(&entry);
    }
    // Removing an item renumbers it in place, so the stored order isn't always the order of
    // change.
    std::ranges::sort(changed, {}, &Entry::sequence);
    std::vector<Json> items;
    for (const Entry* entry : changed) {
      items.push_back(entry->removed ? Json{{"id", entry->item["id"]}, {"@removed", {{"reason", "deleted"}}}}
                                     : entry->item);
    }
    return items;
  }

  // Answers one page of the events that touch the window, ordered by start. A window that is
  // missing or can't be parsed gets a 400.
  ServerReply view(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    const auto from = nodes::parse_timestamp_ms(graph_fake_param(r.target, "startDateTime").value_or(""));
    const auto until = nodes::parse_timestamp_ms(graph_fake_param(r.target, "endDateTime").value_or(""));
    if (!from || !until) return graph_error_reply(400, "ErrorInvalidParameter", "startDateTime is required.");
    const std::size_t top = std::stoul(graph_fake_param(r.target, "$top").value_or("10"));
    const std::size_t skip = std::stoul(graph_fake_param(r.target, "$skip").value_or("0"));
    std::vector<Json> matching;
    for (const auto& entry : events_) {
      // Overlap is enough, but touching isn't: for 10:00 to 11:00, an event from 9:45 to 10:15 is
      // in, while one ending at 10:00 or starting at 11:00 is out.
      if (entry.removed || utc_ms(entry.item["end"]) <= *from || utc_ms(entry.item["start"]) >= *until) continue;
      matching.push_back(entry.item);
    }
    // Stable, so events with the same start keep their order from one page to the next.
    std::ranges::stable_sort(matching, {}, [](const Json& e) { return utc_ms(e["start"]); });
    // The smaller limit wins, so a test can force paging through view_page even when the client
    // asks for a large $top.
    const std::size_t size = std::min(top, view_page);
    Json answer{{"value", Json::array()}};
    for (std::size_t i = skip; i < matching.size() && i < skip + size; ++i) answer["value"].push_back(matching[i]);
    if (skip + size < matching.size()) {
      // Repeats the window and the client's own $top; only $skip moves on, by the size of the page
      // just served.
      answer["@odata.nextLink"] = link("me/calendarView", write_form_urlencoded({
                                                             {"startDateTime", *graph_fake_param(r.target, "startDateTime")},
                                                             {"endDateTime", *graph_fake_param(r.target, "endDateTime")},
                                                             {"$top", std::to_string(top)},
                                                             {"$skip", std::to_string(skip + size)},
                                                         }));
    }
    return graph_json_reply(answer);
  }

  // Works from the token alone. The window in the query isn't looked at, so changes to events
  // outside it are reported too.
  ServerReply event_delta(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    const auto position = delta_position(r);
    if (!position) return graph_error_reply(410, "SyncStateNotFound", "The sync state generation is not found.");
    return delta_page(changes(events_, position->first), position->second, prefer_page_size(r, 10),
                      "me/calendarView/delta", position->first);
  }

  ServerReply create_event(const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object()) return graph_error_reply(400, "ErrorInvalidRequest", "Bad body.");
    std::lock_guard lock(mutex_);
    created_.push_back(*body);
    Json event = *body;
    // The number counts everything created so far, tasks included: an event created first is
    // AAMkNew1, and a task after it AAMkTask2.
    event["id"] = fmt::format("AAMkNew{}", created_.size());
    event["isOrganizer"] = true;
    event["isCancelled"] = false;
    event["organizer"] = graph_address("ann@contoso.com", "Ann");
    // Expects times that end at the seconds and adds the seven decimals, so a created event reads
    // like one from graph_event.
    for (const char* side : {"start", "end"}) event[side]["dateTime"] = event[side]["dateTime"].get<std::string>() + ".0000000";
    put_locked(event);
    // Answers with the stored event, which has the link and times that put_locked added; it's at
    // the back as long as the lock is still held.
    return graph_json_reply(events_.back().item, 201);
  }

  ServerReply newest_tasks(const std::string& list) {
    std::lock_guard lock(mutex_);
    std::vector<Json> tasks;
    for (const auto& entry : tasks_[list]) {
      if (!entry.removed) tasks.push_back(entry.item);
    }
    // The created times are compared as text, which for ISO times of one format is the order in
    // time.
    std::ranges::stable_sort(tasks, std::greater<>(), [](const Json& t) { return t["createdDateTime"].get<std::string>(); });
    // The limit is fixed at 20; the handler isn't given the request, so a $top in it has no
    // effect.
    if (tasks.size() > 20) tasks.resize(20);
    return graph_json_reply(Json{{"value", tasks}});
  }

  // Works like event_delta on one list's tasks, with 100 to a page unless the client asks
  // otherwise. As the counter is shared, changes elsewhere raise the token too, which only leaves
  // gaps in the numbers.
  ServerReply task_delta(const ReceivedRequest& r, const std::string& list) {
    std::lock_guard lock(mutex_);
    const auto position = delta_position(r);
    if (!position) return graph_error_reply(410, "SyncStateNotFound", "The sync state generation is not found.");
    return delta_page(changes(tasks_[list], position->first), position->second, prefer_page_size(r, 100),
                      "me/todo/lists/" + nodes::percent_encode(list) + "/tasks/delta", position->first);
  }

  ServerReply create_task(const ReceivedRequest& r, const std::string& list) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object()) return graph_error_reply(400, "invalidRequest", "Bad body.");
    std::lock_guard lock(mutex_);
    created_.push_back(*body);
    Json task = *body;
    task["id"] = fmt::format("AAMkTask{}", created_.size());
    // Also registers the PATCH route for the new id, so the client can complete the task it has
    // just made.
    put_task_locked(list, task);
    return graph_json_reply(tasks_[list].back().item, 201);
  }

  ServerReply patch_task(const ReceivedRequest& r, const std::string& list, const std::string& id) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object()) return graph_error_reply(400, "invalidRequest", "Bad body.");
    std::lock_guard lock(mutex_);
    for (const auto& entry : tasks_[list]) {
      // A removed task is passed over, so patching it ends in the 404 below, as for an unknown id.
      if (entry.item["id"] != id || entry.removed) continue;
      Json task = entry.item;
      task.update(*body);
      // Completing a task stamps the time here, so the client needs to send only the status.
      if (task["status"] == "completed") task["completedDateTime"] = graph_utc(now_ms);
      put_task_locked(list, task);
      // Looks the task up again at the back, because the put has erased the entry the loop was on.
      return graph_json_reply(tasks_[list].back().item);
    }
    return graph_error_reply(404, "ErrorItemNotFound", "The specified object was not found in the store.");
  }

  // Mutable so that created(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<Entry> events_;
  std::map<std::string, std::vector<Entry>> tasks_;
  Json lists_ = Json::array();
  std::vector<Json> created_;
  // The last number given out, raised before each use, so the first change is 1 and 0 can stand
  // for "from the beginning".
  std::uint64_t sequence_ = 0;
  // Tokens below this number are refused; at 0 none are.
  std::uint64_t expired_before_ = 0;
};

}  // namespace vantrel::testing
