// How every Todoist step reaches Todoist: addresses under the API base, the
// rate-limit wait Todoist writes in its error body, paged lists, readings of
// task links, a project's sections in Todoist's order, the account's
// projects, and the two records a task becomes (the task record steps hand
// on, the follow-up engine's item). Only the name cache keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>  // HttpError holds Json members
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/kit/lru_map.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"

namespace vantrel {
class PipelineHost;
}

namespace date {
class time_zone;
}

namespace vantrel::nodes {

inline constexpr char kTodoistApiBase[] = "https://api.todoist.com/api/v1";
inline constexpr char kTodoistWebHost[] = "app.todoist.com";

inline constexpr char kTodoistNoTaskHere[] =
    "There's no Todoist task here. Connect this after a Todoist trigger or Create task.";
inline constexpr char kTodoistWhoAmI[] = "Todoist didn't say which user this account is.";
// Pages of a list, and the requests one list may take.
inline constexpr std::size_t kTodoistPageSize = 200;
inline constexpr std::size_t kTodoistListPages = 10;
// How far back Todoist lists completed tasks: 89 days.
inline constexpr std::int64_t kTodoistCompletedSpanMs = 7'689'600'000;
inline constexpr std::size_t kTodoistNamesLimit = 50'000;

// A failure Todoist code finds itself, with no wait.
HttpError todoist_refusal(std::uint16_t status, std::string message);

// {base} + "/" + the segments, each one encoded path segment.
std::expected<std::string, HttpError> todoist_url(std::initializer_list<std::string_view> segments);
// Sends once; a 429 without a wait from the host takes Todoist's
// "error_extra"."retry_after" seconds (at least one).
std::expected<Json, HttpError> todoist_request(PipelineHost& host, std::string_view account, HttpRequest request);
// The wait Todoist's 429 body names, when the failure has none yet.
void todoist_body_wait(HttpError& error);
// Every element of `member` over the pages of a GET: "limit"="200", the
// caller's pairs, then the cursor; at most 10 requests, and no further page
// once `max` elements are held (the list may still be longer).
std::expected<std::vector<Json>, HttpError> todoist_get_all(PipelineHost& host, std::string_view account,
                                                            std::initializer_list<std::string_view> path,
                                                            TextPairs query, std::string_view member,
                                                            std::optional<std::size_t> max);

// The task id of a pasted link or id: 1 to 40 ASCII letters or digits.
std::optional<std::string> todoist_task_id(std::string_view text);
// 1 to 40 ASCII letters or digits: what Todoist's ids are made of.
bool is_todoist_id(std::string_view text);
// "https://app.todoist.com/app/task/<id>"
std::string todoist_task_link(std::string_view id);
// The rendered "task" setting as a link or id; empty: the task of the input.
std::expected<std::string, StepError> todoist_task_from_step(const Json& settings, const Json& input);
// The input's "id" when its "service" is "todoist".
std::expected<std::string, StepError> todoist_task_from_input(const Json& input);

// The project's sections by "order_key" (bytes), then "section_order".
std::expected<std::vector<Json>, HttpError> todoist_project_sections(PipelineHost& host, std::string_view account,
                                                                     std::string_view project);
// Sections with a text id as statuses, ranked by their place among all.
std::vector<StatusEntry> todoist_section_options(const std::vector<Json>& sections);
std::expected<std::string, HttpError> todoist_current_user(PipelineHost& host, std::string_view account);
TextPairs todoist_scope_query(std::string_view project, const std::optional<std::string>& section);
// YYYY-MM-DDTHH:MM:SSZ, rounded down to the second.
std::string todoist_time_text(std::int64_t ms);

// Display names of the people on projects, by host, account and user id.
// One serves the whole process; a host's serial keeps two hosts apart.
class TodoistNameCache {
 public:
  explicit TodoistNameCache(std::size_t limit = kTodoistNamesLimit) : names_(limit) {}
  void remember(std::uint64_t host, std::string_view account, const std::vector<TaskPerson>& people);
  std::optional<std::string> name(std::uint64_t host, std::string_view account, std::string_view user) const;
  std::size_t size() const;

 private:
  using Key = std::tuple<std::uint64_t, std::string, std::string>;
  mutable std::mutex mutex_;
  LruMap<Key, std::string> names_;
};

struct TodoistProjectContext {
  std::string project_name;
  std::vector<TaskPerson> collaborators;
  std::unordered_map<std::string, std::string> section_names;
};
// The project's name (the given one when it isn't blank), sections and people.
std::expected<TodoistProjectContext, HttpError> todoist_project_context(TodoistNameCache& names, PipelineHost& host,
                                                                        std::string_view account,
                                                                        std::string_view project,
                                                                        std::string_view given_name);
// The project's people; a project whose people can't be seen (403, 404) has none.
std::expected<std::vector<TaskPerson>, HttpError> todoist_collaborators(TodoistNameCache& names, PipelineHost& host,
                                                                        std::string_view account,
                                                                        std::string_view project);
TaskPerson todoist_person(const std::vector<TaskPerson>& collaborators, std::string_view user);
// A task as the follow-up engine sees it; a due time without a zone is read in `zone`.
FollowupItem todoist_task_item(const TodoistProjectContext& context, const Json& task, const date::time_zone* zone);
// An open task, or one completed in the last 89 days.
std::expected<Json, HttpError> todoist_get_task(PipelineHost& host, std::string_view account, std::string_view task);

struct TodoistProject {
  std::string id;
  std::string name;
  friend bool operator==(const TodoistProject&, const TodoistProject&) = default;
};
std::expected<std::vector<TodoistProject>, HttpError> todoist_projects(PipelineHost& host, std::string_view account);
// By name, ignoring the case of A to Z only; a blank name is none (every
// project, or the Inbox) and no name found is a 404.
std::expected<std::optional<std::string>, HttpError> todoist_project_id_by_name(PipelineHost& host,
                                                                                std::string_view account,
                                                                                std::string_view name);
// The task record every Todoist task step hands on.
Json todoist_task_record(const Json& task, std::string_view project_name, std::string_view change);

// A text member, or "" for anything else.
std::string todoist_text(const Json& object, std::string_view key);
// The trimmed text of a setting; "" when missing or not text.
std::string todoist_setting(const Json& settings, std::string_view key);
// A trimmed choice setting; none when blank or "*".
std::optional<std::string> todoist_choice(const Json& settings, std::string_view key);

}  // namespace vantrel::nodes
