// The page's commands over the local AI's work: the Work Queue, the chat,
// and app descriptions.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ai/descriptions.hpp"
#include "base/json.hpp"

namespace vantrel {
struct Pipelines;
}
namespace vantrel::collectors {
struct LatestSnapshot;
}
namespace vantrel::commands {
class CommandRegistry;
}
namespace vantrel::history {
struct History;
}
namespace vantrel::platform {
class AppHandle;
}

namespace vantrel::ai {

struct Ai;
struct AiChatEvent;

// What the page asked in one ai_chat call.
struct AiChatCall {
  std::string id;
  std::vector<ChatMessage> messages;
  std::optional<std::string> topic;
  std::optional<std::string> pipeline_id;
  bool focus = false;
};

// Any state may be missing; the turn then ends with the sentence it leads to.
struct AiChatStates {
  collectors::LatestSnapshot* latest = nullptr;
  history::History* history = nullptr;
  Pipelines* pipelines = nullptr;
};

void ai_chat(Ai& ai, const AiChatStates& states, const AiChatCall& call,
             const std::function<void(const AiChatEvent&)>& emit);

std::expected<RawJson, std::string> ai_describe(Ai& ai, collectors::LatestSnapshot& latest, history::History& history,
                                                const Subject& subject, bool refresh, bool use_web);

void bind_local_ai_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::ai
