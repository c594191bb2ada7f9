/*
 * Fetches web addresses with pacing per host, robots.txt rules, credentials and redirects followed
 * by hand. web_fetch makes a Fetch, which at each hop checks the address, asks robots_for when the
 * request is polite, waits for the host's slot and sends; a redirect goes round again with a new
 * url. Steps that must wait are kept as callbacks in a slot's queue or on the timers, so waiting
 * holds no pool worker. Fetches share one Core with the slots, timers and robots cache; once
 * stop() has begun, pending steps are dropped without calling `done`.
 */
#include "pipelines/web/fetcher.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "base/diag.hpp"
#include "base/net_address.hpp"
#include "base/task_pool.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "net/curl_url.hpp"
#include "pipelines/kinds/set_once.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/web/origins.hpp"

namespace vantrel {
namespace {

// Counts requests, not redirects: a fetch sends at most six and so follows at most five redirects.
constexpr int kMaxHops = 6;
// A soft limit: going over it only sets off a sweep of idle slots, and slots in use stay.
// kMaxRobotsEntries works the same way with expired entries.
constexpr std::size_t kMaxHostSlots = 500;
constexpr std::size_t kMaxRobotsEntries = 1000;
constexpr std::chrono::milliseconds kRobotsTimeout{20'000};
constexpr char kPacingThreadName[] = "web-pacing";

using Task = std::function<void()>;

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Null when curl can't read the text. Schemes curl doesn't support are let through here, which
// leaves refusing them to check_fetch_address.
CurlUrl curl_url_of(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
                  CURLUE_OK) {
    return nullptr;
  }
  return url;
}

// `location` read against `base`, the way a browser follows it.
std::optional<nodes::ParsedUrl> resolve_location(const std::string& base, const std::string& location) {
  // c_str() would end at the first NUL, and the cut address would be followed instead of the one
  // given.
  if (location.find('\0') != std::string::npos) return std::nullopt;
  auto url = curl_url_of(base);
  // Setting a url on a handle that already holds one makes curl resolve it as a relative
  // reference: "z" against the path "/x/y" gives "/x/z".
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
                  CURLUE_OK) {
    return std::nullopt;
  }
  auto text = net::curl_url_text(url.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  return nodes::parse_url(*text);
}

// The url with its query replaced (none drops the "?").
std::optional<nodes::ParsedUrl> with_query(const nodes::ParsedUrl& base, const std::optional<std::string>& query) {
  auto url = curl_url_of(base.text);
  // A null pointer clears the query part. No encode flag is passed, so the query must already be
  // encoded, as form_query leaves it.
  if (!url || curl_url_set(url.get(), CURLUPART_QUERY, query ? query->c_str() : nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto text = net::curl_url_text(url.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  return nodes::parse_url(*text);
}

// A "%" without two hex digits after it stays as it is, so broken input is kept rather than
// refused: "a+b%20c" gives "a b c", while "%4" and "%zz" come out unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      auto byte = hex_decode(text.substr(i + 1, 2));
      if (byte) {
        out += *byte;
        i += 2;
      } else {
        out += '%';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" and then at the first "=" of each piece. "a=1&&b=c=d&e" gives a with "1", b with
// "c=d" and e with an empty value; the empty piece is skipped.
QueryPairs form_pairs(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    // Needed to end the loop: npos + 1 wraps to 0, and removing 0 characters would read the last
    // piece forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// None for no pairs, so that with_query drops the "?" as well. A name that came without "=" gets
// one: "e" goes back out as "e=".
std::optional<std::string> form_query(const QueryPairs& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return out;
}

// Removes every pair of that name. Names are compared decoded and with their case, so an encoded
// spelling of the same name is found too.
QueryPairs without_name(QueryPairs pairs, std::string_view name) {
  std::erase_if(pairs, [&](const auto& pair) { return pair.first == name; });
  return pairs;
}

// Field values of HTTP: any byte but the control characters, tab aside.
bool sendable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 128 up are negative and would count as below 32; the cast
    // lets them pass.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && c != '\t') || byte == 127;
  });
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// 304 must stay out: it answers a conditional request and goes back to the caller as a response.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares with the lower-case name only, so the header names must already be in lower case. The
// pointer is into `headers` and holds only while that list is unchanged.
const std::string* location_of(const WebHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "location") return &value;
  }
  return nullptr;
}

// Takes off the brackets a url puts around an IPv6 literal, so that the inner text can be read as
// an address.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Leaves out the query, which may carry a key or other private values, because the result goes
// into error messages.
std::string shown_address(const nodes::ParsedUrl& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  return out + url.path;
}

WebFetchError error(WebErrorKind kind, std::string message) { return WebFetchError{std::move(message), kind}; }

// Only refused_local counts as Blocked and keeps the client's own message; the other kinds become
// Failed with a sentence that names the site.
WebFetchError failure_error(const HttpFailure& failure, const std::string& site) {
  switch (failure.kind) {
    case HttpFailureKind::timeout:
      return error(WebErrorKind::Failed, fmt::format(kFetchTooSlow, site));
    case HttpFailureKind::refused_local:
      return error(WebErrorKind::Blocked, failure.message + ".");
    case HttpFailureKind::resolve:
    case HttpFailureKind::connect:
    case HttpFailureKind::tls:
    case HttpFailureKind::cancelled:
      return error(WebErrorKind::Failed, fmt::format(kFetchUnreachable, site));
    default:
      return error(WebErrorKind::Failed, fmt::format(kFetchNoProperAnswer, site));
  }
}

// Drops a header whose value has bytes outside printable ASCII and tab. A redirect whose location
// holds such bytes therefore counts as having none.
WebHeaders visible_headers(const HttpHeaders& headers) {
  WebHeaders out;
  for (const auto& [name, value] : headers) {
    if (visible_ascii(value)) out.emplace_back(name, value);
  }
  return out;
}

// `names` must be given in lower case, since only the header's side is lowered.
void erase_headers(WebHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    const std::string lower = ascii_lower(header.first);
    return std::find(names.begin(), names.end(), lower) != names.end();
  });
}

}  // namespace

