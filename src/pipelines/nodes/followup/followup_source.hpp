// What a task service gives the follow-up triggers: its open items, one item,
// the newest comment on an item, the items done since a time, and a few
// constants. One instance per service serves every trigger and test run of
// that service on every thread at once, so an instance that keeps state of
// its own guards it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // HttpError holds Json members

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/task_refs.hpp"

namespace date {
class time_zone;
}

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

// A day as the service wrote it ("YYYY-MM-DD"), due at the local midnight
// that ends it.
struct DueDay {
  std::string text;
  friend bool operator==(const DueDay&, const DueDay&) = default;
};
// A moment, in ms since 1970.
struct DueMoment {
  std::int64_t ms = 0;
  friend bool operator==(const DueMoment&, const DueMoment&) = default;
};
using FollowupDue = std::variant<std::monostate, DueDay, DueMoment>;

// One task as the engine sees it. Times are ms since 1970.
struct FollowupItem {
  std::string id;
  std::optional<std::string> key{};  // "ABC-123" where the service has keys
  std::string title{};
  std::string link{};
  std::string project{};  // the project, team, board, list or database it lives in
  std::string status{};
  std::vector<TaskPerson> assignees{};
  FollowupDue due{};
  bool done = false;
  bool cancelled = false;
  std::optional<std::int64_t> done_at{};  // set by done_since and changed_since only
  std::int64_t created_at = 0;
  std::optional<std::int64_t> listed_comment_at{};  // only has_last_comment reads it
};

struct FollowupComment {
  std::string id;
  std::optional<TaskPerson> author{};
  std::int64_t at = 0;
};

template <class T>
using SourceAnswer = std::expected<T, HttpError>;

class FollowupSource {
 public:
  virtual ~FollowupSource() = default;

  // Lower case; part of the own-comments memory key.
  virtual std::string service_id() const = 0;
  // "No {display name} account is connected to this trigger."
  virtual std::string display_name() const = 0;
  // Every open item of the scope the settings choose; done ones may come too.
  virtual SourceAnswer<std::vector<FollowupItem>> open_items(PipelineHost& host, std::string_view account,
                                                             const Json& settings) const = 0;
  // `ref` is the trimmed link, key or id; a 404 means it is gone or not this account's.
  virtual SourceAnswer<FollowupItem> item_by_ref(PipelineHost& host, std::string_view account,
                                                 std::string_view ref) const = 0;
  // The newest comment whose id is not in `leave_out`.
  virtual SourceAnswer<std::optional<FollowupComment>> last_comment(PipelineHost& host, std::string_view account,
                                                                    const FollowupItem& item,
                                                                    const std::set<std::string>& leave_out) const = 0;
  // Items that became done or cancelled at or after `since`, with done_at set.
  virtual SourceAnswer<std::vector<FollowupItem>> done_since(PipelineHost& host, std::string_view account,
                                                             const Json& settings, std::int64_t since) const = 0;
  // The first check of a done trigger: may refuse the settings and may write
  // a starting point into `memory`.
  virtual std::expected<void, HttpError> done_settings_problem(PipelineHost& host, std::string_view account,
                                                               const Json& settings, std::int64_t now,
                                                               Json& memory) const;
  // What each later check of a done trigger considers.
  virtual SourceAnswer<std::vector<FollowupItem>> changed_since(PipelineHost& host, std::string_view account,
                                                                const Json& settings, std::int64_t since,
                                                                Json& memory) const;
  // Yes only when the item as listed proves it has no comment later than `t`.
  virtual bool has_last_comment(const FollowupItem& item, std::int64_t t) const;
  virtual std::size_t max_open_items() const;
  virtual std::uint32_t min_poll_minutes() const;
  // The word for the watched place, for the "more than" sentence.
  virtual std::string scope_noun(const Json& settings) const = 0;
  // Members copied into every per-item output.
  virtual Json people_setting(const Json& settings) const;
  // The account's own user id.
  virtual SourceAnswer<std::string> current_user(PipelineHost& host, std::string_view account) const = 0;
};

inline constexpr std::int64_t kFollowupDayMs = 86'400'000;
inline constexpr std::size_t kDefaultMaxOpenItems = 150;
inline constexpr std::uint32_t kDefaultMinPollMinutes = 30;

// The instance of a task service, by its id; null until that service is built.
const FollowupSource* followup_source(std::string_view service_id);
// Scripted instances in front of the table. Only the test support library
// defines it; in the program the weak, hidden reference stays null.
[[gnu::weak, gnu::visibility("hidden")]] const FollowupSource* test_followup_source(std::string_view service_id);

enum class FollowupKind : std::uint8_t { quiet, pastDue, done };
// "quiet", "pastDue", "done": in memory keys and the output's change member.
std::string_view kind_word(FollowupKind kind);

// When a due falls, in ms: a moment as it is; a day at the local midnight
// that ends it; none for no due or a day text that isn't a plain date.
std::optional<std::int64_t> due_moment(const FollowupDue& due, const date::time_zone* zone);

}  // namespace vantrel::nodes
