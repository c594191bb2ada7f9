// How every Asana step reaches Asana: addresses under the API base, the one
// reader of pasted task and project references, the shared reads (the
// account's own user, paged task lists, one task, a project's dropdown
// fields and sections, the workspaces), the two records a task becomes (the
// follow-up engine's item and the record steps hand on), which task a step
// acts on and its web link, and the trigger memory every Asana trigger keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>  // HttpError holds Json members
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"

namespace vantrel {
class PipelineHost;
}

namespace date {
class time_zone;
}

namespace vantrel::nodes {

inline constexpr char kAsanaApiBase[] = "https://app.asana.com/api/1.0";
inline constexpr char kAsanaWebHost[] = "app.asana.com";

// What the task list and the single-task read ask for.
inline constexpr char kAsanaTaskFields[] =
    "name,notes,completed,completed_at,due_on,due_at,assignee.name,permalink_url,created_at,modified_at,"
    "memberships.project.name,memberships.section.name,parent.name,workspace.name";

inline constexpr char kAsanaWhoAmI[] = "Asana didn't say which user this account is.";
inline constexpr char kAsanaNotADropdown[] =
    "That field isn't a dropdown field of this project any more. Choose the field again.";
inline constexpr char kAsanaWhichTask[] = "Which task? Put this after an Asana trigger or Create task, or set Task.";
inline constexpr char kAsanaNoAccountStep[] =
    "Choose an account in this step's settings, or put it after an Asana trigger.";
inline constexpr char kAsanaNoAccountTrigger[] = "No Asana account is connected to this trigger.";
inline constexpr char kAsanaNoAccountTest[] = "Connect this trigger to an Asana account's tasks.";
inline constexpr char kAsanaChooseProjectTrigger[] = "Choose a project in this trigger's settings.";
inline constexpr char kAsanaNotATaskRef[] = "That isn't an Asana task link or ID.";
inline constexpr char kAsanaNoWorkspace[] = "This Asana account has no workspace.";
inline constexpr char kAsanaChooseWorkspace[] = "Choose a workspace in this step's settings.";

inline constexpr std::size_t kAsanaPageSize = 100;
inline constexpr std::size_t kAsanaListPages = 10;
inline constexpr std::size_t kAsanaShownReferenceLimit = 80;
inline constexpr std::size_t kAsanaPreviewLimit = 120;
// A check hands on at most so many items; the rest wait for the next.
inline constexpr std::size_t kAsanaItemsPerCheck = 25;
// Task lists since the last check reach two minutes further back.
inline constexpr std::int64_t kAsanaOverlapMs = 120'000;

// The gid a bare number or a link names: the project's for `kind` "project",
// else the task's; none when nothing fits.
std::optional<std::string> asana_gid(std::string_view text, std::string_view kind);
// Whether the text is 1 to 30 ASCII digits.
bool is_asana_gid(std::string_view text);

// The answer's "data" array; empty when it has none.
std::vector<Json> asana_data_array(const Json& answer);
// {base} + "/" + the segments, each one encoded path segment.
std::expected<std::string, HttpError> asana_url(std::initializer_list<std::string_view> segments);
// The JSON body of a GET of {base}/<segments>.
std::expected<Json, HttpError> asana_get(PipelineHost& host, std::string_view account,
                                         std::initializer_list<std::string_view> segments, TextPairs query);
// A POST or PUT of {"data": data}; `query` may be empty.
std::expected<Json, HttpError> asana_send(PipelineHost& host, std::string_view account, std::string method,
                                          std::initializer_list<std::string_view> segments, TextPairs query,
                                          Json data);

// The account's own user gid: users/me, and on a 403 the sign-in's userinfo.
std::expected<std::string, HttpError> asana_current_user(PipelineHost& host, std::string_view account);

// Up to ten pages of GET {base}/tasks with the filters, from `offset` when
// given; `more` is the offset Asana offered after the tenth page.
struct AsanaListing {
  std::vector<Json> tasks;
  std::optional<std::string> more;
};
std::expected<AsanaListing, HttpError> asana_list_tasks(PipelineHost& host, std::string_view account,
                                                        const TextPairs& filters,
                                                        const std::optional<std::string>& offset = std::nullopt);
// The task's "data", null when the answer has none.
std::expected<Json, HttpError> asana_fetch_task(PipelineHost& host, std::string_view account, std::string_view gid);

// A person from an Asana user object with a text "gid".
std::optional<TaskPerson> asana_person(const Json& value);
// The task as the follow-up engine sees it, in the membership of `project`
// (else the first one).
FollowupItem asana_task_item(const Json& task, const std::optional<std::string>& project);

// The project's dropdown custom fields, one page.
std::expected<std::vector<Json>, HttpError> asana_custom_field_settings(PipelineHost& host, std::string_view account,
                                                                        std::string_view project);
struct AsanaOption {
  std::optional<std::int64_t> position;  // none for sections
  std::string id;
  std::string name;
  bool enabled = true;
  friend bool operator==(const AsanaOption&, const AsanaOption&) = default;
};
// The project's sections, or the options of its dropdown field `field`.
std::expected<std::vector<AsanaOption>, HttpError> asana_enum_options(PipelineHost& host, std::string_view account,
                                                                      std::string_view project,
                                                                      const std::optional<std::string>& field);
// The account's workspaces, one page: {gid, name} objects.
std::expected<std::vector<Json>, HttpError> asana_workspaces(PipelineHost& host, std::string_view account);

// The first candidate that is a link on Asana's web host naming this task,
// else /0/0/<gid> there.
std::string asana_task_link(std::string_view gid, const std::vector<std::string>& candidates);
// The "task" setting ("{{gid}}" when blank) rendered against the input, as a gid.
std::expected<std::string, StepError> asana_task_from_settings(const Json& settings, const Json& input);

// The record every Asana trigger item and task action output is made of.
Json asana_task_record(const Json& task, std::string_view change);
// When the task falls due: due_at, else the start of due_on's day in `zone`.
std::optional<std::int64_t> asana_task_due_ms(const Json& task, const date::time_zone* zone);
// The "workspace" setting, else the account's only workspace; no workspace
// and several are failures of status 400.
std::expected<std::string, HttpError> asana_workspace_gid(PipelineHost& host, std::string_view account,
                                                          const Json& settings);
// The same as a step's failure.
std::expected<std::string, StepError> resolve_asana_workspace(PipelineHost& host, std::string_view account,
                                                              const Json& settings);
// The "contains" setting against the item's name, in any case.
bool asana_name_filter(const Json& settings, const Json& item);

// A task list that stopped at its tenth page: where it goes on, with which
// filters, and what the check that began it stood on.
struct AsanaMoreTasks {
  std::string offset;
  TextPairs filters{};
  std::int64_t began = 0;  // the check time the listing started at
  bool first = false;      // it started on a trigger's first check
  friend bool operator==(const AsanaMoreTasks&, const AsanaMoreTasks&) = default;
};

inline constexpr std::size_t kAsanaSeenLimit = 5000;
inline constexpr std::size_t kAsanaWaitingLimit = 1000;

// What every Asana trigger keeps in trigger memory.
struct AsanaSeenMemory {
  std::int64_t at = 0;
  std::vector<std::string> seen{};
  std::optional<std::string> sync{};
  std::vector<std::string> waiting{};  // event gids taken but not yet handed on, oldest first
  std::optional<AsanaMoreTasks> more{};
  friend bool operator==(const AsanaSeenMemory&, const AsanaSeenMemory&) = default;
};
// None when the text isn't a memory object with an integer "at".
std::optional<AsanaSeenMemory> read_asana_seen_memory(const std::optional<std::string>& text);
std::string asana_seen_memory_json(const AsanaSeenMemory& memory);
// Whether the key was new; keeps the newest 5,000.
bool remember_asana_seen(AsanaSeenMemory& memory, std::string_view key);
void save_asana_seen_memory(const AsanaSeenMemory& memory, PipelineHost& host, std::string_view key);

}  // namespace vantrel::nodes
