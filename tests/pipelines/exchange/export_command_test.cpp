#include "pipelines/exchange/export_command.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/task_pool.hpp"
#include "commands/commands.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/ipc.hpp"
#include "support/export_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/golden.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/page_commands.hpp"

namespace vantrel {
namespace {

namespace fx = export_fixture;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExportCommand : public ::testing::Test {
 protected:
  ExportCommand() {
    state_->store = store_.shared();
    state_->engine.catalogue = std::make_shared<const nodes::NodeCatalogue>(fx::catalogue());
    app_.manage(state_);
    auto access = store_.access();
    EXPECT_TRUE(save_workflow(access.db(), fx::pipeline()));
    EXPECT_TRUE(access.db().exec(
        "INSERT INTO feeds VALUES ('feed-1', 'Morning', 1), ('feed-2', 'Evening', 2);"
        "INSERT INTO feed_tags VALUES ('t1', 'Work', 'blue', 1), ('t3', 'Home', 'green', 2);"
        "INSERT INTO web_credentials VALUES ('cred-1', 'Intranet', 'https://intranet.example.com', 'basic', "
        "'Intranet', 'ana', 1, 1);"));
    ::setenv("HOME", fx::kHome, 1);
  }
  ~ExportCommand() override {
    if (home_) {
      ::setenv("HOME", home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  commands::Answer save(std::string_view args) {
    return testing::call_page_command(app_, "pipelines_export_save", *parse_json(args));
  }

  std::optional<std::string> home_ = [] () -> std::optional<std::string> {
    const char* h = std::getenv("HOME");
    return h ? std::optional<std::string>(h) : std::nullopt;
  }();
  testing::StoreFixture store_;
  std::shared_ptr<Pipelines> state_ = std::make_shared<Pipelines>();
  testing::FakeApp app_;
  testing::TempDir out_;
};

TEST_F(ExportCommand, WritesTheGoldenFileWhereTheUserChose) {
  const auto path = out_.path() / "digest.json";
  app_.file_dialogs_.answer = path;
  auto answer = save(R"({"workflowId":"wf-1","clear":[]})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(platform::answer_text(*answer), write_json(Json(path.string())));
  ASSERT_EQ(app_.file_dialogs_.asked.size(), 1u);
  EXPECT_EQ(app_.file_dialogs_.asked[0].title, "Export pipeline");
  EXPECT_EQ(app_.file_dialogs_.asked[0].file_name, "Morning mail- digest.vantrel-pipeline.json");
  EXPECT_EQ(app_.file_dialogs_.asked[0].filter_name, "Vantrel pipeline");
  EXPECT_EQ(app_.file_dialogs_.asked[0].extension, "json");
  testing::rewrite_or_expect_golden(std::filesystem::path(VANTREL_TESTS_DIR) / "pipelines/exchange/fixtures/export.golden.json",
                                    slurp(path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another program reads it as plain JSON.
  EXPECT_EQ(testing::run_command("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"slots\"][0][\"id\"])' '" +
                                 path.string() + "'"),
            "account-1\n");
}

TEST_F(ExportCommand, CancelAnswersNullAndWritesNothing) {
  auto answer = save(R"({"workflowId":"wf-1","clear":[]})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(platform::answer_text(*answer), "null");
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

TEST_F(ExportCommand, DeletedPipelineFailsBeforeAnyDialog) {
  app_.file_dialogs_.answer = out_.path() / "x.json";
  auto answer = save(R"({"workflowId":"gone","clear":[]})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "That pipeline no longer exists.");
  EXPECT_TRUE(app_.file_dialogs_.asked.empty());
}

TEST_F(ExportCommand, ClearedSettingsGetDefaultsInTheFileOnly) {
  const auto path = out_.path() / "cleared.json";
  app_.file_dialogs_.answer = path;
  auto answer = save(R"({"workflowId":"wf-1","clear":[["send1","subject"],["folder","pattern"],["nobody","x"],["note","missing"]]})");
  ASSERT_TRUE(answer) << answer.error();
  auto file = read_pipeline_file(*parse_json(slurp(path)));
  ASSERT_TRUE(file) << file.error();
  auto config_of = [&](std::string_view id) {
    return std::find_if(file->nodes.begin(), file->nodes.end(), [&](const Node& n) { return n.id == id; })->config;
  };
  EXPECT_EQ(config_of("send1")["subject"], "");        // the kind's default
  EXPECT_EQ(config_of("folder")["pattern"], "");       // no default: the empty text, not null
  EXPECT_FALSE(config_of("note").contains("missing"));
  auto stored = load_workflow(*store_.shared(), "wf-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(serialize_workflow(*stored), serialize_workflow(fx::pipeline()));
}

TEST_F(ExportCommand, ReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const auto path = out_.path() / "kept.json";
  { std::ofstream(path) << "the old file"; }
  ::chmod(out_.path().c_str(), 0500);
  app_.file_dialogs_.answer = path;
  auto answer = save(R"({"workflowId":"wf-1","clear":[]})");
  ::chmod(out_.path().c_str(), 0700);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Couldn't save " + path.string() + ": Permission denied");
  EXPECT_EQ(slurp(path), "the old file");
}

TEST_F(ExportCommand, TargetThatIsAFolderIsLeftWhole) {
  // A folder we can write but a target that is a folder: the rename fails
  // and nothing is left behind.
  const auto path = out_.path() / "taken";
  std::filesystem::create_directory(path);
  std::ofstream(path / "inside") << "kept";
  app_.file_dialogs_.answer = path;
  auto answer = save(R"({"workflowId":"wf-1","clear":[]})");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Couldn't save " + path.string() + ": ")) << answer.error();
  EXPECT_EQ(slurp(path / "inside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(SuggestedFileName, MadeSafeFromTheName) {
  struct Case {
    std::string name, file;
  };
  for (const auto& c : std::vector<Case>{{"Morning mail: digest", "Morning mail- digest.vantrel-pipeline.json"},
                                         {"", "pipeline.vantrel-pipeline.json"},
                                         {"   ", "pipeline.vantrel-pipeline.json"},
                                         {"!!", "--.vantrel-pipeline.json"},
                                         {"  Daily report  ", "Daily report.vantrel-pipeline.json"},
                                         {"Café ½ / 東京", "Café ½ - 東京.vantrel-pipeline.json"},
                                         {"../etc/passwd", "---etc-passwd.vantrel-pipeline.json"}}) {
    EXPECT_EQ(suggested_file_name(c.name), c.file) << c.name;
  }
}

TEST(SettingPairs, ReadStrictly) {
  EXPECT_EQ(read_setting_pairs(Json::parse(R"([["a","b"]])")).value(), (std::vector<SettingPair>{{"a", "b"}}));
  EXPECT_FALSE(read_setting_pairs(Json::parse(R"([["a"]])")));
  EXPECT_FALSE(read_setting_pairs(Json::parse(R"([["a",1]])")));
  EXPECT_FALSE(read_setting_pairs(Json::parse(R"({"a":"b"})")));
}

TEST(ExportPreviewPieces, CompactSlotsAndLabels) {
  std::string out = "{";
  write_slots(out, {Slot{"mcp-1", Need{Need::McpServer{"Files", {"a", "b"}}}, {"n1"}, 1}});
  out += ",";
  write_feed_labels(out, {{"n2", NodeLabels{std::nullopt, {{"Work", "blue"}}}}, {"n1", NodeLabels{"Morning", {}}}});
  out += "}";
  EXPECT_EQ(out,
            R"({"slots":[{"id":"mcp-1","kind":"mcpServer","serverName":"Files","tools":["a","b"],"nodes":["n1"],"steps":1}],)"
            R"("feedLabels":{"n1":{"feed":"Morning","tags":[]},"n2":{"tags":[{"name":"Work","colour":"blue"}]}}})");
}

}  // namespace
}  // namespace vantrel