// State shared by the fetcher and its running fetches, which hold it by shared_ptr and may outlive
// the WebFetcher. No method here holds two of the mutexes at once; keep it so, or a lock order has
// to be agreed on.
struct WebFetcher::Core : std::enable_shared_from_this<WebFetcher::Core> {
  // Waiting fetches queue here, not threads: the next one is started when the
  // one holding the slot lets go.
  struct HostSlot {
    // Stays true while the slot passes from one waiter to the next, and turns false only when
    // nobody waits.
    bool held = false;
    // Empty until a request to this host has ended, in which case there is no delay to keep.
    std::optional<Clock::Monotonic> last_end;
    std::deque<std::function<void()>> waiters;
  };

  Core(Clock& c, HttpClient plain, HttpClient guarded, WebFetcherSettings s)
      : clock(c), client(std::move(plain)), public_client(std::move(guarded)), settings(s) {}

  // Held by reference, so the clock must outlive every fetch that still holds this Core.
  Clock& clock;
  const HttpClient client;
  const HttpClient public_client;
  const WebFetcherSettings settings;
  SetOnce<CredentialLookup> credential_lookup;
  // Also handed to each HTTP request as its cancel flag, so setting it reaches requests already
  // under way.
  std::atomic<bool> stopping{false};

  mutable std::mutex robots_mutex;
  // Each entry pairs the rules with the time in ms at which they expire; keys come from
  // robots_key.
  std::map<std::string, std::pair<RobotsRules, std::uint64_t>, std::less<>> robots_cache;

  // Guards the map and every slot in it.
  std::mutex slots_mutex;
  std::map<std::string, std::shared_ptr<HostSlot>, std::less<>> host_slots;

  std::mutex timer_mutex;
  std::condition_variable timer_changed;
  // A multimap, because several tasks may be due at the same instant.
  std::multimap<Clock::Monotonic, Task> timers;
  // Raised at each change made by run_at or stop, so the timer thread can tell a real change from
  // a spurious wakeup and look again for an earlier task.
  std::uint64_t timer_generation = 0;
  std::thread timer_thread;

  std::unique_ptr<TaskPool> pool;

  void start() {
    // The pool comes first: the timer thread hands its due tasks to it.
    pool = std::make_unique<TaskPool>(settings.workers, kWebFetchPoolName);
    auto thread = spawn_named(kPacingThreadName, [this] { run_timers(); });
    if (thread) {
      timer_thread = std::move(*thread);
    } else {
      diag("pipelines", "can't start the web pacing thread: " + thread.error());
    }
  }

