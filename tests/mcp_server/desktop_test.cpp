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

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/cloud/privacy_filter.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "collectors/monitor_states.hpp"
#include "history/database.hpp"
#include "history/history.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/bridge.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/machine_tools.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/session.hpp"
#include "mcp_server/settings.hpp"
#include "pipelines/commands/email_list_import.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "platform/managed_states.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/golden.hpp"
#include "support/mcp_peers.hpp"
#include "support/peer_waits.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A text that does not parse is reported as a failure but does not stop the test; the caller goes
// on with a null value, so its own checks have to cope with that.
Json parse(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

Json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  return parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// The steady clock keeps a change of the system time from shortening or stretching the wait.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The message carries the prefix seen in the clients' errors before the server's own words: code
// -32602 with "No such prompt." becomes "MCP error -32602: No such prompt.".
Json error_of(int code, std::string message) {
  return {{"error", {{"name", "McpError"}, {"code", code}, {"message", "MCP error " + std::to_string(code) + ": " + message}}}};
}

// Without a line break find gives npos, and substr then returns the whole text.
std::string first_line(const Json& text) {
  const std::string whole = text.get<std::string>();
  return whole.substr(0, whole.find('\n'));
}

// The one JSON line a peer script prints; null when it printed none.
Json peer_line(std::string_view script, std::vector<std::string> args) {
  auto peer = mcp::ChildProcess::start(testing::node_peer(script, std::move(args)));
  if (!peer) {
    // ASSERT macros return without a value and so cannot be used in a function that returns Json;
    // the failure is recorded here and a null goes back for the caller to check.
    ADD_FAILURE() << peer.error();
    return nullptr;
  }
  mcp::LineReader output(peer->stdout_fd());
  auto line = testing::next_peer_line(*peer, output, script, [](const std::string&) { return true; });
  // The peer is ended before the line is looked at, so that it is ended on the failing path too.
  peer->end(system_clock());
  if (!line) {
    ADD_FAILURE() << line.error();
    return nullptr;
  }
  return parse(*line);
}

// The program as the desktop, headless, in a private data folder.
class HeadlessDesktop {
 public:
  explicit HeadlessDesktop(const fs::path& root) : data_(root / "data") {
    mcp::ChildCommand command;
    command.program = VANTREL_PROGRAM;
    // HOME and the XDG folders all lie under the test's own root, which keeps the program away
    // from the data and settings of the user running the tests.
    command.environment = std::vector<std::string>{
        "HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + data_.string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
        "PATH=/usr/bin:/bin"};
    auto child = mcp::ChildProcess::start(command);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    // If the program could not start, child_ stays empty: quit then does nothing, and listening
    // reports false once its ten seconds are over.
    if (child) child_.emplace(std::move(*child));
  }
  ~HeadlessDesktop() { quit(); }

  fs::path socket() const { return data_ / "app.vantrel" / "run" / "mcp.sock"; }
  fs::path folder() const { return data_ / "app.vantrel"; }
  bool listening() const {
    return wait_for([&] { return fs::exists(socket()); }, 10s);
  }
  void quit() {
    // A test may call quit itself, and the destructor calls it again. The reset below makes the
    // second call return here, so no signal goes to a process id that may by then belong to
    // another process.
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
  // Both entries name the same node program, so the client name is what tells the two peers apart
  // in the activity log. The settings are saved before the desktop starts, so that it finds them
  // there.
  Settings settings{true, {{"The v1 peer", node.string(), 1, 1, 2}, {"The v2 peer", node.string(), 1, 1, 2}}};
  ASSERT_TRUE(save_ai_apps_settings(folder / kSettingsFileName, settings));

  HeadlessDesktop desktop(dir.path());
  ASSERT_TRUE(desktop.listening());

  // A peer that never says Hello is closed after five seconds, unanswered.
  mcp::ChildCommand silent;
  silent.program = "/usr/bin/socat";
  // socat joins its own standard streams to the socket. The test writes nothing to it, so no Hello
  // reaches the server, and whatever the server sent would appear on socat's output.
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

  const Json seen = peer_line(
      "ai_apps_peer.mjs", {VANTREL_PROGRAM, (dir.path() / "data").string(), (dir.path() / "nothing").string()});
  ASSERT_TRUE(seen.is_object());

  EXPECT_EQ(seen["refused"],
            (Json{{"error", {{"name", "McpError"}, {"code", kBridgeRefusalCode},
                             {"message", std::string("MCP error -32000: ") + kBridgeRefusal}}},
                  {"exitCode", 0}}));

  const Json& opening = seen["initialize"];
  EXPECT_EQ(opening["protocolVersion"], "2025-11-25");
  EXPECT_EQ(opening["serverInfo"], (Json{{"name", "Vantrel"}, {"version", "0.1.1"}}));
  EXPECT_EQ(opening["capabilities"], (Json{{"prompts", Json::object()}, {"tools", Json::object()}}));
  EXPECT_EQ(opening["instructions"], kInstructions);

  // The whole tool list is compared with the golden file, and the counts are checked apart from
  // it. Adding or removing a tool therefore means changing the number here as well as the file.
  const Json golden = read_json_file(fs::path(VANTREL_TESTS_DIR) / "mcp_server" / "tools.golden.json");
  EXPECT_EQ(seen["tools"], golden);
  ASSERT_EQ(seen["tools"]["tools"].size(), 19u);
  int read_only = 0;
  // contains gives a bool that adds 0 or 1, so this counts the tools that have annotations at all,
  // whatever is in them.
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
  // A missing argument, one that is not a string and one of nothing but spaces are all expected to
  // give this same opening line, and not an error.
  const std::string fallback = "Make me a Vantrel pipeline: (I'll say what it should do when you ask.)";
  for (const char* name : {"noArguments", "numberWhat", "spacesWhat"}) EXPECT_EQ(first_line(got[name]), fallback) << name;
  const std::string whole = got["noArguments"].get<std::string>();
  // Nine line breaks make ten lines, and the check after it shows that no line break follows the
  // last one.
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 9);
  EXPECT_TRUE(whole.ends_with("call pipeline_status once when I ask what happened."));
  // A long request is cut to 500 characters including the ellipsis, hence 499 times x and then
  // "…".
  EXPECT_EQ(first_line(got["longWhat"]), "Make me a Vantrel pipeline: " + std::string(499, 'x') + "…");
  EXPECT_EQ(first_line(got["brokenWhat"]), "Make me a Vantrel pipeline: tidy the downloads");

  const Json& methods = seen["methods"];
  // -32601 is JSON-RPC's code for an unknown method, and the message is just the method's name.
  // The list and completion methods below are answered with empty lists instead, although the
  // server announces no more than prompts and tools.
  for (const char* method : {"resources/read", "resources/subscribe", "logging/setLevel", "tasks/get", "sampling/anything"}) {
    EXPECT_EQ(methods[method], error_of(-32601, method)) << method;
  }
  EXPECT_EQ(methods["resources/list"], (Json{{"resources", Json::array()}}));
  EXPECT_EQ(methods["resources/templates/list"], (Json{{"resourceTemplates", Json::array()}}));
  EXPECT_EQ(methods["completion/complete"], (Json{{"completion", {{"values", Json::array()}}}}));

  auto result = [](const std::string& text, bool error) {
    return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", error}};
  };
  // Tool names are matched with their case, so the capital M makes this an unknown tool. That is
  // answered as a normal result marked isError, not as a protocol error like the ones above.
  EXPECT_EQ(seen["calls"]["Machine_summary"], result("Vantrel has no tool called “Machine_summary”.", true));
  // Without a display the monitor still samples when a tool asks.
  EXPECT_EQ(seen["calls"]["machine_summary"]["isError"], false) << seen["calls"]["machine_summary"];
  EXPECT_EQ(seen["v2"]["version"], "2026-07-28");
  EXPECT_EQ(seen["v2"]["call"]["isError"], false);
  // The tool's text is itself JSON inside a JSON string and so needs a second parse. The core
  // count can be compared with sysconf because the desktop runs on the same machine as the test.
  const Json hardware = parse(seen["v2"]["call"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(hardware["logical_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));

  // Only the calls of known tools are logged, under the names the clients gave.
  const auto log = load_activity_log(folder / kActivityLogFileName);
  // Three calls to the desktop were checked above, but the one to Machine_summary must leave no
  // entry, which makes two.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].client, "The v2 peer");
  EXPECT_EQ(log[0].tool, "hardware");
  EXPECT_EQ(log[1].client, "The v1 peer");
  EXPECT_EQ(log[1].tool, "machine_summary");
  EXPECT_EQ(log[1].args, "{}");
  EXPECT_EQ(log[1].outcome, ActivityOutcome::answered);
  EXPECT_EQ(log[0].outcome, ActivityOutcome::answered);

  const auto [said, waited] = silent_end.get();
  // The outer value says that the read itself went well; the empty inner one says that the stream
  // ended without a line.
  ASSERT_TRUE(said);
  EXPECT_FALSE(*said) << "the server wrote to a peer without a Hello: " << **said;
  // The clock started only after socat had been launched, so slightly less than five seconds may
  // be measured. The upper limit stays below the reader's own 15 seconds, so a read that merely
  // ran out of time cannot pass for a closed connection.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 9s);
  socat->end(system_clock());

  // Quitting here and not in the destructor lets the test see that the program takes its socket
  // file away when it ends.
  desktop.quit();
  EXPECT_FALSE(fs::exists(desktop.socket()));
}

// The bridge under an app's abuse and the desktop program's going: a request
// line too long to relay gets a parse error and the bridge goes on; a call
// held while the app waits to be paired is answered when the desktop quits.
TEST(AiAppsDesktopTest, TheBridgeAnswersALongLineAndTheCallsItHoldsWhenTheDesktopQuits) {
  TempDir dir;
  const fs::path node = fs::canonical(testing::pinned_node());
  const fs::path folder = dir.path() / "data" / "app.vantrel";
  Settings settings{true, {{"The v1 peer", node.string(), 1, 1, 2}}};
  ASSERT_TRUE(save_ai_apps_settings(folder / kSettingsFileName, settings));
  HeadlessDesktop desktop(dir.path());
  ASSERT_TRUE(desktop.listening());

  // peer_line would end the peer after a single line. This peer has to live on while the desktop
  // quits, so it is started by hand and one reader serves its three lines.
  auto peer = mcp::ChildProcess::start(
      testing::node_peer("bridge_edges_peer.mjs", {VANTREL_PROGRAM, (dir.path() / "data").string()}));
  ASSERT_TRUE(peer) << peer.error();
  mcp::LineReader output(peer->stdout_fd());
  auto next = [&]() -> Json {
    auto line =
        testing::next_peer_line(*peer, output, "bridge_edges_peer.mjs", [](const std::string&) { return true; });
    if (!line) {
      ADD_FAILURE() << line.error();
      return nullptr;
    }
    return parse(*line);
  };

  const Json first = next();
  // -32700 is JSON-RPC's parse error. The time limit shows that the answer comes promptly, and
  // "after" that a later call still gets a good result.
  EXPECT_EQ(first["long"]["code"], -32700) << first;
  EXPECT_EQ(first["long"]["message"], std::string("MCP error -32700: ") + kBridgeLineTooLong);
  EXPECT_LT(first["long"]["ms"].get<int>(), 5000);
  EXPECT_EQ(first["after"], (Json{{"isError", false}}));

  // The test waits until the peer says that its call is sent. Quitting earlier could end the
  // desktop before there was any call to hold.
  EXPECT_EQ(next(), (Json{{"sent", true}}));
  desktop.quit();
  const Json held = next();
  const Json refused = {{"code", kBridgeRefusalCode}, {"message", std::string("MCP error -32000: ") + kBridgeRefusal}};
  EXPECT_EQ(held, (Json{{"held", refused}}));
  peer->end(system_clock());
}


// The snapshot, the history, the pipelines, the run and the fake clock all take their times in
// milliseconds from this one value, so the golden text does not change with the day it is made on.
constexpr std::uint64_t kGoldenNow = 1'766'200'000'000;

collectors::AppEntry golden_app(std::string name, float cpu, std::uint64_t memory, std::uint32_t processes) {
  collectors::AppEntry app;
  // The id has to be made before the next line moves the name away.
  app.id = unicode_lower(name);
  app.name = std::move(name);
  app.cpu_percent = cpu;
  app.memory_bytes = memory;
  app.process_count = processes;
  // Memory is split by whole-number division: 262'144 bytes over three processes gives 87'381 each
  // and drops one byte. Process ids start at 100 in each app, so they repeat between apps. With no
  // processes the loop does not run, and nothing is divided by zero.
  for (std::uint32_t i = 0; i < processes; ++i) {
    collectors::ProcessRow row;
    row.name = i == 0 ? app.name : app.name + " helper";
    row.pid = 100 + i;
    row.cpu_percent = cpu / static_cast<float>(processes);
    row.memory_bytes = memory / processes;
    app.processes.push_back(std::move(row));
  }
  return app;
}

collectors::MonitorSnapshot golden_snapshot() {
  collectors::MonitorSnapshot snapshot;
  snapshot.timestamp_ms = kGoldenNow;
  snapshot.cpu = {.usage_percent = 41.5f, .unattributed_percent = 2, .logical_cores = 8};
  snapshot.memory = {.used_bytes = 6ull << 30, .total_bytes = 16ull << 30, .swap_used_bytes = 0, .swap_total_bytes = 2ull << 30};
  snapshot.disk = {.read_bps = 262'144, .write_bps = 1'280};
  snapshot.network.rx_bps = 1'280;
  snapshot.network.tx_bps = 512;
  snapshot.process_count = 312;
  // 262'144 bytes are 0.25 MB and 1'280 bytes are 1.25 KB, so these figures lie exactly on a half
  // when rounded to one decimal.
  auto firefox = golden_app("Firefox", 12.25f, 262'144, 3);
  firefox.net_rx_bps = 1'280;
  firefox.trust = collectors::Trust::verified;
  auto editor = golden_app("lee's editor", 3, 80ull << 20, 1);
  editor.disk_write_bps = 262'144;
  auto self = golden_app("Vantrel", 1.5f, 120ull << 20, 2);
  self.is_self = true;
  // The name is 80 characters long, 14 of path and 66 times n. Like "lee's editor" it contains
  // something the test later hands over as a local identifier, so the golden text records how such
  // names come out.
  auto tool = golden_app("/home/lee/bin/" + std::string(66, 'n'), 0.05f, 4'096, 1);
  auto systemd = golden_app("systemd", 0.25f, 9ull << 20, 1);
  systemd.critical = true;
  snapshot.apps = {firefox, editor, self, tool, systemd};
  return snapshot;
}

// history.sqlite3 as the program makes it, its samples written by the sqlite3 program.
bool write_golden_history(const fs::path& file) {
  // Opening the file creates it. The handle is a temporary that is gone by the end of this
  // condition, before the sqlite3 program writes to the file.
  if (!history::open_history_db(file)) return false;
  std::string rows;
  for (int i = 0; i < 8; ++i) {
    // Eight samples, 450 seconds apart, begin one hour before kGoldenNow. The last, with i = 7,
    // lies 450 seconds before it, so there is none at the present moment itself.
    const std::uint64_t ts = kGoldenNow - 3'600'000 + static_cast<std::uint64_t>(i) * 450'000;
    // The row names no columns, so its values must match the samples table in number and order.
    // The doubled braces become single ones in the SQL. The remainder makes one column rise and
    // fall: i = 4 gives 500 + 5'348 = 5'848, and i = 5 gives 500 + 685 = 1'185.
    rows += fmt::format(
        "INSERT INTO samples VALUES ({}, {}, 100, 8, {}, 17179869184, 0, 2147483648, 0, 0, {}, 256, 300, "
        "'{{\"state\":\"ok\"}}', 0, 0, 0, 0, 0, 0, 0, 0);\n",
        ts, 500 + (i * 1'337) % 6'000, (4ull << 30) + static_cast<std::uint64_t>(i) * (256ull << 20), 1'024 * i);
  }
  const fs::path script = file.parent_path() / "history.sql";
  if (!write_file_atomic(script, rows)) return false;
  // The shell reaches echo only if sqlite3 exits with zero, so the word "written" in the output
  // stands for success. Error messages are sent into the same output.
  auto said = testing::run_command("sqlite3 '" + file.string() + "' < '" + script.string() + "' 2>&1 && echo written");
  return said && said->find("written") != std::string::npos;
}

// The real bodies over fixtures (a snapshot, a stored history, a hardware
// description, a store with pipelines, runs and an e-mail list, the real
// catalogue), reached by SDK 1.32.2's Client through the built bridge: each
// direct tool's text as the golden file keeps it.
TEST(AiAppsDesktopTest, DirectToolsThroughTheBridgeAnswerAsTheGoldenFile) {
  TempDir dir;
  // mcp.sock goes where the bridge looks: the data folder of this process.
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data").c_str());
  const fs::path folder = dir.path() / "data" / "app.vantrel";
  const fs::path node = fs::canonical(testing::pinned_node());
  ASSERT_TRUE(save_ai_apps_settings(folder / kSettingsFileName,
                                    Settings{true, {{"The golden peer", node.string(), 1, 1, kCurrentCovers}}}));
  auto clock = std::make_shared<testing::FakeClock>(kGoldenNow);
  // Here the server runs inside the test process, so the states it draws on are put in by hand
  // before it is loaded.
  auto states = std::make_shared<platform::ManagedStates>();
  auto latest = std::make_shared<collectors::LatestSnapshot>();
  *latest->snapshot.lock() = golden_snapshot();
  states->manage(latest);
  states->manage(std::make_shared<collectors::Wanted>());

  const fs::path history_file = dir.path() / history::kHistoryFile;
  ASSERT_TRUE(write_golden_history(history_file));
  auto history = std::make_shared<history::History>();
  history->path = history_file;
  auto reader = history::open_history_db(history_file);
  ASSERT_TRUE(reader) << reader.error();
  *history->reader.lock() = std::move(*reader);
  states->manage(history);

  SecretStore secrets(std::make_shared<Keychain>(std::make_shared<testing::FakeSecretBackend>()));
  auto pipelines = std::make_shared<Pipelines>(start_pipelines(
      {.data_dir = dir.path() / "store", .secrets = secrets, .clock = clock, .app = nullptr, .catalogue = nullptr, .ai = nullptr}));
  // The pipelines start in the background, and the store is used only once that is done.
  ASSERT_TRUE(pipelines->start->wait_until_done(10s));
  {
    // The braces end this access before save_email_list goes to the same store.
    auto access = pipelines->store->access();
    ASSERT_TRUE(access);
    ASSERT_TRUE(save_workflow(access->db(), Workflow{"p1", "Tidy /home/lee/Downloads", true, {}, {}, kGoldenNow, kGoldenNow}));
    ASSERT_TRUE(save_workflow(access->db(), Workflow{"p2", "Morning note", false, {}, {}, kGoldenNow, kGoldenNow}));
  }
  ASSERT_TRUE(save_email_list(*pipelines->store, std::nullopt, NewList{"Team", "ann@example.com\nbo@example.com", ""},
                              kGoldenNow));
  states->manage(pipelines);

  AiAppsOptions options;
  options.data_dir = folder;
  // This is a plain pointer, so the shared clock declared above has to outlive the server state;
  // being declared first, it is destroyed last.
  options.clock = clock.get();
  options.bridge_program = VANTREL_PROGRAM;
  // A fixed user name, home folder and host name keep the golden text the same on every machine.
  options.identifiers = ai::local_identifiers_from({"lee"}, {"/home/lee"}, "lees-box");
  options.services.states = states;
  // The run is made up here instead of being executed: it belongs to p1, took one second and ended
  // 59 seconds before kGoldenNow.
  options.services.latest_runs = [](Pipelines&) -> std::expected<std::vector<RunSummary>, std::string> {
    RunSummary run;
    run.id = "r1";
    run.workflow_id = "p1";
    run.started_at = kGoldenNow - 60'000;
    run.finished_at = kGoldenNow - 59'000;
    run.status = RunStatus::succeeded;
    return std::vector<RunSummary>{run};
  };
  // A fixed description stands in for the real machine, whose values would differ from one
  // computer to the next.
  options.services.hardware = [] {
    collectors::Hardware hardware;
    hardware.os = "Linux 6.1";
    hardware.arch = "x86_64";
    hardware.cpu_name = "Fixture CPU 8-Core";
    hardware.logical_cores = 8;
    hardware.physical_cores = 4;
    hardware.memory_bytes = 16ull << 30;
    return hardware;
  };
  auto state = load_ai_apps_state(std::move(options));
  start_mcp_listener(state);
  ASSERT_TRUE(wait_for([&] { return fs::exists(folder / "run" / "mcp.sock"); }, 10s));

  auto draft = [](const char* name) {
    return read_json_file(fs::path(VANTREL_TESTS_DIR) / "mcp_server" / "fixtures" / name);
  };
  // Json::array is needed because a plain list of pairs that begin with a string would become an
  // object, in which repeated names such as list_apps fall together. Some arguments are untidy on
  // purpose: "Disk" with a capital, the limit as a string, " FIREFOX " with spaces, and 5000
  // minutes where the stored history covers an hour.
  const Json calls = Json::array({
      {"machine_summary", Json::object()},
      {"list_apps", Json::object()},
      {"list_apps", {{"sort_by", "Disk"}, {"limit", "2"}}},
      {"app_detail", {{"app", " FIREFOX "}}},
      {"app_detail", {{"app", "lee's editor"}}},
      {"history", Json::object()},
      {"history", {{"minutes", 5000}}},
      {"hardware", Json::object()},
      {"list_flows", Json::object()},
      {"list_step_types", {{"query", "schedule every"}}},
      {"step_type_detail", {{"types", {"local.schedule.every"}}}},
      {"connected_services", Json::object()},
      {"check_pipeline", {{"pipeline", draft("draft_broken.json")}}},
      {"check_pipeline", {{"pipeline", draft("draft_to_fill.json")}}},
  });
  const Json results = peer_line(
      "tool_calls_peer.mjs", {VANTREL_PROGRAM, (dir.path() / "data").string(), "The golden peer", write_json(calls)});
  // The server is shut down before the results are checked, since a failing ASSERT would leave the
  // test and skip it.
  shut_down_ai_apps(*state);
  // The loop below takes results by the index of their calls, so the sizes must agree first; a
  // null from peer_line has size 0 and stops here.
  ASSERT_EQ(results.size(), calls.size()) << results;

  std::string written;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Each call becomes a block with its name and arguments as the heading, "(error)" after them
    // if the tool reported one, and then the answer's text, so a difference in the golden file
    // shows which call it belongs to.
    written += "## " + calls[i][0].get<std::string>() + " " + write_json(calls[i][1]) +
               (results[i]["isError"].get<bool>() ? " (error)" : "") + "\n" + results[i]["text"].get<std::string>() +
               "\n\n";
  }
  testing::rewrite_or_expect_golden(fs::path(VANTREL_TESTS_DIR) / "mcp_server" / "fixtures" / "direct_tools.golden.txt",
                                    written);
}

}  // namespace
}  // namespace vantrel::mcp_server
