// Runs under scripts/with-keyring: the official "everything" and
// "filesystem" servers from npm, run by the pinned node, reached by the MCP
// tool step through the real host, with their secrets in a real keyring.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/mcp/commands.hpp"
#include "pipelines/mcp/local_start.hpp"
#include "pipelines/mcp/tools.hpp"
#include "pipelines/nodes/mcp/mcp_tool_step.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/mcp_peers.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_client {
namespace {

namespace fs = std::filesystem;

// The path is only put together here and never checked, so a package that isn't installed shows up
// later, when the pinned node is told to run the file.
fs::path npm_server(std::string_view package) {
  return testing::mcp_peers_dir() / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
}

// The real host, with the user's answer to "Run this tool?" given at once.
class ApprovingHost final : public PipelineHost {
 public:
  using PipelineHost::PipelineHost;
  // The request is moved into asked first, so its data has to be read back from asked.back(); the
  // parameter is moved-from by then. The approval returns that data unchanged, as a user would who
  // edits nothing.
  ApprovalAnswer request_approval(ApprovalRequest request) override {
    asked.push_back(std::move(request));
    return ApprovalApproved{asked.back().data};
  }
  // One entry per question, oldest first. Nothing clears it within a test, but the fixture, and so
  // this host, is built anew for each test.
  std::vector<ApprovalRequest> asked;
};

// A test calls add, then tools_of, then run: add gives the id the other two need, and tools_of
// gives the ToolInfo whose hash run puts in the settings. The manager and the host are built on
// the same store.
class McpEverythingLive : public ::testing::Test {
 protected:
  McpEverythingLive()
      : manager_(make_mcp_manager(store_.shared(),
                                  SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
                                  shared_system_clock(), [] {})),
        host_(std::make_shared<ApprovingHost>(store_.shared(), system_clock())) {
    // The step is handed only the context, its settings and its input, so it reaches the manager
    // through this slot of the host. The slot has to be filled before the first run.
    host_->slots().mcp_clients.set(mcp_clients_service(manager_));
    context_.host = host_;
  }

  // Returns the new server's id, or an empty string if adding failed. The checks are EXPECT
  // because gtest's ASSERT macros can't be used in a function that returns a value.
  std::string add(std::string_view name, LocalTransport transport) {
    auto added = add_mcp_server(*manager_, name, std::move(transport), std::nullopt);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    if (!added) return {};
    // Approval takes the run hash that adding gave back, which ties it to the launch details just
    // entered.
    EXPECT_TRUE(approve_mcp_server(*manager_, added->server.config.id, added->run_hash));
    return added->server.config.id;
  }
  // Keyed by tool name so tests can pick a tool directly. A failed listing is reported and gives
  // an empty map, which the tests' ASSERT on contains then stops at.
  std::map<std::string, ToolInfo> tools_of(const std::string& id) {
    auto listed = list_server_tools(*manager_, id, wall_ms());
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    std::map<std::string, ToolInfo> by_name;
    if (listed) {
      for (auto& tool : *listed) by_name.emplace(tool.name, tool);
    }
    return by_name;
  }
  // Builds the settings a saved step would hold and runs the step on them. With confirm true the
  // step asks through request_approval before it calls the tool.
  Json run(const std::string& id, const std::string& name, const ToolInfo& tool, Json arguments, const Json& input,
           bool confirm = false) {
    Json settings = {{"server", id},       {"serverName", name},   {"tool", tool.name},
                     {"toolHash", tool.hash}, {"arguments", std::move(arguments)}, {"confirm", confirm}};
    auto got = nodes::run_mcp_tool_step(context_, settings, input);
    EXPECT_TRUE(got) << tool.name << ": " << (got ? "" : got.error().message);
    // A failed step gives a null Json, so a later lookup by key finds null and its check fails.
    // std::get throws if the step succeeded with something other than an Output.
    return got ? std::get<StepOutput::Output>(got->result).value : Json();
  }

