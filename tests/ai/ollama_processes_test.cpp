/*
 * Checks how Ollama server processes are found and judged, with real processes, real ports and the
 * kernel's /proc data. Tests start helper programs with a chosen environment, directory or
 * account, then wait until the program runs or its port listens, since both come some time after
 * the fork. Only then do they read back settings, listening pids and the climb from a listener to
 * its root process. The last test feeds a made-up process table to the same judging functions.
 */
#include "ai/ollama_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ollama_server.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "support/ollama_double.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process this test started, ended by its pid when the test is done.
class StartedProgram {
 public:
  // argv and env come in by value because execve wants writable char pointers. The vectors point
  // into these copies, and the child has the same memory after the fork, so the pointers hold
  // there too.
  StartedProgram(std::vector<std::string> argv, std::vector<std::string> env, fs::path cwd = "/") {
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args, vars;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) vars.push_back(e.data());
    vars.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Room for an environment of several MiB.
      rlimit stack{64 << 20, 64 << 20};
      ::setrlimit(RLIMIT_STACK, &stack);
      // 126 marks a failed chdir and 127 a failed exec. _Exit skips the exit handlers and buffers
      // the child copied from the test process.
      if (::chdir(cwd.c_str()) != 0) std::_Exit(126);
      ::execve(args[0], args.data(), vars.data());
      std::_Exit(127);
    }
  }
  ~StartedProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Once the program itself runs (not our fork before its exec).
  bool wait_for_program(std::string_view name) const {
    // One look must find both the wanted file name and at least one byte of environment, so a
    // program started with an empty environment would never pass.
    return testing::wait_until(
        [&] {
          std::error_code unreadable;
          auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid_), unreadable);
          // exec names the new program a moment before it lays out its
          // environment, which reads as empty until then.
          std::ifstream environ(fmt::format("/proc/{}/environ", pid_));
          return exe.filename() == name && environ.peek() != std::ifstream::traits_type::eof();
        },
        20ms);
  }

 private:
  pid_t pid_ = -1;
};

// Asks ss as a second opinion on port_listener_pids. The set drops repeats and sorts the pids, so
// the two lists can be compared element by element.
std::vector<std::uint32_t> ss_listener_pids(std::uint16_t port) {
  auto out = testing::run_command(fmt::format("ss -ltnpH 'sport = :{}'", port));
  std::set<std::uint32_t> pids;
  const std::regex pid_re("pid=([0-9]+)");
  for (std::sregex_iterator it(out->begin(), out->end(), pid_re), end; it != end; ++it) {
    pids.insert(static_cast<std::uint32_t>(std::stoul((*it)[1])));
  }
  return {pids.begin(), pids.end()};
}

bool wait_for_port_listener(std::uint16_t port) {
  return testing::wait_until([&] { return !ss_listener_pids(port).empty(); }, 20ms);
}

// OLLAMA_ is a case-sensitive prefix that may stand alone, while CUDA_VISIBLE_DEVICES must match
// whole: with a 2 added it is no setting.
TEST(OllamaEnv, WhichVariablesAreServerSettings) {
  const std::pair<const char*, bool> names[] = {
      {"OLLAMA_HOST", true},  {"OLLAMA_", true},         {"ollama_host", false},          {"OLLAMA", false},
      {"MY_OLLAMA_HOST", false}, {"CUDA_VISIBLE_DEVICES", true}, {"CUDA_VISIBLE_DEVICES2", false},
      {"GGML_VK_VISIBLE_DEVICES", true}, {"", false},
  };
  for (const auto& [name, setting] : names) EXPECT_EQ(is_ollama_env_var(name), setting) << name;
}

