/*
 * Keeps live events from chat connections in one queue per listener and hands them out when the
 * listener polls. A poll goes through take, which adds the account and the listener if they are
 * new and has the connection started; push_live_event and set_live_status then bring in its events
 * and state. A table's accounts sit in one map under its lock, which these functions hold while
 * they touch it. An account lasts until has_live_listeners finds that its listeners have stopped
 * polling.
 */
#include "pipelines/engine/live_events.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {
namespace {

std::expected<LiveEventBatch, std::string> take(LiveEventTable& table, std::string_view account_id,
                                                std::string_view key) {
  const std::uint64_t now = table.clock().now_ms();
  bool created = false;
  std::expected<LiveEventBatch, std::string> answer;
  {
    auto accounts = table.accounts().lock();
    if (accounts.poisoned()) return std::unexpected(fmt::format("{} connections poisoned", table.label()));
    auto entry = accounts->find(account_id);
    if (entry == accounts->end()) {
      LiveAccount fresh;
      fresh.key = std::string(account_id);
      fresh.status = LiveConnecting{now};
      entry = accounts->emplace(std::string(account_id), std::move(fresh)).first;
      created = true;
    }
    LiveAccount& account = entry->second;
    auto listener = account.listeners.find(key);
    if (listener == account.listeners.end()) {
      // A new key starts with an empty queue, so it gets events pushed from this poll on, not
      // earlier ones.
      listener = account.listeners.emplace(std::string(key), LiveListener{}).first;
    }
    LiveEventBatch batch;
    batch.events.assign(std::make_move_iterator(listener->second.queue.begin()),
                        std::make_move_iterator(listener->second.queue.end()));
    listener->second.queue.clear();
    // has_live_listeners measures idleness from this stamp, so polling is what keeps a listener.
    listener->second.last_poll_ms = now;
    batch.bot_identity = account.bot_identity;
    batch.connect_count = account.connect_count;
    const bool nothing = batch.events.empty();
    // Status matters only when there is nothing to hand over: queued events go out even if the
    // connection has since failed. While connecting, the answer is an empty batch until more than
    // kStillConnectingAfterMs has passed since since_ms.
    if (const auto* connecting = std::get_if<LiveConnecting>(&account.status);
        connecting && nothing && now > connecting->since_ms + kStillConnectingAfterMs) {
      answer = std::unexpected(fmt::format("Still connecting to {}…", table.label()));
    } else if (const auto* failed = std::get_if<LiveFailed>(&account.status); failed && nothing) {
      answer = std::unexpected(failed->sentence);
    } else {
      answer = std::move(batch);
    }
  }
  // Runs after the lock is released, so that a starter which calls back into this table can take
  // it. Polls that find the account already there don't start it a second time.
  if (created) {
    if (const auto* start = table.starter().get()) (*start)(std::string(account_id));
  }
  return answer;
}

}  // namespace

std::expected<LiveEventBatch, std::string> start_slack_live(LiveEventTable& table, std::string_view account_id,
                                                            std::string_view key) {
  return take(table, account_id, key);
}

std::expected<LiveEventBatch, std::string> start_telegram_live(LiveEventTable& table, std::string_view account_id,
                                                               std::string_view key) {
  return take(table, account_id, key);
}

std::expected<LiveEventBatch, std::string> start_discord_live(LiveEventTable& table, std::string_view account_id,
                                                              std::string_view key) {
  return take(table, account_id, key);
}

void drop_live_subscription(LiveEventTable& table, std::string_view key) {
  auto accounts = table.accounts().lock();
  if (accounts.poisoned()) return;
  // The key comes without its account, so all of them are searched. An account left without
  // listeners stays until has_live_listeners removes it.
  for (auto& [id, account] : *accounts) {
    if (auto it = account.listeners.find(key); it != account.listeners.end()) account.listeners.erase(it);
  }
}

namespace {

// Call with the table's lock held. Answers false for a repeated id and true otherwise, even when
// there was no listener to queue for.
bool queue_live_event(LiveAccount& account, std::optional<std::string> event_id, Json event, std::string_view kind) {
  if (event_id) {
    if (std::find(account.recent_ids.begin(), account.recent_ids.end(), *event_id) != account.recent_ids.end()) {
      return false;
    }
    account.recent_ids.push_back(std::move(*event_id));
    // Ids are forgotten oldest first, so a repeat is caught only while its id is among the last
    // kMaxRecentEventIds.
    if (account.recent_ids.size() > kMaxRecentEventIds) account.recent_ids.pop_front();
  }
  if (event.is_object()) event["envelopeType"] = std::string(kind);
  for (auto& [key, listener] : account.listeners) {
    // Listeners each get their own copy, and one that polls too slowly loses its oldest events,
    // not the newest.
    listener.queue.push_back(event);
    if (listener.queue.size() > kMaxQueuedEvents) listener.queue.pop_front();
  }
  return true;
}

}  // namespace

