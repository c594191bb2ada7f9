// Texts sent through the user's Telegram bot: the send action, the phone
// notification, and what the photo and file sends share with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel::nodes {

inline constexpr char kTelegramBadRecipient[] = "“To” is me, a chat ID (a number), or a channel's @username.";
inline constexpr char kTelegramNoBot[] =
    "Choose a Telegram bot in this step's settings, or put it after a Telegram trigger.";
inline constexpr char kTelegramEmptyMessage[] = "There's nothing to send: the message is empty.";
inline constexpr char kTelegramWriteMessage[] = "Write the message";
inline constexpr char kTelegramPartsSent[] = " The first {} of {} parts were sent.";
inline constexpr std::size_t kTelegramMessageLimit = 4096;
inline constexpr std::uint64_t kChatTriggerIntervalMs = 20'000;

// "me", a chat id (a JSON integer) or "@name".
std::expected<Json, StepError> read_telegram_recipient(std::string_view text);
// "you", "chat 12345", or the text as it is.
std::string telegram_recipient_words(const Json& recipient);
// The channel's public link when the would-do object's "to" is "@name".
std::optional<std::string> telegram_channel_link(const Json& would_do);
// Pieces of at most `limit` characters, cut after a line break in the
// second half of a piece when there is one.
std::vector<std::string> split_message_text(std::string_view text, std::size_t limit);
// The length of a text in UTF-16 code units, as Telegram counts offsets.
std::size_t utf16_length(std::string_view text);

// Sends for the step's account through the host; answers the answer's "result".
std::expected<Json, HttpError> telegram_result_request(const RunContext& context, HttpRequest request);

std::expected<StepOutput, StepError> telegram_send_message(RunContext& context, const Json& settings,
                                                           const Json& input, Json recipient, std::string message,
                                                           std::string question, std::string title);

std::expected<StepOutput, StepError> telegram_send_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> telegram_send_validate(const Json& settings);
std::expected<StepOutput, StepError> telegram_notify_phone_run(RunContext& context, const Json& settings,
                                                               const Json& input);
std::vector<std::string> dm_me_validate(const Json& settings);
std::optional<std::uint64_t> chat_trigger_interval(const Json& settings);

// The Telegram sending actions' record: the kind's own settings, then
// confirm, practice and retries.
NodeSpec telegram_send_kind(std::string type_id, std::string name, std::string description, std::string icon,
                            Json schema, Json defaults);
// The photo kind for "telegram.action.photo", the file kind for any other id.
NodeSpec telegram_file_send_kind(std::string type_id);

}  // namespace vantrel::nodes