TEST(OllamaEnv, ARunningServersSettingsAreRead) {
  testing::TempDir dir;
  // The relative models path is expected back joined to the server's own working directory.
  // OLLAMA_ORIGINS=a=b splits at the first equals sign, an empty value is kept as a setting,
  // entries without a name or an equals sign are dropped, and the environment's order is kept.
  StartedProgram server({"/bin/sleep", "60"},
                 {"PATH=/usr/bin", "OLLAMA_MODELS=models", "OLLAMA_ORIGINS=a=b", "CUDA_VISIBLE_DEVICES=0",
                  "OLLAMA_KEEP_ALIVE=", "=nameless", "no-equals"},
                 dir.path());
  ASSERT_TRUE(server.wait_for_program("sleep"));
  EXPECT_EQ(ollama_env_of_process(server.pid()),
            (std::vector<ServerSetting>{{"OLLAMA_MODELS", (dir.path() / "models").string()},
                                        {"OLLAMA_ORIGINS", "a=b"},
                                        {"CUDA_VISIBLE_DEVICES", "0"},
                                        {"OLLAMA_KEEP_ALIVE", ""}}));

  StartedProgram plain({"/bin/sleep", "60"}, {"PATH=/usr/bin", "OLLAMA_MODELS=/srv/models"});
  ASSERT_TRUE(plain.wait_for_program("sleep"));
  EXPECT_EQ(ollama_env_of_process(plain.pid()), (std::vector<ServerSetting>{{"OLLAMA_MODELS", "/srv/models"}}));
  // No settings in a readable environment is an empty list, which a caller can tell from nullopt,
  // the answer when reading fails.
  StartedProgram none({"/bin/sleep", "60"}, {"PATH=/usr/bin"});
  ASSERT_TRUE(none.wait_for_program("sleep"));
  EXPECT_EQ(ollama_env_of_process(none.pid()), std::vector<ServerSetting>{});
}

TEST(OllamaEnv, WhatCantBeTrustedGivesNone) {
  // Twenty values of 100 KiB make 2,000 KiB. The real setting comes first, so nullopt shows that
  // no part is returned when the whole is too big.
  std::vector<std::string> huge{"OLLAMA_HOST=127.0.0.1:1"};
  for (int i = 0; i < 20; ++i) huge.push_back(fmt::format("FILL{}={}", i, std::string(100 * 1024, 'x')));
  StartedProgram big({"/bin/sleep", "60"}, huge);
  ASSERT_TRUE(big.wait_for_program("sleep"));
  EXPECT_EQ(ollama_env_of_process(big.pid()), std::nullopt);

  // setpriv changes the account and then execs sleep in the same process, so the pid stays valid,
  // and waiting for the name sleep puts the look after the change.
  StartedProgram other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "60"},
                {"OLLAMA_HOST=127.0.0.1:1"});
  ASSERT_TRUE(other.wait_for_program("sleep"));
  EXPECT_EQ(ollama_env_of_process(other.pid()), std::nullopt);

  pid_t gone = ::fork();
  if (gone == 0) std::_Exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(ollama_env_of_process(static_cast<std::uint32_t>(gone)), std::nullopt);
}

// Without a port, https means 443. The brackets keep an IPv6 host's colons apart from the port's.
TEST(OllamaPort, ThePortOfAnAddress) {
  EXPECT_EQ(ollama_port("http://127.0.0.1:11434"), 11434);
  EXPECT_EQ(ollama_port("https://box"), 443);
  EXPECT_EQ(ollama_port("http://[::1]:8080"), 8080);
  EXPECT_EQ(ollama_port("nope"), std::unexpected(std::string(kNoOllamaPort)));
}

TEST(PortListeners, TheKernelTablesAgreeWithSs) {
  const auto v4 = testing::closed_port();
  const auto v6 = testing::closed_port();
  // Linux lists IPv4 and IPv6 sockets in separate tables, so a lookup that read just one would
  // miss a listener here.
  StartedProgram nc4({"/usr/bin/nc", "-lk", "127.0.0.1", std::to_string(v4)}, {"PATH=/usr/bin"});
  StartedProgram nc6({"/usr/bin/nc", "-6", "-lk", "::1", std::to_string(v6)}, {"PATH=/usr/bin"});
  const auto shared_port = testing::closed_port();
  StartedProgram shared({"/usr/bin/python3", "-c",
                  // The forked copy shares the socket and ends soon after the test ends its parent.
                  fmt::format("import os,socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',{}))\ns.listen()\n"
                              "parent=os.getpid()\nif os.fork()==0:\n"
                              "  while os.getppid()==parent: time.sleep(0.05)\n  os._exit(0)\ntime.sleep(60)",
                              shared_port)},
                 {"PATH=/usr/bin"});
  for (auto port : {v4, v6, shared_port}) ASSERT_TRUE(wait_for_port_listener(port)) << port;
  // The script listens before it forks, so the wait above can end with one pid. The comparison
  // needs both holders present.
  testing::wait_until([&] { return ss_listener_pids(shared_port).size() >= 2; }, 20ms);
  for (auto port : {v4, v6, shared_port}) {
    auto pids = port_listener_pids(port);
    ASSERT_TRUE(pids) << pids.error();
    EXPECT_EQ(*pids, ss_listener_pids(port)) << port;
  }
  EXPECT_EQ(*port_listener_pids(v4), std::vector<std::uint32_t>{nc4.pid()});
  EXPECT_EQ(port_listener_pids(shared_port)->size(), 2u);
  EXPECT_EQ(*port_listener_pids(testing::closed_port()), std::vector<std::uint32_t>{});
  // A child of the listener that is no Ollama: another program.
  EXPECT_EQ(other_program_on_port(fmt::format("http://127.0.0.1:{}", v4)), v4);
}

