// How the GitHub steps read what they are given and what GitHub answers:
// repository names and pasted links, issue numbers, label lists, the
// issue and release records, and GitHub's answers to a poll. Nothing here
// keeps state.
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
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

inline constexpr char kGitHubApiBase[] = "https://api.github.com";
inline constexpr char kGitHubWebHost[] = "github.com";
inline constexpr char kGitHubWeb[] = "https://github.com";
inline constexpr char kGitHubName[] = "GitHub";

inline constexpr char kGitHubNoAccount[] =
    "Choose a GitHub account in this step's settings, or put it after a GitHub trigger.";
inline constexpr char kGitHubNoIssueHere[] =
    "There's no GitHub issue here. Give its number in the settings, or connect this after a GitHub trigger.";
inline constexpr char kRepositoryEmpty[] = "Repository is empty";

inline constexpr std::size_t kLongTextLimit = 20'000;
inline constexpr std::size_t kLabelNamesLimit = 20;
inline constexpr std::size_t kLabelNameChars = 50;
inline constexpr std::uint64_t kGitHubRateLimitWaitMs = 60'000;

// "owner/name", or the sentence that says why the text isn't one.
std::expected<std::string, std::string> github_repo_name(std::string_view text);
// The repository of an action: its setting, else the input's "repo".
std::expected<std::string, StepError> action_repo(const Json& settings, const Json& input);
// The issue number of an action: its setting, else a GitHub input's "number".
std::expected<std::uint64_t, StepError> action_issue_number(const Json& settings, const Json& input);
std::vector<std::string> split_label_names(std::string_view text);
// At most 20000 characters, then "\n[… cut]".
std::string cut_long_text(std::string_view text);

Json issue_record(const Json& issue, std::string_view repo);
Json release_record(const Json& release, std::string_view repo);

// "https://api.github.com/repos/{owner}/{name}": each part one path segment.
std::string repo_api_url(std::string_view repo);
// A branch, sha or "{base}...{head}" as one path segment ("release%2F1.0").
std::string github_path_segment(std::string_view text);

// The first header of that name, letter case ignored.
std::optional<std::string> github_header(const TextPairs& headers, std::string_view name);
// A 403 that is a rate limit (secondary limits come without the headers the
// account road reads) is a wait, never a lost permission.
HttpError rate_limit_as_wait(HttpError error);

// The validate of the repository setting the triggers share.
std::vector<std::string> validate_repo_setting(const Json& settings);

}  // namespace vantrel::nodes
