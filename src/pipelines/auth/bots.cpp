/*
 * Connects Discord bots, Discord webhooks and Telegram bots from pasted text. The two add
 * functions check the form of the paste locally, ask the service whether it works, and fill a
 * BotAccountDraft with the credential, a subject that identifies the bot or webhook, and the texts
 * to show. save_bot_account matches the draft by subject against the stored accounts and carries
 * over what must survive a new paste. keep_pasted_account then writes the keyring item before the
 * account row. Nothing is stored until the service has accepted the paste.
 */
#include "pipelines/auth/bots.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/service_errors.hpp"
#include "pipelines/auth/account_checks.hpp"
#include "pipelines/auth/service_clients.hpp"
#include "pipelines/auth/telegram_link.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel {
namespace {
namespace bots_detail {

constexpr std::array<std::string_view, 6> kDiscordWebHosts = {
    "discord.com", "ptb.discord.com", "canary.discord.com", "discordapp.com", "ptb.discordapp.com", "canary.discordapp.com",
};
// Applies to the Telegram getMe call and the webhook check; check_discord_bot isn't passed it.
constexpr std::chrono::seconds kBotCheckLimit{30};

// True for an empty text, so callers check the length separately.
bool is_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string first_api_base(const ProviderSpec& spec) { return spec.api_bases.empty() ? "" : spec.api_bases.front(); }

// Follows the names inward and gives none as soon as a step is absent or isn't an object, or if
// the end isn't a text. With "team": null, the path team, owner_user_id stops at the null. An
// empty text counts as found, so a caller's value_or doesn't replace it.
std::optional<std::string> text_at(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* name : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(name);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// The kind is stored as the core's client id, where save_bot_account reads it again. The largest
// 64-bit time stands for a token without an expiry, so a check against the clock doesn't find it
// due.
OAuthCredential bot_core(std::string_view kind, std::string token, std::string_view scope, std::string account) {
  return OAuthCredential{std::string(kind), std::move(token),   std::nullopt, std::numeric_limits<std::uint64_t>::max(),
                         std::string(scope), std::move(account), std::nullopt};
}

struct WebhookParts {
  std::string id;
  std::string token;
};

// Only the id and token are taken: the check goes to Discord's own API
// address, never to the pasted host.
std::optional<WebhookParts> read_webhook_url(std::string_view pasted) {
  const auto url = Url::parse(trim_unicode_space(pasted));
  if (!url || url->scheme() != "https" || !url->has_host()) return std::nullopt;
  // Whole host names are compared, so a listed name that is merely part of a longer host doesn't
  // pass.
  if (std::find(kDiscordWebHosts.begin(), kDiscordWebHosts.end(), url->hostname()) == kDiscordWebHosts.end()) {
    return std::nullopt;
  }
  const std::string path = url->pathname();
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  // Splits the path after its leading slash: "/api/webhooks/12/ab" gives api, webhooks, 12, ab.
  // Empty parts are kept, so a trailing slash adds an empty last one.
  for (std::string_view rest = std::string_view(path).substr(1);;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.front() != "api") return std::nullopt;
  // Searched for instead of expected in second place, so a versioned path such as
  // /api/v10/webhooks/ is read too.
  const auto hooks = std::find(parts.begin(), parts.end(), "webhooks");
  // The distance counts "webhooks" itself, so 3 means that an id and a token follow. Parts after
  // the token are ignored.
  if (hooks == parts.end() || parts.end() - hooks < 3) return std::nullopt;
  const std::string_view id = hooks[1];
  const std::string_view token = hooks[2];
  if (id.empty() || id.size() > 25 || !is_ascii_digits(id)) return std::nullopt;
  // Besides catching bad pastes, the character checks on id and token let add_discord_webhook put
  // both into an address without escaping them.
  if (token.size() < 20 || token.size() > 200 || has_non_token_char(token)) return std::nullopt;
  return WebhookParts{std::string(id), std::string(token)};
}

// Accepts 50 to 120 characters in exactly three non-empty parts joined by dots. This is a check of
// form only; whether the token works is for Discord to say.
bool is_discord_token_form(std::string_view token) {
  if (token.size() < 50 || token.size() > 120) return false;
  std::size_t parts = 0;
  for (std::string_view rest = token;; ++parts) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || has_non_token_char(part)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The loop's break skips the increment, so `parts` counts dots: "a.b.c" ends with 2, which makes
  // three parts.
  return parts + 1 == 3;
}

// Expects digits, a colon and a secret. The colon's position equals the number of digits, so 3 to
// 20 digits are allowed, and finding it at 0 also rules out an empty number.
bool is_telegram_token_form(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || colon < 3 || colon > 20) return false;
  // Cut at the first colon. A second one would land in the secret and be refused there as a
  // non-token character.
  const std::string_view secret = token.substr(colon + 1);
  return is_ascii_digits(token.substr(0, colon)) && secret.size() >= 20 && secret.size() <= 100 &&
         !has_non_token_char(secret);
}

// A bot without a picture has a null avatar, which text_at reads as none, so no address is made.
std::optional<std::string> discord_avatar_url(const Json& me) {
  const auto id = text_at(me, {"id"});
  const auto avatar = text_at(me, {"avatar"});
  if (!id || !avatar) return std::nullopt;
  auto id_part = nodes::encode_path_segment(*id);
  auto avatar_part = nodes::encode_path_segment(*avatar + ".png");
  if (!id_part || !avatar_part) return std::nullopt;
  return fmt::format("{}/avatars/{}/{}?size=128", kDiscordPictureHost, *id_part, *avatar_part);
}

// Checks run from cheap to costly: the form of the paste first, then two requests that must both
// succeed. The token is a view into the pasted text, which has to stay alive until it is copied
// into the draft.
std::expected<BotAccountDraft, std::string> discord_bot_draft(const AccountService& service, const ProviderSpec& spec,
                                                              std::string_view pasted) {
  std::string_view token = trim_unicode_space(pasted);
  // Takes a whole Authorization value as well: "Bot abc" becomes "abc". A bare "Bot" keeps its
  // text and fails the form check as too short.
  if (token.starts_with("Bot ")) token = trim_unicode_space(token.substr(4));
  if (token.empty()) return std::unexpected(kPasteDiscordToken);
  // Must come before the form check, which would also refuse a webhook address but without saying
  // what was pasted.
  if (token.find("/webhooks/") != std::string_view::npos) return std::unexpected(kWebhookInBotBox);
  if (!is_discord_token_form(token)) return std::unexpected(kNotADiscordToken);

  const std::string base = first_api_base(spec);
  // Turns both 401 and 403 into the refused-token sentence; other failures keep the sentence that
  // came with them.
  auto ask = [&](std::string_view path) -> std::expected<Json, std::string> {
    auto answer = check_discord_bot(service.http(), base, token, path);
    if (answer) return std::move(*answer);
    if (answer.error().status == 401 || answer.error().status == 403) return std::unexpected(kDiscordRefusedToken);
    return std::unexpected(std::move(answer.error().sentence));
  };
  auto me = ask("users/@me");
  if (!me) return std::unexpected(me.error());
  auto application = ask("applications/@me");
  if (!application) return std::unexpected(application.error());

  const auto user_id = text_at(*me, {"id"});
  // The flag must be present, boolean and true. An answer that lacks it isn't taken for a bot's,
  // and testing the type first keeps get<bool> from throwing.
  const Json* is_bot = me->is_object() && me->contains("bot") ? &(*me)["bot"] : nullptr;
  if (!user_id || user_id->empty() || !is_bot || !is_bot->is_boolean() || !is_bot->get<bool>()) {
    return std::unexpected(kNotABotsToken);
  }
  const std::string username = text_at(*me, {"username"}).value_or("");
  // A team's owner goes before the application's own: with team.owner_user_id "5" and owner.id "9"
  // the result is "5". Without either it stays empty.
  std::string owner_id = text_at(*application, {"team", "owner_user_id"})
                             .value_or(text_at(*application, {"owner", "id"}).value_or(""));
  // global_name may be null for an owner without a display name, and the username then takes its
  // place.
  std::string owner_name = text_at(*application, {"owner", "global_name"})
                               .value_or(text_at(*application, {"owner", "username"}).value_or(""));
  const std::string app_name = text_at(*application, {"name"}).value_or("");

  BotAccountDraft draft;
  draft.credential.core = bot_core(kDiscordBot, std::string(token), "discord:bot", username);
  draft.credential.bot_id = *user_id;
  draft.credential.username = username;
  draft.credential.app_id = text_at(*application, {"id"}).value_or(*user_id);
  draft.credential.owner_id = std::move(owner_id);
  // Built from the bot's id and not its token, so a new token for the same bot leads
  // save_bot_account to the same account.
  draft.subject = "bot/" + *user_id;
  draft.line = owner_name.empty() ? fmt::format("{} (bot)", username)
                                  : fmt::format("{} (bot) \u00b7 owned by {}", username, owner_name);
  draft.display_name = app_name.empty() ? username : app_name;
  draft.avatar_url = discord_avatar_url(*me);
  draft.scopes = {"discord:bot"};
  return draft;
}

std::expected<BotAccountDraft, std::string> telegram_bot_draft(const AccountService& service, const ProviderSpec& spec,
                                                               std::string_view pasted) {
  const std::string_view token = trim_unicode_space(pasted);
  if (token.empty()) return std::unexpected(kPasteTelegramToken);
  if (!is_telegram_token_form(token)) return std::unexpected(kNotATelegramToken);
  auto me = telegram_api_request(service.http(), kBotCheckLimit, first_api_base(spec), token, "getMe", Json::object());
  if (!me) {
    // Telegram carries the token in the request path, so an unknown token can come back as 404 as
    // well as 401.
    if (me.error().status == 401 || me.error().status == 404) return std::unexpected(kTelegramRefusedToken);
    return std::unexpected(std::move(me.error().message));
  }
  const Json* id = me->is_object() && me->contains("id") ? &(*me)["id"] : nullptr;
  // Telegram sends the id as a number, not a text, and it can exceed 32 bits.
  const auto bot_id = id ? json_i64(*id) : std::nullopt;
  const Json* is_bot = me->is_object() && me->contains("is_bot") ? &(*me)["is_bot"] : nullptr;
  if (!bot_id || !is_bot || !is_bot->is_boolean() || !is_bot->get<bool>()) return std::unexpected(kTelegramNoBot);
  // An absent id has already returned above, so the 0 is never used.
  const std::string bot = std::to_string(bot_id.value_or(0));
  const std::string username = text_at(*me, {"username"}).value_or("");
  const std::string first_name = text_at(*me, {"first_name"}).value_or("");

  BotAccountDraft draft;
  draft.credential.core = bot_core(kTelegramBot, std::string(token), "telegram:bot", "@" + username);
  draft.credential.bot_id = bot;
  draft.credential.username = username;
  draft.subject = "bot/" + bot;
  // Starts without a linked name. If the stored credential has a link, save_bot_account rebuilds
  // this line and adds the scope.
  draft.line = telegram_link_label(username, "");
  draft.display_name = first_name.empty() ? "@" + username : first_name;
  draft.scopes = {"telegram:bot"};
  return draft;
}

}  // namespace bots_detail
}  // namespace

