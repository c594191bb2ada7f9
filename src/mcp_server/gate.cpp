/*
 * Decides whether an AI app's call may go on, and records what became of it. A call's thread can
 * block in Consents until another thread answers, the time runs out or the call is dropped; one
 * mutex and one condition variable serve both the questions and the pairing turn. Pairing takes
 * the turn, asks, and stores a grant in the settings, which later calls look up. The rate limit,
 * settings and activity log each have their own lock in AiAppsState, and the settings lock is not
 * held while the user is being asked.
 */
#include "mcp_server/gate.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "mcp_server/ai_apps.hpp"

namespace vantrel::mcp_server {
namespace {
namespace gate_detail {

// A wait for the user also ends when its call is dropped; a dropped call
// that nobody woke is noticed within this.
constexpr std::chrono::milliseconds kCancelCheck{1000};

// Waits on `clock` until `done` or `deadline` (none: no limit), looking at
// `done` again at least every kCancelCheck.
void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock& clock,
                std::optional<Clock::Monotonic> deadline, const std::function<bool()>& done) {
  // Checked before the deadline, so an answer that is already there counts even if the time has
  // just passed. `done` is called with the lock held.
  while (!done()) {
    auto slice = kCancelCheck;
    if (deadline) {
      const auto now = clock.monotonic();
      if (now >= *deadline) return;
      // Rounded up, because a remainder of 0.4 ms cut to 0 would make the loop spin until the
      // deadline.
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    clock.wait_for(lock, cv, slice, done);
  }
}

// Held while a pairing question waits, released on every way out.
class PairingTurn {
 public:
  // Doesn't take the turn itself: create it only after take_pairing_turn returned true, or it
  // would end another call's turn.
  explicit PairingTurn(Consents& consents) : consents_(consents) {}
  ~PairingTurn() { consents_.end_pairing_turn(); }
  PairingTurn(const PairingTurn&) = delete;
  PairingTurn& operator=(const PairingTurn&) = delete;

 private:
  Consents& consents_;
};

// The same client started by a different launcher counts as a different app and needs its own
// grant.
bool same_app(const Grant& grant, std::string_view client, std::string_view launcher) {
  return grant.client == client && grant.launcher == launcher;
}

}  // namespace gate_detail
}  // namespace

using namespace gate_detail;

Decision Consents::ask(ConsentRequest request, std::chrono::milliseconds wait, Clock& clock,
                       const std::atomic<bool>& cancelled, const std::function<void()>& changed) {
  const std::uint64_t registered = clock.now_ms();
  // Due when the question says it expires, however long the telling takes.
  const Clock::Monotonic deadline = clock.monotonic() + wait;
  // Keeps ids apart within one millisecond: two questions at 5000 could become q5000-0 and
  // q5000-1.
  const std::uint64_t number = counter_.fetch_add(1);
  request.id = fmt::format("q{}-{}", registered, number);
  request.created_ms = clock.now_ms();
  request.expires_ms = request.created_ms + static_cast<std::uint64_t>(wait.count());
  const std::string id = request.id;
  auto entry = std::make_shared<Waiting>();
  entry->request = std::move(request);
  {
    std::lock_guard lock(mutex_);
    auto [place, inserted] = waiting_.try_emplace(id, entry);
    if (!inserted) {
      // The replaced question's thread wakes and returns no_answer; it leaves the new entry alone
      // because it compares pointers before erasing.
      place->second->closed = true;
      place->second = entry;
      changed_.notify_all();
    }
  }
  // Called without mutex_, so the callback may read waiting(), which locks it. An answer given
  // during the callback isn't lost, since the wait looks at the reply before sleeping.
  if (changed) changed();

  std::unique_lock lock(mutex_);
  wait_until(lock, changed_, clock, deadline,
             [&] { return entry->reply.has_value() || entry->closed || cancelled.load(); });
  // A reply wins over a cancellation that arrives at the same time; without one, timeout,
  // cancellation and replacement all end as no_answer.
  const Decision decision = !entry->reply ? Decision::no_answer : *entry->reply ? Decision::allowed : Decision::declined;
  bool removed = false;
  // decide and decline_all erase the entry themselves, and then the second `changed` is skipped.
  // The shared pointer keeps the reply readable after that.
  if (auto found = waiting_.find(id); found != waiting_.end() && found->second == entry) {
    waiting_.erase(found);
    removed = true;
  }
  lock.unlock();
  if (removed && changed) changed();
  return decision;
}

bool Consents::decide(std::string_view id, bool allow) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return false;
  // Reply and removal happen under one lock, so a second answer to the same id finds nothing and
  // returns false.
  found->second->reply = allow;
  waiting_.erase(found);
  // Everyone waits on the same condition variable, so waking just one thread could wake the wrong
  // one.
  changed_.notify_all();
  return true;
}

