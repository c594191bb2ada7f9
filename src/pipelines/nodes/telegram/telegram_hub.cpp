/*
 * Keeps one getUpdates loop running for each started bot account and feeds the answers to the
 * live-event table. start_telegram_hub installs a starter that runs telegram_hub_loop on a
 * detached thread. Each round looks up the bot's credential, polls from the stored offset, queues
 * the updates, stores the next offset and calls wake if anything was new. A failed round is
 * written to the log and the account's status, then waits before the next try. Offsets are kept in
 * the hub, so a later loop for the same bot resumes where the last one stopped.
 */
#include "pipelines/nodes/telegram/telegram_hub.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/thread.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/auth/service_clients.hpp"
#include "pipelines/engine/live_events.hpp"

namespace vantrel {
namespace {
namespace tg_hub {

using std::chrono::milliseconds;

// A sentence may quote an address; the token never reaches a log or a status.
std::string without_token(std::string text, std::string_view token) {
  // An empty token would match at every position, and the loop below would insert without end.
  if (token.empty()) return text;
  // The replacement is three bytes long in UTF-8, so the search resumes just past it.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
    text.replace(at, token.size(), "…");
  }
  return text;
}

std::optional<std::int64_t> update_id_of(const Json& update) {
  if (!update.is_object()) return std::nullopt;
  auto id = update.find("update_id");
  if (id == update.end()) return std::nullopt;
  return json_i64(*id);
}

// The offset that follows an update; the largest id stays as it is, because adding one would
// overflow.
std::int64_t after(std::int64_t id) { return id == std::numeric_limits<std::int64_t>::max() ? id : id + 1; }

std::optional<std::int64_t> stored_offset(TelegramHub& hub, std::string_view account_id) {
  auto offsets = hub.offsets.lock();
  if (offsets.poisoned()) return std::nullopt;
  auto found = offsets->find(account_id);
  if (found == offsets->end()) return std::nullopt;
  return found->second;
}

void store_offset(TelegramHub& hub, std::string_view account_id, std::int64_t offset) {
  auto offsets = hub.offsets.lock();
  if (offsets.poisoned()) return;
  (*offsets)[std::string(account_id)] = offset;
}

bool already_connected(LiveEventTable& live, std::string_view account_id) {
  auto accounts = live.accounts().lock();
  if (accounts.poisoned()) return false;
  auto entry = accounts->find(account_id);
  return entry != accounts->end() && std::holds_alternative<LiveConnected>(entry->second.status);
}

nodes::HttpRequest get_updates_request(const TelegramHub& hub, std::optional<std::int64_t> offset) {
  Json body = {{"timeout", kTelegramLongPollSeconds}, {"allowed_updates", Json::array({"message", "channel_post"})}};
  // Telegram forgets updates below the offset it is given; without one it starts at the earliest
  // it still holds.
  if (offset) body["offset"] = *offset;
  nodes::HttpRequest request;
  request.method = "POST";
  request.url = hub.base + "getUpdates";
  request.body = nodes::JsonBody{std::move(body)};
  return request;
}

// Queues the answer's updates; answers whether any was new.
bool deliver_updates(TelegramHub& hub, LiveEventTable& live, std::string_view account_id, const Json& answer,
                     std::optional<std::int64_t> offset) {
  const Json* result = answer.is_object() && answer.contains("result") ? &answer["result"] : nullptr;
  if (!result || !result->is_array()) return false;
  std::optional<std::int64_t> next = offset;
  bool any_new = false;
  for (const Json& update : *result) {
    const auto id = update_id_of(update);
    if (!id) continue;
    // Offset 100 with updates 100 and 101 gives 102. Taking the maximum keeps the offset from
    // moving back when ids come out of order.
    next = std::max(next.value_or(after(*id)), after(*id));
    // The push stands left of ||, so it runs for every update with an id; the other way round, the
    // first new one would stop the rest from being queued.
    any_new = push_live_event(live, account_id, "telegram", std::to_string(*id), update) || any_new;
  }
  if (next && next != offset) store_offset(hub, account_id, *next);
  return any_new;
}

milliseconds failure_wait(const nodes::HttpError& error, milliseconds backoff) {
  if (error.status == 401 || error.status == 404) return kTelegramRefusedWait;
  if (error.status == 409) return kTelegramConflictWait;
  if (error.status == 429 && error.wait) return milliseconds(*error.wait);
  return backoff;
}

// Sleeps `wait` in slices; answers false as soon as no listener is left.
bool wait_while_listened(LiveEventTable& live, std::string_view account_id, milliseconds wait) {
  // A 300-second wait checks for listeners every 5 seconds, so a loop nobody needs ends within
  // about one slice.
  while (wait.count() > 0) {
    const milliseconds slice = std::min<milliseconds>(wait, kTelegramWaitSlice);
    live.clock().sleep_for(slice);
    wait -= slice;
    if (!has_live_listeners(live, account_id)) return false;
  }
  return true;
}

}  // namespace tg_hub
}  // namespace

