// A pipeline host's desktop services bound to one clipboard, as the program
// binds its own.
#pragma once

#include <memory>

#include "pipelines/kinds/host.hpp"
#include "platform/clipboard.hpp"

namespace vantrel::testing {

inline DesktopServices clipboard_services(const std::shared_ptr<platform::Clipboard>& clipboard) {
  DesktopServices desktop;
  desktop.clipboard_change_count = [clipboard] { return clipboard->change_count(); };
  desktop.clipboard_read = [clipboard] { return clipboard->read_text(); };
  desktop.clipboard_write = [clipboard](std::string_view text) { return clipboard->write_text(text); };
  desktop.clipboard_watchable = [clipboard] { return clipboard->watchable(); };
  desktop.clipboard_outside_change = [clipboard] { return clipboard->newest_outside_change(); };
  return desktop;
}

}  // namespace vantrel::testing
