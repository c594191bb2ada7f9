// tools/list round trips the way an AI app makes them: our client starts
// `vantrel --mcp`, which relays to the program running without a display in
// a private data folder. What is timed is the whole way: the app's pipe, the
// bridge's two threads, mcp.sock, the session's reader, the server handler
// on the call pool and the answer's way back. Also the bridge's memory: it
// only relays lines.
#include <signal.h>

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
#include "mcp/stream_transport.hpp"
#include "mcp_server/settings.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kWarmUp = 200;
constexpr int kRoundTrips = 1000;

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

int measure(const fs::path& program) {
  Scratch scratch;
  const fs::path data = scratch.root / "data";
  const std::vector<std::string> environment = {
      "HOME=" + (scratch.root / "home").string(), "XDG_DATA_HOME=" + data.string(),
      "XDG_CONFIG_HOME=" + (scratch.root / "config").string(), "XDG_CACHE_HOME=" + (scratch.root / "cache").string(),
      "PATH=/usr/bin:/bin"};
  const fs::path folder = data / "app.vantrel";
  if (auto saved = mcp_server::save_ai_apps_settings(folder / mcp_server::kSettingsFileName, {true, {}}); !saved) {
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
    if (code == 0) {
      std::printf("revision: %s, tools: %zu\n", (*client)->protocol_version().c_str(), listed);
      std::printf("bridge peak RSS: %.1f MB (target: under 16 MB)\n", bridge_peak);
      std::printf("ai-app tools/list round trip: %.3f ms\n", elapsed.count() / kRoundTrips);
    }
  }
  ::kill(desktop->pid(), SIGTERM);
  desktop->end(system_clock());
  return code;
}

}  // namespace

int main() { return measure(VANTREL_PROGRAM); }
