// A Todoist account behind the loopback fake of api.todoist.com, answering
// the published API v1 shapes the Todoist steps read: projects, sections,
// collaborators, open and completed tasks, comments, the user and the sync
// endpoint, with Todoist's cursor paging; and the writes the steps send.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_service.hpp"
#include "support/request_query.hpp"

namespace vantrel::nodes::todoist_test {

using testing::ReceivedRequest;
using testing::ServerReply;

inline ServerReply todoist_json(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

// What closing a task answers: success with no body, so a client must not try to parse one.
inline ServerReply todoist_no_content() { return ServerReply{204, {}, ""}; }

using testing::path_of;

// The query pairs of a request, in order.
inline UrlPairs query_of(const ReceivedRequest& request) { return testing::query_pairs(request.target); }

// A parameter that is absent and one that is empty both give an empty text, which the routes below
// take as "no filter".
inline std::string query_value(const ReceivedRequest& request, std::string_view name) {
  return testing::query_param(request, name).value_or("");
}

// Todoist's 429: the wait is in the body, in seconds.
inline ServerReply todoist_rate_limited(const Json& retry_after) {
  // The value is passed through as given, so a test can send a fraction or a text as well as a
  // whole number.
  return todoist_json({{"error", "Too many requests"},
                       {"error_code", 429},
                       {"error_extra", {{"retry_after", retry_after}, {"event_id", "e1"}}},
                       {"error_tag", "TOO_MANY_REQUESTS"},
                       {"http_code", 429}},
                      429);
}

// Kept as text, as the ids in the answers are. It is also the author of comments posted through
// the fake.
inline constexpr char kOwnUser[] = "2671355";

// A task as API v1 writes it; `extra` replaces members.
inline Json todoist_task(const std::string& id, const std::string& content, const std::string& project,
                         const Json& extra = Json::object()) {
  Json task = {{"id", id},
               {"user_id", kOwnUser},
               {"project_id", project},
               {"section_id", nullptr},
               {"parent_id", nullptr},
               {"added_by_uid", kOwnUser},
               {"assigned_by_uid", nullptr},
               {"responsible_uid", nullptr},
               {"labels", Json::array()},
               {"deadline", nullptr},
               {"duration", nullptr},
               {"checked", false},
               {"is_deleted", false},
               {"added_at", "2026-10-20T09:12:00.000000Z"},
               {"completed_at", nullptr},
               {"updated_at", "2026-10-20T09:12:00.000000Z"},
               {"due", nullptr},
               {"priority", 1},
               {"child_order", 1},
               {"content", content},
               {"description", ""},
               {"note_count", 0},
               {"day_order", -1},
               {"is_collapsed", false}};
  // Replaces whole members and doesn't merge nested ones: an extra "due" takes the place of null
  // in full. Members the task doesn't have yet are added.
  task.update(extra);
  return task;
}

// The date doubles as the text the user typed. The timezone stays null even for a time that ends
// in "Z", so the form of the date alone tells a day, a wall-clock time and a zoned time apart.
inline Json todoist_due(const std::string& date) {
  return {{"date", date}, {"string", date}, {"lang", "en"}, {"is_recurring", false}, {"timezone", nullptr}};
}

// The lists are public so tests can look at them. Code that does so while requests may be running
// has to hold the mutex, as the handlers do.
class TodoistFake {
 public:
  // The handlers capture this, so the object has to stay where it is while the service runs; the
  // mutex member already rules out copying and moving.
  TodoistFake() {
    service.on("GET", "/api/v1/user", [this](const auto&) {
      std::lock_guard lock(mutex);
      return todoist_json(user);
    });
    service.on("GET", "/api/v1/projects", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      return page(projects, request, "results");
    });
    service.on("GET", "/api/v1/sections", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      // Without a project_id the sections of every project are listed.
      const std::string project = query_value(request, "project_id");
      return page(matching(sections, project), request, "results");
    });
    service.on("GET", "/api/v1/tasks", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      const std::string project = query_value(request, "project_id");
      const std::string section = query_value(request, "section_id");
      Json open = Json::array();
      for (const Json& task : tasks) {
        // Both filters are optional and apply together. A task outside any section has a null
        // section_id, which equals no text, so it drops out as soon as a section is asked for.
        if (!project.empty() && task["project_id"] != project) continue;
        if (!section.empty() && task["section_id"] != section) continue;
        open.push_back(task);
      }
      return page(open, request, "results");
    });
    service.on("GET", "/api/v1/tasks/completed/by_completion_date", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      const std::string project = query_value(request, "project_id");
      const std::string since = query_value(request, "since");
      const std::string until = query_value(request, "until");
      Json done = Json::array();
      for (const Json& task : completed) {
        // An open task carries null here, which is read as an empty text.
        const std::string at = task["completed_at"].is_string() ? task["completed_at"].get<std::string>() : "";
        // Texts of the same form compare as times do.
        if (!project.empty() && task["project_id"] != project) continue;
        // The first 19 characters reach to the second, as in 2026-10-21T09:00:00, which leaves out
        // fraction and zone. Both ends are included. A task without a full time is listed whatever
        // the range. A request needs an until, because any time sorts after an empty text.
        if (at.size() >= 19 && (at.substr(0, 19) < since.substr(0, 19) || at.substr(0, 19) > until.substr(0, 19)))
          continue;
        done.push_back(task);
      }
      // This list comes under "items", unlike the others, which use "results".
      return page(done, request, "items");
    });
    service.on("GET", "/api/v1/comments", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      const std::string task = query_value(request, "task_id");
      Json listed = Json::array();
      for (const Json& comment : comments) {
        // Deleted comments are listed too, marked by is_deleted, so leaving them out is up to the
        // reader.
        if (comment["item_id"] == task) listed.push_back(comment);
      }
      return page(listed, request, "results");
    });
    service.on("POST", "/api/v1/comments", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      // A body that isn't a JSON object gets a 400 and leaves the list and the serial untouched.
      auto body = parse_json(request.body);
      if (!body || !body->is_object()) return todoist_json({{"error", "Invalid argument value"}}, 400);
      // Todoist answers with the ids as texts, however they were sent.
      Json notified = nullptr;
      if (const auto uids = body->find("uids_to_notify"); uids != body->end() && uids->is_array()) {
        notified = Json::array();
        // The number 42 comes back as "42". A caller can't expect its own form of the id in the
        // answer.
        for (const Json& uid : *uids) notified.push_back(uid.is_string() ? uid.get<std::string>() : uid.dump());
      }
      // The serial is shared with created tasks: after a comment c1 the next task is t2. The task
      // isn't looked up, so a comment on one that doesn't exist is accepted as well.
      Json comment = {{"id", fmt::format("c{}", ++serial)},
                      {"item_id", body->value("task_id", "")},
                      {"posted_uid", kOwnUser},
                      {"content", body->value("content", "")},
                      {"file_attachment", nullptr},
                      {"uids_to_notify", notified},
                      {"is_deleted", false},
                      {"posted_at", "2026-10-27T10:00:00.000000Z"},
                      {"reactions", nullptr}};
      comments.push_back(comment);
      return todoist_json(comment);
    });
    service.on("POST", "/api/v1/tasks", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      auto body = parse_json(request.body);
      if (!body || !body->is_object()) return todoist_json({{"error", "Invalid argument value"}}, 400);
      const std::string id = fmt::format("t{}", ++serial);
      Json extra = {{"priority", body->value("priority", 1)}, {"description", body->value("description", "")}};
      // The text isn't interpreted: any due_string yields this one day, and without one the due
      // stays null.
      if (body->contains("due_string")) extra["due"] = todoist_due("2026-10-30");
      // Without a project the task lands in the inbox, as it does for a request that leaves
      // project_id out.
      Json task = todoist_task(id, body->value("content", ""), body->value("project_id", inbox), extra);
      // The variant without a lock, because this handler already holds the mutex. It also sets up
      // the new task's own routes before the answer with its id goes out.
      add_task_locked(task);
      return todoist_json(task);
    });
    service.on("POST", "/api/v1/sync", [this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      // A form, as the steps send it, or JSON, as Doist's client does.
      auto json = parse_json(request.body);
      if (json && json->is_object()) {
        // Brought to the same pairs a form gives, token first and the resource types as JSON text,
        // so tests can read syncs without knowing who sent them.
        syncs.push_back({{"sync_token", json->value("sync_token", "")},
                         {"resource_types", write_json(json->value("resource_types", Json()))}});
      } else {
        syncs.push_back(parse_form_urlencoded(request.body));
      }
      // Queued replies are used up in order, one for each sync. The request has been recorded by
      // then, whichever reply it gets.
      if (!sync_replies.empty()) {
        ServerReply reply = std::move(sync_replies.front());
        sync_replies.pop_front();
        return reply;
      }
      // With nothing queued the token counts the syncs so far, so the third one gets token-3. The
      // first pair of the form is taken to be the sync token, and "*" there asks for a full sync;
      // a form therefore has to start with it.
      return todoist_json({{"sync_token", fmt::format("token-{}", syncs.size())},
                           {"full_sync", syncs.back().front().second == "*"},
                           {"items", Json::array()}});
    });
  }

  // One sync answer with these items, after any queued before.
  void sync_answer(std::vector<Json> items, std::string token = "") {
    std::lock_guard lock(mutex);
    // Numbered by the replies waiting, so the first one put into an empty queue gets token-q1.
    if (token.empty()) token = fmt::format("token-q{}", sync_replies.size() + 1);
    sync_replies.push_back(todoist_json({{"sync_token", token}, {"full_sync", false}, {"items", std::move(items)}}));
  }
  // Takes any reply, such as an error or a 429, into the same queue as sync_answer, so failures
  // and answers can be lined up in sequence.
  void sync_reply(ServerReply reply) {
    std::lock_guard lock(mutex);
    sync_replies.push_back(std::move(reply));
  }

  void add_project(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex);
    // The size is read before the project is added, so child_order starts at 0.
    projects.push_back({{"id", id},
                        {"name", name},
                        {"color", "charcoal"},
                        {"parent_id", nullptr},
                        {"child_order", static_cast<int>(projects.size())},
                        {"is_shared", false},
                        {"is_favorite", false},
                        {"is_deleted", false},
                        {"is_archived", false},
                        {"is_frozen", false},
                        {"is_collapsed", false},
                        {"inbox_project", false},
                        {"view_style", "list"},
                        {"can_assign_tasks", true},
                        {"creator_uid", kOwnUser},
                        {"created_at", "2026-01-01T00:00:00.000000Z"},
                        {"updated_at", "2026-01-01T00:00:00.000000Z"},
                        {"default_order", 0},
                        {"description", ""},
                        {"public_access", false},
                        {"access", {{"visibility", "restricted"}, {"configuration", Json::object()}}},
                        {"role", "CREATOR"}});
    // The id is captured by value, as the parameter is gone when a request comes. The project is
    // looked up on each request, so later changes to the list show in the answer.
    service.on("GET", "/api/v1/projects/" + id, [this, id](const auto&) {
      std::lock_guard lock(mutex);
      for (const Json& project : projects) {
        if (project["id"] == id) return todoist_json(project);
      }
      return todoist_json({{"error", "Project not found"}}, 404);
    });
    service.on("GET", "/api/v1/projects/" + id + "/collaborators", [this, id](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      // For a project with no one added the map makes a null entry. Its size is 0, so the page is
      // empty and not an error.
      return page(collaborators[id], request, "results");
    });
  }
  void add_section(const std::string& id, const std::string& project, const std::string& name, Json extra = {}) {
    std::lock_guard lock(mutex);
    // section_order counts from 1 across the sections of all projects, in the order they are
    // added.
    Json section = {{"id", id},
                    {"user_id", kOwnUser},
                    {"project_id", project},
                    {"added_at", "2026-01-01T00:00:00.000000Z"},
                    {"updated_at", "2026-01-01T00:00:00.000000Z"},
                    {"archived_at", nullptr},
                    {"name", name},
                    {"section_order", static_cast<int>(sections.size()) + 1},
                    {"is_archived", false},
                    {"is_deleted", false},
                    {"is_collapsed", false}};
    // Left out, extra is null, and update() throws on anything but an object. Passed in, it can
    // replace any member, the id included.
    if (extra.is_object()) section.update(extra);
    sections.push_back(std::move(section));
  }
  void add_collaborator(const std::string& project, const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex);
    // The first person turns the project's null entry into an array. The route that serves them
    // comes from add_project, in either order.
    collaborators[project].push_back({{"id", id}, {"name", name}, {"email", id + "@example.com"}});
  }
  void add_task(const Json& task) {
    std::lock_guard lock(mutex);
    add_task_locked(task);
  }
  // A task ticked off: gone from /tasks and the task address, listed as completed.
  void add_completed(Json task) {
    std::lock_guard lock(mutex);
    // The completion time isn't set here. The caller gives it in completed_at, or the date range
    // won't apply to the task.
    task["checked"] = true;
    completed.push_back(std::move(task));
  }
  void add_comment(const std::string& task, const std::string& id, const std::string& posted_at,
                   const std::string& author, bool deleted = false) {
    std::lock_guard lock(mutex);
    // Leaves the serial alone, so an id like c1 given here would be handed out again by the first
    // posted comment.
    comments.push_back({{"id", id},
                        {"item_id", task},
                        {"posted_uid", author},
                        {"content", "comment " + id},
                        {"file_attachment", nullptr},
                        {"uids_to_notify", nullptr},
                        {"is_deleted", deleted},
                        {"posted_at", posted_at},
                        {"reactions", nullptr}});
  }

  std::vector<ReceivedRequest> requests_to(std::string_view method, std::string_view path) const {
    // Copies the matching requests in the order the service holds them. The path is compared
    // without its query, so tests check the query through target. No lock is needed, since none of
    // the lists here are read.
    std::vector<ReceivedRequest> out;
    for (auto& request : service.requests()) {
      if (request.method == method && path_of(request) == path) out.push_back(request);
    }
    return out;
  }

  // Not recursive: a function that holds it must not call one that takes it, which is why
  // add_task_locked exists apart from add_task.
  std::mutex mutex;
  // The same id as the user's inbox_project_id below; the two have to change together. No project
  // of this id is in the list unless a test adds one.
  std::string inbox = "6Jf8VQXxpwv56VQ7";
  Json user = {{"id", kOwnUser},
               {"email", "mia@example.com"},
               {"full_name", "Mia Torres"},
               {"avatar_big", nullptr},
               {"avatar_medium", nullptr},
               {"avatar_s640", nullptr},
               {"avatar_small", nullptr},
               {"business_account_id", nullptr},
               {"is_premium", false},
               {"premium_status", "not_premium"},
               {"premium_until", nullptr},
               {"inbox_project_id", "6Jf8VQXxpwv56VQ7"},
               {"lang", "en"},
               {"tz_info",
                {{"timezone", "Europe/Berlin"}, {"gmt_string", "+01:00"}, {"hours", 1}, {"minutes", 0}, {"is_dst", 0}}},
               {"start_page", "today"},
               {"start_day", 1},
               {"weekend_start_day", 6},
               {"next_week", 1},
               {"time_format", 0},
               {"date_format", 0},
               {"sort_order", 0},
               {"auto_reminder", 0},
               {"karma", 0.0},
               {"karma_trend", "up"},
               {"days_off", Json::array()},
               {"completed_count", 0},
               {"completed_today", 0},
               {"daily_goal", 5},
               {"weekly_goal", 30},
               {"feature_identifier", "2671355_0123456789abcdef"},
               {"has_password", true},
               {"has_magic_number", false},
               {"mfa_enabled", false},
               {"onboarding_completed", true},
               {"verification_status", "verified"},
               {"is_deleted", false},
               {"joined_at", "2026-01-01T00:00:00.000000Z"},
               {"deleted_at", nullptr},
               {"image_id", nullptr},
               {"share_limit", 5},
               {"features", Json::object()}};
  Json projects = Json::array();
  Json sections = Json::array();
  Json tasks = Json::array();
  Json completed = Json::array();
  Json comments = Json::array();
  // By project id, each an array of people.
  std::map<std::string, Json> collaborators;
  std::vector<UrlPairs> syncs;  // the form of each sync request
  // Emptied from the front by the sync route; once it is empty, that route makes its own answers.
  std::deque<ServerReply> sync_replies;
  // Raised before use, so the first id it gives ends in 1.
  int serial = 0;
  // Declared last, so it is destroyed first, while the mutex and the lists its handlers use still
  // exist.
  testing::FakeService service{"api.todoist.com"};

 private:
  static Json matching(const Json& list, const std::string& project) {
    // Builds a new list, so paging works on the filtered elements and the cursor counts those.
    Json out = Json::array();
    for (const Json& element : list) {
      if (project.empty() || element["project_id"] == project) out.push_back(element);
    }
    return out;
  }
  // "limit" (at most 200, 50 without), "cursor" an offset into the list.
  static ServerReply page(const Json& list, const ReceivedRequest& request, const std::string& member) {
    const std::string limit_text = query_value(request, "limit");
    // A limit or cursor that isn't a number makes stoul throw, so a test that sends one gets no
    // page.
    const std::size_t limit = std::min<std::size_t>(limit_text.empty() ? 50 : std::stoul(limit_text), 200);
    const std::string cursor = query_value(request, "cursor");
    const std::size_t from = cursor.empty() ? 0 : std::stoul(cursor);
    Json slice = Json::array();
    // An offset at or past the end gives an empty slice.
    for (std::size_t i = from; i < list.size() && slice.size() < limit; ++i) slice.push_back(list[i]);
    const std::size_t next = from + slice.size();
    // With 250 elements and a limit of 200 the first page has next_cursor "200"; the second holds
    // the last 50 and has null, which ends the list.
    return todoist_json({{member, slice}, {"next_cursor", next < list.size() ? Json(std::to_string(next)) : Json()}});
  }
  // A task of an id already there takes its place.
  void add_task_locked(const Json& task) {
    // The caller must hold the mutex. The id is copied out because the route paths and the
    // handlers keep using it after the task has changed or gone.
    const std::string id = task["id"];
    // erase() returns the element after the removed one, so the iterator moves on by itself in
    // that case and by one otherwise.
    for (auto it = tasks.begin(); it != tasks.end();) it = (*it)["id"] == id ? tasks.erase(it) : it + 1;
    tasks.push_back(task);
    // Registered again when an id is reused. The handler searches by id on each request, so a
    // replaced task answers with its new form and a closed one with a 404.
    service.on("GET", "/api/v1/tasks/" + id, [this, id](const auto&) {
      std::lock_guard lock(mutex);
      for (const Json& open : tasks) {
        if (open["id"] == id) return todoist_json(open);
      }
      return todoist_json({{"error", "Task not found"}, {"error_code", 478}, {"http_code", 404}}, 404);
    });
    service.on("POST", "/api/v1/tasks/" + id + "/close", [this, id](const auto&) {
      std::lock_guard lock(mutex);
      auto open = std::find_if(tasks.begin(), tasks.end(), [&](const Json& t) { return t["id"] == id; });
      if (open == tasks.end()) return todoist_json({{"error", "Task not found"}}, 404);
      // Copied before the erase, which makes the iterator invalid.
      Json done = *open;
      tasks.erase(open);
      done["checked"] = true;
      // A fixed time, so a test can say exactly which range a closed task falls in. Closing it a
      // second time gives a 404, as it has left the open list.
      done["completed_at"] = "2026-10-27T11:30:00.000000Z";
      completed.push_back(std::move(done));
      return todoist_no_content();
    });
    service.on("POST", "/api/v1/tasks/" + id + "/move", [this, id](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      auto body = parse_json(request.body);
      for (Json& open : tasks) {
        if (open["id"] != id) continue;
        // Just the section is changed; the project stays as it was. A body without a section_id
        // gets the task back unchanged.
        if (body && body->contains("section_id")) open["section_id"] = (*body)["section_id"];
        return todoist_json(open);
      }
      return todoist_json({{"error", "Task not found"}}, 404);
    });
  }
};

}  // namespace vantrel::nodes::todoist_test
