// Which page listeners an event reaches. Pages subscribe through their
// window; the back end and pages emit to every window or to one label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// Event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);
// Window labels: the same characters; never empty.
bool valid_label(std::string_view label);

struct Delivery {
  std::string window;
  std::vector<std::uint64_t> listeners;
};

// An event waiting for its window's page to take it; `payload` is JSON text.
struct Posted {
  std::string event;
  std::vector<std::uint64_t> listeners;
  std::string payload;
};

// What one window's page has not taken yet, at most this much: a page that
// stopped taking loses the oldest first. The count is high enough that a busy
// page still taking never loses one: a local model's answer streamed in
// 2-token pieces posts 10,000 events in a fifth of a second.
inline constexpr std::size_t kMostWaitingEvents = 65536;
inline constexpr std::size_t kMostWaitingBytes = 32u << 20;
// What one take hands over at most (and always one event): a page that fell
// behind takes its backlog in pieces, not in one answer of megabytes that it
// parses whole while its heap holds the text.
inline constexpr std::size_t kMostBytesPerTake = 256u << 10;

// One take: the oldest events waiting, and whether more still wait.
struct Taken {
  std::vector<Posted> events;
  bool more = false;
};

class EventHub {
 public:
  // `target`: none to hear the event whatever it was sent to, or a label to
  // hear only what is sent to every window or to that label.
  void listen(std::string_view window, std::string_view event, std::optional<std::string> target, std::uint64_t id);
  void unlisten(std::string_view window, std::string_view event, std::uint64_t id);
  // A window whose page went away (closed, reloaded) hears nothing more.
  void forget_window(std::string_view window);

  // The listeners, by window, that an event sent to `to` (none: every
  // window) reaches. An event sent to a label reaches that window's
  // listeners and every listener that targets that label.
  std::vector<Delivery> deliveries(std::string_view event, std::optional<std::string_view> to) const;

  // Events go to a page in batches it takes itself: posting answers true
  // when the page must be told that some wait (nothing was waiting, or the
  // page has taken all since it was last told); `take` hands over the oldest,
  // up to kMostBytesPerTake. While more wait the page is not told again: it
  // takes again itself.
  bool post(std::string_view window, Posted event);
  Taken take(std::string_view window);

 private:
  struct Mailbox {
    std::string window;
    std::deque<Posted> waiting;
    std::size_t bytes = 0;
    bool told = false;
  };
  struct Listener {
    std::string window;
    std::string event;
    std::optional<std::string> target;
    std::uint64_t id;
  };
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::vector<Mailbox> mailboxes_;
};

}  // namespace vantrel::platform