// Allows ASCII letters, digits, "-" and "_", tested by range so the locale has no influence. An
// empty text gives false, which is why callers also check lengths.
bool has_non_token_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  });
}

// Shared end of the bot and webhook paths. The account is chosen by provider and subject, so
// pasting a known bot again updates its account even without `reconnect`.
std::expected<Account, std::string> save_bot_account(const AccountService& service, const ProviderSpec& provider,
                                                     const std::optional<std::string>& reconnect,
                                                     std::uint64_t now_ms, BotAccountDraft draft) {
  if (reconnect) {
    auto replaced = account_by_id(service, *reconnect);
    if (!replaced) return std::unexpected(replaced.error());
    // `reconnect` only guards the choice and doesn't make it. Without this comparison, another
    // bot's token would add or update a different account and leave the one being reconnected as
    // it was.
    if (replaced->subject != draft.subject) {
      const char* kind = draft.subject.starts_with("webhook/") ? "webhook" : "bot";
      return std::unexpected(fmt::format(kDifferentBot, kind, replaced->display_name));
    }
  }
  std::optional<Account> existing;
  {
    // The database access lives only in this block, so it isn't held during the keyring and
    // network calls below.
    auto access = service.store().access_brief();
    if (!access) return std::unexpected(access.error());
    auto found = query_account_by_subject(access->db(), provider.id, draft.subject);
    if (!found) return std::unexpected(found.error());
    existing = std::move(*found);
  }
  if (existing) {
    // A keyring that can't answer may well hold the phone link: nothing is written over it.
    auto stored = read_bot_credential(service.secrets(), existing->id);
    if (!stored) return std::unexpected(kSignInKeyringUnavailable);
    // The fresh draft knows nothing of a linked chat, so the link is copied over together with the
    // line and scope that show it. Otherwise a new token would silently unlink the chat.
    if (*stored && draft.credential.core.client_id == kTelegramBot && !(*stored)->me_chat.empty()) {
      draft.credential.me_chat = (*stored)->me_chat;
      draft.credential.me_name = (*stored)->me_name;
      draft.line = telegram_link_label(draft.credential.username, draft.credential.me_name);
      draft.scopes.push_back(kTelegramLinkedScope);
    }
  }
  std::optional<std::string> avatar;
  if (draft.avatar_url) avatar = fetch_picture_data_url(*draft.avatar_url, service.http());
  // Keeps the old picture when the download failed, and also when the bot has none now.
  if (!avatar && existing) avatar = existing->avatar;

  Account account;
  // An existing account keeps its id and its creation time, so the keyring item named after that
  // id is overwritten instead of a second one being made.
  account.id = existing ? existing->id : new_id();
  account.provider = provider.id;
  account.subject = draft.subject;
  account.display_name = draft.display_name;
  account.email = draft.line;
  account.avatar = std::move(avatar);
  account.scopes = draft.scopes;
  account.client_id = draft.credential.core.client_id;
  account.created_ms = existing ? existing->created_ms : now_ms;
  account.updated_ms = account.last_refreshed_ms = account.signed_in_ms = now_ms;

  std::string secret;
  try {
    // Writing the JSON may throw. Caught here, it becomes an ordinary error before the keyring or
    // the database has been touched.
    secret = bot_credential_json(draft.credential);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return keep_pasted_account(service, std::move(account), secret);
}

// The secret goes first, so a new account row isn't stored without its keyring item. If the row
// then fails, the error is returned and the item stays written.
std::expected<Account, std::string> keep_pasted_account(const AccountService& service, Account account,
                                                        std::string_view secret) {
  if (auto written = service.secrets().set(account_item_name(account.id), secret); !written) {
    return std::unexpected(written.error());
  }
  if (auto saved = store_account(service, account); !saved) return std::unexpected(saved.error());
  // Tokens remembered from an earlier credential must go before the accounts are published, or the
  // old ones could still be used for this account.
  forget_account_tokens(service, account.id);
  publish_accounts(service);
  return account;
}

// The webhook's own address serves as the check: asking for it shows that id and token belong
// together, and the answer brings its name and channel.
std::expected<Account, std::string> add_discord_webhook(const AccountService& service, std::string_view url,
                                                        const std::optional<std::string>& reconnect,
                                                        std::uint64_t now_ms) {
  using namespace bots_detail;
  auto spec = require_provider(service.providers(), "discord");
  if (!spec) return std::unexpected(spec.error());
  const auto parts = read_webhook_url(url);
  if (!parts) return std::unexpected(kNotAWebhookUrl);

  HttpRequest check;
  // The path is joined directly to the base, which must therefore end in a slash. The token is
  // part of this address, so the address must not appear in messages.
  check.url = fmt::format("{}webhooks/{}/{}", first_api_base(*spec), parts->id, parts->token);
  check.timeout = kBotCheckLimit;
  check.max_body_bytes = kMaxProfileBytes;
  auto sent = service.http().send(check);
  // The client names the host only; the address holds the token.
  if (!sent) return std::unexpected(service_failure_sentence("Discord", sent.error()));
  auto answer = discord_error(*sent);
  if (!answer) {
    // A deleted webhook and a wrong token lead to the same sentence, as the user has to paste a
    // new address either way.
    if (answer.error().status == 401 || answer.error().status == 404) return std::unexpected(kUnknownWebhook);
    return std::unexpected(std::move(answer.error().sentence));
  }
  // The fallback covers an absent or null name; an empty text would be kept.
  const std::string name = text_at(*answer, {"name"}).value_or("Webhook");
  const std::string channel = text_at(*answer, {"channel_id"}).value_or("");

  BotAccountDraft draft;
  draft.credential.core = bot_core(kDiscordWebhook, parts->token, "discord:webhook", name);
  draft.credential.bot_id = parts->id;
  draft.credential.username = name;
  // Stores the address built from the API base, not the one that was pasted, so a pasted query or
  // a different Discord host isn't kept.
  draft.credential.webhook_url = check.url;
  // save_bot_account looks for this prefix to say "webhook" instead of "bot" when a reconnect
  // doesn't match.
  draft.subject = "webhook/" + parts->id;
  draft.line = fmt::format("Webhook: posts to one channel ({})", channel);
  draft.display_name = name;
  draft.scopes = {"discord:webhook"};
  return save_bot_account(service, *spec, reconnect, now_ms, std::move(draft));
}

std::expected<Account, std::string> add_bot_account(const AccountService& service, std::string_view provider,
                                                    std::string_view token,
                                                    const std::optional<std::string>& reconnect,
                                                    std::uint64_t now_ms) {
  using namespace bots_detail;
  auto spec = require_provider(service.providers(), provider);
  if (!spec) return std::unexpected(spec.error());
  // Begins as an error because a value is needed before the branches; each branch either assigns
  // the draft or returns.
  std::expected<BotAccountDraft, std::string> draft = std::unexpected(std::string());
  if (spec->id == "discord") {
    draft = discord_bot_draft(service, *spec, token);
  } else if (spec->id == "telegram") {
    draft = telegram_bot_draft(service, *spec, token);
  } else {
    return std::unexpected(fmt::format("{} doesn't use bot tokens.", spec->name));
  }
  if (!draft) return std::unexpected(draft.error());
  return save_bot_account(service, *spec, reconnect, now_ms, std::move(*draft));
}

}  // namespace vantrel
