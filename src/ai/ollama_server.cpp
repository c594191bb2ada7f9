/*
 * Locates an Ollama program, runs it as a server that outlives this process, and keeps the shared
 * launch and status records up to date. ensure_ollama_running decides whether a start is called
 * for; launch_ollama then publishes the starting state, spawns the program, waits for its first
 * answer and publishes the result. A restart enters at launch_ollama with settings carried from
 * the old server. In the background one thread makes a single autostart attempt and another polls
 * the status until the Ai object is gone. Requests to the server are made before a lock is taken,
 * so readers of the records don't wait on the network.
 */
#include "ai/ollama_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/policy.hpp"
#include "ai/ai_state.hpp"
#include "ai/ollama_client.hpp"
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/url.hpp"
#include "collectors/hardware.hpp"

extern char** environ;

namespace vantrel::ai {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kOllamaDefaultPort = 11434;

// Holds one address at a time: an answer from another address replaces it, and the earlier one is
// forgotten.
struct LastOllamaAnswer {
  std::string base;
  std::uint64_t ms = 0;
};

// A static inside the function is built on first use, and the language makes that first use
// thread-safe.
Guarded<std::optional<LastOllamaAnswer>>& last_ollama_answer() {
  static Guarded<std::optional<LastOllamaAnswer>> record;
  return record;
}

Guarded<std::vector<std::string>>& restarted_list() {
  static Guarded<std::vector<std::string>> addresses;
  return addresses;
}

bool probe_says_unified() { return collectors::hardware_profile().unified_memory; }

// A value that isn't valid UTF-8 counts as unset; a variable set to nothing gives an empty string,
// not none.
std::optional<std::string> ollama_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The log, created 0600 and kept so, or none when it can't be opened. The
// server writes a line for every request, the status poll's included, so a
// log past its bound moves to "<log>.1" (replacing the one before) first.
int open_ollama_log(const std::optional<fs::path>& log) {
  // -1 makes the caller send the server's output to /dev/null; a missing log doesn't stop a start.
  if (!log) return -1;
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is never moved, and O_NOFOLLOW below then
  // refuses to open it. A log of exactly the bound stays; one byte more moves it.
  if (::lstat(log->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxOllamaLogBytes) {
    (void)::rename(log->c_str(), (log->native() + ".1").c_str());
  }
  int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The mode given to open counts only for a new file, so an existing log is set to 0600 here.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// Starts from our own environment and applies one of two rules. With `settings`, even an empty
// list, none of our own server variables pass; without, they all pass except a host that is being
// overridden.
std::vector<std::string> server_environment(const std::optional<std::string>& host_override,
                                            const std::optional<std::vector<ServerSetting>>& settings) {
  std::vector<std::string> env;
  for (char** at = environ; at && *at; ++at) {
    std::string_view entry(*at);
    auto name = entry.substr(0, entry.find('='));
    // Our values would otherwise fill gaps in the old server's: had it run without OLLAMA_MODELS,
    // ours would move it to another folder.
    if (settings && is_ollama_env_var(name)) continue;
    if (!settings && host_override && name == "OLLAMA_HOST") continue;
    env.emplace_back(entry);
  }
  bool host_given = false;
  if (settings) {
    for (const auto& [name, value] : *settings) {
      // Leaves one entry per name, so when a setting is listed twice the later one wins.
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
      env.push_back(name + "=" + value);
      // Compared in capitals, so a carried "ollama_host" also counts as a given host.
      std::string lowered = name;
      for (char& c : lowered) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      host_given = host_given || lowered == "OLLAMA_HOST";
    }
  }
  // A carried host goes before the one worked out from the address.
  if (host_override && !host_given) env.push_back("OLLAMA_HOST=" + *host_override);
  return env;
}

LaunchState failed_launch(std::string message) { return {LaunchKind::failed, std::move(message)}; }

}  // namespace

OrderedJson write_launch_state(const LaunchState& state) {
  // Picked by the enum's number: this order and LaunchKind's have to change together.
  static constexpr const char* kNames[] = {"idle",         "disabled", "offline", "remote",
                                           "notInstalled", "starting", "started", "failed_launch"};
  OrderedJson out = OrderedJson::object();
  out["state"] = kNames[static_cast<int>(state.kind)];
  // The text means different things by kind: a path, or a unit name after a systemd restart, while
  // starting or started, and a message when failed.
  if (state.kind == LaunchKind::starting || state.kind == LaunchKind::started) out["path"] = state.text;
  if (state.kind == LaunchKind::failed) out["message"] = state.text;
  return out;
}

// stat follows links, so the target is what gets judged. Mode 0755 can pass; 0775 fails for the
// group's write bit and 0644 for having no execute bit.
bool runnable_ollama_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // The mode bits say that somebody may run it, access that we may: another user's 0700 file
  // passes the first test and fails the second for an ordinary account.
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// The order is the preference: the fixed folders, then the home folder's, then PATH from left to
// right.
std::vector<fs::path> ollama_install_candidates(const std::optional<std::string>& home,
                                                const std::optional<std::string>& path) {
  std::vector<fs::path> folders{"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"};
  if (home && fs::path(*home).is_absolute()) folders.push_back(fs::path(*home) / ".local/bin");
  if (path) {
    std::string_view rest = *path;
    for (;;) {
      auto colon = rest.find(':');
      // With no colon left this takes the whole rest, so the last entry is handled before the loop
      // ends. "/usr/bin::bin:/opt/x" adds "/usr/bin" and "/opt/x".
      auto entry = rest.substr(0, colon);
      // An empty or relative entry would name a file in whatever folder we run from.
      if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  std::vector<fs::path> candidates;
  for (const auto& folder : folders) {
    // Normalized as text only: "/usr/local/./bin" and "/usr/local/bin" become one candidate, while
    // two links to the same file stay two.
    fs::path candidate = (folder / "ollama").lexically_normal();
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) candidates.push_back(candidate);
  }
  return candidates;
}

std::optional<OllamaInstall> locate_ollama_install_from(const std::optional<std::string>& home,
                                                        const std::optional<std::string>& path) {
  for (const auto& candidate : ollama_install_candidates(home, path)) {
    if (!runnable_ollama_file(candidate)) continue;
    std::error_code ec;
    // Links are resolved so that the real file is what runs and its folder becomes the working
    // folder. The file is checked again under that path, and a failure moves on to the next
    // candidate.
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec || !runnable_ollama_file(resolved)) continue;
    return OllamaInstall{resolved};
  }
  return std::nullopt;
}

std::optional<OllamaInstall> locate_ollama_install() {
  return locate_ollama_install_from(ollama_env_text("HOME"), ollama_env_text("PATH"));
}

bool is_loopback_address(std::string_view address) {
  auto url = Url::parse(address);
  if (!url || !url->has_host()) return false;
  const std::string host = url->hostname();
  return host == "::1" || host == "[::1]" || host == "0.0.0.0" || host == "localhost" || host == "127.0.0.1";
}

std::optional<std::string> ollama_host_override(std::string_view base) {
  auto url = Url::parse(base);
  auto port = ollama_port(base);
  if (!url || !port || *port == kOllamaDefaultPort) return std::nullopt;
  std::string host = url->hostname();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, *port);
}

// Success means the process was spawned, not that it answers yet; wait_for_ollama finds that out.
std::expected<std::uint32_t, std::string> start_ollama_process(const OllamaInstall& install,
                                                               const std::optional<std::string>& host_override,
                                                               const std::optional<fs::path>& log,
                                                               const std::optional<std::vector<ServerSetting>>& settings) {
  std::vector<std::string> env = server_environment(host_override, settings);
  std::vector<char*> envp;
  // These pointers reach into the strings of `env`, which must stay unchanged until posix_spawn
  // has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = install.path.string();
  std::string serve = "serve";
  char* argv[] = {program.data(), serve.data(), nullptr};

  // The child carries out the file actions in the order they are added: the log has to be copied
  // to 1 and 2 before everything from 3 up is closed.
  UniqueFd log_fd(open_ollama_log(log));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (log_fd.valid()) {
    posix_spawn_file_actions_adddup2(&actions, log_fd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::error_code ec;
  const fs::path folder = install.path.parent_path();
  // An action that fails makes the whole spawn fail, so the folder is checked first.
  if (!folder.empty() && fs::is_directory(folder, ec)) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The server outlives us: it gets none of our files or sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // A child inherits blocked and ignored signals. With SIGTERM blocked the server would never see
  // the polite request to quit, so the mask is emptied and these three go back to their defaults.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new one named after the child, so Ctrl+C in our terminal doesn't reach the
  // server.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Each attribute above is ignored unless its flag is set here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return std::unexpected(std::string(std::strerror(spawned)));
  // Waits for the server's exit, since an ended child that nobody collects stays in the process
  // table as a zombie. A signal that interrupts the wait just starts it again.
  auto reaper = spawn_named(kOllamaServerThread, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (!reaper) return std::unexpected(reaper.error());
  reaper->detach();
  return static_cast<std::uint32_t>(pid);
}

void set_launch_state(Ai& ai, LaunchState state) {
  {
    // Released before the callback runs, so on_launch may itself read the launch state without a
    // deadlock.
    auto held = ai.launch.lock();
    *held = state;
  }
  if (ai.on_launch) ai.on_launch(state);
}

LaunchState launch_state(Ai& ai) {
  auto held = ai.launch.lock();
  if (held.poisoned()) return {};
  return *held;
}

// `path` and `verb` only word the result; after a systemd restart `path` is the unit's name.
LaunchState wait_for_ollama(Ai& ai, const std::string& path, std::string_view verb) {
  const OllamaClient client = ollama_base_url(ai);
  const auto deadline = ai.clock->monotonic() + kOllamaStartWait;
  for (;;) {
    if (ai.clock->monotonic() >= deadline) {
      return failed_launch(fmt::format("{} {}, but Ollama didn't answer within 20 s", verb, path));
    }
    // Sleeps before the first question too, as a server that was just started needs a moment to
    // listen.
    ai.clock->sleep_for(kOllamaStartPoll);
    // Set Offline meanwhile: nobody waits for it any more.
    if (ai_settings(ai).ollama_offline) return {LaunchKind::offline, {}};
    if (ollama_version(client)) break;
  }
  auto loaded = ollama_loaded_models(client);
  const bool unified = probe_says_unified();
  {
    // Filled in here so the status is right at once, not only after the next poll. If the model
    // list fails, the server still counts as reachable with no models, because it has answered the
    // version request.
    auto held = ai.ollama_status.lock();
    if (!held.poisoned()) {
      held->models = loaded ? std::move(loaded->models) : std::vector<collectors::LoadedModel>{};
      held->reachable = true;
      held->unified_memory = unified;
      held->offline = false;
      held->busy = false;
    }
  }
  return {LaunchKind::started, path};
}

LaunchState launch_ollama(Ai& ai, const OllamaInstall& install,
                          const std::optional<std::vector<ServerSetting>>& settings) {
  const std::string base = ollama_base_url(ai).base;
  const std::string path = install.path.string();
  set_launch_state(ai, {LaunchKind::starting, path});
  std::optional<fs::path> log;
  // Without a settings path there is no folder for a log, and the server's output is dropped.
  if (ai.settings_path) {
    const fs::path folder = ai.settings_path->parent_path();
    (void)create_private_dirs(folder);
    log = folder / kOllamaLog;
  }
  auto started = start_ollama_process(install, ollama_host_override(base), log, settings);
  LaunchState final_state = started ? wait_for_ollama(ai, path, "started")
                                    : failed_launch(fmt::format("couldn't start {}: {}", path, started.error()));
  // Going Offline may have looked for it before it listened: the server this start made is asked here.
  if (started && final_state.kind == LaunchKind::offline) {
    (void)actions::ensure_own_process(*started, install.path.filename().string(), SIGTERM);
  }
  set_launch_state(ai, final_state);
  return final_state;
}

// Offline outranks everything, even a user's request; an autostart setting that was never made
// counts as on.
LaunchState ensure_ollama_running(Ai& ai, bool user_asked) {
  const AiSettings settings = ai_settings(ai);
  LaunchState outcome;
  if (settings.ollama_offline) {
    outcome = {LaunchKind::offline, {}};
  } else if (!user_asked && !settings.ollama_autostart.value_or(true)) {
    outcome = {LaunchKind::disabled, {}};
  } else {
    const OllamaClient client = ollama_base_url(ai);
    // Asked before the address is judged, so a remote server that answers is idle; `remote` is
    // left for one that doesn't.
    if (ollama_version(client)) {
      outcome = {LaunchKind::idle, {}};
    } else if (!is_loopback_address(client.base)) {
      outcome = {LaunchKind::remote, {}};
    } else if (auto install = locate_ollama_install()) {
      // Returns directly because launch_ollama publishes its own states.
      return launch_ollama(ai, *install, std::nullopt);
    } else {
      outcome = {LaunchKind::not_installed, {}};
    }
  }
  set_launch_state(ai, outcome);
  return outcome;
}

std::chrono::milliseconds poll_ollama_status(Ai& ai) {
  const OllamaClient client = ollama_base_url(ai);
  const bool offline = ai_settings(ai).ollama_offline;
  auto loaded = ollama_loaded_models(client);
  if (loaded) note_ollama_answer(client.base);
  const bool unified = probe_says_unified();
  auto held = ai.ollama_status.lock();
  if (held.poisoned()) return kStatusPollDown;
  if (loaded) {
    held->reachable = true;
    held->busy = false;
    held->models = std::move(loaded->models);
  } else if (loaded.error().kind == OllamaErrorKind::busy) {
    // A busy server is up but can't list its models now, so the list from the last poll stays.
    held->reachable = true;
    held->busy = true;
  } else {
    held->reachable = false;
    held->busy = false;
    held->models.clear();
  }
  held->unified_memory = unified;
  held->offline = offline;
  return held->reachable ? std::chrono::milliseconds(kStatusPollUp) : std::chrono::milliseconds(kStatusPollDown);
}

void start_local_ai_watch(const std::shared_ptr<Ai>& ai) {
  // Holds the Ai strongly, so it lives until this one attempt is over.
  auto autostart = spawn_named("ollama-autostart", [ai] { (void)ensure_ollama_running(*ai, false); });
  if (autostart) {
    autostart->detach();
  } else {
    diag("ai", "the local AI's autostart didn't start: " + autostart.error());
  }
  auto watch = spawn_named("ollama-status", [weak = std::weak_ptr<Ai>(ai)] {
    for (;;) {
      std::shared_ptr<Clock> clock;
      std::chrono::milliseconds wait{};
      {
        // Strong only for the length of one poll. Were it held through the sleep, this loop would
        // keep the Ai alive for good; this way the loop ends at the first wake after the last
        // owner lets go.
        auto held = weak.lock();
        if (!held) return;
        wait = poll_ollama_status(*held);
        // The sleep needs a clock even if the Ai goes away meanwhile, so the loop keeps its own
        // pointer to it.
        clock = held->clock;
      }
      clock->sleep_for(wait);
    }
  });
  if (watch) {
    watch->detach();
  } else {
    diag("ai", "the local AI's status loop didn't start: " + watch.error());
  }
}

void note_ollama_answer(std::string_view base) {
  auto held = last_ollama_answer().lock();
  if (held.poisoned()) return;
  *held = LastOllamaAnswer{std::string(base), wall_ms()};
}

std::optional<std::uint64_t> last_answer_for(std::string_view base) {
  auto held = last_ollama_answer().lock();
  // An answer from another address doesn't count: after one from A and then one from B, asking for
  // A gives none.
  if (held.poisoned() || !*held || (*held)->base != base) return std::nullopt;
  return (*held)->ms;
}

std::vector<std::string> restarted_addresses() {
  auto held = restarted_list().lock();
  if (held.poisoned()) return {};
  // Copied out, so the caller reads the list without holding the lock.
  return *held;
}

void note_restarted_address(std::string_view base) {
  auto held = restarted_list().lock();
  if (held.poisoned()) return;
  // Each address once, in the order of first restart.
  if (std::find(held->begin(), held->end(), base) == held->end()) held->emplace_back(base);
}

}  // namespace vantrel::ai
