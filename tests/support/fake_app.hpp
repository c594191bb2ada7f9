// An application handle without a display: windows are records, events and
// opened addresses are kept for the test to read, main-thread tasks queue.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/app.hpp"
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
  bool is_visible() const override { return visible_; }
  bool is_minimized() const override { return minimized_; }
  std::optional<platform::Point> outer_position() const override { return position_; }
  std::optional<platform::Size> outer_size() const override { return size_; }

  platform::WindowOptions options_;
  bool visible_;
  bool minimized_ = false;
  bool closed_ = false;
  int focus_requests_ = 0;
  std::optional<platform::Point> position_;
  std::optional<platform::Size> size_;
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
    return {};
  }
  std::vector<std::string> opened;
};

class FakeApp final : public platform::AppHandle {
 public:
  platform::ManagedStates& states() override { return states_; }
  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override { return true; }
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(
      const platform::WindowOptions& options) override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void exit(int code) override { exit_codes.push_back(code); }
  void restart() override { exit(platform::kRestartExitCode); }
  void set_activation_policy(platform::ActivationPolicy policy) override { policy_ = policy; }
  platform::ActivationPolicy activation_policy() const override { return policy_; }
  platform::Opener& opener() override { return opener_; }

  // Runs the queued main-thread tasks; answers how many ran.
  std::size_t run_pending();
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);

  std::vector<SentEvent> events;
  std::vector<int> exit_codes;
  FakeOpener opener_;

 private:
  platform::ManagedStates states_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  platform::ActivationPolicy policy_ = platform::ActivationPolicy::regular;
};

}  // namespace vantrel::testing