  void stop() {
    // Set before the locks are taken, so run_at either sees it and refuses the task or has already
    // put the task where the swap below finds it.
    stopping.store(true);
    // The timers are swapped out so that their tasks are destroyed after timer_mutex is released;
    // destroying one may destroy a whole fetch and its `done`.
    std::multimap<Clock::Monotonic, Task> dropped_timers;
    std::map<std::string, std::shared_ptr<HostSlot>, std::less<>> dropped_slots;
    {
      std::lock_guard lock(timer_mutex);
      dropped_timers.swap(timers);
      ++timer_generation;
    }
    timer_changed.notify_all();
    if (timer_thread.joinable()) timer_thread.join();
    {
      std::lock_guard lock(slots_mutex);
      dropped_slots.swap(host_slots);
      // A waiter's closure holds the slot that holds the waiter. Without this clear the two would
      // keep each other, and the fetch, alive.
      for (auto& [key, slot] : dropped_slots) slot->waiters.clear();
    }
    // Runs what is queued (each ends at once), then joins. The pointer stays
    // set meanwhile, for workers that still hand on a task.
    delete pool.get();
    (void)pool.release();
  }

  // After stop() has begun the task is destroyed unrun, so a `done` inside it is never called.
  void spawn(Task task) {
    if (stopping.load()) return;
    pool->spawn(std::move(task));
  }

  void run_at(Clock::Monotonic when, Task task) {
    {
      std::lock_guard lock(timer_mutex);
      if (stopping.load()) return;
      timers.emplace(when, std::move(task));
      ++timer_generation;
    }
    timer_changed.notify_all();
  }

  // Only keeps time: a due task is moved out and run on the pool, so a slow one can't delay the
  // timers behind it.
  void run_timers() {
    std::unique_lock lock(timer_mutex);
    while (!stopping.load()) {
      if (timers.empty()) {
        const auto seen = timer_generation;
        timer_changed.wait(lock, [&] { return stopping.load() || timer_generation != seen; });
        continue;
      }
      const auto due = timers.begin()->first;
      const auto now = clock.monotonic();
      if (due <= now) {
        Task task = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        // Released while handing the task over, so that run_at on other threads isn't held up. The
        // loop then starts again from the map, which may have changed meanwhile.
        lock.unlock();
        spawn(std::move(task));
        lock.lock();
        continue;
      }
      const auto seen = timer_generation;
      // Rounded up: with 0.4 ms left, rounding down would wait 0 ms and spin until the task is
      // due.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      clock.wait_for(lock, timer_changed, wait, [&] { return stopping.load() || timer_generation != seen; });
    }
  }

  std::shared_ptr<HostSlot> host_slot(std::string_view key) {
    std::lock_guard lock(slots_mutex);
    // Sweeps only slots that are free, have no waiters and are held by the map alone. Erasing one
    // that a fetch still points to would let a second slot arise for the same host, and two
    // requests could run at once.
    if (host_slots.size() > kMaxHostSlots) {
      std::erase_if(host_slots, [](const auto& entry) {
        return entry.second.use_count() == 1 && !entry.second->held && entry.second->waiters.empty();
      });
    }
    auto it = host_slots.find(key);
    if (it == host_slots.end()) it = host_slots.emplace(std::string(key), std::make_shared<HostSlot>()).first;
    return it->second;
  }

  // `then` runs once the slot is this fetch's, at once when it is free.
  void lock_slot(const std::shared_ptr<HostSlot>& slot, Task then) {
    {
      std::lock_guard lock(slots_mutex);
      if (slot->held) {
        slot->waiters.push_back(std::move(then));
        return;
      }
      slot->held = true;
    }
    // Called after the lock is released, because `then` may itself lock slots_mutex, as
    // wait_for_host_turn does, and std::mutex can't be locked twice by one thread.
    then();
  }

  // Records when the request ended (when one was sent) and hands the slot on.
  void unlock_slot(const std::shared_ptr<HostSlot>& slot, bool sent) {
    Task next;
    {
      std::lock_guard lock(slots_mutex);
      // Written before the slot is handed on, so the next holder measures its delay from this
      // request.
      if (sent) slot->last_end = clock.monotonic();
      if (slot->waiters.empty()) {
        slot->held = false;
        return;
      }
      // `held` stays true here, so a newcomer can't slip in between this fetch and the first
      // waiter.
      next = std::move(slot->waiters.front());
      slot->waiters.pop_front();
    }
    spawn(std::move(next));
  }