std::size_t Consents::decline_all() {
  std::lock_guard lock(mutex_);
  const std::size_t count = waiting_.size();
  for (auto& [id, entry] : waiting_) entry->reply = false;
  waiting_.clear();
  changed_.notify_all();
  return count;
}

std::vector<ConsentRequest> Consents::waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<ConsentRequest> requests;
  // Copies, in the text order of the ids rather than by age: q5000-10 comes before q5000-2.
  for (const auto& [id, entry] : waiting_) requests.push_back(entry->request);
  return requests;
}

bool Consents::call_waiting_from(std::string_view client) const {
  std::lock_guard lock(mutex_);
  // Pairing questions don't count here, even from the same client.
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& item) {
    return item.second->request.kind == ConsentKind::call && item.second->request.client == client;
  });
}

// Set the call's cancelled flag before calling this. Taking the mutex for a moment lets a thread
// that has just checked its flag get to sleep first; otherwise the notification could fall between
// the check and the sleep and be missed until the next periodic look.
void Consents::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

bool Consents::take_pairing_turn(Clock& clock, const std::atomic<bool>& cancelled) {
  std::unique_lock lock(mutex_);
  wait_until(lock, changed_, clock, std::nullopt, [&] { return !pairing_busy_ || cancelled.load(); });
  // Looks at the turn, not at `cancelled`: a call dropped just as the turn comes free still takes
  // it and has to give it back.
  if (pairing_busy_) return false;
  pairing_busy_ = true;
  return true;
}

void Consents::end_pairing_turn() {
  {
    std::lock_guard lock(mutex_);
    pairing_busy_ = false;
  }
  changed_.notify_all();
}

bool ai_apps_enabled(AiAppsState& state) {
  auto settings = state.settings.lock();
  return !settings.poisoned() && settings->enabled;
}

// A sliding window per client name, whatever the launcher. With 30 calls at second 0, one at
// second 20 is refused, and one just after second 60 is admitted because the old times have left
// the window. Refused calls aren't stored, so retrying doesn't lengthen the block.
bool admit_call(AiAppsState& state, std::string_view client) {
  const auto now = state.clock.monotonic();
  auto calls = state.recent_calls.lock();
  auto found = calls->find(client);
  if (found == calls->end()) found = calls->emplace(std::string(client), std::deque<Clock::Monotonic>{}).first;
  auto& times = found->second;
  while (!times.empty() && now - times.front() > kRateWindow) times.pop_front();
  if (times.size() >= kCallsPerMinute) return false;
  times.push_back(now);
  return true;
}

bool is_paired(AiAppsState& state, std::string_view client, std::string_view launcher) {
  auto settings = state.settings.lock();
  if (settings.poisoned()) return false;
  return std::any_of(settings->grants.begin(), settings->grants.end(), [&](const Grant& grant) {
    // A grant given under older terms doesn't count, so the app is asked about again.
    return same_app(grant, client, launcher) && grant.covers >= kCurrentCovers;
  });
}

