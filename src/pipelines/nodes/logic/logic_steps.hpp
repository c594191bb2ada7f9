// The logic steps: If / Filter decides which way the data goes, approval asks
// the user, delay waits, merge joins the branches that lead to it. Each hands
// the data on unchanged or merely regrouped; the describe operations say what
// a run does at the step and what a test does there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

inline constexpr char kRejected[] = "Rejected";
inline constexpr char kNoAnswerWithin[] = "No answer within {} hour{}";
inline constexpr char kAsksInApprovals[] =
    "A run stops here and asks you in Approvals (“{}”), waiting up to {} hour{}; a test doesn't ask and goes on as "
    "if you'd approved.";
inline constexpr char kInvalidWait[] = "Invalid wait.";
inline constexpr char kWaitAtMost24Hours[] = "wait at most 24 hours";
inline constexpr char kRunWaits[] = "A run waits {} {}{} here; a test goes straight on.";
inline constexpr char kMergeNote[] =
    "A run waits for every branch that leads here; a test merges the input above, one item per branch.";
inline constexpr char kNotInTheInput[] = "(not in the input)";
inline constexpr std::uint64_t kApprovalDefaultHours = 24;
inline constexpr std::uint64_t kLongestDelayMs = 86'400'000;
inline constexpr std::size_t kShownFieldChars = 60;

// The whole trimmed text as a decimal number: a sign, digits with at most
// one ".", an exponent; never hexadecimal, infinite or not a number.
std::optional<double> parse_finite_number(std::string_view text);
// `field` is none when the input doesn't hold it.
bool evaluate_condition(std::string_view op, const std::optional<Json>& field, std::string_view value,
                        bool match_case);

std::expected<StepOutput, StepError> run_if(RunContext& context, const Json& settings, const Json& input);
std::optional<std::string> describe_if(const Json& settings, const Json& input);

std::expected<StepOutput, StepError> run_approval(RunContext& context, const Json& settings, const Json& input);
std::optional<std::string> describe_approval(const Json& settings, const Json& input);

// amount × unit, when both are readable and the product fits.
std::optional<std::uint64_t> delay_ms(const Json& settings);
std::expected<StepOutput, StepError> run_delay(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> validate_delay(const Json& settings);
// The input is not read; the sentence depends on the settings alone.
std::optional<std::string> describe_delay(const Json& settings, const Json& input);

// `input` is the list of the branches' outputs.
std::expected<StepOutput, StepError> run_merge(RunContext& context, const Json& settings, const Json& input);
std::optional<std::string> describe_merge(const Json& settings, const Json& input);

}  // namespace vantrel::nodes
