// One Asana account behind the loopback fake of app.asana.com, answering the
// published REST shapes the Asana steps read and write: workspaces,
// projects with sections and dropdown fields, tasks (paged by offset),
// stories, attachments and the events of a project or task. Every change
// made through the API lands in the event log, as Asana's own feed does.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "support/fake_service.hpp"
#include "support/request_query.hpp"

namespace vantrel::nodes::asana_test {

using testing::ReceivedRequest;
using testing::ServerReply;

inline ServerReply asana_json(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}
inline ServerReply asana_error(int status, std::string message) {
  return asana_json({{"errors", Json::array({{{"message", std::move(message)}}})}}, status);
}

inline UrlPairs query_pairs(const ReceivedRequest& request) { return testing::query_pairs(request.target); }
inline std::string query_value(const ReceivedRequest& request, std::string_view name) {
  return testing::query_param(request, name).value_or("");
}
using testing::path_of;

class AsanaFake {
 public:
  static constexpr char kApi[] = "/api/1.0";

  AsanaFake() {
    workspace = add_workspace("Acme");
    service.on("GET", path("/users/me"), [this](const ReceivedRequest& r) {
      return failing(r).value_or(asana_json({{"data", {{"gid", me}, {"name", me_name}, {"resource_type", "user"}}}}));
    });
    service.on("GET", path("/openid_connect/userinfo"), [this](const ReceivedRequest& r) {
      return failing(r).value_or(asana_json({{"sub", me}, {"name", me_name}}));
    });
    service.on("GET", path("/workspaces"), [this](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      return failing_locked(r).value_or(asana_json({{"data", workspaces}}));
    });
    // Every project is in the one workspace; the settings drop-down asks for them.
    service.on("GET", path("/projects"), [this](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      Json data = Json::array();
      for (const auto& [gid, project] : projects) data.push_back(project);
      return failing_locked(r).value_or(asana_json({{"data", data}}));
    });
    service.on("GET", path("/tasks"), [this](const ReceivedRequest& r) { return list_tasks(r); });
    service.on("POST", path("/tasks"), [this](const ReceivedRequest& r) { return create_task(r, std::nullopt); });
    service.on("GET", path("/events"), [this](const ReceivedRequest& r) { return events(r); });
    service.on("POST", path("/attachments"), [this](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      if (auto failed = failing_locked(r)) return *failed;
      uploads.push_back(r);
      const std::string gid = next_gid();
      return asana_json({{"data",
                          {{"gid", gid},
                           {"name", "upload"},
                           {"resource_type", "attachment"},
                           {"permanent_url", "https://app.asana.com/app/asana/-/get_asset?asset_id=" + gid}}}},
                        201);
    });
  }

  // Answers of the route (method and path under the API) before its own, in order.
  void fail_next(const std::string& method, const std::string& api_path, ServerReply reply) {
    std::lock_guard lock(mutex);
    failures[{method, path(api_path)}].push_back(std::move(reply));
  }

