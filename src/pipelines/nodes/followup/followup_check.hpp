// One poll of a follow-up trigger: which tasks went quiet, fell past due or
// were done since the last check, what it remembers so nothing is reported
// twice, and the records a run starts with. The engine only reads services.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {

// Runs a check starts at most, in the once-per-task forms.
inline constexpr std::size_t kFollowupPerCheck = 25;
inline constexpr std::size_t kFiredLimit = 2000;
inline constexpr std::int64_t kFiredAbsenceMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kDefaultQuietHours = 72;
inline constexpr std::size_t kOnlyAssigneeQuestions = 10;

inline constexpr char kPasteTaskLink[] = "Paste the task's link or ID in this trigger's settings.";
inline constexpr char kTaskNotFound[] =
    "Vantrel can't find this task. Was it deleted, or is the link for another account?";

// What a trigger remembers between checks.
struct FollowupMemory {
  Json fired = Json::object();  // item id: the quiet stretch, due key or done time reported
  Json seen = Json::object();   // item id: the last check it was open in
  std::optional<std::int64_t> done_since;
  Json memory;  // the source's own; null when it has none
};
FollowupMemory read_followup_memory(const std::optional<std::string>& text);
std::string write_followup_memory(const FollowupMemory& state);

// Either the one task named by "task" (its trimmed text) or the whole scope.
struct FollowupTarget {
  std::optional<std::string> one;
};
FollowupTarget followup_target(const Json& settings);

// The quiet window: "quietFor" hours, 72 when it isn't a usable text.
std::int64_t quiet_window_ms(const Json& settings);

// "deliver" is "list": one run per check.
bool delivers_list(const Json& settings);
bool assigned_to(const FollowupItem& item, std::string_view user);

// A failure the engine makes up itself: never retried, no wait.
HttpError followup_problem(std::string message);

// The items a quiet or past-due check looks at, open and, with `own_user`,
// assigned to that user.
std::expected<std::vector<FollowupItem>, HttpError> followup_items(const FollowupSource& source, PipelineHost& host,
                                                                   std::string_view account, const Json& settings,
                                                                   const std::optional<std::string>& own_user);

// The newest comment that counts: not the program's own and, with
// `only_assignee`, written by an assignee (after 10 questions, none).
std::expected<std::optional<FollowupComment>, HttpError> counting_last_comment(
    const FollowupSource& source, PipelineHost& host, std::string_view account, const FollowupItem& item,
    const std::set<std::string>& own_comments, bool only_assignee);

// Marks the current items seen at `now`, forgets what was away for 30 days
// and keeps fired to 2,000 entries.
void update_seen(FollowupMemory& state, const std::set<std::string>& current, std::int64_t now);

// The output records.
Json item_output(const FollowupItem& item, FollowupKind kind);
Json quiet_output(const FollowupItem& item, const std::optional<FollowupComment>& comment, std::int64_t now);
Json past_due_output(const FollowupItem& item, std::int64_t due_moment, std::int64_t now);
Json done_output(const FollowupItem& item);
// The once-per-check record; `word` is "overdue" or "done".
Json followup_digest(const std::vector<Json>& objects, std::string_view word);
void add_extra_members(std::vector<Json>& objects, const Json& members);

// Everything one check needs besides the memory.
struct FollowupCall {
  const FollowupSource& source;
  FollowupKind kind;
  PipelineHost& host;
  const std::string& account;
  const Json& settings;
  const std::string& memory_key;
  std::int64_t now = 0;
  const date::time_zone* zone = nullptr;
};

// The body of a poll: the new records, or the failure with nothing saved.
// `own_user` is the trigger's, fetched here once when onlyMine needs it.
std::expected<std::vector<Json>, HttpError> followup_check(const FollowupCall& call,
                                                           std::optional<std::string>& own_user);

// The live trigger of an enabled follow-up step.
class FollowupTrigger final : public NodeTrigger {
 public:
  FollowupTrigger(FollowupKind kind, const FollowupSource& source, Json settings, const TriggerContext& context);

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;
  std::optional<std::uint64_t> wait_until() override { return guard_.wait_until(); }

  const std::string& memory_key() const { return memory_key_; }

 private:
  FollowupKind kind_;
  const FollowupSource& source_;
  Json settings_;
  std::optional<std::string> account_;
  std::string memory_key_;
  std::shared_ptr<PipelineHost> host_;
  std::optional<std::string> own_user_;
  SlowDownGuard guard_;
};

std::unique_ptr<NodeTrigger> make_followup_trigger(FollowupKind kind, const FollowupSource& source,
                                                   const Json& settings, const TriggerContext& context);

}  // namespace vantrel::nodes
