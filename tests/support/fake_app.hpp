// An application handle without a display: windows are records, events and
// opened addresses are kept for the test to read, main-thread tasks queue.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/app.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/launcher_badge.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"

namespace vantrel::testing {

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(platform::WindowOptions options) : options_(std::move(options)), visible_(options_.visible) {}
  const std::string& label() const override { return options_.label; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  void unminimize() override { minimized_ = false; }
  void set_focus() override { ++focus_requests_; }
  void close() override { closed_ = true; }
  void destroy() override {
    destroyed_ = true;
    if (on_destroy_) on_destroy_();
  }
  void maximize() override { maximized_ = true; }
  void bring_forward() override { ++forward_requests_; }
  void set_title(std::string title) override { options_.title = std::move(title); }
  void set_position(platform::Point at) override { moves_.push_back(at); }
  void show_inactive() override {
    visible_ = true;
    ++inactive_shows_;
  }
  void request_attention() override { ++attention_requests_; }
  bool is_visible() const override { return visible_; }
  bool is_minimized() const override { return minimized_; }
  std::optional<platform::Point> outer_position() const override { return position_; }
  std::optional<platform::Size> outer_size() const override { return size_; }
  bool is_focused() const override { return focused_; }
  std::optional<platform::Size> work_area() override { return work_area_; }

  platform::WindowOptions options_;
  bool visible_;
  bool minimized_ = false;
  bool closed_ = false;
  bool destroyed_ = false;
  std::function<void()> on_destroy_;
  bool maximized_ = false;
  bool focused_ = false;
  int focus_requests_ = 0;
  int forward_requests_ = 0;
  int attention_requests_ = 0;
  int inactive_shows_ = 0;
  std::vector<platform::Point> moves_;
  std::optional<platform::Point> position_;
  std::optional<platform::Size> size_;
  std::optional<platform::Size> work_area_;
};

struct SentEvent {
  std::optional<std::string> to;  // none: every window
  std::string event;
  std::string payload;  // JSON text
};

class FakeOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    opened.emplace_back(url);
    if (on_open) return on_open(url);
    return {};
  }
  std::expected<void, std::string> launch_app(std::string_view desktop_id) override {
    launched.emplace_back(desktop_id);
    if (installed.contains(std::string(desktop_id))) return {};
    return std::unexpected(std::string(desktop_id) + " isn't installed");
  }
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    revealed.push_back(path);
    return {};
  }
  // Plays the browser, or answers the opener's failure; none: opened.
  std::function<std::expected<void, std::string>(std::string_view url)> on_open;
  std::vector<std::string> opened;
  std::vector<std::string> launched;
  std::vector<std::filesystem::path> revealed;
  std::set<std::string> installed;
};

class FakeNotifier final : public platform::Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    shown.emplace_back(std::string(title) + "|" + std::string(body));
    return {};
  }
  std::vector<std::string> shown_now() {
    std::lock_guard lock(mutex_);
    return shown;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> shown;
};

// Keeps every count it was given; none is the badge taken away. A failure
// set here is answered instead.
class FakeLauncherBadge final : public platform::LauncherBadge {
 public:
  std::expected<void, std::string> set_count(std::optional<std::uint64_t> count) override {
    std::lock_guard lock(mutex_);
    if (failure) return std::unexpected(*failure);
    counts.push_back(count);
    return {};
  }
  std::vector<std::optional<std::uint64_t>> counts_now() {
    std::lock_guard lock(mutex_);
    return counts;
  }
  std::optional<std::string> failure;

 private:
  std::mutex mutex_;
  std::vector<std::optional<std::uint64_t>> counts;
};

// A clipboard in memory: a write moves the count, and so does `copy_elsewhere`,
// as another program's copy would, heard with its text at once.
class FakeClipboard final : public platform::Clipboard {
 public:
  std::int64_t change_count() override { return changes_.count(); }
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::expected<std::int64_t, std::string> write_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ = std::string(text);
    return changes_.own_write();
  }
  std::optional<platform::OutsideChange> newest_outside_change() override {
    return changes_.newest_outside(std::chrono::milliseconds(0));
  }
  void copy_elsewhere(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    changes_.outside_text(changes_.outside_change(), text_);
  }

 private:
  std::mutex mutex_;
  platform::HeardChanges changes_;
  std::optional<std::string> text_;
};

