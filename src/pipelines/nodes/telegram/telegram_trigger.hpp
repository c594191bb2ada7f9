// The message trigger of a Telegram bot: each check takes what the bot's
// loop queued for it, keeps the new messages that pass its filters and hands
// each on as a TelegramMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kTelegramNoAccount[] = "Connect this trigger to a Telegram bot's messages.";
inline constexpr char kTelegramLinkPhoneFirst[] =
    "Link your phone first: Pipelines → Accounts → Telegram → Link my phone.";
inline constexpr std::size_t kTelegramPerCheck = 25;
inline constexpr std::size_t kTelegramRecentIds = 1'000;
inline constexpr char kTelegramLinkHost[] = "https://t.me/";

class TelegramMessageTrigger final : public NodeTrigger {
 public:
  TelegramMessageTrigger(const Json& settings, const TriggerContext& context);
  ~TelegramMessageTrigger() override;

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;

 private:
  std::string key_;
  std::string memory_key_;
  std::deque<std::int64_t> recent_ids_;
  std::optional<std::string> account_;
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
};

std::unique_ptr<NodeTrigger> make_telegram_trigger(const Json& settings, const TriggerContext& context);

// The name of a Telegram user or chat: first and last name, else the title,
// else "@username", else "".
std::string telegram_chat_name(const Json& object);

// The record a trigger hands on for one update, given the bot's username.
Json telegram_message(const Json& update, std::string_view bot_username);

// A signed decimal with an optional "+" or "-" that fits 64 bits.
std::optional<std::int64_t> telegram_integer(std::string_view text);

std::expected<StepOutput, StepError> telegram_message_trigger_run(RunContext& context, const Json& settings,
                                                                  const Json& input);

}  // namespace vantrel::nodes