  // `then` runs once host_delay has passed since the slot's last request ended.
  void wait_for_host_turn(const std::shared_ptr<HostSlot>& slot, Task then) {
    std::optional<Clock::Monotonic> last_end;
    {
      std::lock_guard lock(slots_mutex);
      last_end = slot->last_end;
    }
    // With a host_delay of 2 s and a last request that ended at 10.0 s, a call at 10.5 s goes on
    // the timers for 12.0 s, and a call at 12.0 s or later goes straight to the pool. The caller
    // holds the slot meanwhile, so last_end can't move.
    if (last_end) {
      const auto turn = *last_end + settings.host_delay;
      if (clock.monotonic() < turn) return run_at(turn, std::move(then));
    }
    // The request itself never runs on the thread that asked for it.
    spawn(std::move(then));
  }

  // The two kinds of reading use different clients and may get different answers, so their rules
  // are cached apart.
  static std::string robots_key(std::string_view origin, bool public_only) {
    return public_only ? std::string(origin) + " public-only" : std::string(origin);
  }

  // An entry counts as expired from the very millisecond of its expiry. It isn't erased here;
  // store_robots overwrites it or sweeps it out.
  std::optional<RobotsRules> cached(std::string_view key) const {
    std::lock_guard lock(robots_mutex);
    auto it = robots_cache.find(key);
    if (it == robots_cache.end() || it->second.second <= clock.now_ms()) return std::nullopt;
    return it->second.first;
  }

  void store_robots(const std::string& key, const RobotsRules& rules) {
    const std::uint64_t now = clock.now_ms();
    // An unreachable robots.txt has a time to live of its own, apart from that of rules and of a
    // missing file.
    const std::uint64_t ttl = rules.kind == RobotsRules::Kind::Unreachable ? kRobotsUnreachableTtlMs : kRobotsRulesTtlMs;
    std::lock_guard lock(robots_mutex);
    if (robots_cache.size() > kMaxRobotsEntries) {
      std::erase_if(robots_cache, [&](const auto& entry) { return entry.second.second <= now; });
    }
    robots_cache[key] = {rules, now + ttl};
  }
};

namespace {

using Core = WebFetcher::Core;
using HostSlot = Core::HostSlot;

// One reading of a site's robots.txt: up to six requests, each paced on its host.
struct RobotsReading : std::enable_shared_from_this<RobotsReading> {
  std::shared_ptr<Core> core;
  bool public_only = false;
  nodes::ParsedUrl url;
  // Redirects met so far; send() gives up when the sixth request is answered with another one.
  int request = 0;
  std::move_only_function<void(RobotsRules)> done;

  // Run for the first address and again after each redirect, so each new address is checked and
  // waits its turn on its own host. The closures hold `self`, which keeps the reading alive
  // between steps.
  void next() {
    if (core->stopping.load()) return;
    if (!check_fetch_address(url, public_only)) return done(RobotsRules::unreachable());
    auto slot = core->host_slot(url.host);
    auto self = shared_from_this();
    core->lock_slot(slot, [self, slot] {
      self->core->wait_for_host_turn(slot, [self, slot] { self->send(slot); });
    });
  }

