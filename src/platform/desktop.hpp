// Building and running the desktop application: the built-in context, the
// states, the setup step and the handlers are gathered first, then the
// application is built and its event loop runs on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "platform/permissions.hpp"

namespace vantrel::platform {

// The updater's section. The update check supplies its own endpoint, so
// `endpoints` stays empty.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 text of a minisign public-key file; empty in a build without one
  bool require_signed_version = true;
};

// Configuration compiled into the program.
struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string content_security_policy;  // sent with every page the built-in assets serve
  std::vector<WindowOptions> windows;   // created, in this order, when the application starts
  UpdaterConfig updater;
};

struct AppContext {
  AppConfig config;
  PermissionTable permissions;
  AssetTable assets;
};

struct RuntimeOptions {
  // Web storage (local storage, caches) lives here; none keeps it in memory.
  std::optional<std::filesystem::path> data_dir;
  // Lets WebKitWebDriver drive the windows; off unless asked for.
  bool automation = false;
};

using SetupStep = std::function<std::expected<void, std::string>(AppHandle& app)>;
using WindowEventHandler = std::function<void(AppHandle& app, Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(AppHandle& app, RunEvent& event)>;

// Whether a graphical session can be reached. Opens the display once; true
// means windows can be shown.
bool display_available();

// A start that can't go on, said in a dialog of GTK's own (no web view):
// `sentence` as its text, `detail` beneath it; returns once it is closed.
void show_start_failure(const std::string& sentence, const std::string& detail);

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop until it ends; answers its exit code.
  virtual int run(RunEventHandler on_run_event) = 0;
};

class AppBuilder {
 public:
  explicit AppBuilder(AppContext context);

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states_->manage(std::move(state));
    return *this;
  }
  // Runs once on the main thread when the application is ready, after its
  // declared windows exist; an error ends the start.
  AppBuilder& setup(SetupStep step);
  AppBuilder& on_command(CommandHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& options(RuntimeOptions options);
  // The states the application will hold, for parts made before it is built.
  std::shared_ptr<ManagedStates> states() const { return states_; }

  std::expected<std::unique_ptr<App>, std::string> build();

 private:
  AppContext context_;
  std::shared_ptr<ManagedStates> states_;
  SetupStep setup_;
  CommandHandler commands_;
  WindowEventHandler window_events_;
  RuntimeOptions options_;
};

}  // namespace vantrel::platform
