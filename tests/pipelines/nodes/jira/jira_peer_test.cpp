// The loopback Jira checked from outside: jira.js, a Jira Cloud client that
// checks every answer with its Zod schemas, reads every route the fake
// serves; and every comment body the Jira steps post there is a document
// Atlassian's ADF schema accepts.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/jira/jira_adf.hpp"
#include "pipelines/nodes/jira/jira_operations.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "jira_fake.hpp"

namespace vantrel::nodes {
namespace {

using jira_test::JiraAccountRoad;
using jira_test::JiraFake;
using jira_test::jira_issue;
using jira_test::jira_status;
using jira_test::jira_user;
using testing::FakePipelineHost;

class JiraPeerTest : public ::testing::Test {
 protected:
  JiraPeerTest() {
    road_.serve(*host_);
    host_->approval_answer = ApprovalApproved{};
    fake_.put_issue(jira_issue("KAN-1", "Fix login", {{"assignee", jira_user("acc-mia", "Mia Torres")}}));
    fake_.put_issue(jira_issue("KAN-2", "Printer jam",
                               {{"assignee", jira_user("acc-bo", "Bo Berg")},
                                {"project", {{"id", "10002"}, {"key", "KAN"}, {"name", "Help"}, {"projectTypeKey", "service_desk"}}}}));
    fake_.make_request("KAN-2");
    fake_.search_keys = {"KAN-1", "KAN-2"};
    fake_.add_comment("KAN-1", {{"id", "10001"},
                                {"created", "2026-10-20T09:00:00.000+0200"},
                                {"updated", "2026-10-20T09:00:00.000+0200"},
                                {"author", jira_user("acc-bo", "Bo Berg")},
                                {"body", {{"type", "doc"}, {"version", 1}, {"content", Json::array()}}}});
    fake_.set_transitions("KAN-1", Json::array({{{"id", "21"}, {"name", "Start"}, {"to", jira_status("3", "In Progress", "indeterminate")}}}));
    fake_.set_project_statuses(
        "KAN", Json::array({{{"id", "10001"}, {"name", "Task"}, {"self", "https://acme.atlassian.net/rest/api/3/issuetype/10001"},
                             {"subtask", false},
                             {"statuses", {jira_status("1", "To Do", "new"), jira_status("3", "In Progress", "indeterminate")}}}}));
  }
  std::expected<StepOutput, StepError> comment(std::string issue, std::string text, std::string mention) {
    RunContext c;
    c.account = JiraAccountRoad::kAccount;
    c.host = host_;
    c.node_id = "n1";
    return jira_comment_run(c, {{"issue", issue}, {"text", text}, {"mention", mention}, {"confirm", false}}, Json::object());
  }
  std::optional<Json> run_peer(const std::string& script, const std::string& args, const std::string& input = "") {
    testing::TempDir dir;
    const auto ca = dir.path() / "ca.pem";
    std::ofstream(ca) << fake_.service.ca_pem();
    const auto in = dir.path() / "in.json";
    std::ofstream(in) << input;
    const auto peer = std::filesystem::path(VANTREL_TESTS_DIR) / "jira_js" / script;
    // A failing peer's words end up in the failure message.
    const auto printed = testing::run_command(fmt::format("NODE_EXTRA_CA_CERTS='{}' '{}' '{}' {} < '{}' 2>&1 || true", ca.string(),
                                                          testing::pinned_node().string(), peer.string(), args,
                                                          in.string()));
    if (!printed) return std::nullopt;
    auto read = parse_json(*printed);
    EXPECT_TRUE(read) << *printed;
    if (!read) return std::nullopt;
    return *read;
  }

  JiraFake fake_{jira_test::kAcmeSite};
  JiraAccountRoad road_;
  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
};

TEST_F(JiraPeerTest, EveryPostedCommentIsADocumentAtlassiansSchemaAccepts) {
  const struct {
    const char* issue;
    const char* text;
    const char* mention;
  } runs[] = {
      {"KAN-1", "Shipped it", "first"},
      {"KAN-1", "Release notes:\r\n- `v2` is out\n* see [the notes](https://example.com/notes)\n\nThanks, https://example.com.", "everyone"},
      {"https://acme.atlassian.net/browse/KAN-1", "   \n\u2022 only a list\n", "none"},
      {"KAN-2", "Internal: the printer is fixed", "first"},
  };
  for (const auto& r : runs) {
    auto out = comment(r.issue, r.text, r.mention);
    ASSERT_TRUE(out) << r.text << ": " << out.error().message;
  }
  const std::vector<Json> posted = fake_.posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[3], (Json{{"body", "@Bo Berg Internal: the printer is fixed"}, {"public", false}}));
  Json documents = Json::array();
  for (std::size_t i = 0; i < 3; ++i) documents.push_back(posted[i]["body"]);
  const auto checked = run_peer("check_adf.mjs", "", Json{{"validate", documents}, {"markdown", Json::array()}}.dump());
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["errors"], (Json{nullptr, nullptr, nullptr})) << documents;
}

TEST_F(JiraPeerTest, JiraJsReadsEveryRouteOfTheFake) {
  const Json document = adf_prepend_mentions(adf_from_text("Posted by jira.js"), {{.id = "acc-mia", .name = "Mia Torres"}});
  const auto read = run_peer("read_jira.mjs", fmt::format("https://127.0.0.1:{} KAN", fake_.service.port()), document.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Json{{"myself", "acc-ann"},
                         {"issue", "Fix login"},
                         {"assignee", "Mia Torres"},
                         {"search", {"KAN-1", "KAN-2"}},
                         {"pages", 2},
                         {"comments", {"10001"}},
                         {"transitions", {"In Progress"}},
                         {"statuses", {"To Do", "In Progress"}},
                         {"commented", "10042"},
                         {"internal", "10043"},
                         {"moved", true}}));
  EXPECT_EQ(fake_.moves(), std::vector<Json>{"21"});
}

}  // namespace
}  // namespace vantrel::nodes
