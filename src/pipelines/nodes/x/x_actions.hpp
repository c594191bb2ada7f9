// Posting and replying on X. Every post is priced in its question and
// counted as X counts it before anything is spent; a post is answered once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kXApiBase[] = "https://api.x.com/2";
inline constexpr char kXWebBase[] = "https://x.com";
inline constexpr char kXRepliedKey[] = "x-replied";
inline constexpr std::size_t kXRepliedLimit = 500;

inline constexpr char kXNoAccount[] = "Choose an X account in this step's settings, or put it after an X trigger.";
inline constexpr char kXNoTarget[] =
    "There's no post to reply to. Put this after New mention, or give a post's number.";
inline constexpr char kXAlreadyReplied[] =
    "Vantrel already replied to this post. X's automation rules allow one reply per post.";

std::expected<StepOutput, StepError> send_x_post(RunContext& context, const Json& settings, const Json& input,
                                                 std::string question, Json proposal,
                                                 std::optional<std::string> target);
std::expected<StepOutput, StepError> x_post_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> x_reply_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> x_post_validate(const Json& settings);
std::vector<std::string> x_reply_validate(const Json& settings);

// The link of the post a reply answers, when the input's is one of X's own post links for that post.
std::optional<std::string> x_reply_link(const Json& input, const std::string& target);

}  // namespace vantrel::nodes