TEST(PortListeners, AnOllamaRunnerClimbsToItsServer) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "ollama";
  fs::copy_file(VANTREL_FAKE_OLLAMA, program);
  fs::permissions(program, fs::perms(0755));
  std::ofstream(dir.path() / "runner") << "";
  const auto port = testing::closed_port();
  auto pid = start_ollama_process({program}, fmt::format("127.0.0.1:{}", port), std::nullopt, std::nullopt);
  ASSERT_TRUE(pid) << pid.error();
  std::optional<Json> runner;
  testing::wait_until(
      [&] {
        if (auto text = read_file(dir.path() / "runner-record.json", 4096)) runner = parse_json(*text).value_or(Json());
        return runner.has_value();
      },
      20ms);
  ASSERT_TRUE(runner);
  const auto runner_port = (*runner)["port"].get<std::uint16_t>();
  const auto runner_pid = (*runner)["pid"].get<std::uint32_t>();
  ASSERT_TRUE(wait_for_port_listener(port));
  auto listeners = port_listener_pids(runner_port);
  ASSERT_TRUE(listeners);
  EXPECT_EQ(*listeners, std::vector<std::uint32_t>{runner_pid});
  const auto processes = process_list();
  // Given the runner alone, the climb ends at its parent, the topmost Ollama process. Given both
  // pids, the climbs meet at that root, which is listed once.
  EXPECT_EQ(ollama_root_processes(processes, *listeners), (std::vector<RootProcess>{{*pid, "ollama"}}));
  const std::vector<std::uint32_t> both{runner_pid, *pid};
  EXPECT_EQ(ollama_root_processes(processes, both), (std::vector<RootProcess>{{*pid, "ollama"}}));
  EXPECT_EQ(classify_port_listeners(processes, both, ::getuid()), ListenerKind::local_ai);
  EXPECT_EQ(other_program_on_port(fmt::format("http://127.0.0.1:{}", port)), std::nullopt);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  // The runner is the server's child, not ours, so waitpid can't be used. Signal 0 only asks
  // whether the pid exists, and 200 tries of 10 ms allow two seconds.
  for (int i = 0; i < 200 && ::kill(static_cast<pid_t>(runner_pid), 0) == 0; ++i) std::this_thread::sleep_for(10ms);
}

TEST(PortListeners, ANameAloneOrAnotherUsersOllamaIsAnotherProgram) {
  const auto renamed_port = testing::closed_port();
  // The script names its process ollama while the executable stays python3. Reading comm first
  // proves that the rename took, so the verdict is given in spite of the name.
  StartedProgram renamed({"/usr/bin/python3", "-c",
                   fmt::format("import ctypes,socket,time\nctypes.CDLL(None).prctl(15,b'ollama',0,0,0)\n"
                               "s=socket.socket()\ns.bind(('127.0.0.1',{}))\ns.listen()\ntime.sleep(60)",
                               renamed_port)},
                  {"PATH=/usr/bin"});
  ASSERT_TRUE(wait_for_port_listener(renamed_port));
  std::string comm;
  std::getline(std::ifstream(fmt::format("/proc/{}/comm", renamed.pid())), comm);
  EXPECT_EQ(comm, "ollama");
  EXPECT_EQ(other_program_on_port(fmt::format("http://127.0.0.1:{}", renamed_port)), renamed_port);

  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  const fs::path program = dir.path() / "ollama";
  fs::copy_file(VANTREL_FAKE_OLLAMA, program);
  fs::permissions(program, fs::perms(0755));
  const auto port = testing::closed_port();
  StartedProgram theirs({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.string(), "serve"},
                 {fmt::format("OLLAMA_HOST=127.0.0.1:{}", port)});
  ASSERT_TRUE(wait_for_port_listener(port));
  const auto processes = process_list();
  const std::vector<std::uint32_t> listening{theirs.pid()};
  // It is recognised as an Ollama root, so what makes it another program is the differing uid.
  EXPECT_EQ(ollama_root_processes(processes, listening).size(), 1u);
  EXPECT_EQ(classify_port_listeners(processes, listening, ::getuid()), ListenerKind::another_program);
  EXPECT_EQ(other_program_on_port(fmt::format("http://127.0.0.1:{}", port)), port);
}

