/*
 * Ties a Telegram bot account to one private chat in three steps. telegram_link_start puts a fresh
 * code into a single process-wide slot, telegram_link_wait polls the live updates until a message
 * carries that code and leaves the chat in the slot, and telegram_link_confirm takes the chat out,
 * greets it and writes it to the credential and the account. The slot's lock is held just for
 * short copies and moves, not while polling or sending. The account id ties the steps together,
 * and a shared cancel flag lets a new start or a cancel end a wait that is already running.
 */
#include "pipelines/auth/telegram_link.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/ids.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/auth/service_clients.hpp"
#include "pipelines/engine/live_events.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "pipelines/nodes/telegram/telegram_trigger.hpp"

namespace vantrel {
namespace {
namespace telegram_link_detail {

using Slot = Guarded<std::optional<PendingTelegramLink>>;

Slot& pending_link() {
  static Slot slot;
  return slot;
}

// What the slot held, taken out; none when it was empty or poisoned.
std::optional<PendingTelegramLink> swap_pending(std::optional<PendingTelegramLink> next) {
  auto slot = pending_link().lock();
  // On a poisoned slot `next` is discarded. A later wait or confirm sees the poisoning as well and
  // asks the user to start over.
  if (slot.poisoned()) return std::nullopt;
  std::optional<PendingTelegramLink> before = std::move(*slot);
  *slot = std::move(next);
  return before;
}

// Accepts an empty link. The wait holds its own share of the flag, so raising it works although
// the link has already left the slot.
void raise(const std::optional<PendingTelegramLink>& link) {
  if (link && link->cancel) link->cancel->store(true);
}

// The pointer refers into `value` and is good only while that object lives unchanged. Null covers
// a missing member as well as one that is not an object.
const Json* object_member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() || !it->is_object() ? nullptr : &*it;
}

std::expected<BotCredential, std::string> telegram_credential(const AccountService& service,
                                                              std::string_view account_id) {
  auto found = bot_credential_for(service, account_id);
  if (!found) return std::unexpected(std::move(found.error().message));
  if (found->second.core.client_id != kTelegramBot) return std::unexpected(kNotATelegramAccount);
  return std::move(found->second);
}

std::expected<std::string, std::string> bot_link(std::string_view username, std::string_view code) {
  // Only the username is encoded, as a path segment; the code goes in unchanged. Username
  // "ops_bot" and code "vantrel-12ab" give "ops_bot?start=vantrel-12ab" after the site.
  auto segment = nodes::encode_path_segment(username);
  if (!segment) return std::unexpected(std::move(segment.error().message));
  return fmt::format("{}{}?start={}", kTelegramLinkSite, *segment, code);
}

// The live connection's sentences that waiting longer can't mend.
bool ends_the_wait(std::string_view error) {
  // Matches on wording, case included. If the live connection's sentences are reworded without
  // these fragments, the wait keeps polling until its time limit instead of ending at once.
  return error.find("Only one can") != std::string_view::npos || error.find("token") != std::string_view::npos ||
         error.find("webhook") != std::string_view::npos;
}

}  // namespace telegram_link_detail
}  // namespace

std::string telegram_link_label(std::string_view bot_username, std::string_view chat_name) {
  if (chat_name.empty()) return fmt::format("@{} \u00b7 not linked to your phone yet", bot_username);
  return fmt::format("@{} \u00b7 sends to {}", bot_username, chat_name);
}

void drop_linked_scope(std::vector<std::string>& scopes) { std::erase(scopes, kTelegramLinkedScope); }

