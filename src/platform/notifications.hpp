// Desktop notifications through the session's org.freedesktop.Notifications
// server, called over D-Bus on the calling thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel::platform {

inline constexpr char kNotificationNotShown[] = "couldn't show the notification: ";
inline constexpr char kNotificationTimedOut[] = "the system didn't take the notification in time";

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; the error is a sentence for the user.
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

// The session's notification server. Each call blocks for at most 5 s.
Notifier& desktop_notifier();

// Whether notifications can be shown. A Linux desktop has no permission to
// ask for: "allowed" when a server answers within 5 s, otherwise "unknown".
enum class NotificationPermission { allowed, unknown };
NotificationPermission notification_permission_status();
std::string_view permission_word(NotificationPermission permission);

}  // namespace vantrel::platform
