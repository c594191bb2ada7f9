// The local AI's suggestions after an answer: it is shown the question, its
// answer and what Vantrel could do here, and the few actions it picks from
// that list become proposal cards.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/cards.hpp"
#include "base/json.hpp"

namespace vantrel::ai {
struct Ai;
}
namespace vantrel::collectors {
struct LatestSnapshot;
}

namespace vantrel::actions {

inline constexpr char kAskLabel[] = "Ask";
inline constexpr char kUnusableAnswer[] = "unusable answer: {}";
inline constexpr std::size_t kMaxModelAnswerBytes = 64 * 1024;
inline constexpr std::size_t kMaxPromptChars = 2000;
inline constexpr std::size_t kMaxReasonChars = 300;
inline constexpr std::size_t kMaxChosen = 3;

struct ModelAction {
  std::string target;
  std::string reason;
};

std::string suggestion_prompt();
// `ids` in byte order.
Json suggestion_schema(const std::vector<std::string>& ids);
// The compact user message: possibleActions, question, yourAnswer.
std::string suggestion_message(const Json& possible, std::string_view question, std::string_view answer);
// The model's actions; the error says what is wrong with the text.
std::expected<std::vector<ModelAction>, std::string> read_model_actions(std::string_view text);
// The first three known, different targets with their cleaned reasons.
std::vector<std::pair<Candidate, std::string>> choose_actions(const std::vector<ModelAction>& actions,
                                                              const CandidateSet& candidates);

// {"proposals":[…],"note":null}, or the sentence for the user.
std::expected<RawJson, std::string> actions_propose(Actions& actions, ai::Ai& ai, collectors::LatestSnapshot& latest,
                                                    std::string_view question, std::string_view answer,
                                                    const std::optional<std::string>& turn_id,
                                                    const CardContext& context);

}  // namespace vantrel::actions
