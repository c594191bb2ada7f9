// The live-event tables of the chat services: per account the connection's
// state, per trigger a queue of events waiting to be taken. The connections
// (Slack Socket Mode, the Telegram hub, the Discord gateway) fill the queues;
// a trigger's check takes them.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/set_once.hpp"

namespace vantrel {

class Clock;
class PipelinesStore;

inline constexpr char kNoLiveEvents[] = "That account has no live events.";
inline constexpr std::uint64_t kStillConnectingAfterMs = 30'000;
inline constexpr std::size_t kMaxRecentEventIds = 2'000;
inline constexpr std::size_t kMaxQueuedEvents = 500;
inline constexpr std::uint64_t kListenerIdleMs = 300'000;

struct LiveConnecting {
  std::uint64_t since_ms = 0;
};
struct LiveConnected {};
struct LiveFailed {
  std::string sentence;
};
using LiveStatus = std::variant<LiveConnecting, LiveConnected, LiveFailed>;

struct LiveListener {
  std::deque<Json> queue;  // oldest first
  std::uint64_t last_poll_ms = 0;
};

struct LiveAccount {
  std::string key;
  std::deque<std::string> recent_ids;
  LiveStatus status;
  Json bot_identity;  // null until the connection learns it
  std::map<std::string, LiveListener, std::less<>> listeners;
  std::uint64_t connect_count = 0;
};

// Starts one account's connection and returns at once; the connection runs
// until no listener of the account remains.
using LiveConnectionStarter = std::function<void(std::string account_id)>;

class LiveEventTable {
 public:
  LiveEventTable(std::string label, Clock& clock) : label_(std::move(label)), clock_(clock) {}

  const std::string& label() const { return label_; }
  Clock& clock() const { return clock_; }
  Guarded<std::map<std::string, LiveAccount, std::less<>>>& accounts() { return accounts_; }
  // Filled by the service's connection; until then a take starts nothing.
  SetOnce<LiveConnectionStarter>& starter() { return starter_; }

 private:
  std::string label_;
  Clock& clock_;
  Guarded<std::map<std::string, LiveAccount, std::less<>>> accounts_;
  SetOnce<LiveConnectionStarter> starter_;
};

// The three tables.
struct LiveEvents {
  explicit LiveEvents(Clock& clock) : slack("Slack", clock), telegram("Telegram", clock), discord("Discord", clock) {}
  LiveEventTable slack;
  LiveEventTable telegram;
  LiveEventTable discord;
};

// Takes what waits for `key` on the account, registering the key on its
// first take; the account's first take starts its connection.
std::expected<LiveEventBatch, std::string> start_slack_live(LiveEventTable& table, std::string_view account_id,
                                                            std::string_view key);
std::expected<LiveEventBatch, std::string> start_telegram_live(LiveEventTable& table, std::string_view account_id,
                                                               std::string_view key);
std::expected<LiveEventBatch, std::string> start_discord_live(LiveEventTable& table, std::string_view account_id,
                                                              std::string_view key);
void drop_live_subscription(LiveEventTable& table, std::string_view key);

// The connection side.
// Queues the event for every listener of the account unless its id was seen.
void push_live_event(LiveEventTable& table, std::string_view account_id, Json event, std::string_view kind);
// The same under an id the caller names; answers whether it was new (not a
// repeat, and the account still has an entry).
bool push_live_event(LiveEventTable& table, std::string_view account_id, std::string_view kind,
                     std::string_view event_id, Json event);
// Drops listeners idle for over 300 s first. With none left the account's
// entry goes too, so the next take starts a new connection.
bool has_live_listeners(LiveEventTable& table, std::string_view account_id);
// No sentence: connected, counted once more when `count` is set.
void set_live_status(LiveEventTable& table, std::string_view account_id, std::optional<std::string> failure,
                     bool count);
void set_bot_identity(LiveEventTable& table, std::string_view account_id, Json identity);

// The host's live-events slot: the account's provider picks the table.
LiveEventsService live_events_service(std::shared_ptr<LiveEvents> tables, std::shared_ptr<PipelinesStore> store);

}  // namespace vantrel
