/*
 * Finds out what holds the local AI's port and restarts the server from there. One look at the
 * port gives a record of port, processes and classification, which the plan only reports on and
 * the restart acts on. The restart has three ways out: nothing to stop, a systemd user service
 * restarted in place, or a process ended by signal whose program is to be launched again.
 * Launching is left to ai_restart_ollama, which turns the outcome into a launch and publishes its
 * state. Settings come from the live process, so they have to be read before the first signal.
 */
#include "ai/ollama_restart.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/policy.hpp"
#include "ai/ai_state.hpp"
#include "ai/ollama_client.hpp"
#include "ai/ollama_server.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "collectors/apps.hpp"
#include "platform/user_manager_cgroup.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;

std::uint32_t own_uid() { return static_cast<std::uint32_t>(::getuid()); }

// The whole stop list: the roots, then every Ollama process whose parent is
// already in it (the server's runners), each once.
std::vector<RootProcess> stop_list(std::span<const ProcessInfo> processes, const std::vector<RootProcess>& roots) {
  std::vector<RootProcess> list = roots;
  std::set<std::uint32_t> in;
  for (const auto& r : roots) in.insert(r.pid);
  // Passes repeat until one adds nothing, because a child may be listed before its parent. With
  // root 100 and the processes 300 (parent 200) and 200 (parent 100), the first pass adds 200, the
  // second 300, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : processes) {
      // Skipping what is already in the set also ends the loop when parent ids form a circle. A
      // process without a known parent can't be tied to the server.
      if (in.contains(p.pid) || !p.parent_pid || !in.contains(*p.parent_pid)) continue;
      if (!collectors::is_ollama_process(p.name, p.exe)) continue;
      list.push_back({p.pid, p.name});
      in.insert(p.pid);
      grew = true;
    }
  }
  return list;
}

// One snapshot for the whole restart: the stop list is built from the same processes that the
// classification saw.
struct PortFacts {
  std::uint16_t port = 0;
  std::vector<ProcessInfo> processes;
  ServerOnPort server;
};

// On success the kind is `nothing`, `program` or `unknown_path`; another program on the port comes
// back as an error, so callers need no branch for it.
std::expected<PortFacts, std::string> look_at_port(std::string_view base) {
  auto port = ollama_port(base);
  if (!port) return std::unexpected(port.error());
  auto holders = port_holders(*port);
  if (!holders) return std::unexpected(holders.error());
  // Another account's server may hide its process: it is never ours to restart.
  if (holders->foreign) return std::unexpected(fmt::format("Another program is using port {}.", *port));
  PortFacts facts{*port, process_list(), {}};
  facts.server = classify_server_on_port(facts.processes, holders->pids, own_uid());
  if (facts.server.kind == ServerOnPort::Kind::another_program) {
    return std::unexpected(fmt::format("Another program is using port {}.", *port));
  }
  return facts;
}

// None sends the caller down the signal path, so every doubt ends there: no known program, no unit
// in the cgroup, or a systemctl that fails or takes too long.
std::optional<std::string> program_unit(const ServerOnPort& server) {
  if (server.kind != ServerOnPort::Kind::program || server.roots.empty()) return std::nullopt;
  const std::uint32_t root = server.roots.front().pid;
  auto unit = user_unit_for_pid(root, own_uid());
  if (!unit) return std::nullopt;
  // A server started from a terminal or an editor that runs as a user service
  // sits in that service's group too: only a unit whose own process is the
  // server is Ollama's, and restarting any other would end the user's work.
  auto main_pid = run_systemctl({"show", "-p", "MainPID", "--value", *unit}, kSystemdShowWait);
  // The output is compared as text after trimming: for root 4321, "4321" and a newline match,
  // while the "0" systemd prints for a unit with no main process doesn't.
  if (!main_pid || trim_unicode_space(*main_pid) != std::to_string(root)) return std::nullopt;
  return unit;
}

std::expected<RestartOutcome, std::string> restart_unit(const std::string& unit) {
  // Only whether there is a result counts: an empty output is still a success.
  if (run_systemctl({"restart", unit}, kSystemdRestartWait)) return UnitRestarted{unit};
  return std::unexpected(fmt::format("systemd didn't restart Ollama's background service ({}): systemctl failed.", unit));
}

}  // namespace

