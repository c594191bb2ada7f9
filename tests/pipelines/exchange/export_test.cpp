#include "pipelines/exchange/export.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/export_fixture.hpp"
#include "support/golden.hpp"

namespace vantrel {
namespace {

namespace fx = export_fixture;

const std::filesystem::path kExportGolden =
    std::filesystem::path(VANTREL_TESTS_DIR) / "pipelines/exchange/fixtures/export.golden.json";

class PipelineExportTest : public ::testing::Test {
 protected:
  std::expected<PipelineExport, std::string> run(const Workflow& workflow, std::string version = "0.1.1") {
    ExportSources from{catalogue, fx::origin_of, fx::kHome, std::move(version), fx::feeds(), fx::tags()};
    return build_pipeline_file(workflow, from);
  }

  Node& step(Workflow& w, std::string_view id) {
    return *std::find_if(w.nodes.begin(), w.nodes.end(), [&](const Node& n) { return n.id == id; });
  }

  nodes::NodeCatalogue catalogue = fx::catalogue();
};

TEST_F(PipelineExportTest, WritesTheGoldenFile) {
  auto out = run(fx::pipeline());
  ASSERT_TRUE(out) << out.error();
  const std::string text = pipeline_file_text(out->file);
  if (testing::rewrite_or_expect_golden(kExportGolden, text)) GTEST_SKIP() << "rewrote " << kExportGolden;
  EXPECT_EQ(text.find("accountRef"), std::string::npos);
  EXPECT_EQ(text.find("/home/ana/"), std::string::npos);
  EXPECT_EQ(out->cleared, (std::vector<std::string>{"Channel on “Post to Slack”: pick again after opening"}));
  std::vector<std::string> kept;
  for (const auto& k : out->kept) kept.push_back(k.node + "." + k.key + "=" + k.value);
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "folder.folder=~/Documents/in",
                      "folder.pattern=~, /home/anab/x",
                      "send1.to=team@example.com",
                      "send1.subject=Digest",
                      "send2.to=me@example.com",
                      "send2.subject=Copy",
                      "list1.body=Hello all",
                      "list2.body=Hi",
                      "mcpA.serverName=Files",
                      "mcpA.tool=a",
                      "mcpB.serverName=Files",
                      "mcpB.tool=b",
                      "web.url=https://intranet.example.com/news",
                      "feed.feed=Morning",
                      "feed.tags=Work (blue)",
                      "feed.title=News",
                      "slack.text=Posted",
                      "note.text=Ask Ana before changing the folder.",
                  }));
}

TEST_F(PipelineExportTest, StoredPipelineIsLeftAsItWas) {
  const Workflow before = fx::pipeline();
  Workflow w = before;
  ASSERT_TRUE(run(w));
  EXPECT_EQ(serialize_workflow(w), serialize_workflow(before));
}

TEST_F(PipelineExportTest, UnknownStepFailsEvenWhenLast) {
  Workflow w = fx::pipeline();
  w.nodes.back().type_id = "gone.kind";
  EXPECT_EQ(run(w).error(), "“gone.kind” isn't a known step.");
}

TEST_F(PipelineExportTest, NoLabelsForAGoneFeedAndNoTags) {
  Workflow w = fx::pipeline();
  step(w, "feed").config = Json{{"feed", "feed-9"}, {"tags", Json::array()}};
  auto out = run(w, "");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->file.feed_labels.empty());
  EXPECT_EQ(out->file.program_version, "");
}

