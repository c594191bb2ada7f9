// The payload of one push run: who pushed, the commits with message, author
// and link, the files changed, optionally the code changes, GitHub's compare
// page, and a title and text for people and the AI steps.
#pragma once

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

inline constexpr char kZeroSha[] = "0000000000000000000000000000000000000000";
inline constexpr std::size_t kPushCommitsLimit = 100;
inline constexpr std::size_t kCommitMessageChars = 1'000;
inline constexpr std::size_t kFileNamesLimit = 50;
inline constexpr std::size_t kCodeChangesChars = 12'000;
inline constexpr char kBranchStarted[] =
    "This push started the branch, so there's nothing to compare it with: its commits are listed, its files aren't.";

// The repository's default branch, or why it couldn't be read.
std::expected<std::string, HttpError> repo_default_branch(PipelineHost& host, std::string_view account,
                                                          std::string_view repo);

Json push_from_activity(const Json& activity);
// Whether the settings leave this commit of GitHub's out.
bool commit_filter(const Json& settings, const Json& commit);
Json commit_record(const Json& commit, std::string_view repo);
// changed, added, removed and the first 50 names.
Json files_summary(const Json& files);
std::string code_changes_text(const Json& files);
std::string push_title(const Json& record);
std::string push_text(const Json& record);
std::string commit_line(const Json& commit);
std::string commit_words(const Json& count);

// Replaces commits, commitCount and files from a compare (or commit-list)
// answer; sets replaced and diff as the answer and settings say.
void apply_commits_and_files(Json& record, const Json& answer, const Json& settings);

std::expected<Json, HttpError> build_push_record(PipelineHost& host, std::string_view account, const Json& settings,
                                                 std::string_view repo, std::string_view branch,
                                                 const std::vector<Json>& pushes, const Json& more, bool first_check);

}  // namespace vantrel::nodes
