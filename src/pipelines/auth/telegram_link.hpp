// Linking a Telegram bot to the user's phone: a one-time code in a link to
// the bot, a wait for the private "/start <code>" that it sends, and, once
// the user confirms who pressed Start, the chat kept in the bot's credential.
// One link is pending at a time, for the whole program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/accounts/accounts.hpp"

namespace vantrel {

class AccountService;
class Clock;
class LiveEventTable;

inline constexpr char kTelegramLinkedScope[] = "telegram:linked";
inline constexpr char kLinkPhoneAgain[] = "Click Link my phone again.";
inline constexpr char kNotATelegramAccount[] = "That isn't a Telegram account.";
inline constexpr char kTelegramLinkCancelled[] = "cancelled";
inline constexpr char kNobodyPressedStart[] = "Nobody pressed Start in the bot within five minutes. Try again.";
inline constexpr char kTelegramLinkedMessage[] =
    "Vantrel is linked to this chat. Your pipelines can now send you messages here.";
inline constexpr char kTelegramLinkSite[] = "https://t.me/";
inline constexpr char kTelegramStartCodePrefix[] = "vantrel-";
inline constexpr std::chrono::seconds kTelegramLinkLimit{300};
inline constexpr std::chrono::milliseconds kTelegramLinkPoll{500};

struct LinkedChat {
  std::string chat_id;  // decimal
  std::string name;
  std::string username;  // without "@"; empty when the sender has none
  bool via_code = true;
};

struct PendingTelegramLink {
  std::string account_id;
  std::string code;
  std::optional<LinkedChat> chat;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct TelegramLinkOffer {
  std::string link;
  std::string code;
  std::string bot_username;
};

// "@<bot> · sends to <name>", or "@<bot> · not linked to your phone yet".
std::string telegram_link_label(std::string_view bot_username, std::string_view chat_name);
void drop_linked_scope(std::vector<std::string>& scopes);

// The chat of a private message from a person that carries the code: as
// "/start <code>" or alone. A bare "/start" is anyone who found the bot.
std::optional<LinkedChat> telegram_start_match(const Json& update, std::string_view code);

// Replaces any pending link (its wait ends with "cancelled").
std::expected<TelegramLinkOffer, std::string> telegram_link_start(const AccountService& service,
                                                                  std::string_view account_id);
// The bot link of the pending link, for the opener.
std::expected<std::string, std::string> telegram_link_address(const AccountService& service,
                                                              std::string_view account_id);
// Watches the bot's live updates every 500 ms of `clock` for five minutes.
std::expected<LinkedChat, std::string> telegram_link_wait(LiveEventTable& telegram, std::string_view account_id,
                                                          Clock& clock);
// Sends the first message, keeps the chat and marks the account linked.
std::expected<Account, std::string> telegram_link_confirm(const AccountService& service, std::string_view account_id,
                                                          Clock& clock);
void telegram_link_cancel();

OrderedJson telegram_link_offer_json(const TelegramLinkOffer& offer);
OrderedJson linked_chat_json(const LinkedChat& chat);

}  // namespace vantrel