ServerOnPort classify_server_on_port(std::span<const ProcessInfo> processes, std::span<const std::uint32_t> listeners,
                                     std::uint32_t uid) {
  ServerOnPort out;
  switch (classify_port_listeners(processes, listeners, uid)) {
    case ListenerKind::nothing:
      return out;
    case ListenerKind::another_program:
      out.kind = ServerOnPort::Kind::another_program;
      return out;
    case ListenerKind::local_ai:
      break;
  }
  out.roots = ollama_root_processes(processes, listeners);
  // The answer until a path is found. The roots stay filled in, so a server whose program can't be
  // read can still be stopped.
  out.kind = ServerOnPort::Kind::unknown_path;
  if (out.roots.empty()) return out;
  // With several roots the first alone decides the path, and it is also the one whose settings are
  // read and whose unit is looked up.
  auto root = std::find_if(processes.begin(), processes.end(),
                           [&](const ProcessInfo& p) { return p.pid == out.roots.front().pid; });
  if (root != processes.end() && root->exe) {
    out.kind = ServerOnPort::Kind::program;
    out.path = *root->exe;
  }
  return out;
}

// The deepest service on a line wins, and the first line that has one ends the search. Elements
// "app.slice" then "ollama.service" give "ollama.service"; "app-editor.service" alone gives none.
std::optional<std::string> user_unit_in_cgroup(std::string_view cgroup, std::uint32_t uid) {
  for (std::string_view line : lines_of(cgroup)) {
    std::optional<std::string_view> last;
    for (std::string_view element : platform::below_user_manager(line, uid)) {
      // Desktop launches run as app-….service units: the user started them, not a service.
      if (element.ends_with(".service") && !element.starts_with("app-")) last = element;
    }
    if (last) return std::string(*last);
  }
  return std::nullopt;
}

std::optional<std::string> user_unit_for_pid(std::uint32_t pid, std::uint32_t uid, const std::filesystem::path& proc) {
  auto text = read_file(proc / std::to_string(pid) / "cgroup", kMaxCgroupBytes);
  if (!text) return std::nullopt;
  return user_unit_in_cgroup(*text, uid);
}