  // Turns the status into rules: 2xx is parsed, 4xx counts as a missing file, and 5xx, other codes
  // and failed requests count as unreachable.
  void send(const std::shared_ptr<HostSlot>& slot) {
    if (core->stopping.load()) return;
    HttpRequest http;
    http.url = url.text;
    http.timeout = kRobotsTimeout;
    http.max_body_bytes = kRobotsMaxBytes;
    http.keep_first = true;
    http.cancel = &core->stopping;
    auto answer = (public_only ? core->public_client : core->client).send(http);
    // Let go before the answer is read: a redirect to the same host takes this slot again in
    // next(), and would wait for itself forever.
    core->unlock_slot(slot, true);
    if (!answer) return done(RobotsRules::unreachable());
    const int status = answer->status;
    if (status >= 200 && status <= 299) return done(parse_robots_txt(to_valid_utf8(answer->body)));
    if (status >= 300 && status <= 399) {
      const auto headers = visible_headers(answer->headers);
      const auto* location = location_of(headers);
      // A redirect without a location, or one too many, counts as a missing file, not as an
      // unreachable one. On the sixth redirect `request` goes from 5 to 6 and the reading ends.
      if (!location || ++request >= kMaxHops) return done(RobotsRules::missing());
      auto resolved = resolve_location(url.text, *location);
      if (!resolved) return done(RobotsRules::missing());
      url = std::move(*resolved);
      return next();
    }
    if (status >= 400 && status <= 499) return done(RobotsRules::missing());
    done(RobotsRules::unreachable());
  }
};

// An origin that gives no readable address ends as unreachable at once, on the calling thread.
void read_robots(const std::shared_ptr<Core>& core, std::string_view origin, bool public_only,
                 std::move_only_function<void(RobotsRules)> done) {
  auto url = nodes::parse_url(std::string(origin) + "/robots.txt");
  if (!url) return done(RobotsRules::unreachable());
  auto reading = std::make_shared<RobotsReading>();
  reading->core = core;
  reading->public_only = public_only;
  reading->url = std::move(*url);
  reading->done = std::move(done);
  reading->next();
}

// With a cached answer `done` runs before this returns; otherwise it may run later on a pool
// thread. The slot used here is named after the robots key, apart from the host's own slot, which
// the reading takes for each request.
void robots_for(const std::shared_ptr<Core>& core, const nodes::ParsedUrl& url, bool public_only,
                std::move_only_function<void(RobotsRules)> done) {
  const auto origin = nodes::origin_of_url(url);
  if (!origin) return done(RobotsRules::unreachable());
  const std::string key = Core::robots_key(*origin, public_only);
  if (auto hit = core->cached(key)) return done(std::move(*hit));
  // One reading per origin at a time; the others wait and then find it cached.
  auto slot = core->host_slot("robots " + key);
  // Task is a std::function and needs closures that can be copied, which a move_only_function
  // can't be; the shared_ptr makes it so.
  auto shared_done = std::make_shared<std::move_only_function<void(RobotsRules)>>(std::move(done));
  core->lock_slot(slot, [core, slot, key, origin = *origin, public_only, shared_done] {
    // Each fetch takes its place in the host's queue before the next
    // waiter is let go, so fetches keep the order they came in.
    if (auto hit = core->cached(key)) {
      (*shared_done)(std::move(*hit));
      // False, because this slot only lines up readers and its last_end is never used; the delay
      // is kept on the host's slot.
      return core->unlock_slot(slot, false);
    }
    read_robots(core, origin, public_only, [core, slot, key, shared_done](RobotsRules rules) {
      // Stored before the slot is let go, so the next waiter finds the rules in the cache instead
      // of reading them again.
      core->store_robots(key, rules);
      (*shared_done)(std::move(rules));
      core->unlock_slot(slot, false);
    });
  });
}

// One fetch from its address to its final answer.
struct Fetch : std::enable_shared_from_this<Fetch> {
  std::shared_ptr<Core> core;
  // Changes along the way: redirects may drop its body and some of its headers.
  WebRequest request;
  std::move_only_function<void(WebFetchResult)> done;
  std::optional<WebCredentialWithSecret> credential;
  std::string method;
  nodes::ParsedUrl url;
  // Host of the first address in lower case, kept through redirects as the measure for
  // public_only_here.
  std::string typed_host;
  int hop = 0;

  // Empties `done` before calling it, so only the first result gets through. An error is also
  // marked with whether a redirect had been followed by then.
  void finish(WebFetchResult result) {
    if (!result) result.error().after_redirect = hop > 0;
    if (done) std::exchange(done, nullptr)(std::move(result));
  }
  void fail(WebErrorKind kind, std::string message) { finish(std::unexpected(error(kind, std::move(message)))); }

  void start() {
    const std::string_view trimmed = trim_unicode_space(request.url);
    auto parsed = nodes::parse_url(trimmed);
    // The message shows the address through quoted_address, which leaves out the query and any
    // user name and password.
    if (!parsed) return fail(WebErrorKind::Blocked, fmt::format(kFetchNotAWebAddress, quoted_address(request.url)));
    url = std::move(*parsed);
    if (request.credential) {
      const auto* lookup = core->credential_lookup.get();
      if (!lookup || !*lookup) return fail(WebErrorKind::Credential, kCredentialsNotReady);
      auto found = (*lookup)(*request.credential);
      if (!found) return fail(WebErrorKind::Credential, found.error());
      credential = std::move(*found);
      auto& origin = credential->credential.origin;
      const auto destination = nodes::origin_of_url(url);
      // Changes only this fetch's copy of the credential. With the destination as its origin it
      // passes the test below and credential_here later on.
      if (request.credential_to_related_host && is_same_https_origin(origin, url.text)) {
        origin = destination.value_or("");
      }
      // A credential for another origin ends the fetch here; it isn't sent without it.
      if (!destination || *destination != origin) {
        return fail(WebErrorKind::Credential,
                    fmt::format(kCredentialWrongOrigin, credential->credential.label, origin,
                                destination ? *destination : shown_address(url)));
      }
    }
    // Refused before anything goes out, with a sentence about the request:
    // a refusal further down would read as the site's fault.
    for (const auto& [name, value] : request.headers) {
      if (!sendable_header_value(value)) return fail(WebErrorKind::Blocked, fmt::format(kFetchUnsendableHeader, name));
    }
    // In upper case for the comparisons with "POST" and "HEAD" in follow().
    method = ascii_upper(request.method);
    typed_host = ascii_lower(url.host);
    next_hop();
  }