  // Declared first because members are built in this order and both the manager and the host take
  // the store in the constructor. They are also destroyed before it.
  testing::StoreFixture store_;
  std::shared_ptr<McpManager> manager_;
  std::shared_ptr<ApprovingHost> host_;
  RunContext context_;
};

TEST_F(McpEverythingLive, TheEverythingServerThroughTheStep) {
  // Marked secret in the transport below, and read back at the end from the server's own
  // environment.
  const std::string secret = "env-secret-5e1f09";
  const std::string id = add("everything", LocalTransport{testing::pinned_node().string(),
                                                          {npm_server("server-everything").string(), "stdio"},
                                                          testing::mcp_peers_dir().string(),
                                                          {{"EVERYTHING_TOKEN", secret, true}}});
  auto tools = tools_of(id);
  ASSERT_TRUE(tools.contains("get-sum"));

  // The same hashes as the official SDK's client and node's canonical JSON give.
  auto printed = testing::run_command(fmt::format("'{}' '{}' '{}' '{}' stdio", testing::pinned_node().string(),
                                                  (testing::mcp_peers_dir() / "peers" / "tool_hashes.mjs").string(),
                                                  testing::pinned_node().string(),
                                                  npm_server("server-everything").string()));
  ASSERT_TRUE(printed);
  auto hashes = parse_json(*printed);
  ASSERT_TRUE(hashes) << *printed;
  // The loop below walks only our tools. With equal sizes and every name matched, the other side
  // can't hold an extra tool either.
  ASSERT_EQ(hashes->size(), tools.size());
  for (const auto& [name, tool] : tools) EXPECT_EQ((*hashes)[name], tool.hash) << name;

  // The placeholder is filled from the step's input: x is 3, so the server adds 3 and 2 and
  // answers 5.
  Json sum = run(id, "everything", tools.at("get-sum"), Json{{"a", "{{x}}"}, {"b", 2}}, Json{{"x", 3}});
  EXPECT_EQ(sum["text"], "The sum of 3 and 2 is 5.");
  EXPECT_EQ(sum["server"], "everything");

  // Pictures and sound are reported as counts in the step's value: one image, no audio.
  Json image = run(id, "everything", tools.at("get-tiny-image"), Json::object(), Json::object());
  EXPECT_EQ(image["images"], 1);
  EXPECT_EQ(image["audio"], 0);

  Json links = run(id, "everything", tools.at("get-resource-links"), Json::object(), Json::object());
  ASSERT_TRUE(links["links"].is_array());
  ASSERT_FALSE(links["links"].empty());
  EXPECT_TRUE(links["links"][0]["uri"].is_string());
  EXPECT_TRUE(links["links"][0]["name"].is_string());

  // Structured content lands at the top level of the step's value, next to where text would be, so
  // its fields are read without a wrapper key.
  Json weather = run(id, "everything", tools.at("get-structured-content"), Json{{"location", "Chicago"}}, Json::object());
  EXPECT_TRUE(weather["temperature"].is_number());
  EXPECT_TRUE(weather["conditions"].is_string());
  EXPECT_TRUE(weather["humidity"].is_number());

  // The tool answers with its environment as JSON inside the text, so the text needs a second
  // parse.
  Json env = run(id, "everything", tools.at("get-env"), Json::object(), Json::object());
  auto variables = parse_json(env["text"].get<std::string>());
  ASSERT_TRUE(variables) << env["text"];
  // The server must see the search path that augmented_search_path builds, since that is where it
  // would look for programs of its own.
  EXPECT_EQ((*variables)["PATH"], augmented_search_path());
  EXPECT_EQ((*variables)["EVERYTHING_TOKEN"], secret);
  (void)remove_mcp_server(*manager_, id);
}

TEST_F(McpEverythingLive, TheFilesystemServersHintsReachTheQuestion) {
  testing::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server can read it.
  std::ofstream(dir.path() / "note.txt") << "hello from the note";
  // The folder after the script is the one the filesystem server allows access to; both files used
  // here lie inside it.
  const std::string id = add("files", LocalTransport{testing::pinned_node().string(),
                                                     {npm_server("server-filesystem").string(), dir.path().string()},
                                                     testing::mcp_peers_dir().string(),
                                                     {}});
  auto tools = tools_of(id);
  ASSERT_TRUE(tools.contains("read_text_file"));
  EXPECT_EQ(tools.at("read_text_file").read_only, true);
  Json read = run(id, "files", tools.at("read_text_file"), Json{{"path", "{{file}}"}},
                  Json{{"file", (dir.path() / "note.txt").string()}}, true);
  EXPECT_EQ(read["text"], "hello from the note");
  // One confirmed run, one question. The exact count also shows that adding and listing asked
  // nothing through this host.
  ASSERT_EQ(host_->asked.size(), 1u);
  EXPECT_EQ(host_->asked[0].message, "files: read_text_file (the server says it only reads)");

  ASSERT_TRUE(tools.contains("write_file"));
  // This hint picks the other wording of the question below, so it is checked first.
  ASSERT_EQ(tools.at("write_file").destructive, true);
  // The returned value is dropped, but run still fails the test if the step gives an error.
  run(id, "files", tools.at("write_file"),
      Json{{"path", (dir.path() / "out.txt").string()}, {"content", "written"}}, Json::object(), true);
  // The write's question was added after the read's, so it is the last entry.
  EXPECT_EQ(host_->asked.back().message, "files: write_file (the server says it can delete or change things)");
  (void)remove_mcp_server(*manager_, id);
}

}  // namespace
}  // namespace vantrel::mcp_client
