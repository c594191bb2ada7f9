// The message and comment triggers: Instagram only pushes to a public web
// address, so each check reads the newest conversations or posts and opens
// only those that changed since the last check, within a request budget.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {

inline constexpr char kInstagramGraphBase[] = "https://graph.instagram.com/v25.0";
inline constexpr char kInstagramNoAccount[] = "Connect this trigger to an Instagram account.";
inline constexpr char kInstagramNoOwnId[] = "Instagram didn't say which account this is.";
inline constexpr std::size_t kInstagramRequestBudget = 12;
inline constexpr std::size_t kInstagramSeenLimit = 500;
inline constexpr std::size_t kInstagramItemsPerCheck = 25;
// Marks beyond the entries a check lists, the newest first; an entry long gone
// from the lists only comes back changed.
inline constexpr std::size_t kInstagramMarksLimit = 100;
inline constexpr std::int64_t kInstagramLookBackMs = 600'000;
inline constexpr std::uint64_t kInstagramCheckTimeMs = 60'000;

enum class InstagramKind { messages, comments };

// An id from an answer, the settings or memory as one path segment; none when
// it can't stand in an address unchanged.
std::optional<std::string> instagram_path_id(std::string_view id);
// A Graph API time in ms since 1970; 0 when it can't be read.
std::int64_t instagram_time_ms(const Json& value);
bool contains_ignoring_case(std::string_view text, std::string_view needle);

class InstagramTrigger final : public NodeTrigger {
 public:
  InstagramTrigger(const Json& settings, const TriggerContext& context, InstagramKind kind);
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;
  std::optional<std::uint64_t> wait_until() override { return guard_.wait_until(); }

  // The body of a check that goes ahead.
  std::expected<std::vector<Json>, HttpError> poll(std::uint64_t at_ms);

 private:
  struct Pass;
  std::expected<void, HttpError> messages_pass(Pass& pass);
  std::expected<void, HttpError> comments_pass(Pass& pass);

  SlowDownGuard guard_{"Instagram", true};
  std::string memory_key_;
  std::optional<std::string> account_;
  std::optional<std::string> own_id_;
  std::string own_username_;
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
  InstagramKind kind_;
};

std::unique_ptr<NodeTrigger> make_instagram_message_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_instagram_comment_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> instagram_message_trigger_run(RunContext& context, const Json& settings,
                                                                   const Json& input);
std::expected<StepOutput, StepError> instagram_comment_trigger_run(RunContext& context, const Json& settings,
                                                                   const Json& input);

}  // namespace vantrel::nodes