// A real-looking token in every place a setting can hold text: what stays in
// the file refuses the export; what the export takes out never reaches it.
TEST_F(PipelineExportTest, TokensAreRefusedOrTakenOut) {
  const std::string token = "xoxb-" + std::string(12, '7') + "-" + std::string(24, 'Q');
  const std::string refused_text =
      "“{}” on the step “{}” looks like it holds a key or token. Remove it before exporting; keys belong in "
      "Pipelines → Accounts or web credentials.";
  auto refusal = [&](std::string title, std::string step_name) {
    std::string s = refused_text;
    s.replace(s.find("{}"), 2, title);
    s.replace(s.find("{}"), 2, step_name);
    return s;
  };
  struct Case {
    std::string where;
    std::function<void(Workflow&)> plant;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"kept text", [&](Workflow& w) { step(w, "send1").config["subject"] = "key " + token; },
       refusal("Subject", "Send a Gmail message")},
      {"text in a list", [&](Workflow& w) { step(w, "folder").config["pattern"] = Json::array({"a", Json::array({token})}); },
       refusal("Names like", "File added to a folder")},
      {"text in an object", [&](Workflow& w) { step(w, "web").config["headers"] = Json{{"Authorization", "Bearer " + std::string(32, 'z')}}; },
       refusal("headers", "Fetch a web page")},
      {"a note", [&](Workflow& w) { step(w, "note").config["text"] = "-----BEGIN OPENSSH PRIVATE KEY-----"; },
       refusal("Text", "Note")},
      {"an enum choice", [&](Workflow& w) { step(w, "list1").config["sendTo"] = token; },
       refusal("Send to", "Send to a list")},
      {"MCP server name", [&](Workflow& w) { step(w, "mcpA").config["serverName"] = token; },
       refusal("Server name", "Use an MCP tool")},
      {"pipeline name", [&](Workflow& w) { w.name = "Bearer " + std::string(20, 'n'); },
       "The pipeline's name looks like a key or token."},
      {"account pick", [&](Workflow& w) { step(w, "slack").config["channel"] = token; }, std::nullopt},
      {"shown name of a pick", [&](Workflow& w) { step(w, "slack").config["channelName"] = token; }, std::nullopt},
      {"list id", [&](Workflow& w) { step(w, "list1").config["list"] = token; }, std::nullopt},
      {"list name, which the slot carries", [&](Workflow& w) { step(w, "list1").config["listName"] = token; },
       refusal("List", "Send to a list")},
      {"MCP server id", [&](Workflow& w) { step(w, "mcpA").config["server"] = token; }, std::nullopt},
      {"credential id", [&](Workflow& w) { step(w, "web").config["credential"] = token; }, std::nullopt},
      {"feed and tag ids", [&](Workflow& w) { step(w, "feed").config["feed"] = token; step(w, "feed").config["tags"] = Json::array({token}); }, std::nullopt},
      {"account id", [&](Workflow& w) { step(w, "send2").account_ref = token; }, std::nullopt},
  };
  for (const auto& c : cases) {
    Workflow w = fx::pipeline();
    c.plant(w);
    auto out = run(w);
    if (c.error) {
      ASSERT_FALSE(out) << c.where;
      EXPECT_EQ(out.error(), *c.error) << c.where;
      continue;
    }
    ASSERT_TRUE(out) << c.where << ": " << out.error();
    const std::string text = pipeline_file_text(out->file);
    EXPECT_EQ(text.find(token), std::string::npos) << c.where;
    for (const auto& k : out->kept) EXPECT_EQ(k.value.find(token), std::string::npos) << c.where;
  }
}

TEST(CollapseHomePath, ShortensOnlyWholeFolders) {
  struct Case {
    Json value;
    std::string home;
    Json expected;
  };
  const std::vector<Case> cases{
      {"/Users/me", "/Users/me/", "~"},
      {"/Users/me/Documents/a.txt", "/Users/me", "~/Documents/a.txt"},
      {"/Users/meg/x", "/Users/me", "/Users/meg/x"},
      {Json::array({"/Users/me", Json::array({"/Users/me\\b"})}), "/Users/me", Json::array({"~", Json::array({"~\\b"})})},
      {Json{{"path", "/Users/me/a"}}, "/Users/me", Json{{"path", "/Users/me/a"}}},
      {3, "/Users/me", 3},
  };
  for (auto c : cases) {
    collapse_home_path(c.value, c.home);
    EXPECT_EQ(c.value, c.expected);
  }
}

}  // namespace
}  // namespace vantrel