// An account sees only its own processes' sockets: a server another account
// runs still holds the port, and is never taken for a free one.
TEST(PortListeners, AServerOfAnotherAccountHoldsThePortThoughItsProcessIsHidden) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to run as root, to look from another account";
  const auto port = testing::closed_port();
  StartedProgram listener({"/usr/bin/python3", "-c",
                           fmt::format("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',{}))\n"
                                       "s.listen()\ntime.sleep(60)",
                                       port)},
                          {"PATH=/usr/bin"});
  ASSERT_TRUE(wait_for_port_listener(port));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // Giving up root can't be undone, so a forked child does the looking and reports its four
  // findings as bits of its exit status.
  const pid_t looker = ::fork();
  if (looker == 0) {
    // The group goes first, since the process may not change it once it has lost root. Status 100
    // can't be mistaken for the full result, 15.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(100);
    int seen = 0;
    // A lookup error becomes a list of one pid, so it isn't taken for an empty list.
    if (port_listener_pids(port).value_or(std::vector<std::uint32_t>{1}).empty()) seen |= 1;
    if (port_held(port)) seen |= 2;
    if (auto holders = port_holders(port); holders && holders->foreign) seen |= 4;
    if (other_program_on_port(base) == port) seen |= 8;
    std::_Exit(seen);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(looker, &status, 0), looker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1 | 2 | 4 | 8) << "1: pids hidden, 2: held, 4: foreign, 8: another program";
}

TEST(PortListeners, ClassifyByWhatListens) {
  // Pids 11 and 12 have 10 as their parent, so both runners climb to that one root; 20 is
  // unrelated.
  const std::vector<ProcessInfo> processes{
      {10, std::nullopt, "ollama", "/usr/local/bin/ollama", 1000},
      {11, 10, "ollama", "/usr/local/bin/ollama", 1000},
      {12, 10, "ollama", "/usr/local/bin/ollama", 1000},
      {20, std::nullopt, "nginx", "/usr/sbin/nginx", 1000},
  };
  const std::vector<std::uint32_t> runners{11, 12}, mixed{11, 20}, missing{99};
  EXPECT_EQ(ollama_root_processes(processes, runners), (std::vector<RootProcess>{{10, "ollama"}}));
  EXPECT_TRUE(ollama_root_processes(processes, std::vector<std::uint32_t>{20}).empty());
  // Without listeners the answer is nothing, whatever the table holds. Otherwise one bad listener
  // decides: 20 outweighs 11 in mixed, 99 isn't in the table, and uid 0 doesn't own processes of
  // uid 1000.
  EXPECT_EQ(classify_port_listeners(processes, {}, 1000), ListenerKind::nothing);
  EXPECT_EQ(classify_port_listeners({}, runners, 1000), ListenerKind::another_program);
  EXPECT_EQ(classify_port_listeners(processes, runners, 1000), ListenerKind::local_ai);
  EXPECT_EQ(classify_port_listeners(processes, mixed, 1000), ListenerKind::another_program);
  EXPECT_EQ(classify_port_listeners(processes, missing, 1000), ListenerKind::another_program);
  EXPECT_EQ(classify_port_listeners(processes, runners, 0), ListenerKind::another_program);
}

}  // namespace
}  // namespace vantrel::ai
