// Goes over every account once an hour: marks sign-ins that have ended,
// renews each credential once a day so refresh tokens stay alive and dead
// ones are found early, and warns at most daily when a sign-in ends soon.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vantrel {

class AccountService;
class Clock;

inline constexpr std::uint64_t kWatcherFirstPassMs = 60'000;
inline constexpr std::uint64_t kWatcherPassMs = 3'600'000;

// One pass at `now_ms`.
void sign_in_watch_pass(const AccountService& service, std::uint64_t now_ms);
// "within the hour", "in 1 hour", "in <H> hours" below two days, else "in <D> days".
std::string sign_in_ends_when(std::uint64_t remaining_ms);

// The watcher's own thread, waiting on `clock` between passes.
class SignInWatcher {
 public:
  SignInWatcher(std::shared_ptr<AccountService> service, std::shared_ptr<Clock> clock);
  // Stops at the next wait and joins.
  ~SignInWatcher();
  SignInWatcher(const SignInWatcher&) = delete;
  SignInWatcher& operator=(const SignInWatcher&) = delete;

 private:
  void run();

  std::shared_ptr<AccountService> service_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vantrel
