// The AI-app server end to end: the real program without a display as the
// desktop, the official SDK clients as AI apps, each through its own
// `vantrel --mcp`.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "mcp_server/bridge.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/machine_tools.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/session.hpp"
#include "mcp_server/settings.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

Json parse(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

Json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  return parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Json error_of(int code, std::string message) {
  return {{"error", {{"name", "McpError"}, {"code", code}, {"message", "MCP error " + std::to_string(code) + ": " + message}}}};
}

std::string first_line(const Json& text) {
  const std::string whole = text.get<std::string>();
  return whole.substr(0, whole.find('\n'));
}

// The program as the desktop, headless, in a private data folder.
class HeadlessDesktop {
 public:
  explicit HeadlessDesktop(const fs::path& root) : data_(root / "data") {
    mcp::ChildCommand command;
    command.program = VANTREL_PROGRAM;
    command.environment = std::vector<std::string>{
        "HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + data_.string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
        "PATH=/usr/bin:/bin"};
    auto child = mcp::ChildProcess::start(command);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
  }
  ~HeadlessDesktop() { quit(); }

  fs::path socket() const { return data_ / "app.vantrel" / "run" / "mcp.sock"; }
  fs::path folder() const { return data_ / "app.vantrel"; }
  bool listening() const {
    return wait_for([&] { return fs::exists(socket()); }, 10s);
  }
  void quit() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    child_->end(system_clock());
    child_.reset();
  }

 private:
  fs::path data_;
  std::optional<mcp::ChildProcess> child_;
};

