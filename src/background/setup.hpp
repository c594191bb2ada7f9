// The setup sequence: run once on the main thread when the application is
// ready, before its first event. It gives the program its menu and tray,
// shows the main window or keeps it hidden, and starts the long-lived
// services in a fixed order.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/login_item.hpp"

namespace vantrel::mcp_server {
struct AiAppsState;
}
namespace vantrel::collectors {
struct SamplerInputs;
}
namespace vantrel::platform {
class AppLink;
}

namespace vantrel {

class Clock;
struct Pipelines;
struct Updates;

struct SetupContext {
  // The arguments after the program's path.
  std::vector<std::string> args;
  const Clock* clock = nullptr;
  std::expected<std::filesystem::path, std::string> data_dir = std::unexpected(std::string("not set"));
  std::shared_ptr<platform::LoginItem> login_item;
  // Installs the handler of quit requests from outside, once per process.
  std::function<void(platform::AppHandle& app)> install_quit_handler;
  // Builds the pipelines service; its events go to the application's windows.
  std::function<Pipelines(platform::AppHandle& app)> start_pipelines;
  // Builds the AI-app server's state from ai-apps.json and its log.
  std::function<std::shared_ptr<mcp_server::AiAppsState>(platform::AppHandle& app)> load_ai_apps;
  // Starts the monitor sampler's thread with what start-up gathered for it.
  std::function<std::expected<void, std::string>(collectors::SamplerInputs inputs)> start_sampler;
  // Starts the browser tabs listener, which serves until the program quits.
  std::function<std::expected<void, std::string>(platform::AppHandle& app)> start_tabs_listener;
  // Builds the update state from updates.json.
  std::function<std::shared_ptr<Updates>()> load_updates;
  // The process-wide application handle, filled once.
  std::atomic<platform::AppHandle*>* app_cell = nullptr;
  // How the services' own threads reach the application; `stop_services`
  // cuts it. Setup refuses to start without one.
  std::shared_ptr<platform::AppLink> app_link;
  // The names of the steps that ran, in order.
  std::vector<std::string> steps_ran;
};

// Fails only when the application menu can't be made or set.
std::expected<void, std::string> run_setup(platform::AppHandle& app, SetupContext& context);

// At quit, once the event loop has ended, on the main thread: stops what the
// setup step started that reaches the application (the sampler, the AI
// apps' listener, the update task, and the scheduler, which a check in
// progress holds up for 2 s at most), then cuts `link`. Runs, trigger checks
// and the run console's ticker are not waited for, since a step may wait on
// the user for days: from then on what they post does nothing, so the
// application can go.
void stop_services(platform::AppHandle& app, platform::AppLink& link);

// The application handle stored by the setup sequence, for handlers the
// system calls without any context of ours.
std::atomic<platform::AppHandle*>& process_app_handle();

}  // namespace vantrel
