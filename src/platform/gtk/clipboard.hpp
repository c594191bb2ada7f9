// The CLIPBOARD selection through GTK (X11 and XWayland).
#pragma once

#include <functional>
#include <memory>

#include "platform/clipboard.hpp"

namespace vantrel::platform {

// GTK is called only on the main thread: from another thread through `post`,
// waiting at most 2 s for it.
struct MainThread {
  std::function<void(std::function<void()>)> post;
  std::function<bool()> is_current;
};
std::shared_ptr<Clipboard> make_gtk_clipboard(MainThread main);

}  // namespace vantrel::platform
