// Desktop notifications through org.freedesktop.Notifications.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; the error is the notification service's text.
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

// The session's notification service, through libnotify.
Notifier& desktop_notifier();

}  // namespace vantrel::platform
