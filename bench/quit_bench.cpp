// Quit cards for ten zenity windows approved one after the other, each from
// the card to "<app> quit.". Run as: unshare --pid --fork --mount-proc
// tests/support/with-xvfb build/bench/quit_bench
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
#include "actions/approve.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"
#include "platform/process_table.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::actions;

constexpr int kWindows = 10;

// The child replaces itself with zenity, found through PATH. If that fails it leaves by _exit with
// 127, so it neither runs the parent's exit handlers nor flushes copied output buffers a second
// time.
pid_t start_zenity(int n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both output streams of the child go to /dev/null, so nothing zenity prints mixes with the
    // figures.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string text = fmt::format("--text=Window {}", n);
    ::execlp("zenity", "zenity", "--info", text.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

// Builds the snapshot entry for one window. The id, such as "zenity-3", must match the one the
// QuitApp in main is given for the same n. If the process facts can't be read, the row keeps the
// plain name "zenity" and no exe.
collectors::AppEntry app_of(pid_t pid, int n) {
  collectors::AppEntry app;
  app.id = fmt::format("zenity-{}", n);
  app.name = "Zenity";
  auto facts = platform::read_process_facts(static_cast<std::uint32_t>(pid));
  collectors::ProcessRow row;
  row.pid = static_cast<std::uint32_t>(pid);
  row.name = facts ? facts->name : "zenity";
  row.exe = facts ? facts->exe : std::nullopt;
  app.processes.push_back(row);
  app.process_count = 1;
  return app;
}

}  // namespace

int main() {
  // More than 30 processes means this isn't a fresh pid namespace, so it stops before it starts or
  // signals anything. Exit code 2 tells this apart from a failed run, which gives 1.
  if (platform::list_pids().size() > 30) {
    std::fprintf(stderr, "quit_bench signals processes: run it inside unshare --pid --fork --mount-proc\n");
    return 2;
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and dir points
  // into it.
  char dir_template[] = "/tmp/quit-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 1;
  auto history = history::open_history(std::filesystem::path(dir), system_clock());
  Actions actions;
  collectors::LatestSnapshot latest;
  *latest.snapshot.lock() = collectors::MonitorSnapshot{};
  MachineContext context = system_machine_context();
  std::vector<pid_t> pids;
  // All windows are started before any is waited for, so they come up side by side.
  for (int n = 0; n < kWindows; ++n) {
    pids.push_back(start_zenity(n));
    (*latest.snapshot.lock())->apps.push_back(app_of(pids.back(), n));
  }
  for (pid_t pid : pids) {
    // A window that isn't up within a minute won't come.
    const std::string wait = fmt::format("/usr/bin/python3 {}/wait_window.py {} 60", VANTREL_QUIT_NS_DIR, pid);
    if (std::system(wait.c_str()) != 0) {
      std::fprintf(stderr, "zenity %d showed no window\n", pid);
      return 1;
    }
  }
  std::chrono::nanoseconds total{0};
  int quit = 0;
  for (int n = 0; n < kWindows; ++n) {
    const std::string card = next_action_id(actions, 'p', system_clock());
    ActionCard shown;
    shown.id = card;
    shown.title = "Quit Zenity";
    // The clock starts once the card is built, so the time covers putting it among the pending
    // ones and approving it.
    const auto started = std::chrono::steady_clock::now();
    // The lock is a temporary that ends with this statement, so it is released before
    // actions_approve gets the same actions. The card has to be in place by then, as approval is
    // given only its id.
    actions.pending.lock()->insert_or_assign(
        card, PendingCard{shown, QuitApp{fmt::format("zenity-{}", n), "Zenity"}, system_clock().monotonic(), {}});
    auto answer = actions_approve(actions, *history, latest, card, context);
    total += std::chrono::steady_clock::now() - started;
    // The text is parsed only when there is an answer. Any other detail leaves the window
    // uncounted, though its time stays in the total.
    if (answer && nlohmann::json::parse(answer->text)["detail"] == "Zenity quit.") ++quit;
  }
  // Windows that outlived the polite quit are killed here, and each child is reaped. An ended
  // child keeps its pid until it is waited for.
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  // The error_code overload doesn't throw, so a failed clean-up can't change the result.
  std::filesystem::remove_all(dir, ignored);
  std::printf("quit: %d of %d\n", quit, kWindows);
  std::printf("polite quit: %.1f ms per app\n",
              std::chrono::duration<double, std::milli>(total).count() / kWindows);
  return quit == kWindows ? 0 : 1;
}
