// The mention and posts triggers: each check asks X only for posts newer than
// the last one it saw, and remembers who the account and the watched user are,
// since X bills every request and every post read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {

inline constexpr char kXNoTriggerAccount[] = "Connect this trigger to an X account.";
inline constexpr char kXNoUsername[] = "Write whose posts to watch (a username).";
inline constexpr char kXUnknownAccount[] = "X has no account @{}.";
inline constexpr char kXNoOwnId[] = "X didn't say which user this account is.";
inline constexpr std::size_t kXPostsPerCheck = 100;
inline constexpr std::size_t kXPagesPerCheck = 3;
// A check asks nothing new once this long has gone by; what it didn't reach waits.
inline constexpr std::uint64_t kXCheckTimeMs = 60'000;

enum class XMode { mentions, posts };

struct XPostContext {
  std::string change;
  std::string me;
  XMode mode = XMode::mentions;
  std::string contains;  // lower case
  const Json* users = nullptr;
};

class XTrigger final : public NodeTrigger {
 public:
  XTrigger(const Json& settings, const TriggerContext& context, XMode mode);
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;
  std::optional<std::uint64_t> wait_until() override { return guard_.wait_until(); }

 private:
  SlowDownGuard guard_{"X", true};
  std::string memory_key_;
  std::optional<std::string> account_;
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
  XMode mode_;
};

std::optional<Json> x_post_record(const Json& post, const XPostContext& context);
Json x_sample_post(XMode mode, std::uint64_t at_ms);

std::unique_ptr<NodeTrigger> make_x_mention_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_x_posts_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> x_mention_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> x_posts_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> x_posts_validate(const Json& settings);
// "Check every" of both triggers, with what a check costs.
Json x_every_setting();

}  // namespace vantrel::nodes