  // A host a redirect names was not typed by anyone: it is held to the
  // public-only rule, whoever asked for the fetch.
  bool public_only_here() const { return request.public_only || ascii_lower(url.host) != typed_host; }

  // Asked anew at each hop: a redirect to another origin goes out without the credential, and one
  // that leads back gets it again.
  bool credential_here() const {
    return credential && nodes::origin_of_url(url) == std::optional<std::string>(credential->credential.origin);
  }

  void next_hop() {
    if (core->stopping.load()) return;
    // Comes before robots_for, so a refused address doesn't cause even a robots.txt request.
    if (auto checked = check_fetch_address(url, public_only_here()); !checked) {
      return finish(std::unexpected(checked.error()));
    }
    if (!request.polite) return after_robots();
    auto self = shared_from_this();
    robots_for(core, url, public_only_here(), [self](RobotsRules rules) {
      // Path and query together, since robots rules can match on the query too.
      std::string target = self->url.path;
      if (self->url.query) target += "?" + *self->url.query;
      if (!robots_allows(rules, target)) {
        // Unread is not a refusal by the site: say which it was.
        if (rules.kind == RobotsRules::Kind::Unreachable) {
          return self->fail(WebErrorKind::Robots, fmt::format(kFetchRobotsUnreadable, self->url.host, self->url.path));
        }
        return self->fail(WebErrorKind::Robots, fmt::format(kFetchRobots, self->url.host, self->url.path));
      }
      self->after_robots();
    });
  }

  void after_robots() {
    // The credential goes into these copies only. `request` and `url` stay without it, so it isn't
    // carried to the next hop or shown in a message.
    WebHeaders headers = request.headers;
    nodes::ParsedUrl sent_url = url;
    if (credential_here()) {
      const auto& c = credential->credential;
      const std::string& secret = credential->secret;
      switch (c.kind) {
        case CredentialKind::bearer:
          // The caller's own header goes first, so that the request carries one Authorization
          // value and not two.
          erase_headers(headers, {"authorization"});
          headers.emplace_back("Authorization", "Bearer " + secret);
          break;
        case CredentialKind::basic:
          erase_headers(headers, {"authorization"});
          headers.emplace_back("Authorization", "Basic " + base64_encode(c.username + ":" + secret));
          break;
        case CredentialKind::header: {
          const std::string name = ascii_lower(c.name);
          std::erase_if(headers, [&](const auto& h) { return ascii_lower(h.first) == name; });
          headers.emplace_back(c.name, secret);
          break;
        }
        case CredentialKind::query: {
          // A parameter of the same name is replaced, not doubled: "a=1&key=old" with the name
          // "key" becomes "a=1" followed by "key" and the secret. The other pairs are decoded and
          // encoded again on the way.
          auto pairs = without_name(form_pairs(url.query.value_or("")), c.name);
          pairs.emplace_back(c.name, secret);
          auto placed = with_query(url, form_query(pairs));
          if (!placed) return fail(WebErrorKind::Failed, fmt::format(kFetchNoProperAnswer, url.host));
          sent_url = std::move(*placed);
          break;
        }
      }
    }
    // A method that isn't an HTTP token, such as one with a space or line break, would spoil the
    // request line.
    if (!nodes::is_http_token(method)) return fail(WebErrorKind::Blocked, fmt::format(kFetchBadMethod, method));

    // Shared, because the closures below outlive this call and have to be copyable.
    auto http = std::make_shared<HttpRequest>();
    http->method = method;
    http->url = sent_url.text;
    // At least one second: a timeout_ms of 0 or 200 becomes 1000.
    http->timeout = std::chrono::milliseconds(std::max<std::uint64_t>(request.timeout_ms, 1000));
    http->headers = std::move(headers);
    if (request.body) {
      http->headers.emplace_back("content-type", request.body->content_type);
      // Copied, not moved: a 307 or 308 redirect sends the same body again.
      http->body = request.body->bytes;
    }
    http->max_body_bytes = static_cast<std::size_t>(request.max_bytes);
    http->keep_first = true;
    http->cancel = &core->stopping;

    // Without `polite` there is no slot and no delay, and the request blocks the thread that got
    // here.
    if (!request.polite) return send(*http, nullptr);
    auto self = shared_from_this();
    auto slot = core->host_slot(url.host);
    core->lock_slot(slot, [self, slot, http] {
      self->core->wait_for_host_turn(slot, [self, slot, http] { self->send(*http, slot); });
    });
  }

