// The local AI panel's summary of the server (ai_status), the advice on which
// models suit this computer (ai_advice), and what the translate step and the
// planner learn of the model in use.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/json.hpp"
#include "collectors/hardware.hpp"

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::ai {

struct Ai;
struct OllamaError;

inline constexpr char kOllamaDownloadUrl[] = "https://ollama.com/download";
// The installed models an answer lists at most.
inline constexpr std::size_t kMaxListedModels = 1000;
// All of ai_advice's show requests together.
inline constexpr std::chrono::seconds kAdviceShowBudget{30};

RawJson ai_status(Ai& ai, const collectors::Hardware& hardware);
RawJson ai_advice(Ai& ai, const collectors::Hardware& hardware,
                  std::chrono::milliseconds show_budget = kAdviceShowBudget);
RawJson translate_languages_answer(Ai& ai);
std::expected<RawJson, std::string> planner_model_answer(Ai& ai, const collectors::Hardware& hardware);

// The one sentence every local-AI feature shows when the local AI can't answer.
std::string local_ai_problem_text(const OllamaError& error);

void bind_local_ai_status_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::ai
