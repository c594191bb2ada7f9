// A stand-in for the Ollama program, copied into a test's folder as
// "ollama". "ollama serve" writes serve-record.json beside itself (its pid,
// working folder and environment), then serves the tests' loopback Ollama at
// OLLAMA_HOST (127.0.0.1:11434 when unset). Files beside it change that:
// "silent" keeps it from ever listening; "runner" makes it start a child
// "ollama runner" that listens on a port of its own and writes
// runner-record.json; "ignore-term" makes it ignore SIGTERM; "hand-off"
// makes SIGTERM start an heir that keeps the listening socket (and writes
// heir-record.json) while the server itself runs on. It runs until it is
// ended; the runner ends with it, the heir does not.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ollama_double.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write_record(const fs::path& path, const nlohmann::json& record) {
  const fs::path partial = path.string() + ".part";
  std::ofstream(partial) << record.dump();
  fs::rename(partial, path);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// Only async-signal-safe calls after the fork: the server's threads are gone.
[[noreturn]] void become_heir(const char* record) {
  char text[32] = "{\"pid\":";
  char digits[12];
  int n = 0;
  for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  int at = 7;
  while (n > 0) text[at++] = digits[--n];
  text[at++] = '}';
  if (int fd = ::open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
    (void)!::write(fd, text, static_cast<std::size_t>(at));
    ::close(fd);
  }
  for (;;) ::pause();
}

// Blocks SIGTERM in every thread started later; one thread forks the heir on it.
void hand_off_on_term(const fs::path& folder) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term, record = (folder / "heir-record.json").string()] {
    int signal = 0;
    if (::sigwait(&term, &signal) == 0 && ::fork() == 0) become_heir(record.c_str());
    wait_forever();
  }).detach();
}

int run_runner(const fs::path& folder) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  vantrel::testing::OllamaDouble listener;
  write_record(folder / "runner-record.json", {{"pid", ::getpid()}, {"port", listener.port()}});
  wait_forever();
}

int run_serve(const fs::path& self, const fs::path& folder) {
  nlohmann::json env = nlohmann::json::object();
  for (char** at = environ; *at; ++at) {
    std::string entry(*at);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::error_code ec;
  write_record(folder / "serve-record.json",
               {{"pid", ::getpid()}, {"cwd", fs::current_path(ec).string()}, {"env", env}});
  if (fs::exists(folder / "ignore-term")) ::signal(SIGTERM, SIG_IGN);
  if (fs::exists(folder / "hand-off")) hand_off_on_term(folder);
  if (fs::exists(folder / "silent")) wait_forever();

  std::string host = "127.0.0.1:11434";
  if (const char* given = std::getenv("OLLAMA_HOST"); given && *given) host = given;
  vantrel::testing::LoopbackServerOptions options;
  auto colon = host.rfind(':');
  options.port = static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1)));
  options.ipv6 = host.substr(0, colon) == "[::1]";
  vantrel::testing::OllamaDouble server(options);
  server.set_loaded(nlohmann::json::array({{{"name", "llama3.2:3b"}, {"size", 3338801804}}}));
  if (fs::exists(folder / "runner")) {
    if (::fork() == 0) {
      ::execl(self.c_str(), self.c_str(), "runner", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  wait_forever();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path folder = self.parent_path();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve") return run_serve(self, folder);
  if (command == "runner") return run_runner(folder);
  return 2;
}
