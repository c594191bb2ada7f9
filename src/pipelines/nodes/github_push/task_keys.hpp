// The issue-key prefixes (Linear team keys, Jira project keys) of the task
// account behind a push trigger, and the web address that turns a key into
// a link; fetched about once a day and kept in the trigger's memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // HttpError holds Json members

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr std::uint64_t kTaskKeysFreshMs = 86'400'000;
inline constexpr std::uint64_t kTaskKeysRetryAgeMs = 82'800'000;  // a failed fetch counts as 23 hours old
inline constexpr int kTaskKeyPages = 10;
inline constexpr char kLinearWeb[] = "https://linear.app";

struct TaskKeys {
  std::vector<std::string> keys;  // upper case, in the service's order
  std::optional<std::string> web;
  friend bool operator==(const TaskKeys&, const TaskKeys&) = default;
};

TaskKeys remembered_task_keys(const Json& record);
std::expected<TaskKeys, HttpError> fetch_task_keys(PipelineHost& host, std::string_view account,
                                                   std::string_view service);
// The keys for the settings' task service and account; never fails, and
// empty unless the service is "linear" or "jira" with a task account.
TaskKeys refresh_task_keys(PipelineHost& host, std::string_view service, const std::optional<std::string>& account,
                           std::string_view memory_key, std::uint64_t now_ms);

}  // namespace vantrel::nodes
