#include "commands/commands.hpp"

#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/commands.hpp"
#include "ai/ai_commands.hpp"
#include "app_context.hpp"
#include "background/background_commands.hpp"
#include "base/diag.hpp"
#include "collectors/monitor_commands.hpp"
#include "history/commands.hpp"
#include "pipelines/auth/mail_accounts.hpp"
#include "pipelines/auth/web_credential_commands.hpp"
#include "pipelines/commands/email_list_import.hpp"
#include "pipelines/commands/pipeline_commands.hpp"
#include "pipelines/commands/pipeline_window.hpp"
#include "pipelines/commands/registry_command.hpp"
#include "pipelines/commands/step_test.hpp"
#include "pipelines/commands/undo_command.hpp"
#include "pipelines/exchange/export_command.hpp"
#include "pipelines/feeds/feed_commands.hpp"
#include "pipelines/mcp/commands.hpp"
#include "updates/updates.hpp"
#include "version.hpp"

namespace vantrel::commands {
namespace {

// Runs `task` on the main thread and waits for it; from the main thread, at once.
void on_main_and_wait(platform::AppHandle& app, std::function<void()> task) {
  if (app.on_main_thread()) return task();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app.run_on_main([done, task = std::move(task)] {
    task();
    done->set_value();
  });
  // A loop that has ended runs nothing more; the caller goes on without it.
  finished.wait_for(std::chrono::seconds(10));
}

// Opens the Approvals window, or brings it forward when it is open already.
void open_approvals_window(platform::AppHandle& app) {
  if (auto window = app.window("approvals")) {
    window->show();
    window->unminimize();
    window->set_focus();
    return;
  }
  platform::WindowOptions options;
  options.label = "approvals";
  options.url = "index.html?approvals=1";
  options.title = "Approvals · Vantrel";
  options.inner_size = {440, 560};
  options.min_inner_size = platform::Size{320, 260};
  options.background = kPageBackground;
  // Beside the main window's right edge when that window is on screen.
  if (auto main = app.window("main"); main && main->is_visible() && !main->is_minimized()) {
    auto at = main->outer_position();
    auto size = main->outer_size();
    if (at && size) {
      int x = std::max(at->x + size->width - options.inner_size.width - 24, at->x);
      options.position = platform::Point{x, at->y + 48};
    }
  }
  if (auto made = app.create_window(options); !made) {
    diag("pipelines", "couldn't open the approvals window: " + made.error());
  }
}

}  // namespace

RawJson app_info() {
  OrderedJson info = OrderedJson::object();
  info["version"] = kVersion;
  info["os"] = "linux";
  info["arch"] = kMachineArch;
  return raw_json(info);
}

std::shared_ptr<const CommandRegistry> built_in_commands() {
  auto registry = std::make_shared<CommandRegistry>();
  registry->bind("app_info", {{}, [](CommandInput&) -> Answer { return app_info(); }});
  bind_background_commands(*registry);
  actions::bind_actions_commands(*registry);
  ai::bind_ai_commands(*registry);
  bind_update_commands(*registry);
  bind_registry_command(*registry);
  bind_pipeline_commands(*registry);
  bind_pipeline_window_command(*registry);
  bind_undo_commands(*registry);
  bind_step_test_commands(*registry);
  bind_web_credential_commands(*registry);
  bind_mail_account_commands(*registry);
  bind_export_commands(*registry);
  bind_email_list_import_command(*registry);
  bind_feed_commands(*registry);
  mcp_client::bind_mcp_commands(*registry);
  history::bind_history_commands(*registry);
  collectors::bind_monitor_commands(*registry);
  registry->bind("pipelines_approvals_open_window", {{}, [](CommandInput& input) -> Answer {
                   if (auto* app = input.app()) on_main_and_wait(*app, [app] { open_approvals_window(*app); });
                   return Json();
                 }});
  return registry;
}

std::string command_list_typescript() {
  std::string out =
      "// Made from the program's command list by `vantrel_command_list`; do not edit.\n"
      "// A unit test fails when this copy and the program's list differ.\n\n"
      "export type CommandKind = \"sync\" | \"async\";\n\n"
      "export const commands = {\n";
  for (const auto& entry : command_list()) {
    std::string args;
    for (const auto& p : entry.parameters()) args += fmt::format("{}\"{}\"", args.empty() ? "" : ", ", p.name);
    out += fmt::format("  {}: {{ kind: \"{}\", args: [{}] }},\n", entry.name,
                       entry.kind == Kind::sync ? "sync" : "async", args);
  }
  out +=
      "} as const satisfies Record<string, { kind: CommandKind; args: readonly string[] }>;\n\n"
      "export type CommandName = keyof typeof commands;\n";
  return out;
}

}  // namespace vantrel::commands
