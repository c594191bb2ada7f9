/*
 * Looks after sign-ins in the background: ends those past their allowed time, renews credentials
 * and sends notices before an expiry. The constructor starts a thread that alternates between a
 * wait and one pass over the accounts; the destructor interrupts a wait, but lets a running pass
 * finish before it joins. What must be remembered between passes, such as the last renewal and the
 * last reminder, is kept in the stored accounts and not in the watcher.
 */
#include "pipelines/auth/sign_in_watcher.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/thread.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kWarnAheadMs = 259'200'000;

}  // namespace

std::string sign_in_ends_when(std::uint64_t remaining_ms) {
  // Units are rounded down: 90 minutes gives "in 1 hour", 47 hours "in 47 hours", and 71 hours "in
  // 2 days". The two-day limit below means the day count is at least 2.
  const std::uint64_t hours = remaining_ms / kHourMs;
  if (hours == 0) return "within the hour";
  if (hours == 1) return "in 1 hour";
  if (remaining_ms < 2 * kDayMs) return fmt::format("in {} hours", hours);
  return fmt::format("in {} days", remaining_ms / kDayMs);
}

void sign_in_watch_pass(const AccountService& service, std::uint64_t now_ms) {
  auto accounts = list_accounts(service);
  if (!accounts) return;
  for (const Account& listed : *accounts) {
    if (listed.needs_relogin) continue;
    const auto spec = service.providers()(listed.provider);
    const std::string name = spec ? spec->name : "the service";
    if (listed.sign_in_expires_ms && *listed.sign_in_expires_ms <= now_ms) {
      std::string problem = fmt::format("{} ended this sign-in after the time it allows.", name);
      if (listed.provider == "google" && listed.own_client) problem += std::string(" ") + kGoogleTestingNotice;
      (void)service.secrets().set(account_item_name(listed.id), std::nullopt);
      mark_needs_sign_in(service, listed, problem, now_ms);
      continue;
    }
    // The first comparison protects the unsigned subtraction: with the clock set back, the
    // difference would wrap to a huge number and force a renewal.
    if (now_ms >= listed.last_refreshed_ms && now_ms - listed.last_refreshed_ms >= kDayMs) {
      (void)refresh_account(service, listed.id, now_ms, true);
    }
    // Read again because the renewal may have changed the stored account; `listed` is a copy from
    // before it.
    auto account = account_by_id(service, listed.id);
    if (!account || account->needs_relogin || !account->sign_in_expires_ms) continue;
    const std::uint64_t expiry = *account->sign_in_expires_ms;
    // The warning window is 259,200,000 ms, which is three days.
    if (expiry > now_ms + kWarnAheadMs) continue;
    // A reminder time that lies in the future, after the clock was set back, counts as recent, so
    // no notice is sent.
    if (account->reminded_ms && !(now_ms >= *account->reminded_ms && now_ms - *account->reminded_ms >= kDayMs)) {
      continue;
    }
    service.desktop_notice(
        fmt::format("{} sign-in ends soon", name),
        fmt::format("{} stops working {}. In Vantrel, open Pipelines → Accounts and choose Sign in again.",
                    account->email, sign_in_ends_when(expiry > now_ms ? expiry - now_ms : 0)));
    account->reminded_ms = now_ms;
    (void)store_account(service, *account);
  }
}

SignInWatcher::SignInWatcher(std::shared_ptr<AccountService> service, std::shared_ptr<Clock> clock)
    : service_(std::move(service)), clock_(std::move(clock)) {
  // Started in the body, when the members run() uses are already initialised; run() doesn't touch
  // thread_, which is assigned only afterwards.
  auto started = spawn_named("sign-in-watcher", [this] { run(); });
  if (started) {
    thread_ = std::move(*started);
  } else {
    diag("pipelines", "sign-in watcher not started: " + started.error());
  }
}

SignInWatcher::~SignInWatcher() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the change can't slip in between the waiter's check of the flag and
    // its sleep, which would lose the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SignInWatcher::run() {
  std::uint64_t wait_ms = kWatcherFirstPassMs;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (clock_->wait_for(lock, wake_, std::chrono::milliseconds(wait_ms), [this] { return stopping_; })) return;
    }
    sign_in_watch_pass(*service_, clock_->now_ms());
    wait_ms = kWatcherPassMs;
  }
}

}  // namespace vantrel