// None stands for a thread that didn't start, a read that took too long and settings that couldn't
// be read; callers can't tell these apart.
std::optional<std::vector<ServerSetting>> read_server_settings(std::uint32_t pid) {
  // The thread is left to finish on its own when /proc is slow: its late
  // answer lands in the shared promise and is dropped.
  auto answer = std::make_shared<std::promise<std::optional<std::vector<ServerSetting>>>>();
  auto future = answer->get_future();
  auto thread = spawn_named("ollama-settings", [answer, pid] { answer->set_value(ollama_env_of_process(pid)); });
  if (!thread) return std::nullopt;
  thread->detach();
  // A future taken from a promise doesn't block when it is destroyed, so returning here really
  // ends the wait; one from std::async would hold on until the thread finished.
  if (future.wait_for(kSettingsReadWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The port is looked at before the clock, so even a zero `wait` gets one look. The last sleep may
// run past the deadline: with a wait of 1000 ms and quick looks, they fall at about 0, 300, 600,
// 900 and 1200 ms.
bool wait_port_free(std::uint16_t port, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!port_held(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPortPoll);
  }
}

// A value is the reason for a refusal, and callers stop on it; none means they may go on.
std::optional<std::string> ask_server_to_quit(std::uint32_t pid, std::string_view name) {
  // A server has no window to close: the polite request is SIGTERM.
  return actions::ensure_own_process(pid, name, SIGTERM);
}

OrderedJson write_restart_plan(const RestartPlan& plan) {
  OrderedJson out = OrderedJson::object();
  out["how"] = plan.how;
  // The key is written in every case, as null when no unit is involved.
  out["job"] = plan.job ? OrderedJson(*plan.job) : OrderedJson();
  out["settingsReadable"] = plan.settings_readable;
  return out;
}

// Runs before the restart counter moves, so a refusal here leaves the count as it was.
std::expected<std::string, std::string> check_restartable(Ai& ai) {
  if (ai_settings(ai).ollama_offline) return std::unexpected(kOllamaOffline);
  std::string base = ollama_base_url(ai).base;
  if (!is_loopback_address(base)) {
    return std::unexpected(fmt::format("Ollama runs at {}, not on this computer, so Vantrel can't restart it.", base));
  }
  return base;
}

// Sends no signal and restarts nothing, but it can block on systemctl and on the settings read.
std::expected<RestartPlan, std::string> plan_ollama_restart(std::string_view base) {
  auto facts = look_at_port(base);
  if (!facts) return std::unexpected(facts.error());
  switch (facts->server.kind) {
    case ServerOnPort::Kind::nothing:
      return RestartPlan{"start", std::nullopt, true};
    case ServerOnPort::Kind::program:
      if (auto unit = program_unit(facts->server)) return RestartPlan{"job", *unit, true};
      // False here foretells kSettingsUnread from a restart that doesn't ask for defaults.
      return RestartPlan{"server", std::nullopt, read_server_settings(facts->server.roots.front().pid).has_value()};
    // Reached for an unknown path. The restart reads no settings in that case, so there are none
    // to report as unreadable.
    default:
      return RestartPlan{"server", std::nullopt, true};
  }
}

std::expected<RestartOutcome, std::string> restart_ollama_server(std::string_view base, bool defaults,
                                                                 RestartWaits waits) {
  auto facts = look_at_port(base);
  if (!facts) return std::unexpected(facts.error());
  const ServerOnPort& server = facts->server;
  if (server.kind == ServerOnPort::Kind::nothing) return StartFresh{};
  // A unit is restarted with whatever environment systemd gives it; `defaults` plays no part on
  // this branch.
  if (auto unit = program_unit(server)) return restart_unit(*unit);
  std::optional<std::vector<ServerSetting>> carried;
  if (server.kind == ServerOnPort::Kind::program && !defaults) {
    carried = read_server_settings(server.roots.front().pid);
    // Gives up while the server is still running, so the user can choose defaults instead of
    // losing settings unnoticed.
    if (!carried) return std::unexpected(kSettingsUnread);
  }
  // Built from the snapshot taken while the server ran: once a root exits, its runners get another
  // parent and can't be traced to it.
  const auto stopping = stop_list(facts->processes, server.roots);
  // Only the roots are asked to quit. Their runners are signalled only if the port is still held
  // after the wait.
  for (const auto& root : server.roots) {
    if (auto refused = ask_server_to_quit(root.pid, root.name)) return std::unexpected(*refused);
  }
  if (!wait_port_free(facts->port, waits.quit)) {
    for (const auto& process : stopping) {
      if (auto refused = actions::ensure_own_process(process.pid, process.name, SIGKILL)) {
        return std::unexpected(*refused);
      }
    }
    if (!wait_port_free(facts->port, waits.kill)) {
      return std::unexpected(fmt::format("Ollama didn't quit: port {} is still in use.", facts->port));
    }
  }
  if (server.kind == ServerOnPort::Kind::program) return StartProgram{server.path, std::move(carried)};
  // The stopped server's path is unknown, so the caller looks for an installed one.
  return StartFresh{};
}

OrderedJson launch_state_json(const LaunchState& state) { return write_launch_state(state); }

std::expected<OrderedJson, std::string> ai_restart_ollama(Ai& ai, bool defaults, RestartWaits waits) {
  auto base = check_restartable(ai);
  if (!base) return std::unexpected(base.error());
  // Two steps per restart: from 4 it goes to 5 while this one runs and to 6 when it ends. An
  // unchanged value across some other work means that no restart began or ended meanwhile.
  ai.restarts.fetch_add(1);
  // The second step of the counter, on every way out.
  struct Done {
    Ai& ai;
    ~Done() { ai.restarts.fetch_add(1); }
  } done{ai};
  auto outcome = restart_ollama_server(*base, defaults, waits);
  if (!outcome) return std::unexpected(outcome.error());
  // Noted once the old server is out of the way, whether or not the launch below succeeds.
  note_restarted_address(*base);
  LaunchState state;
  auto* program = std::get_if<StartProgram>(&*outcome);
  // The stopped server's own program runs again only as a file nobody else may change.
  if (program && runnable_ollama_file(program->path)) {
    state = launch_ollama(ai, OllamaInstall{program->path}, program->settings);
  } else if (!std::holds_alternative<UnitRestarted>(*outcome)) {
    // Reached for a fresh start and for a program whose file didn't pass the check. In the second
    // case its settings still go to the installed program.
    std::optional<std::vector<ServerSetting>> carried;
    if (program) carried = program->settings;
    if (auto install = locate_ollama_install()) {
      state = launch_ollama(ai, *install, carried);
    } else {
      state = {LaunchKind::not_installed, {}};
      set_launch_state(ai, state);
    }
  } else {
    const std::string& unit = std::get<UnitRestarted>(*outcome).unit;
    // No launch_ollama on this branch, so both the starting and the final state are published
    // here.
    set_launch_state(ai, {LaunchKind::starting, unit});
    state = wait_for_ollama(ai, unit, "restarted");
    set_launch_state(ai, state);
  }
  return launch_state_json(state);
}

// `true` overrides a switched-off autostart, but not the offline setting.
OrderedJson ai_start_ollama(Ai& ai) { return launch_state_json(ensure_ollama_running(ai, true)); }

}  // namespace vantrel::ai
