// What the comment and status actions of the task services share: issue
// keys, the task a GitHub push links, the comment a push becomes, the
// "mention" setting, and the memory of comments the program posted itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

struct Assignee {
  std::string id;
  std::string name;
  std::optional<std::string> handle{};  // what mentions them at the start of a comment
  std::optional<std::string> link{};    // their profile page, where the service has one

  friend bool operator==(const Assignee&, const Assignee&) = default;
};
// A person on a task, as the follow-up and status engines see one.
using TaskPerson = Assignee;

inline constexpr std::size_t kRememberedCommentsLimit = 2000;

// "ABC-123" in upper case, or none.
std::optional<std::string> parse_issue_key(std::string_view text);
// The id of the task of `service` that a GitHub push input links.
std::optional<std::string> find_task_in_input(const Json& input, std::string_view service);
// The comment a task gets for a GitHub push input.
std::optional<std::string> push_comment_text(const Json& input);

Json mention_setting();
std::vector<Assignee> pick_mentions(std::string_view setting, const std::vector<Assignee>& assignees);
std::string prefix_mentions(std::string_view text, const std::vector<Assignee>& mentioned);

// The texts that may name the item a step acts on: the setting rendered
// against the input, then the input's task.link, url and link.
std::vector<std::string> task_ref_candidates(const Json& settings, std::string_view key, const Json& input);

// Keeps a comment the program posted, so follow-up and comment triggers
// don't report it back as news.
void remember_own_comment(PipelineHost& host, std::string_view service, std::string_view item,
                          std::string_view comment_id);
// The comments the program posted with `account` on `service`; none when the
// memory is missing or unreadable.
std::vector<std::string> own_comment_ids(PipelineHost& host, std::string_view service, std::string_view account);
// The comments the program posted on `service` with any account.
std::vector<std::string> all_own_comment_ids(PipelineHost& host, std::string_view service);
// Whether the program posted the comment `comment_id` on `service` (any account).
bool is_own_comment(PipelineHost& host, std::string_view service, std::string_view comment_id);

}  // namespace vantrel::nodes
