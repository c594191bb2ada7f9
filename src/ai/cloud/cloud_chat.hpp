// The cloud chat about this computer: a request is prepared in full (the
// machine data and the chat, filtered) and kept until the user has seen it,
// then sent by its id with the answer streamed as "ai_chat" events.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_send.hpp"
#include "ai/cloud/prepared_requests.hpp"
#include "ai/local_chat.hpp"

namespace vantrel::collectors {
struct LatestSnapshot;
}
namespace vantrel::history {
struct History;
}

namespace vantrel::ai {

// The settings' provider, else Anthropic.
CloudProvider chosen_cloud_provider(const AiSettings& settings);

// What both prepare commands start from: the settings in force, the model
// they name for the provider, and how requests to it are paid (none: the
// provider has neither key nor sign-in).
struct PrepareStart {
  AiSettings settings;
  CloudProvider provider = CloudProvider::anthropic;
  const CloudModel* model = nullptr;
  std::optional<AuthLabel> label;
  bool preview_skipped = false;
};
// `provider` absent: the settings' provider.
std::expected<PrepareStart, std::string> begin_cloud_prepare(Ai& ai, std::optional<CloudProvider> provider);
// The request options of a started prepare; the identifiers unless the user keeps them.
CloudRequestOptions prepare_options(const PrepareStart& start, std::optional<LocalIdentifiers> identifiers,
                                    std::uint64_t now_ms);

// Builds, filters and keeps the request; a provider without key or sign-in
// answers at once, before any sample is needed. Only the settings, the
// snapshot and the map's locks are taken, one at a time.
std::expected<CloudPrepareAnswer, std::string> cloud_prepare(Ai& ai, collectors::LatestSnapshot& latest,
                                                             history::History& history,
                                                             const std::vector<ChatMessage>& messages,
                                                             std::uint64_t now_ms);

// Puts the chat's flag in the running-chats map; answers the flag it replaced.
CancelFlag register_chat_cancel(Ai& ai, const std::string& chat_id, CancelFlag flag);
// Each piece of answer text as an "ai_chat" event of the chat.
CloudTextCallback chat_delta_emitter(std::string chat_id, ChatEventSink emit);
// The closing event of a cloud chat from how its stream ended.
AiChatEvent cloud_chat_closing_event(const std::string& chat_id, const CloudRequest& request,
                                     const CloudSendOutcome& outcome, const CountedUsage& counted);

// Sends a prepared request once. An error here means nothing was sent and no
// event went out; every later failure is in the closing event.
std::expected<void, std::string> cloud_send(Ai& ai, std::string_view request_id, const std::string& chat_id,
                                            bool skip_preview_from_now, const ChatEventSink& emit);

}  // namespace vantrel::ai
