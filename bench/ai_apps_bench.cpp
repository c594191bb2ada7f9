// tools/list round trips the way an AI app makes them: our client starts
// `vantrel --mcp`, which relays to the program running without a display in
// a private data folder. What is timed is the whole way: the app's pipe, the
// bridge's two threads, mcp.sock, the session's reader, the server handler
// on the call pool and the answer's way back. Also the bridge's memory (it
// only relays lines), and how long a granted app's tool call takes while
// another app floods the program with 300,000 of them.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mcp/child_process.hpp"
#include "mcp/client.hpp"
#include "mcp/line_stream.hpp"
#include "mcp/stream_transport.hpp"
#include "mcp_server/settings.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kWarmUp = 200;
constexpr int kRoundTrips = 1000;
constexpr int kFloodLines = 300'000;
constexpr int kCallsDuringFlood = 20;

int fail(const std::string& what) {
  std::fprintf(stderr, "ai_apps_bench: %s\n", what.c_str());
  return 1;
}

// The most memory the process has held, from its VmHWM; 0 when unreadable.
double peak_resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Removes the private folders however the benchmark ends.
struct Scratch {
  fs::path root;
  Scratch() {
    char pattern[] = "/tmp/ai-apps-bench-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

std::string initialize_line(std::string_view app) {
  return std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)") +
         R"("capabilities":{},"clientInfo":{"name":")" + std::string(app) + R"(","version":"1"}}})";
}

// One bridge sends kFloodLines tool calls as fast as it is let; meanwhile
// another app's calls are timed. The slowest of them in ms, or -1.
double call_during_flood(const fs::path& program, const std::vector<std::string>& environment) {
  mcp::ChildCommand command{program, {"--mcp"}, environment, {}};
  auto flood = mcp::ChildProcess::start(command);
  auto calm_bridge = mcp::ChildProcess::start(command);
  if (!flood || !calm_bridge) return fail("can't start the bridges"), -1;
  mcp::LineWriter to_flood(flood->stdin_fd());
  mcp::LineReader from_flood(flood->stdout_fd());
  if (!to_flood.write_line(initialize_line("Flood")) || !from_flood.next(mcp::kMaxMessageBytes, std::chrono::seconds(10))) {
    return fail("the flooding app wasn't answered"), -1;
  }
  mcp::ConnectOptions options;
  options.client = {"Calm", "1"};
  auto calm = mcp::McpClient::connect(std::make_unique<mcp::StreamTransport>(std::move(*calm_bridge), system_clock()),
                                      options);
  if (!calm) return fail(calm.error().message), -1;

  std::atomic<int> answered{0};
  std::thread reading([&] {
    while (answered < kFloodLines) {
      auto line = from_flood.next(mcp::kMaxMessageBytes, std::chrono::seconds(30));
      if (!line || !*line) return;
      ++answered;
    }
  });
  std::thread writing([&] {
    std::string batch;
    for (int id = 1; id <= kFloodLines; ++id) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"list_apps"}})";
      if (id % 1000 != 0) {
        batch += '\n';
        continue;
      }
      if (!to_flood.write_line(batch)) return;
      batch.clear();
    }
  });
  while (answered < kFloodLines / 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double slowest = 0;
  for (int i = 0; i < kCallsDuringFlood && answered < kFloodLines; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    if (!(*calm)->call_tool("list_apps", Json::object(), {.timeout = std::chrono::seconds(30)})) {
      slowest = -1;
      break;
    }
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writing.join();
  reading.join();
  (*calm)->close();
  if (answered != kFloodLines) return fail("the flooding app's calls weren't all answered"), -1;
  return slowest;
}

int measure(const fs::path& program) {
  Scratch scratch;
  const fs::path data = scratch.root / "data";
  const std::vector<std::string> environment = {
      "HOME=" + (scratch.root / "home").string(), "XDG_DATA_HOME=" + data.string(),
      "XDG_CONFIG_HOME=" + (scratch.root / "config").string(), "XDG_CACHE_HOME=" + (scratch.root / "cache").string(),
      "PATH=/usr/bin:/bin"};
  const fs::path folder = data / "app.vantrel";
  // Both apps' bridges are started by this program, their launcher.
  const std::string launcher = fs::canonical("/proc/self/exe").string();
  const mcp_server::Settings settings{true, {{"Flood", launcher, 1, 1, 2}, {"Calm", launcher, 1, 1, 2}}};
  if (auto saved = mcp_server::save_ai_apps_settings(folder / mcp_server::kSettingsFileName, settings); !saved) {
    return fail(saved.error());
  }

  mcp::ChildCommand desktop_command{program, {}, environment, {}};
  auto desktop = mcp::ChildProcess::start(desktop_command);
  if (!desktop) return fail("can't start the program: " + desktop.error());
  const fs::path socket = folder / "run" / "mcp.sock";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(socket)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("the program never listened on mcp.sock");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int code = 0;
  {
    mcp::ChildCommand bridge_command{program, {"--mcp"}, environment, {}};
    auto bridge = mcp::ChildProcess::start(bridge_command);
    if (!bridge) return fail("can't start the bridge: " + bridge.error());
    const pid_t bridge_pid = bridge->pid();
    mcp::ConnectOptions options;
    options.client = {"ai-apps-bench", "1.0.0"};
    auto client =
        mcp::McpClient::connect(std::make_unique<mcp::StreamTransport>(std::move(*bridge), system_clock()), options);
    if (!client) return fail(client.error().message);
    std::size_t listed = 0;
    auto list = [&] {
      auto tools = (*client)->list_tools();
      if (!tools) {
        code = fail(tools.error().message);
        return false;
      }
      listed = tools->size();
      return true;
    };
    for (int i = 0; i < kWarmUp && code == 0; ++i) list();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips && code == 0; ++i) list();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    const double bridge_peak = peak_resident_mb(bridge_pid);
    (*client)->close();
    const double during_flood = code == 0 ? call_during_flood(program, environment) : -1;
    if (during_flood < 0) code = 1;
    if (code == 0) {
      std::printf("revision: %s, tools: %zu\n", (*client)->protocol_version().c_str(), listed);
      std::printf("bridge peak RSS: %.1f MB (target: under 16 MB)\n", bridge_peak);
      std::printf("another app's tools/call while one floods: %.2f ms at most of %d (target: under 100 ms)\n",
                  during_flood, kCallsDuringFlood);
      std::printf("ai-app tools/list round trip: %.3f ms\n", elapsed.count() / kRoundTrips);
    }
  }
  ::kill(desktop->pid(), SIGTERM);
  desktop->end(system_clock());
  return code;
}

}  // namespace

int main() { return measure(VANTREL_PROGRAM); }
