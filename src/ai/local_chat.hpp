// Chat with the local AI: one streamed exchange with the server's /api/chat,
// the NDJSON line splitter it reads with, the ai_chat event the page follows,
// and the turn that ties them to the work queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ollama_client.hpp"
#include "base/json.hpp"

namespace vantrel {
class Clock;
}
namespace vantrel::platform {
class AppHandle;
}

namespace vantrel::ai {

class AiWaiter;

struct Ai;

inline constexpr char kAnswerStopped[] = "the answer stopped before it finished";
inline constexpr char kBadChatLine[] = "bad chat line: ";
// Far above any real line of the stream; a longer one ends the exchange.
inline constexpr std::size_t kChatLineMaxBytes = 4 * 1024 * 1024;
inline constexpr char kChatLineTooLong[] =
    "the answer held a line longer than 4 MiB, far more than any real answer, so Vantrel stopped reading it";
inline constexpr std::chrono::milliseconds kChatWatchEvery{200};
inline constexpr std::chrono::seconds kChatSlowNotice{10};
inline constexpr std::chrono::seconds kHeldTurnFor{5};

struct ChatStats {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;
  bool operator==(const ChatStats&) const = default;
};

// Appends `bytes` to `buffer` and takes out every complete line, decoded as
// UTF-8 (bad sequences replaced), trimmed, empty ones dropped.
std::vector<std::string> take_complete_lines(std::string& buffer, std::string_view bytes);
// The same, each line handed to `take` as it is found (a view into `buffer`,
// good for the call only); `take` answering false leaves the lines after it
// in `buffer` and answers false.
bool for_each_complete_line(std::string& buffer, std::string_view bytes,
                            const std::function<bool(std::string_view line)>& take);
// What is left at the end of a stream, read the same way; empties `buffer`.
std::optional<std::string> take_last_line(std::string& buffer);

// A piece of answer text, or none: the server hasn't started answering after 10 s.
using ChatProgress = std::function<void(std::optional<std::string_view> piece)>;

// One exchange. Blocks until the answer ends, fails, or `cancel` turns true
// (seen within 200 ms of `clock` once sending began).
std::expected<ChatStats, OllamaError> stream_local_chat(const std::vector<ChatMessage>& messages,
                                                        const std::string& model, const OllamaClient& endpoint,
                                                        const std::atomic<bool>& cancel, const ChatProgress& progress,
                                                        Clock& clock);

// The payload of the page event "ai_chat".
struct AiChatEvent {
  AiChatEvent() = default;
  explicit AiChatEvent(std::string turn_id) : id(std::move(turn_id)) {}

  std::string id;
  std::optional<std::string> delta;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;
  std::optional<ChatStats> stats;
  bool waiting = false;
  bool queued = false;
};

RawJson write_ai_chat_event(const AiChatEvent& event);
// The one writer of "ai_chat"; a failure to send is dropped.
void emit_ai_chat_event(platform::AppHandle& app, const AiChatEvent& event);

// The "messages" argument: objects {role, content} or [role, content] pairs.
std::expected<std::vector<ChatMessage>, std::string> read_chat_messages(const Json& value);
std::string machine_chat_system_prompt(const Json& machine_data);

// One chat turn as the page asked it.
struct ChatTurn {
  std::string id;
  std::vector<ChatMessage> messages;
  // Keeps the AI turn for a follow-up when the answer succeeds.
  bool keep_turn = true;
};

// Builds the system prompt once the model is chosen; its error ends the turn as Other.
using ChatPromptSource = std::function<std::expected<std::string, std::string>()>;
using ChatEventSink = std::function<void(const AiChatEvent& event)>;

// The whole turn: register, choose the model, build the prompt, wait for the
// AI turn (or take the held one), stream, hand the turn on, send the final event.
// The turn a chat answer kept: any, or only the one kept under `id`.
std::unique_ptr<AiWaiter> take_held_turn(Ai& ai, std::optional<std::string_view> id);

void run_local_chat_turn(Ai& ai, const ChatTurn& turn, const ChatPromptSource& prompt, const ChatEventSink& emit);

}  // namespace vantrel::ai