  std::string add_workspace(std::string name) {
    std::lock_guard lock(mutex);
    const std::string gid = next_gid();
    workspaces.push_back({{"gid", gid}, {"name", std::move(name)}, {"resource_type", "workspace"}});
    return gid;
  }
  std::string add_project(std::string name) {
    std::lock_guard lock(mutex);
    const std::string gid = next_gid();
    projects[gid] = {{"gid", gid}, {"name", std::move(name)}, {"resource_type", "project"}};
    sections[gid] = Json::array();
    fields[gid] = Json::array();
    service.on("GET", path("/projects/" + gid + "/sections"), [this, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      return failing_locked(r).value_or(asana_json({{"data", sections[gid]}}));
    });
    service.on("GET", path("/projects/" + gid + "/custom_field_settings"), [this, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      Json data = Json::array();
      for (const Json& field : fields[gid]) data.push_back({{"gid", next_gid()}, {"custom_field", field}});
      return failing_locked(r).value_or(asana_json({{"data", data}}));
    });
    return gid;
  }
  std::string add_section(const std::string& project, std::string name) {
    std::lock_guard lock(mutex);
    const std::string gid = next_gid();
    sections[project].push_back({{"gid", gid}, {"name", name}, {"resource_type", "section"}});
    section_project[gid] = project;
    service.on("POST", path("/sections/" + gid + "/addTask"), [this, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      if (auto failed = failing_locked(r)) return *failed;
      const auto body = parse_json(r.body);
      const std::string task = body ? member_text((*body)["data"], "task") : "";
      if (!tasks.contains(task)) return asana_error(404, "task: Unknown object: " + task);
      place(tasks[task], section_project[gid], gid);
      log_event(section_project[gid], {{"action", "added"},
                                       {"resource", {{"gid", task}, {"resource_type", "task"}}},
                                       {"parent", {{"gid", gid}, {"resource_type", "section"}}}});
      return asana_json({{"data", Json::object()}});
    });
    return gid;
  }
  // A dropdown field of the project with these options ({"gid","name","enabled"}).
  std::string add_dropdown(const std::string& project, std::string name, Json options) {
    std::lock_guard lock(mutex);
    const std::string gid = next_gid();
    fields[project].push_back(
        {{"gid", gid}, {"name", std::move(name)}, {"resource_subtype", "enum"}, {"enum_options", std::move(options)}});
    return gid;
  }

  // A task made outside the steps (by a colleague, say), with its event.
  std::string add_task(const std::string& project, std::string name, Json extra = Json::object()) {
    std::lock_guard lock(mutex);
    const std::string gid = new_task(std::move(name), extra);
    if (!project.empty()) {
      place(tasks[gid], project, std::nullopt);
      log_event(project, {{"action", "added"},
                          {"resource", {{"gid", gid}, {"resource_type", "task"}}},
                          {"parent", {{"gid", project}, {"resource_type", "project"}}}});
    }
    return gid;
  }
  void complete(const std::string& gid, bool done = true) {
    std::lock_guard lock(mutex);
    set_completed(gid, done);
  }
  std::string comment(const std::string& task, std::string text, const std::string& author) {
    std::lock_guard lock(mutex);
    return add_story(task, std::move(text), author);
  }
  // A story that isn't a comment, such as Asana adds when a task changes.
  void add_system_story(const std::string& task, std::string text) {
    std::lock_guard lock(mutex);
    stories[task].push_back({{"gid", next_gid()},
                             {"resource_type", "story"},
                             {"resource_subtype", "due_date_changed"},
                             {"type", "system"},
                             {"text", std::move(text)},
                             {"created_at", stamp()},
                             {"created_by", {{"gid", me}, {"name", me_name}}}});
  }
  // Asana forgets every sync token given so far.
  void expire_tokens() {
    std::lock_guard lock(mutex);
    oldest_token = events_log.size();
  }
  Json task(const std::string& gid) {
    std::lock_guard lock(mutex);
    return tasks.at(gid);
  }
  std::vector<ReceivedRequest> requests_to(std::string_view method, std::string_view api_path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : service.requests()) {
      if (r.method == method && path_of(r) == std::string(kApi) + std::string(api_path)) out.push_back(r);
    }
    return out;
  }

  std::mutex mutex;
  std::string me = "1100000000000001";
  std::string me_name = "Ann Lee";
  std::string workspace;
  Json workspaces = Json::array();
  std::map<std::string, Json> projects;
  std::map<std::string, Json> sections;  // project gid → sections
  std::map<std::string, std::string> section_project;
  std::map<std::string, Json> fields;  // project gid → dropdown custom fields
  std::map<std::string, Json> tasks;
  std::vector<std::string> order;  // task gids in creation order
  std::map<std::string, Json> stories;
  std::vector<std::pair<std::string, Json>> events_log;  // (project or task gid, event)
  std::size_t oldest_token = 0;
  std::vector<ReceivedRequest> uploads;
  std::map<std::pair<std::string, std::string>, std::deque<ServerReply>> failures;
  std::int64_t now_ms = 1'792'483'200'000;  // 2026-10-20T08:00:00Z
  std::uint64_t serial = 1'200'000'000'000'000;
  testing::FakeService service{"app.asana.com"};