std::optional<LinkedChat> telegram_start_match(const Json& update, std::string_view code) {
  using namespace telegram_link_detail;
  const Json* message = object_member(update, "message");
  if (!message) return std::nullopt;
  const Json* chat = object_member(*message, "chat");
  // Only private chats count, so a code posted in a group doesn't link the whole group.
  if (!chat || !chat->contains("type") || (*chat)["type"] != "private") return std::nullopt;
  const Json* from = object_member(*message, "from");
  if (from && from->contains("is_bot") && (*from)["is_bot"] == true) return std::nullopt;
  const auto text = message->find("text");
  if (text == message->end() || !text->is_string()) return std::nullopt;
  std::string_view said = trim_unicode_space(text->get_ref<const std::string&>());
  // Six is the length of "/start". " /start vantrel-12ab " is trimmed, loses the command, and is
  // trimmed again to "vantrel-12ab"; a code sent alone skips this step.
  if (said.starts_with("/start")) said = trim_unicode_space(said.substr(6));
  // A bare "/start" leaves empty text; refusing an empty code keeps the two from matching each
  // other.
  if (code.empty() || said != code) return std::nullopt;
  const auto id = chat->find("id");
  const auto chat_id = id == chat->end() ? std::nullopt : json_i64(*id);
  if (!chat_id) return std::nullopt;
  LinkedChat linked;
  linked.chat_id = std::to_string(*chat_id);
  linked.name = nodes::telegram_chat_name(from ? *from : Json());
  if (from && from->contains("username") && (*from)["username"].is_string()) {
    linked.username = (*from)["username"].get<std::string>();
  }
  return linked;
}

std::expected<TelegramLinkOffer, std::string> telegram_link_start(const AccountService& service,
                                                                  std::string_view account_id) {
  using namespace telegram_link_detail;
  auto bot = telegram_credential(service, account_id);
  if (!bot) return std::unexpected(bot.error());
  // The prefix has 8 characters and at most 16 of the id follow, so a code is no longer than 24
  // characters.
  const std::string code = kTelegramStartCodePrefix + new_id().substr(0, 16);
  // Built before the slot is touched: if the link can't be made, an earlier pending link stays
  // valid.
  auto link = bot_link(bot->username, code);
  if (!link) return std::unexpected(link.error());
  PendingTelegramLink next{std::string(account_id), code, std::nullopt, std::make_shared<std::atomic<bool>>(false)};
  // The new link is in the slot before the old wait is told to stop, and the swap under one lock
  // gives each replaced link to exactly one caller.
  raise(swap_pending(std::move(next)));
  return TelegramLinkOffer{std::move(*link), code, bot->username};
}

std::expected<std::string, std::string> telegram_link_address(const AccountService& service,
                                                              std::string_view account_id) {
  using namespace telegram_link_detail;
  std::string code;
  {
    auto slot = pending_link().lock();
    if (slot.poisoned() || !*slot || (*slot)->account_id != account_id) return std::unexpected(kLinkPhoneAgain);
    code = (*slot)->code;
  }
  auto bot = bot_credential_for(service, account_id);
  if (!bot) return std::unexpected(std::move(bot.error().message));
  return bot_link(bot->second.username, code);
}

std::expected<LinkedChat, std::string> telegram_link_wait(LiveEventTable& telegram, std::string_view account_id,
                                                          Clock& clock) {
  using namespace telegram_link_detail;
  std::string code;
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    // Copies what the loop needs and releases the lock, so start, cancel and confirm can reach the
    // slot while this waits. The shared flag stays valid after the slot is replaced.
    auto slot = pending_link().lock();
    if (slot.poisoned() || !*slot || (*slot)->account_id != account_id) return std::unexpected(kLinkPhoneAgain);
    code = (*slot)->code;
    cancel = (*slot)->cancel;
  }
  const std::string key = fmt::format("link/{}", account_id);
  const Clock::Monotonic started = clock.monotonic();
  // Cancellation is the preset outcome, which is why the cancel check in the loop can simply
  // break.
  std::expected<LinkedChat, std::string> outcome = std::unexpected(std::string(kTelegramLinkCancelled));
  while (true) {
    if (cancel->load()) break;
    // Measured on the monotonic clock, so changing the system time neither shortens nor extends
    // the wait.
    if (clock.monotonic() - started > kTelegramLinkLimit) {
      outcome = std::unexpected(kNobodyPressedStart);
      break;
    }
    auto taken = start_telegram_live(telegram, account_id, key);
    // Other errors are treated as passing: the loop sleeps and tries again until the limit.
    if (!taken && ends_the_wait(taken.error())) {
      outcome = std::unexpected(std::move(taken.error()));
      break;
    }
    if (taken) {
      std::optional<LinkedChat> found;
      for (const Json& update : taken->events) {
        if ((found = telegram_start_match(update, code))) break;
      }
      if (found) {
        outcome = std::move(*found);
        break;
      }
    }
    clock.sleep_for(kTelegramLinkPoll);
  }
  // Every way out of the loop is a break that leads here, so the subscription is dropped on
  // success, failure and cancellation alike.
  drop_live_subscription(telegram, key);
  if (outcome) {
    auto slot = pending_link().lock();
    // The slot may have been replaced or emptied while polling. Comparing the code as well as the
    // account keeps an old wait from putting its chat into a newer offer for the same account.
    if (!slot.poisoned() && *slot && (*slot)->account_id == account_id && (*slot)->code == code) {
      (*slot)->chat = *outcome;
    }
  }
  return outcome;
}

