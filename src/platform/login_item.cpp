#include "platform/login_item.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace vantrel::platform {
namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// A desktop-entry string value: only the backslash needs its escape, since
// control characters never reach an entry.
std::string string_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// One argument of an Exec line, quoted (reserved characters escaped inside
// the quotes, "%" doubled), then escaped again as a desktop-entry value.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return string_value(quoted);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An entry switched off by the desktop's own start-up settings counts as off.
bool entry_disabled(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_blanks(line.substr(0, eq));
    std::string_view value = trim_blanks(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  }
  return false;
}

class AutostartLoginItem final : public LoginItem {
 public:
  AutostartLoginItem(std::filesystem::path entry, std::filesystem::path program)
      : entry_(std::move(entry)), program_(std::move(program)) {}

  LoginStatus status() override {
    auto text = read_file(entry_, kMaxEntryBytes);
    if (!text || entry_disabled(*text)) return LoginStatus::off;
    return LoginStatus::on;
  }

  std::expected<void, std::string> enable() override {
    auto text = autostart_entry(program_);
    if (!text) return std::unexpected(text.error());
    if (auto made = create_private_dirs(entry_.parent_path()); !made) {
      return std::unexpected(fmt::format("can't create {}: {}", entry_.parent_path().string(), made.error()));
    }
    return write_file_atomic(entry_, *text);
  }

  std::expected<void, std::string> disable() override {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("can't remove {}: {}", entry_.string(), std::strerror(errno)));
    }
    return {};
  }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

class MissingLoginItem final : public LoginItem {
 public:
  explicit MissingLoginItem(std::string reason) : reason_(std::move(reason)) {}
  LoginStatus status() override { return LoginStatus::off; }
  std::expected<void, std::string> enable() override { return std::unexpected(reason_); }
  std::expected<void, std::string> disable() override { return {}; }

 private:
  std::string reason_;
};

}  // namespace

std::string_view login_status_name(LoginStatus status) {
  switch (status) {
    case LoginStatus::on: return "on";
    case LoginStatus::off: return "off";
    case LoginStatus::needs_approval: return "needsApproval";
  }
  return "off";
}

std::expected<std::filesystem::path, std::string> autostart_entry_path() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
  }
  return config / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::expected<std::string, std::string> autostart_entry(const std::filesystem::path& program) {
  const std::string& path = program.native();
  bool control = std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (path.empty() || control || !is_valid_utf8(path)) {
    return std::unexpected(fmt::format("the program's path can't be written into an autostart entry: {}",
                                       to_valid_utf8(path)));
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vantrel\n"
      "Comment=Live pipeline view of what your computer is doing\n"
      "TryExec={}\n"
      "Exec={} --background\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      string_value(path), exec_argument(path));
}

std::expected<std::filesystem::path, std::string> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("can't find the running program: " + ec.message());
  return path;
}

std::shared_ptr<LoginItem> autostart_login_item(std::filesystem::path entry, std::filesystem::path program) {
  return std::make_shared<AutostartLoginItem>(std::move(entry), std::move(program));
}

std::shared_ptr<LoginItem> system_login_item() {
  auto entry = autostart_entry_path();
  if (!entry) return std::make_shared<MissingLoginItem>(entry.error());
  auto program = running_program_path();
  if (!program) return std::make_shared<MissingLoginItem>(program.error());
  return autostart_login_item(std::move(*entry), std::move(*program));
}

}  // namespace vantrel::platform
