// Which page listeners an event reaches. Pages subscribe through their
// window; the back end and pages emit to every window or to one label.
#pragma once

#include <cstdint>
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

 private:
  struct Listener {
    std::string window;
    std::string event;
    std::optional<std::string> target;
    std::uint64_t id;
  };
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
};

}  // namespace vantrel::platform