std::expected<Account, std::string> telegram_link_confirm(const AccountService& service, std::string_view account_id,
                                                          Clock& clock) {
  using namespace telegram_link_detail;
  std::optional<LinkedChat> chat;
  {
    auto slot = pending_link().lock();
    if (slot.poisoned()) return std::unexpected(kLinkPhoneAgain);
    if (*slot && (*slot)->account_id == account_id) {
      chat = std::move((*slot)->chat);
      // Confirming uses up the link, even when no chat has arrived yet, so a second confirm is
      // told to start again.
      slot->reset();
      if (!chat) return std::unexpected(kLinkPhoneAgain);
    } else {
      return std::unexpected(kLinkPhoneAgain);
    }
  }
  nodes::HttpRequest hello;
  hello.method = "POST";
  hello.url = std::string(kTelegramBotApiBase) + "sendMessage";
  hello.body = nodes::JsonBody{Json{{"chat_id", chat->chat_id}, {"text", kTelegramLinkedMessage}}};
  // The greeting goes out before anything is written: if the message can't be sent, credential and
  // account stay as they were.
  if (auto sent = send_account_request(hello, service, account_id, clock.now_ms()); !sent) {
    return std::unexpected(std::move(sent.error().message));
  }
  auto bot = telegram_credential(service, account_id);
  if (!bot) return std::unexpected(bot.error());
  // Only the chat fields change; the rest of the credential just read is written back with them.
  bot->me_chat = chat->chat_id;
  bot->me_name = chat->name;
  std::string secret;
  try {
    secret = bot_credential_json(*bot);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The credential is written before the account, so a failure here leaves the account without the
  // linked label and scope.
  if (auto written = service.secrets().set(account_item_name(account_id), secret); !written) {
    return std::unexpected(written.error());
  }
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(account.error());
  account->email = telegram_link_label(bot->username, chat->name);
  // Removing the scope before adding it leaves exactly one entry when a bot is linked again.
  drop_linked_scope(account->scopes);
  if (!chat->chat_id.empty()) account->scopes.push_back(kTelegramLinkedScope);
  account->updated_ms = clock.now_ms();
  if (auto saved = store_account(service, *account); !saved) return std::unexpected(saved.error());
  forget_account_tokens(service, account_id);
  publish_accounts(service);
  return std::move(*account);
}

// Empties the slot and raises the old link's flag. A running wait notices at its next turn, after
// the current poll and up to 500 ms of sleep.
void telegram_link_cancel() { telegram_link_detail::raise(telegram_link_detail::swap_pending(std::nullopt)); }

OrderedJson telegram_link_offer_json(const TelegramLinkOffer& offer) {
  OrderedJson out;
  out["link"] = offer.link;
  out["code"] = offer.code;
  out["botUsername"] = offer.bot_username;
  return out;
}

// The chat id is left out: telegram_link_confirm takes it from the slot, so the receiver of this
// JSON needn't send it back.
OrderedJson linked_chat_json(const LinkedChat& chat) {
  OrderedJson out;
  out["name"] = chat.name;
  out["username"] = chat.username;
  out["viaCode"] = chat.via_code;
  return out;
}

}  // namespace vantrel
