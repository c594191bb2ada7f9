// The loopback Asana checked from outside: Asana's own Node.js client makes
// every call the Asana steps make on their routes, and npm busboy reads the
// attachment the step sent along the real accounts road back out of the
// body the fake captured.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asana_fake.hpp"
#include "base/codec.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "support/account_road.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;
using asana_test::AsanaFake;
using asana_test::path_of;
using asana_test::query_pairs;
using testing::FakePipelineHost;

class AsanaPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(VANTREL_TESTS_DIR) / "asana_js" / "node_modules" / "asana")) {
      GTEST_SKIP() << "run scripts/bootstrap for npm asana";
    }
  }
  // The script's one JSON line; its words when it failed.
  Json run_peer(const std::string& script, const std::string& args, const std::string& input = "") {
    const auto ca = dir_.path() / "ca.pem";
    std::ofstream(ca) << fake_.service.ca_pem();
    const auto in = dir_.path() / "in.bin";
    std::ofstream(in, std::ios::binary) << input;
    const auto peer = fs::path(VANTREL_TESTS_DIR) / "asana_js" / script;
    const auto printed = testing::run_command(fmt::format("NODE_EXTRA_CA_CERTS='{}' '{}' '{}' {} < '{}' 2>&1 || true",
                                                          ca.string(), testing::pinned_node().string(), peer.string(),
                                                          args, in.string()));
    if (!printed) return Json();
    auto read = parse_json(*printed);
    EXPECT_TRUE(read) << *printed;
    return read ? *read : Json(*printed);
  }

  testing::TempDir dir_;
  AsanaFake fake_;
};

TEST_F(AsanaPeerTest, AsanasClientMakesEveryCallOfTheStepsOnTheirRoutes) {
  const std::string project = fake_.add_project("Web");
  const std::string section = fake_.add_section(project, "To do");
  const std::string field = fake_.add_dropdown(project, "Stage", {{{"gid", "b"}, {"name", "B"}}});
  std::string task;
  for (int i = 0; i < 150; ++i) task = fake_.add_task(project, fmt::format("Task {}", i));
  const Json read =
      run_peer("read_asana.mjs", fmt::format("https://127.0.0.1:{}/api/1.0 {} {} {} {}", fake_.service.port(), project,
                                             section, field, task));
  EXPECT_EQ(read, (Json{{"me", fake_.me},
                        {"workspaces", {"Acme"}},
                        {"pages", 2},
                        {"listed", 150},
                        {"first", "Task 0"},
                        {"token", true},
                        {"events", {"added task"}},
                        {"task", "Task 149"},
                        {"subtask", task},
                        {"renamed", "Renamed by the peer"},
                        {"story", "From the peer"},
                        {"stories", 1},
                        {"projects", {"Web"}},
                        {"sections", {"To do"}},
                        {"dropdowns", 1},
                        {"attachment", true}}));
  // The client sent the query names the steps send.
  const auto listed = fake_.requests_to("GET", "/tasks");
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [name, value] : query_pairs(listed[1])) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"completed_since", "limit", "offset", "opt_fields", "project"}));
  EXPECT_EQ(asana_test::query_value(fake_.requests_to("GET", "/events").back(), "resource"), project);
}

TEST_F(AsanaPeerTest, BusboyReadsTheUploadBackEvenWhenTheFileHoldsTheOldBoundary) {
  testing::AccountRoad road;
  OAuthCredential token;
  token.client_id = kPersonalAccessToken;
  token.access_token = "2/1100000000000001/asana-token";
  road.add_token_account("asana-ann", "asana", fake_.me, oauth_credential_json(token));
  auto host = std::make_shared<FakePipelineHost>();
  road.serve(*host);
  const std::string project = fake_.add_project("Web");
  const std::string task = fake_.add_task(project, "Report");
  std::string bytes = "--vantrel-asana-7f3c9d2e1b84a6\r\nContent-Disposition: form-data; name=\"parent\"\r\n\r\n1\r\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const fs::path file = dir_.path() / "report.bin";
  std::ofstream(file, std::ios::binary) << bytes;

  RunContext context;
  context.account = "asana-ann";
  context.host = host;
  auto out = asana_attach_file_run(context, {{"task", task}, {"path", file.string()}, {"confirm", false}}, Json::object());
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(fake_.uploads.size(), 1u);
  const auto& upload = fake_.uploads[0];
  EXPECT_EQ(upload.header("authorization"), "Bearer 2/1100000000000001/asana-token");
  const Json parts = run_peer("read_upload.mjs", fmt::format("'{}'", upload.header("content-type").value_or("")),
                              upload.body);
  EXPECT_EQ(parts["fields"], (Json::array({{{"name", "parent"}, {"value", task}}})));
  ASSERT_EQ(parts["files"].size(), 1u);
  EXPECT_EQ(parts["files"][0]["name"], "file");
  EXPECT_EQ(parts["files"][0]["filename"], "report.bin");
  EXPECT_EQ(parts["files"][0]["mimeType"], "application/octet-stream");
  EXPECT_EQ(parts["files"][0]["bytes"], base64_encode(bytes));
  const Json attachment = std::get<StepOutput::Output>(out->result).value["attachment"];
  EXPECT_EQ(attachment["url"], "https://app.asana.com/app/asana/-/get_asset?asset_id=" + attachment["gid"].get<std::string>());
}

TEST_F(AsanaPeerTest, APathUnderTheKeysFolderIsRefusedBeforeAsking) {
  auto host = std::make_shared<FakePipelineHost>();
  host->forward_requests();
  const std::string task = fake_.add_task(fake_.add_project("Web"), "Report");
  RunContext context;
  context.account = "acct";
  context.host = host;
  const fs::path keys = dir_.path() / ".ssh";
  fs::create_directories(keys);
  std::ofstream(keys / "x") << "key";
  for (const std::string& path : {std::string("~/.ssh/x"), (keys / "x").string()}) {
    auto out = asana_attach_file_run(context, {{"task", task}, {"path", path}}, Json::object());
    ASSERT_FALSE(out) << path;
    EXPECT_FALSE(out.error().retryable);
  }
  EXPECT_TRUE(host->approvals.empty());
  EXPECT_TRUE(fake_.uploads.empty());
}

}  // namespace
}  // namespace vantrel::nodes