void push_live_event(LiveEventTable& table, std::string_view account_id, Json event, std::string_view kind) {
  auto accounts = table.accounts().lock();
  if (accounts.poisoned()) return;
  auto entry = accounts->find(account_id);
  if (entry == accounts->end()) return;
  std::optional<std::string> event_id;
  if (event.is_object()) {
    // An id that isn't a string is compared by its JSON text, so 42 and "42" count as the same id.
    // Events without an id skip the repeat check.
    if (auto id = event.find("id"); id != event.end()) event_id = id->is_string() ? id->get<std::string>() : id->dump();
  }
  queue_live_event(entry->second, std::move(event_id), std::move(event), kind);
}

bool push_live_event(LiveEventTable& table, std::string_view account_id, std::string_view kind,
                     std::string_view event_id, Json event) {
  auto accounts = table.accounts().lock();
  if (accounts.poisoned()) return false;
  auto entry = accounts->find(account_id);
  if (entry == accounts->end()) return false;
  return queue_live_event(entry->second, std::string(event_id), std::move(event), kind);
}

bool has_live_listeners(LiveEventTable& table, std::string_view account_id) {
  const std::uint64_t now = table.clock().now_ms();
  auto accounts = table.accounts().lock();
  if (accounts.poisoned()) return false;
  auto entry = accounts->find(account_id);
  if (entry == accounts->end()) return false;
  // A poll may come in after now was read but before the lock was taken, and so carry a later
  // stamp. Adding on its side keeps the unsigned arithmetic from wrapping below zero.
  std::erase_if(entry->second.listeners,
                [&](const auto& item) { return now > item.second.last_poll_ms + kListenerIdleMs; });
  if (!entry->second.listeners.empty()) return true;
  // The remembered ids, identity and connect count go too; the next poll adds the account anew and
  // starts it again.
  accounts->erase(entry);
  return false;
}

void set_live_status(LiveEventTable& table, std::string_view account_id, std::optional<std::string> failure,
                     bool count) {
  auto accounts = table.accounts().lock();
  auto entry = accounts->find(account_id);
  if (entry == accounts->end()) return;
  // A failure leaves connect_count alone, whatever count says.
  if (failure) {
    entry->second.status = LiveFailed{std::move(*failure)};
    return;
  }
  entry->second.status = LiveConnected{};
  if (count) ++entry->second.connect_count;
}

void set_bot_identity(LiveEventTable& table, std::string_view account_id, Json identity) {
  auto accounts = table.accounts().lock();
  auto entry = accounts->find(account_id);
  if (entry != accounts->end()) entry->second.bot_identity = std::move(identity);
}

LiveEventsService live_events_service(std::shared_ptr<LiveEvents> tables, std::shared_ptr<PipelinesStore> store) {
  LiveEventsService service;
  service.subscribe = [tables, store](std::string_view account_id,
                                      std::string_view key) -> std::expected<LiveEventBatch, std::string> {
    std::string provider;
    {
      // The store access ends with this block, before the live table is locked and a starter may
      // run.
      auto access = store->access_brief();
      if (!access) return std::unexpected(access.error());
      auto found = query_account_by_id(access->db(), account_id);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(std::string(kAccountRemoved));
      provider = (*found)->provider;
    }
    if (provider == "slack") return start_slack_live(tables->slack, account_id, key);
    if (provider == "discord") return start_discord_live(tables->discord, account_id, key);
    if (provider == "telegram") return start_telegram_live(tables->telegram, account_id, key);
    return std::unexpected(std::string(kNoLiveEvents));
  };
  service.unsubscribe = [tables](std::string_view key) {
    // Only the key is known here, so all three tables are tried; one without it is left unchanged.
    for (LiveEventTable* table : {&tables->slack, &tables->telegram, &tables->discord}) {
      drop_live_subscription(*table, key);
    }
  };
  return service;
}

}  // namespace vantrel
