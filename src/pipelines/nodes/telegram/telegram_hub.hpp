// The Telegram long-polling loops: one thread per listened bot asks Telegram
// for its updates (getUpdates) and queues each in the live-event table, where
// the message triggers take them. A loop ends when its bot has no listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace vantrel {

class AccountService;
struct BotCredential;
struct LiveEvents;

inline constexpr char kTelegramBotApiBase[] = "https://api.telegram.org/";
inline constexpr char kTelegramPollThreadName[] = "telegram-poll";
inline constexpr char kTelegramPollingDiag[] = "Telegram polling: ";
inline constexpr std::int64_t kTelegramLongPollSeconds = 25;
inline constexpr std::chrono::seconds kTelegramPollLimit{35};
inline constexpr std::chrono::seconds kTelegramWaitSlice{5};
inline constexpr std::chrono::seconds kTelegramRefusedWait{300};
inline constexpr std::chrono::seconds kTelegramConflictWait{30};
inline constexpr std::chrono::seconds kTelegramBackoffCap{60};

struct TelegramHub {
  TelegramHub(std::string base, std::shared_ptr<AccountService> accounts, std::weak_ptr<LiveEvents> live,
              std::function<void()> wake)
      : base(std::move(base)), accounts(std::move(accounts)), live(std::move(live)), wake(std::move(wake)) {}

  std::string base;  // the Bot API address, ending in "/"
  std::shared_ptr<AccountService> accounts;
  // The tables own the starter, which owns the hub: held weakly back.
  std::weak_ptr<LiveEvents> live;
  std::function<void()> wake;  // tells the scheduler new events wait
  // The offset of each bot's next getUpdates; it outlives the loops.
  Guarded<std::map<std::string, std::int64_t, std::less<>>> offsets;
  // Loops whose thread still runs, for tests to wait on.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

// {"botId", "botUsername", "meChat", "ownerId"}, all texts.
Json bot_identity_json(const BotCredential& bot);

// One bot's loop; returns when no listener of the account is left.
void telegram_hub_loop(std::string account_id, std::shared_ptr<TelegramHub> hub);

// Fills the Telegram table's starter: each new connection gets a loop on a
// thread of its own.
void start_telegram_hub(std::shared_ptr<TelegramHub> hub, LiveEvents& live);

}  // namespace vantrel