bool pair_app(AiAppsState& state, std::string_view client, std::string_view launcher,
              const std::atomic<bool>& cancelled) {
  if (is_paired(state, client, launcher)) return true;
  if (!state.consents.take_pairing_turn(state.clock, cancelled)) return false;
  // Held until the function returns, so the grant is in the settings before the next waiting call
  // gets the turn and checks again.
  PairingTurn turn(state.consents);
  // A call of the same app may have been allowed while this one waited its turn.
  if (is_paired(state, client, launcher)) return true;

  ConsentRequest request;
  request.kind = ConsentKind::pair;
  request.client = client;
  request.launcher = launcher;
  request.covers.assign(std::begin(kPairingCovers), std::end(kPairingCovers));
  request.excludes.assign(std::begin(kPairingExcludes), std::end(kPairingExcludes));
  const Decision decision =
      state.consents.ask(std::move(request), kConsentWait, state.clock, cancelled, [&] { state.announce_change(); });
  if (decision != Decision::allowed) return false;

  bool saved = false;
  {
    auto settings = state.settings.lock();
    if (settings.poisoned()) return false;
    // Removes a grant under older terms first, so each client and launcher pair keeps a single
    // entry.
    std::erase_if(settings->grants, [&](const Grant& grant) { return same_app(grant, client, launcher); });
    const std::uint64_t now = state.clock.now_ms();
    settings->grants.push_back({std::string(client), std::string(launcher), now, now, kCurrentCovers});
    saved = save_ai_apps_settings(state.settings_path, *settings).has_value();
  }
  // The panel read its list when the user answered, which may have been
  // before the grant was here.
  state.announce_change();
  return saved;
}

void note_use(AiAppsState& state, std::string_view client, std::string_view launcher) {
  const std::uint64_t now = state.clock.now_ms();
  auto settings = state.settings.lock();
  if (settings.poisoned()) return;
  bool changed = false;
  for (auto& grant : settings->grants) {
    if (!same_app(grant, client, launcher)) continue;
    // If the clock was set back, the unsigned difference would wrap to a huge number and force a
    // write; it counts as 0 instead.
    const std::uint64_t since = now > grant.last_used_ms ? now - grant.last_used_ms : 0;
    if (since > kLastUsedGranularityMs) {
      grant.last_used_ms = now;
      changed = true;
    }
  }
  if (changed) [[maybe_unused]] auto saved = save_ai_apps_settings(state.settings_path, *settings);
}

// The cut is made on the written text, so a long entry may no longer parse as JSON.
std::string logged_arguments(const Json& arguments) {
  return shorten_with_ellipsis(write_json(arguments), kLoggedArgsLimit);
}

void log_ai_app_activity(AiAppsState& state, std::string_view client, std::string_view tool, const Json& arguments,
                         ActivityOutcome outcome) {
  const std::uint64_t now = state.clock.now_ms();
  auto log = state.activity_log.lock();
  if (log.poisoned()) return;
  // New entries go in at the front, so the first match is the app's latest refusal.
  auto run = outcome == ActivityOutcome::rate_limited
                 ? std::find_if(log->begin(), log->end(),
                                [&](const ActivityLogEntry& e) {
                                  return e.client == client && e.outcome == ActivityOutcome::rate_limited;
                                })
                 : log->end();
  // The gap is measured from the latest refusal, not the first: refusals at 0, 50 and 100 seconds
  // form one entry with a count of 3. A clock that went back starts a new entry.
  if (run != log->end() && now >= run->ts_ms && now - run->ts_ms < kRefusalRunGapMs) {
    // One flooding app would otherwise push every other entry out.
    std::rotate(log->begin(), run, run + 1);
    // After the rotation the outer iterator no longer points at the refusal, so the entry is taken
    // from the front.
    ActivityLogEntry& run = log->front();
    run.ts_ms = now;
    run.tool = tool;
    run.args = logged_arguments(arguments);
    ++run.count;
    // Less than a second after the last write, the new count stays in memory and is marked for
    // flush_activity_log or the next full write.
    if (now >= state.log_saved_ms && now - state.log_saved_ms < kRefusalSaveEveryMs) {
      state.log_unsaved = true;
      return;
    }
  } else {
    log->insert(log->begin(), ActivityLogEntry{now, std::string(client), std::string(tool), logged_arguments(arguments),
                                               outcome, 1});
    // The oldest entries are at the end, so shrinking drops those.
    if (log->size() > kActivityLogLimit) log->resize(kActivityLogLimit);
  }
  // Both fields are changed only while the log's lock is held, which keeps them in step with the
  // entries.
  state.log_saved_ms = now;
  state.log_unsaved = false;
  [[maybe_unused]] auto saved = save_activity_log(state.log_path, *log);
}

void flush_activity_log(AiAppsState& state) {
  auto log = state.activity_log.lock();
  if (log.poisoned() || !state.log_unsaved) return;
  state.log_saved_ms = state.clock.now_ms();
  state.log_unsaved = false;
  [[maybe_unused]] auto saved = save_activity_log(state.log_path, *log);
}

}  // namespace vantrel::mcp_server
