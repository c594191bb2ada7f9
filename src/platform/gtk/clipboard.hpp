// The CLIPBOARD selection through GTK (X11 and XWayland).
#pragma once

#include <functional>
#include <memory>

#include "platform/clipboard.hpp"

namespace vantrel::platform {

// GTK is called only on the main thread, through `run_on_main`; a caller on
// another thread waits at most 2 s for it.
using MainThreadPoster = std::function<void(std::function<void()>)>;
std::shared_ptr<Clipboard> make_gtk_clipboard(MainThreadPoster run_on_main);

}  // namespace vantrel::platform
