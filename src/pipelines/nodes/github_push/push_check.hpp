// The push trigger's check: GitHub's activity list of a repository walked
// back to the last entry seen (30 days and 10 pages at most), or, when the
// token may not read it, the head of one branch; the pushes kept become run
// payloads, one per branch (or push) and linked task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // HttpError holds Json members

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/github_push/task_keys.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr int kActivityPages = 10;
inline constexpr std::size_t kPushesPerCheck = 100;
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr int kCatchUpDays = 30;

// The settings as one check reads them.
struct PushSettings {
  std::string repo;
  std::string branch;  // may be empty (the default branch) or a pattern
  bool force_pushes = true;
  bool pr_merges = true;
  bool skip_bots = true;
  int first_days = 0;
  bool per_push = false;
  std::string task_links;  // empty: off
  std::optional<std::string> task_account;
  Json raw;  // the settings object, for the payload builders
  TaskKeys keys;
};

std::expected<PushSettings, std::string> read_push_settings(const Json& settings);
bool has_wildcard(std::string_view branch);
// refs/heads/ removed, repeatedly.
std::string branch_of_ref(std::string_view ref);
HttpRequest activity_request(const PushSettings& settings, std::string_view resolved, std::string_view page_size);
bool keeps_activity(const PushSettings& settings, const Json& entry, std::string_view resolved);
std::expected<std::vector<Json>, HttpError> group_pushes(PipelineHost& host, std::string_view account,
                                                         const PushSettings& settings,
                                                         const std::vector<Json>& entries, const Json& notice,
                                                         bool first_check);
HttpError explain_access_error(PipelineHost& host, std::string_view account, HttpError failure, std::string_view repo);
// "YYYY-MM-DD" in UTC.
std::string day_text(std::int64_t ms);
// The rel="next" page of an activity answer. A next address that isn't
// GitHub's own for the same list is not followed: the walk ends there as
// it does at its page limit.
struct ActivityNextPage {
  bool named = false;
  std::optional<std::string> url;  // absent when named elsewhere
};
ActivityNextPage next_activity_page(const TextPairs& headers, std::string_view repo);

std::unique_ptr<NodeTrigger> push_trigger_new(const Json& settings, const TriggerContext& context);

}  // namespace vantrel::nodes