 private:
  static std::string path(std::string_view p) { return std::string(kApi) + std::string(p); }
  std::string next_gid() { return std::to_string(++serial); }
  std::string stamp() const { return iso_time_from_ms(now_ms); }

  std::optional<ServerReply> failing_locked(const ReceivedRequest& r) {
    auto it = failures.find({r.method, path_of(r)});
    if (it == failures.end() || it->second.empty()) return std::nullopt;
    ServerReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  std::optional<ServerReply> failing(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    return failing_locked(r);
  }

  void log_event(const std::string& scope, Json event) {
    event["created_at"] = stamp();
    event["user"] = {{"gid", me}, {"resource_type", "user"}};
    events_log.emplace_back(scope, std::move(event));
  }
  void log_task_change(const std::string& gid, std::string field) {
    Json event = {{"action", "changed"},
                  {"resource", {{"gid", gid}, {"resource_type", "task"}}},
                  {"change", {{"field", std::move(field)}, {"action", "changed"}}}};
    log_event(gid, event);
    for (const Json& m : tasks[gid]["memberships"]) log_event(m["project"]["gid"], event);
  }

  std::string new_task(std::string name, const Json& extra) {
    const std::string gid = next_gid();
    Json task = {{"gid", gid},
                 {"resource_type", "task"},
                 {"name", std::move(name)},
                 {"notes", ""},
                 {"completed", false},
                 {"completed_at", nullptr},
                 {"due_on", nullptr},
                 {"due_at", nullptr},
                 {"assignee", nullptr},
                 {"permalink_url", fmt::format("https://app.asana.com/1/{}/task/{}", workspace, gid)},
                 {"created_at", stamp()},
                 {"modified_at", stamp()},
                 {"memberships", Json::array()},
                 {"parent", nullptr},
                 {"workspace", {{"gid", workspace}, {"name", "Acme"}}}};
    task.update(extra);
    tasks[gid] = std::move(task);
    order.push_back(gid);
    stories[gid] = Json::array();
    route_task(gid);
    return gid;
  }
  void place(Json& task, const std::string& project, const std::optional<std::string>& section) {
    Json membership = {{"project", {{"gid", project}, {"name", projects[project]["name"]}}}};
    std::optional<std::string> chosen = section;
    if (!chosen && !sections[project].empty()) chosen = sections[project][0]["gid"].get<std::string>();
    if (chosen) {
      for (const Json& s : sections[project]) {
        if (s["gid"] == *chosen) membership["section"] = {{"gid", *chosen}, {"name", s["name"]}};
      }
    }
    Json& memberships = task["memberships"];
    for (Json& m : memberships) {
      if (m["project"]["gid"] == project) {
        m = membership;
        return;
      }
    }
    memberships.push_back(std::move(membership));
  }
  void set_completed(const std::string& gid, bool done) {
    Json& task = tasks.at(gid);
    task["completed"] = done;
    task["completed_at"] = done ? Json(stamp()) : Json(nullptr);
    task["modified_at"] = stamp();
    log_task_change(gid, "completed");
  }
  std::string add_story(const std::string& task, std::string text, const std::string& author) {
    const std::string gid = next_gid();
    Json story = {{"gid", gid},
                  {"resource_type", "story"},
                  {"resource_subtype", "comment_added"},
                  {"type", "comment"},
                  {"text", std::move(text)},
                  {"created_at", stamp()},
                  {"created_by", {{"gid", author}, {"name", author == me ? me_name : "Bo Berg"}}},
                  {"target", {{"gid", task}, {"name", tasks[task]["name"]}, {"permalink_url", tasks[task]["permalink_url"]}}}};
    stories[task].push_back(story);
    tasks[task]["modified_at"] = stamp();
    service.on("GET", path("/stories/" + gid), [this, task, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      if (auto failed = failing_locked(r)) return *failed;
      for (const Json& s : stories[task]) {
        if (s["gid"] == gid) return asana_json({{"data", s}});
      }
      return asana_error(404, "story: Unknown object: " + gid);
    });
    const Json event = {{"action", "added"},
                        {"resource", {{"gid", gid}, {"resource_type", "story"}, {"resource_subtype", "comment_added"}}},
                        {"parent", {{"gid", task}, {"resource_type", "task"}}}};
    log_event(task, event);
    for (const Json& m : tasks[task]["memberships"]) log_event(m["project"]["gid"], event);
    return gid;
  }

  void route_task(const std::string& gid) {
    const std::string base = "/tasks/" + gid;
    service.on("GET", path(base), [this, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      if (auto failed = failing_locked(r)) return *failed;
      if (!tasks.contains(gid)) return asana_error(404, "task: Unknown object: " + gid);
      return asana_json({{"data", tasks[gid]}});
    });
    service.on("PUT", path(base), [this, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      if (auto failed = failing_locked(r)) return *failed;
      const auto body = parse_json(r.body);
      if (!body || !(*body)["data"].is_object()) return asana_error(400, "data: Missing input");
      Json& task = tasks.at(gid);
      for (const auto& [key, value] : (*body)["data"].items()) {
        if (key == "completed") {
          set_completed(gid, value.get<bool>());
        } else if (key == "assignee") {
          const std::string who = value.get<std::string>();
          task["assignee"] = {{"gid", who == "me" ? me : who}, {"name", who == "me" ? me_name : who}};
        } else {
          task[key] = value;
          if (key == "due_on") task["due_at"] = nullptr;
          if (key == "due_at") task["due_on"] = value.get<std::string>().substr(0, 10);
          log_task_change(gid, key);
        }
      }
      task["modified_at"] = stamp();
      return asana_json({{"data", task}});
    });
    service.on("POST", path(base + "/subtasks"), [this, gid](const ReceivedRequest& r) { return create_task(r, gid); });
    // Oldest first, whatever the query asks.
    service.on("GET", path(base + "/stories"), [this, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      if (auto failed = failing_locked(r)) return *failed;
      std::vector<const Json*> all;
      for (const Json& story : stories[gid]) all.push_back(&story);
      return paged(all, r);
    });
    service.on("POST", path(base + "/stories"), [this, gid](const ReceivedRequest& r) {
      std::lock_guard lock(mutex);
      if (auto failed = failing_locked(r)) return *failed;
      const auto body = parse_json(r.body);
      if (!body) return asana_error(400, "Could not parse request data");
      const Json& data = (*body)["data"];
      const std::string text = data.contains("html_text") ? data["html_text"].get<std::string>() : member_text(data, "text");
      const std::string story = add_story(gid, text, me);
      for (const Json& s : stories[gid]) {
        if (s["gid"] == story) return asana_json({{"data", s}}, 201);
      }
      return asana_error(500, "lost");
    });
  }

  ServerReply create_task(const ReceivedRequest& r, const std::optional<std::string>& parent) {
    std::lock_guard lock(mutex);
    if (auto failed = failing_locked(r)) return *failed;
    const auto body = parse_json(r.body);
    if (!body || !(*body)["data"].is_object()) return asana_error(400, "data: Missing input");
    Json data = (*body)["data"];
    if (!parent && !data.contains("projects") && !data.contains("workspace")) {
      return asana_error(400, "workspace: Missing input");
    }
    Json extra = Json::object();
    for (const char* key : {"notes", "due_on", "due_at"}) {
      if (data.contains(key)) extra[key] = data[key];
    }
    if (data.contains("due_at")) extra["due_on"] = data["due_at"].get<std::string>().substr(0, 10);
    if (data.contains("assignee")) {
      const std::string who = data["assignee"];
      extra["assignee"] = {{"gid", who == "me" ? me : who}, {"name", who == "me" ? me_name : who}};
    }
    if (parent) extra["parent"] = {{"gid", *parent}, {"name", tasks[*parent]["name"]}};
    const std::string gid = new_task(data.value("name", ""), extra);
    for (const Json& project : data.value("projects", Json::array())) {
      place(tasks[gid], project.get<std::string>(), std::nullopt);
      log_event(project, {{"action", "added"},
                          {"resource", {{"gid", gid}, {"resource_type", "task"}}},
                          {"parent", {{"gid", project}, {"resource_type", "project"}}}});
    }
    return asana_json({{"data", tasks[gid]}}, 201);
  }

  bool matches(const Json& task, const ReceivedRequest& r) const {
    const std::string project = query_value(r, "project");
    if (!project.empty()) {
      const bool in = std::any_of(task["memberships"].begin(), task["memberships"].end(),
                                  [&](const Json& m) { return m["project"]["gid"] == project; });
      if (!in) return false;
    }
    if (query_value(r, "assignee") == "me" && !(task["assignee"].is_object() && task["assignee"]["gid"] == me)) {
      return false;
    }
    const std::string completed_since = query_value(r, "completed_since");
    if (completed_since == "now" && task["completed"].get<bool>()) return false;
    if (!completed_since.empty() && completed_since != "now" && task["completed"].get<bool>() &&
        task["completed_at"].get<std::string>() < completed_since) {
      return false;
    }
    const std::string modified_since = query_value(r, "modified_since");
    if (!modified_since.empty() && task["modified_at"].get<std::string>() < modified_since) return false;
    return task["parent"].is_null();
  }

  ServerReply list_tasks(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    if (auto failed = failing_locked(r)) return *failed;
    if (query_value(r, "project").empty() && (query_value(r, "assignee").empty() || query_value(r, "workspace").empty())) {
      return asana_error(400, "Must specify exactly one of project, tag, section, user task list, or assignee + workspace");
    }
    std::vector<const Json*> matching;
    for (const std::string& gid : order) {
      if (matches(tasks.at(gid), r)) matching.push_back(&tasks.at(gid));
    }
    return paged(matching, r);
  }

  // One page of `all` by the request's limit and offset, as Asana pages lists.
  static ServerReply paged(const std::vector<const Json*>& all, const ReceivedRequest& r) {
    // Without a limit Asana answers the whole list in one.
    const std::size_t limit = query_value(r, "limit").empty() ? all.size() + 1 : std::stoul(query_value(r, "limit"));
    if (!query_value(r, "limit").empty() && (limit < 1 || limit > 100)) {
      return asana_error(400, "limit: Not a valid value");
    }
    const std::string offset = query_value(r, "offset");
    const std::size_t from = offset.empty() ? 0 : std::stoul(offset.substr(offset.find('-') + 1));
    Json data = Json::array();
    for (std::size_t i = from; i < all.size() && i < from + limit; ++i) data.push_back(*all[i]);
    Json next = nullptr;
    if (from + limit < all.size()) {
      const std::string token = fmt::format("eyJ-{}", from + limit);
      const std::string at = path_of(r).substr(std::string_view(kApi).size());
      next = {{"offset", token},
              {"path", at + "?offset=" + token},
              {"uri", "https://app.asana.com/api/1.0" + at + "?offset=" + token}};
    }
    return asana_json({{"data", data}, {"next_page", next}});
  }

  ServerReply events(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    if (auto failed = failing_locked(r)) return *failed;
    const std::string resource = query_value(r, "resource");
    const std::string sync = query_value(r, "sync");
    const std::string fresh = fmt::format("sync-{}", events_log.size());
    std::size_t from = 0;
    if (sync.starts_with("sync-")) from = std::stoul(sync.substr(5));
    if (sync.empty() || !sync.starts_with("sync-") || from < oldest_token || from > events_log.size()) {
      return asana_json({{"errors", Json::array({{{"message",
                                                   "Sync token invalid or too old. If you are attempting to keep "
                                                   "resources in sync, you must fetch the full dataset for this query "
                                                   "now and use the new sync token for the next sync."}}})},
                         {"sync", fresh}},
                        412);
    }
    Json data = Json::array();
    std::size_t at = from;
    for (; at < events_log.size() && data.size() < 100; ++at) {
      if (events_log[at].first == resource) data.push_back(events_log[at].second);
    }
    return asana_json({{"data", data}, {"sync", fmt::format("sync-{}", at)}, {"has_more", at < events_log.size()}});
  }
};

}  // namespace vantrel::nodes::asana_test
