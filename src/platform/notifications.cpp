#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace vantrel::platform {
namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    static std::once_flag init;
    std::call_once(init, [] { notify_init("Vantrel"); });
    std::string summary(title);
    std::string text(body);
    NotifyNotification* note = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (shown) return {};
    std::string reason = error ? error->message : "the notification service didn't answer";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
};

}  // namespace

Notifier& desktop_notifier() {
  static LibnotifyNotifier notifier;
  return notifier;
}

}  // namespace vantrel::platform