// Answers each dialog with the path set here (none: cancelled) and keeps
// what it was asked.
class FakeFileDialogs final : public platform::FileDialogs {
 public:
  void save(const platform::SaveDialogOptions& options, platform::DialogAnswer done) override {
    asked.push_back(options);
    done(answer);
  }
  void open(const platform::OpenDialogOptions& options, platform::DialogAnswer done) override {
    asked_to_open.push_back(options);
    done(answer);
  }
  std::optional<std::filesystem::path> answer;
  std::vector<platform::SaveDialogOptions> asked;
  std::vector<platform::OpenDialogOptions> asked_to_open;
};

class FakeApp final : public platform::AppHandle {
 public:
  platform::ManagedStates& states() override { return states_; }
  void run_on_main(std::function<void()> task) override;
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool on_main_thread() const override { return true; }
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(
      const platform::WindowOptions& options) override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  std::vector<platform::Rect> monitors() override { return monitors_; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void emit_raw(std::string_view event, RawJson payload) override;
  void emit_raw_to(std::string_view label, std::string_view event, RawJson payload) override;
  void exit(int code) override { exit_codes.push_back(code); }
  void restart() override { exit(platform::kRestartExitCode); }
  void set_activation_policy(platform::ActivationPolicy policy) override { policy_ = policy; }
  platform::ActivationPolicy activation_policy() const override { return policy_; }
  platform::Opener& opener() override { return opener_; }
  platform::Notifier& notifier() override { return notifier_; }
  platform::LauncherBadge& launcher_badge() override { return badge_; }
  platform::Clipboard& clipboard() override { return clipboard_; }
  platform::FileDialogs& file_dialogs() override { return file_dialogs_; }
  platform::Menu standard_menu() override { return standard_menu_; }
  std::expected<void, std::string> set_app_menu(platform::Menu menu) override;
  void on_menu_event(platform::MenuHandler handler) override { menu_handler_ = std::move(handler); }
  std::expected<void, std::string> add_tray(platform::TrayOptions tray) override;

  // Chooses an item of the application menu or the tray menu, as the user would.
  void choose_menu_item(std::string_view id);
  void choose_tray_item(std::string_view id);
  // Runs the tasks posted with a delay, in the order of their delays; answers the delays.
  std::vector<std::chrono::milliseconds> run_delayed();

  // The events sent so far; emits may come from any thread.
  std::vector<SentEvent> events_now();
  void clear_events();

  // Runs the queued main-thread tasks; answers how many ran.
  std::size_t run_pending();
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  // Creates a window with default options but these; null for a taken label.
  std::shared_ptr<FakeWindow> add_window(std::string label, bool visible = true);
  // The window is gone, as after its destruction; fake_window no longer finds it.
  void forget_window(std::string_view label);

  std::vector<SentEvent> events;
  std::vector<platform::Rect> monitors_;
  std::vector<int> exit_codes;
  FakeOpener opener_;
  FakeNotifier notifier_;
  FakeLauncherBadge badge_;
  FakeClipboard clipboard_;
  FakeFileDialogs file_dialogs_;
  platform::Menu standard_menu_ = platform::standard_menu("Vantrel");
  std::optional<platform::Menu> app_menu;
  std::optional<platform::TrayOptions> tray;
  // What add_tray answers instead of making the tray; none lets it succeed.
  std::optional<std::string> tray_failure;
  // A tray refused for want of a host, shown when one comes.
  std::optional<platform::TrayOptions> waiting_tray;
  void tray_host_comes();

 private:
  platform::ManagedStates states_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed_;
  platform::MenuHandler menu_handler_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  platform::ActivationPolicy policy_ = platform::ActivationPolicy::regular;
};

}  // namespace vantrel::testing
