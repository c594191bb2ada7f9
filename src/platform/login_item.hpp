// The login item: an XDG autostart entry that starts the program with
// "--background" when the user logs in.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The desktop never asks the user to approve an autostart entry, so Linux
// never reports `needs_approval`; the value is kept for the settings view.
enum class LoginStatus { on, off, needs_approval };

// "on", "off", "needsApproval".
std::string_view login_status_name(LoginStatus status);

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginStatus status() = 0;
  // The error is the file system's text.
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// "$XDG_CONFIG_HOME/autostart/app.vantrel.desktop" (or under "$HOME/.config").
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The entry's text for the program at `program`. Its TryExec names the
// program too, so desktops skip the entry once the program was removed.
std::expected<std::string, std::string> autostart_entry(const std::filesystem::path& program);

// The running program, as the kernel knows it.
std::expected<std::filesystem::path, std::string> running_program_path();

// The login item kept in the autostart entry at `entry` for `program`.
std::shared_ptr<LoginItem> autostart_login_item(std::filesystem::path entry, std::filesystem::path program);

// The login item of this user for the running program; one whose entry or
// program can't be found reports off and fails to enable with the reason.
std::shared_ptr<LoginItem> system_login_item();

}  // namespace vantrel::platform