  void send(const HttpRequest& http, const std::shared_ptr<HostSlot>& slot) {
    if (core->stopping.load()) return;
    auto answer = (public_only_here() ? core->public_client : core->client).send(http);
    // Let go before the answer is handled, because follow() may queue for the same host. Failed
    // requests count as sent too and start the host's delay.
    if (slot) core->unlock_slot(slot, true);
    if (!answer) return finish(std::unexpected(failure_error(answer.error(), url.host)));

    WebHeaders headers = visible_headers(answer->headers);
    // With follow_redirects off, or no usable location, the redirect itself is returned as the
    // response.
    const auto* location = request.follow_redirects && is_redirect(answer->status) ? location_of(headers) : nullptr;
    if (location) return follow(answer->status, *location);

    WebResponse response;
    response.final_url = final_url();
    response.headers = std::move(headers);
    response.body = std::move(answer->body);
    response.status = static_cast<std::uint16_t>(answer->status);
    response.truncated = answer->truncated;
    finish(std::move(response));
  }

  // Prepares the next request from this one. A 301 or 302 turns POST into GET without a body; a
  // 303 does so for every method but HEAD, which keeps its name; 307 and 308 keep method and body.
  void follow(int status, const std::string& location) {
    // `hop` starts at 0, so at 5 the sixth request has been answered and another redirect is one
    // too many.
    if (hop == kMaxHops - 1) {
      return fail(WebErrorKind::TooManyRedirects, fmt::format(kFetchTooManyRedirects, shown_address(url)));
    }
    auto next = resolve_location(url.text, location);
    if (!next) return fail(WebErrorKind::Failed, kFetchBrokenRedirect);
    if ((status == 301 || status == 302) && method == "POST") {
      method = "GET";
      request.body.reset();
    } else if (status == 303) {
      if (method != "HEAD") method = "GET";
      request.body.reset();
    }
    // What the caller meant for one site doesn't go on to another.
    if (nodes::origin_of_url(*next) != nodes::origin_of_url(url)) {
      // Removed from the request for good: a later hop back to the first origin doesn't restore
      // them.
      std::erase_if(request.headers, [](const auto& header) { return nodes::is_secret_header_name(header.first); });
    }
    // Replaced only now, since the origin comparison above needs the old address.
    url = std::move(*next);
    ++hop;
    next_hop();
  }

  // A site may repeat the query in its redirect, so the parameter that carries the credential is
  // taken out of the address before the caller sees it.
  std::string final_url() const {
    if (!credential || credential->credential.kind != CredentialKind::query || !url.query) return url.text;
    auto cleaned = with_query(url, form_query(without_name(form_pairs(*url.query), credential->credential.name)));
    return cleaned ? cleaned->text : url.text;
  }
};

}  // namespace

WebFetcher::WebFetcher(Clock& clock, HttpClient client, HttpClient public_client, WebFetcherSettings settings)
    : core_(std::make_shared<Core>(clock, std::move(client), std::move(public_client), settings)) {
  // Started after construction, when the Core is complete, because the timer thread uses its
  // members through a plain `this`.
  core_->start();
}

// Fetches may still hold the Core after this, so its threads are ended by stop() and not left to
// the Core's own destruction.
WebFetcher::~WebFetcher() { core_->stop(); }

// Until a lookup is set, fetches that name a credential fail with kCredentialsNotReady.
bool WebFetcher::set_credential_lookup(CredentialLookup lookup) {
  return core_->credential_lookup.set(std::move(lookup));
}

// Looks only in the cache and starts no request; none when the rules were never read or have
// expired.
std::optional<RobotsRules> WebFetcher::cached_robots(std::string_view origin, bool public_only) const {
  return core_->cached(Core::robots_key(origin, public_only));
}

// The second client serves hops under the public-only rule, the first one the rest.
std::shared_ptr<WebFetcher> make_web_fetcher(Clock& clock, WebFetcherSettings settings) {
  return std::make_shared<WebFetcher>(clock, http_client(false), http_client(true, {.ca_bundle = std::nullopt, .no_proxy = true}),
                                      settings);
}