Json bot_identity_json(const BotCredential& bot) {
  return Json{{"botId", bot.bot_id}, {"botUsername", bot.username}, {"meChat", bot.me_chat}, {"ownerId", bot.owner_id}};
}

void telegram_hub_loop(std::string account_id, std::shared_ptr<TelegramHub> hub) {
  using namespace tg_hub;
  // Locked once and held until the loop returns, so the table reference below stays valid
  // throughout.
  const std::shared_ptr<LiveEvents> tables = hub->live.lock();
  if (!tables) return;
  LiveEventTable& live = tables->telegram;
  milliseconds backoff = std::chrono::seconds(1);
  while (has_live_listeners(live, account_id)) {
    milliseconds wait{0};
    std::string failure;
    std::string token;
    auto found = bot_credential_for(*hub->accounts, account_id);
    if (!found) {
      failure = found.error().message;
      wait = kTelegramRefusedWait;
    } else {
      token = found->second.core.access_token;
      set_bot_identity(live, account_id, bot_identity_json(found->second));
      const auto offset = stored_offset(*hub, account_id);
      auto answer =
          send_account_request(get_updates_request(*hub, offset), *hub->accounts, account_id, live.clock().now_ms());
      if (answer) {
        // Worked out before set_live_status touches the status that already_connected reads.
        const bool count = !offset && !already_connected(live, account_id);
        set_live_status(live, account_id, std::nullopt, count);
        if (deliver_updates(*hub, live, account_id, answer->json, offset) && hub->wake) hub->wake();
        backoff = std::chrono::seconds(1);
        continue;
      }
      failure = answer.error().message;
      wait = failure_wait(answer.error(), backoff);
    }
    failure = without_token(std::move(failure), token);
    diag("pipelines", kTelegramPollingDiag + failure);
    set_live_status(live, account_id, failure, false);
    // The wait above already used the old value, so plain failures in a row wait 1, 2, 4, 8, 16,
    // 32, then 60 seconds.
    backoff = std::min<milliseconds>(backoff * 2, kTelegramBackoffCap);
    if (!wait_while_listened(live, account_id, wait)) return;
  }
}

void start_telegram_hub(std::shared_ptr<TelegramHub> hub, LiveEvents& live) {
  live.telegram.starter().set([hub = std::move(hub)](std::string account_id) {
    auto held = hub;
    auto running = held->running;
    // Counted before the thread exists, so a waiter can't see zero while a loop is starting; a
    // failed spawn takes it back. The thread holds the counter by its own pointer, because the hub
    // is moved into the loop and may be gone when the loop returns.
    running->fetch_add(1);
    auto thread = spawn_named(kTelegramPollThreadName, [account_id, held, running]() mutable {
      telegram_hub_loop(std::move(account_id), std::move(held));
      running->fetch_sub(1);
    });
    if (thread) {
      thread->detach();
    } else {
      running->fetch_sub(1);
      diag("pipelines", kTelegramPollingDiag + thread.error());
    }
  });
}

}  // namespace vantrel
