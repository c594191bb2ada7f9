// Background mode: the program keeps running when its main window closes,
// starts hidden at login, and keeps its choices in background.json. Also
// the login item and the answer to quit requests from outside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "background/sampler_wake.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "platform/login_item.hpp"

namespace vantrel {

namespace platform {
class AppHandle;
class Notifier;
}  // namespace platform

struct Instance;

inline constexpr char kBackgroundFile[] = "background.json";
inline constexpr char kLoginItemTestMarker[] = "login-item-fake";
inline constexpr char kMenuBarNoticeTitle[] = "Vantrel";
inline constexpr char kMenuBarNoticeText[] = "Vantrel is still running in the system tray. Pipelines keep working.";
// A restart note counts for this long after it was written.
inline constexpr std::uint64_t kRestartNoteMs = 90'000;
// How long a quit request from outside may take before the process ends anyway.
inline constexpr std::chrono::milliseconds kQuitGrace{3000};

struct BackgroundSettings {
  bool dont_open_at_login = false;
  bool dont_run_in_background = false;
  bool pause_this_computer = true;
  bool login_item_set_up = false;
  bool hide_notice_shown = false;
  std::optional<bool> restart_hidden;
  std::optional<std::uint64_t> restart_noted_ms;
  bool operator==(const BackgroundSettings&) const = default;
};

// Strict: one object, each member of its type, no member twice.
std::expected<BackgroundSettings, std::string> parse_background_settings(std::string_view text);
// Pretty-printed, every member in order, no line end after the brace.
std::string write_background_settings(const BackgroundSettings& settings);

// Managed state, made once by the setup sequence.
struct Background {
  Background(std::optional<std::filesystem::path> folder, BackgroundSettings initial,
             std::shared_ptr<platform::LoginItem> login);

  const std::optional<std::filesystem::path> data_folder;  // none: nothing is ever saved
  std::atomic<bool> window_shown{true};
  std::atomic<bool> on_screen{true};
  std::atomic<bool> quitting{false};
  std::atomic<bool> tray_present{true};
  const std::shared_ptr<SamplerWake> wake;
  Guarded<BackgroundSettings> settings;
  const std::shared_ptr<platform::LoginItem> login_item;
  // Runs short jobs off the calling thread (the first-hide notice).
  std::function<void(std::function<void()>)> run_detached;
};

struct LoadedBackgroundSettings {
  std::optional<std::filesystem::path> data_folder;
  BackgroundSettings settings;
};

// Missing file: defaults. Unreadable or invalid: defaults with the login
// item taken as set up, and one line on standard error.
LoadedBackgroundSettings load_background_settings(const std::expected<std::filesystem::path, std::string>& data_dir);
std::expected<void, std::string> save_background_settings(const std::filesystem::path& folder,
                                                          const BackgroundSettings& settings);
BackgroundSettings background_settings_copy(Background& background);

// "--background" among the arguments: the autostart entry passes it. Linux
// tells a start at login from any other by nothing else.
bool detect_login_start(std::span<const std::string> args);

struct RestartNote {
  std::optional<std::uint64_t> noted_ms;
  std::optional<bool> hidden;
};
// Takes the note out of the settings (and the file).
RestartNote take_restart_note(Background& background);
// The show-or-hide decision at start: true keeps the main window hidden.
bool keep_in_background(bool login_start, const RestartNote& note, bool tray_present, bool dont_run_in_background,
                        std::uint64_t now_ms);

void update_activation_policy(platform::AppHandle& app, std::optional<std::string_view> leave_out = std::nullopt);
void hide_to_background(platform::AppHandle& app);
void show_menu_bar_notice(platform::Notifier& notifier);

std::expected<platform::LoginStatus, std::string> set_login_item(platform::LoginItem& item, bool enable);
void set_up_login_item_at_start(Background& background);

enum class BackgroundSetting { dont_open_at_login, dont_run_in_background, pause_this_computer };
std::expected<BackgroundSetting, std::string> parse_background_setting(std::string_view name);

// The settings as the page reads them, members in this order.
RawJson background_view(const BackgroundSettings& settings, platform::LoginStatus login);
std::expected<RawJson, std::string> change_background_setting(Background& background, BackgroundSetting which, bool on);

// Switches this program's own startup item, or hands any other to `others`.
using StartupItemSwitch = std::function<std::expected<void, std::string>(std::string_view id, bool on)>;
std::expected<void, std::string> set_own_startup_item(Background& background, std::string_view id, bool on,
                                                      const StartupItemSwitch& others);

// Switches one startup item: this program's own through the login item and
// the background settings, every other through the actions' switch.
std::expected<void, std::string> set_startup_item(platform::AppHandle& app, std::string_view label, bool on);

enum class QuitDecision { hide, quit, terminate };
std::string_view quit_decision_name(QuitDecision decision);
// `reason` is present for requests that come from outside the desktop
// (signals, shutdown); `app` is none before the setup sequence stored it.
QuitDecision decide_quit(std::optional<std::string_view> reason, platform::AppHandle* app);
// Main thread.
void handle_quit_request(platform::AppHandle* app, std::optional<std::string_view> reason);
// Ends the program even while background mode is on.
void quit_app(platform::AppHandle& app);

// Ends the process after kQuitGrace unless it ended by itself, giving up
// the app channel first. Armed once; any thread.
void arm_quit_watchdog(std::shared_ptr<Instance> instance, std::string reason);

}  // namespace vantrel
