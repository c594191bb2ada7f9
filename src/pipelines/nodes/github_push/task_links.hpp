// Routing a push by the tasks its commit messages link: one payload per
// linked task with only that task's commits, and the commits that link none.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // HttpError holds Json members

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/nodes/github_push/task_keys.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr std::size_t kTaskFilesCommits = 20;
inline constexpr char kNoKeptPush[] = "There's no recent push on this branch that these settings keep.";
inline constexpr char kNoLinkedTask[] = "The latest push links no task, and no later step has a task of its own.";

// Commit sha to that commit's files, for one split.
using CommitFilesCache = std::map<std::string, Json, std::less<>>;

struct TaskLink {
  std::string id;
  std::string link;
  friend bool operator==(const TaskLink&, const TaskLink&) = default;
};

// The tasks one commit message links, first link per task.
std::vector<TaskLink> task_links_in(std::string_view message, std::string_view service, const TaskKeys& keys);

std::expected<Json, HttpError> task_payload(PipelineHost& host, std::string_view account, bool include_code,
                                            const Json& record, const std::vector<std::size_t>& positions,
                                            CommitFilesCache& cache);
std::expected<std::vector<Json>, HttpError> split_push_by_task(PipelineHost& host, std::string_view account,
                                                               const Json& settings, const TaskKeys& keys,
                                                               const Json& record);
std::vector<std::string> commit_shas(const Json& commits);
std::vector<std::size_t> commit_positions(const Json& commits, const std::vector<std::string>& shas);

}  // namespace vantrel::nodes