// `done` may run before this returns, for instance on a bad address, or later on a pool thread, so
// the caller mustn't hold a lock that `done` takes. It isn't called at all when the fetcher stops
// first.
void web_fetch(WebRequest request, const std::shared_ptr<WebFetcher>& fetcher,
               std::move_only_function<void(WebFetchResult)> done) {
  auto fetch = std::make_shared<Fetch>();
  fetch->core = fetcher->core_;
  fetch->request = std::move(request);
  fetch->done = std::move(done);
  // Up to its first wait a fetch runs here, so fetches of one host queue in
  // the order they were asked. One naming a credential starts on the pool:
  // the keychain may take its time.
  if (fetch->request.credential) return fetch->core->spawn([fetch] { fetch->start(); });
  fetch->start();
}

void web_fetch_task(WebRequest request, const std::shared_ptr<WebFetcher>& fetcher,
                    AnswerSender<WebFetchResult> reply) {
  auto shared = std::make_shared<AnswerSender<WebFetchResult>>(std::move(reply));
  web_fetch(std::move(request), fetcher, [shared](WebFetchResult result) { shared->send(std::move(result)); });
}

// The returned function shares ownership, so the fetcher lives at least as long as that function
// and its copies.
std::function<void(WebRequest, AnswerSender<WebFetchResult>)> web_fetch_sender(std::shared_ptr<WebFetcher> fetcher) {
  return [fetcher = std::move(fetcher)](WebRequest request, AnswerSender<WebFetchResult> reply) {
    web_fetch_task(std::move(request), fetcher, std::move(reply));
  };
}

// Blocks the calling thread. Called from one of the fetcher's own workers, it would hold a worker
// that the fetch itself may need.
WebFetchResult web_fetch_and_wait(WebRequest request, const std::shared_ptr<WebFetcher>& fetcher) {
  auto [reply, answer] = answer_channel<WebFetchResult>();
  web_fetch_task(std::move(request), fetcher, std::move(reply));
  auto got = answer.wait();
  // No answer arrives when stop() dropped the fetch and its sender was destroyed unused.
  if (!got) return std::unexpected(error(WebErrorKind::Failed, "Vantrel is shutting down."));
  return std::move(*got);
}

// Goes through the pool even when the rules are cached, so the caller isn't held up by the
// reading.
void robots_rules(const std::shared_ptr<WebFetcher>& fetcher, const nodes::ParsedUrl& url, bool public_only,
                  std::move_only_function<void(RobotsRules)> done) {
  auto core = fetcher->core_;
  auto shared_done = std::make_shared<std::move_only_function<void(RobotsRules)>>(std::move(done));
  core->spawn([core, url, public_only, shared_done] {
    robots_for(core, url, public_only, [shared_done](RobotsRules rules) { (*shared_done)(std::move(rules)); });
  });
}

// Without public_only just the scheme is checked. With it, address literals must be public and
// localhost names are refused; other names pass without being looked up here.
std::expected<void, WebFetchError> check_fetch_address(const nodes::ParsedUrl& url, bool public_only) {
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(error(WebErrorKind::Blocked, fmt::format(kFetchOnlyHttp, shown_address(url))));
  }
  if (!public_only) return {};
  const std::string host = bare_host(url.host);
  if (auto ip = net::parse_ip(host)) {
    if (!net::is_public_address(*ip)) {
      return std::unexpected(error(WebErrorKind::Blocked, fmt::format(kFetchLocalHost, url.host)));
    }
    return {};
  }
  const std::string lower = ascii_lower(host);
  // The dot in ".localhost" keeps names such as "mylocalhost" out of the match.
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return std::unexpected(error(WebErrorKind::Blocked, kFetchLocalhost));
  }
  return {};
}

// Works on text that may not be a url at all, so it only cuts: first from "?" or "#" on, then the
// part up to "@" in front of the host. "me:pw@host" after the scheme becomes "host".
std::string quoted_address(std::string_view text) {
  std::string_view kept = text.substr(0, text.find_first_of("?#"));
  const auto scheme_end = kept.find("://");
  if (scheme_end == std::string_view::npos) return std::string(kept);
  const auto authority = scheme_end + 3;
  const auto authority_end = kept.find('/', authority);
  // The last "@" before the path ends the user part, because a password may hold one itself; an
  // "@" in the path is left alone.
  const auto at = kept.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(kept);
  return std::string(kept.substr(0, authority)) + std::string(kept.substr(at + 1));
}

}  // namespace vantrel