TEST(AiAppsDesktopTest, TheSdkClientsMeetTheServerThroughTheBridge) {
  TempDir dir;
  const fs::path node = fs::canonical(testing::pinned_node());
  const fs::path folder = dir.path() / "data" / "app.vantrel";
  Settings settings{true, {{"The v1 peer", node.string(), 1, 1, 2}, {"The v2 peer", node.string(), 1, 1, 2}}};
  ASSERT_TRUE(save_ai_apps_settings(folder / kSettingsFileName, settings));

  HeadlessDesktop desktop(dir.path());
  ASSERT_TRUE(desktop.listening());

  // A peer that never says Hello is closed after five seconds, unanswered.
  mcp::ChildCommand silent;
  silent.program = "/usr/bin/socat";
  silent.args = {"-", "UNIX-CONNECT:" + desktop.socket().string()};
  auto socat = mcp::ChildProcess::start(silent);
  ASSERT_TRUE(socat);
  const auto connected = std::chrono::steady_clock::now();
  // Watched from now, while the SDK clients run: when it is closed, and whether anything came.
  auto silent_end = std::async(std::launch::async, [fd = socat->stdout_fd(), connected] {
    mcp::LineReader silent_output(fd);
    auto said = silent_output.next(1024, 15s);
    return std::pair(std::move(said), std::chrono::steady_clock::now() - connected);
  });

  auto peer = mcp::ChildProcess::start(testing::node_peer(
      "ai_apps_peer.mjs", {VANTREL_PROGRAM, (dir.path() / "data").string(), (dir.path() / "nothing").string()}));
  ASSERT_TRUE(peer);
  mcp::LineReader output(peer->stdout_fd());
  auto line = output.next(mcp::kMaxMessageBytes, 60s);
  ASSERT_TRUE(line && *line) << (line ? "the peer printed nothing" : line.error());
  const Json seen = parse(**line);
  peer->end(system_clock());

  EXPECT_EQ(seen["refused"],
            (Json{{"error", {{"name", "McpError"}, {"code", kBridgeRefusalCode},
                             {"message", std::string("MCP error -32000: ") + kBridgeRefusal}}},
                  {"exitCode", 0}}));

  const Json& opening = seen["initialize"];
  EXPECT_EQ(opening["protocolVersion"], "2025-11-25");
  EXPECT_EQ(opening["serverInfo"], (Json{{"name", "Vantrel"}, {"version", "0.1.1"}}));
  EXPECT_EQ(opening["capabilities"], (Json{{"prompts", Json::object()}, {"tools", Json::object()}}));
  EXPECT_EQ(opening["instructions"], kInstructions);

  const Json golden = read_json_file(fs::path(VANTREL_TESTS_DIR) / "mcp_server" / "tools.golden.json");
  EXPECT_EQ(seen["tools"], golden);
  ASSERT_EQ(seen["tools"]["tools"].size(), 19u);
  int read_only = 0;
  for (const auto& tool : seen["tools"]["tools"]) read_only += tool.contains("annotations");
  EXPECT_EQ(read_only, 10);
  EXPECT_FALSE(seen["tools"].contains("nextCursor"));

  const Json& prompts = seen["prompts"]["prompts"];
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], (Json{{"name", "why_slow"}, {"description", "Why is my computer slow or loud right now?"}}));
  EXPECT_EQ(prompts[1]["arguments"],
            (Json::array({{{"name", "what"}, {"description", "What the pipeline should do, in your own words."},
                           {"required", false}}})));

  const Json& got = seen["getPrompt"];
  EXPECT_EQ(got["capitalW"], error_of(-32602, "No such prompt."));
  EXPECT_TRUE(got["whySlowWithArguments"].get<std::string>().starts_with("My computer feels slow or loud right now."));
  const std::string fallback = "Make me a Vantrel pipeline: (I'll say what it should do when you ask.)";
  for (const char* name : {"noArguments", "numberWhat", "spacesWhat"}) EXPECT_EQ(first_line(got[name]), fallback) << name;
  const std::string whole = got["noArguments"].get<std::string>();
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 9);
  EXPECT_TRUE(whole.ends_with("call pipeline_status once when I ask what happened."));
  EXPECT_EQ(first_line(got["longWhat"]), "Make me a Vantrel pipeline: " + std::string(499, 'x') + "…");
  EXPECT_EQ(first_line(got["brokenWhat"]), "Make me a Vantrel pipeline: tidy the downloads");

  const Json& methods = seen["methods"];
  for (const char* method : {"resources/read", "resources/subscribe", "logging/setLevel", "tasks/get", "sampling/anything"}) {
    EXPECT_EQ(methods[method], error_of(-32601, method)) << method;
  }
  EXPECT_EQ(methods["resources/list"], (Json{{"resources", Json::array()}}));
  EXPECT_EQ(methods["resources/templates/list"], (Json{{"resourceTemplates", Json::array()}}));
  EXPECT_EQ(methods["completion/complete"], (Json{{"completion", {{"values", Json::array()}}}}));

  auto result = [](const std::string& text, bool error) {
    return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", error}};
  };
  EXPECT_EQ(seen["calls"]["Machine_summary"], result("Vantrel has no tool called “Machine_summary”.", true));
  // Without a display the program samples nothing, but it knows its hardware.
  EXPECT_EQ(seen["calls"]["machine_summary"], result(kNoFirstSample, true));
  EXPECT_EQ(seen["v2"]["version"], "2026-07-28");
  EXPECT_EQ(seen["v2"]["call"]["isError"], false);
  const Json hardware = parse(seen["v2"]["call"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(hardware["logical_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));

  // Only the calls of known tools are logged, under the names the clients gave.
  const auto log = load_activity_log(folder / kActivityLogFileName);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].client, "The v2 peer");
  EXPECT_EQ(log[0].tool, "hardware");
  EXPECT_EQ(log[1].client, "The v1 peer");
  EXPECT_EQ(log[1].tool, "machine_summary");
  EXPECT_EQ(log[1].args, "{}");
  EXPECT_EQ(log[1].outcome, ActivityOutcome::failed);
  EXPECT_EQ(log[0].outcome, ActivityOutcome::answered);

  const auto [said, waited] = silent_end.get();
  ASSERT_TRUE(said);
  EXPECT_FALSE(*said) << "the server wrote to a peer without a Hello: " << **said;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 9s);
  socat->end(system_clock());

  desktop.quit();
  EXPECT_FALSE(fs::exists(desktop.socket()));
}

}  // namespace
}  // namespace vantrel::mcp_server
