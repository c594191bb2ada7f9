// Accounts added from a paste: a Discord webhook's address, or a Discord or
// Telegram bot's token. The paste is checked, the service says whose it is,
// and the account is saved like a signed-in one; the token lives only in the
// account's keyring item.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"

namespace vantrel {

class AccountService;

inline constexpr char kNotAWebhookUrl[] =
    "That doesn't look like a Discord webhook URL (https://discord.com/api/webhooks/\u2026).";
inline constexpr char kUnknownWebhook[] =
    "Discord doesn't know that webhook (it was deleted, or the URL is cut short). Copy it again.";
inline constexpr char kPasteDiscordToken[] =
    "Paste your bot's token (Developer Portal \u2192 your app \u2192 Bot \u2192 Reset Token).";
inline constexpr char kWebhookInBotBox[] = "That's a webhook URL. Paste it in the webhook box below.";
inline constexpr char kNotADiscordToken[] =
    "That doesn't look like a Discord bot token. Copy it from your app's Bot page (Reset Token).";
inline constexpr char kDiscordRefusedToken[] = "Discord didn't accept that token. Copy it again (Bot \u2192 Reset Token).";
inline constexpr char kNotABotsToken[] = "That token isn't a bot's. Copy it from your app's Bot page.";
inline constexpr char kPasteTelegramToken[] = "Paste the token @BotFather gave you.";
inline constexpr char kNotATelegramToken[] =
    "That doesn't look like a Telegram bot token (a number, a colon, then letters, such as 123456:ABC\u2026).";
inline constexpr char kTelegramRefusedToken[] = "Telegram didn't accept that token. Copy it again from @BotFather.";
inline constexpr char kTelegramNoBot[] = "Telegram didn't say which bot that token is for.";
inline constexpr char kDifferentBot[] =
    "That's a different {} than {}. Paste the token of the same one, or add it as a new account.";
inline constexpr char kDiscordPictureHost[] = "https://cdn.discordapp.com";

// Any byte outside letters, digits, "-" and "_".
bool has_non_token_char(std::string_view text);

// What a checked paste makes of an account, before it is saved.
struct BotAccountDraft {
  BotCredential credential;
  std::string subject;
  std::string line;  // the card's second line, kept as the account's email
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::vector<std::string> scopes;
};

// The one save both commands end with: the same bot or webhook updates its
// row, a Telegram bot keeps its phone link, the token goes to the keyring
// before the row. `reconnect` must name an account of the same subject.
std::expected<Account, std::string> save_bot_account(const AccountService& service, const ProviderSpec& provider,
                                                     const std::optional<std::string>& reconnect,
                                                     std::uint64_t now_ms, BotAccountDraft draft);

// The secret into the account's keyring item first, then the row; the page
// hears of it. A secret that can't be written leaves the row as it was.
std::expected<Account, std::string> keep_pasted_account(const AccountService& service, Account account,
                                                        std::string_view secret);

std::expected<Account, std::string> add_discord_webhook(const AccountService& service, std::string_view url,
                                                        const std::optional<std::string>& reconnect,
                                                        std::uint64_t now_ms);
std::expected<Account, std::string> add_bot_account(const AccountService& service, std::string_view provider,
                                                    std::string_view token,
                                                    const std::optional<std::string>& reconnect,
                                                    std::uint64_t now_ms);

}  // namespace vantrel
