// Host names of remote addresses by reverse DNS. Lookups can take seconds,
// so they run one at a time on the "reverse-dns" thread behind a queue of
// 256 addresses; the monitor only ever reads the cache they fill.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "connections/addresses.hpp"

namespace vantrel::connections {

inline constexpr char kReverseDnsThread[] = "reverse-dns";
inline constexpr char kReverseDnsNoWorker[] = "reverse-dns: could not start the worker thread";
inline constexpr std::size_t kReverseDnsQueue = 256;
// A cache this full is trimmed of stale entries, or emptied, before it grows.
inline constexpr std::size_t kNameCacheLimit = 4096;
inline constexpr std::chrono::seconds kPendingFor{30};
inline constexpr std::chrono::seconds kNamelessFor{600};
inline constexpr std::chrono::seconds kNamedFor{3600};

// One address in the cache: queued (or being looked up) since `at`, or
// looked up at `at` with or without a usable name.
struct NameEntry {
  bool pending = true;
  std::optional<std::string> name;
  Clock::Monotonic at{};
};
using NameCache = std::unordered_map<IpAddress, NameEntry, IpAddressHash>;

// The raw answer for an address, or none when it has no name. Scripted in tests.
using ReverseResolver = std::function<std::optional<std::string>(const IpAddress&)>;

// getnameinfo with a name required, so an address without one fails rather
// than coming back as its own digits.
std::optional<std::string> system_reverse_lookup(const IpAddress& ip);

// The answer trimmed, without trailing dots, ASCII lower-cased; none unless
// it is a dotted host name of at most 253 bytes of letters, digits, "-", "."
// and "_" that doesn't read as an address.
std::optional<std::string> clean_host_name(std::string_view text, const IpAddress& address);

// A bounded queue whose receiver learns when the sender has gone, and whose
// sender learns when the receiver has.
class AddressQueue {
 public:
  enum class Offer { queued, full, gone };
  Offer offer(const IpAddress& ip);
  // The next address; none once the sender has closed and the queue is empty.
  std::optional<IpAddress> take();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<IpAddress> items_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

class ReverseDns {
 public:
  ReverseDns(Clock& clock, ReverseResolver resolver);
  // Closes the queue and waits for the lookup in hand.
  ~ReverseDns();
  ReverseDns(const ReverseDns&) = delete;
  ReverseDns& operator=(const ReverseDns&) = delete;

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Switching off forgets every name, pending ones too.
  void set_enabled(bool on);

  // The name known now; asks for one (without waiting) when there is none
  // fresh enough. Callers ask only while the switch is on.
  std::optional<std::string> host_for(const IpAddress& ip);

  // The cache, for those who look at it whole.
  Guarded<NameCache>& cache() { return *cache_; }

 private:
  bool queue_lookup(const IpAddress& ip);

  Clock& clock_;
  ReverseResolver resolver_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<Guarded<NameCache>> cache_;
  std::mutex queue_mutex_;
  std::shared_ptr<AddressQueue> queue_;
  std::thread worker_;
};

// The body of the "reverse-dns" thread: looks up each address that is still
// pending when its turn comes, and stores the answer if it still is after.
void reverse_dns_worker(AddressQueue& queue, Guarded<NameCache>& cache, const ReverseResolver& resolver,
                        Clock& clock);

}  // namespace vantrel::connections
