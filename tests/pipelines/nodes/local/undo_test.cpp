#include "pipelines/commands/undo_command.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "local_steps_fixture.hpp"
#include "pipelines/nodes/local/file_steps.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/ipc.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UndoWrittenFile : public ::testing::Test, protected testing::LocalStepsFixture {
 protected:
  // Writes report.txt into ~/Reports as run `run` and answers its path.
  fs::path write_report(const std::string& run) {
    auto context = this->context();
    context.run_id = run;
    auto written = nodes::file_write_run(context, {{"folder", "~/Reports"}, {"name", "report"}, {"text", "figures"}},
                                         Json::object());
    EXPECT_TRUE(written);
    return std::get<StepOutput::Output>(written->result).value["path"].get<std::string>();
  }
  std::expected<std::string, std::string> undo(const std::string& run) {
    return undo_step(*undo_, *host_, run, "step");
  }
  fs::path trash() const { return home() / ".local" / "share" / "Trash"; }
  std::string trash_cli(const std::string& command) {
    return testing::run_command(fmt::format("HOME='{}' XDG_DATA_HOME='{}' {}", home().string(),
                                            (home() / ".local" / "share").string(), command))
        .value_or("(failed)");
  }
};

TEST_F(UndoWrittenFile, GoesToTheDesktopTrashWhereAFileManagerCanRestoreIt) {
  const fs::path report = write_report("run-1");
  EXPECT_EQ(undo_entries_of_run(*undo_->lock(), "run-1"),
            (std::vector<std::pair<std::string, std::string>>{{"step", "Move the file to the Trash"}}));
  EXPECT_EQ(undo("run-1"), "Moved report.txt to the Trash.");
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(read(trash() / "files" / "report.txt"), "figures");
  const std::string info = read(trash() / "info" / "report.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + report.string() + "\nDeletionDate=")) << info;
  for (const char* folder : {"", "files", "info"}) EXPECT_EQ(testing::file_mode(trash() / folder), 0700u) << folder;

  EXPECT_NE(trash_cli("trash-list").find(" " + report.string() + "\n"), std::string::npos) << trash_cli("trash-list");
  trash_cli(fmt::format("sh -c \"echo 0 | trash-restore '{}'\"", report.string()));
  EXPECT_EQ(read(report), "figures");
  EXPECT_EQ(trash_cli("trash-list"), "");

  EXPECT_EQ(undo("run-1"), std::unexpected(std::string("Undo isn't available for this step any more.")));
}

TEST_F(UndoWrittenFile, ANameTakenInTheTrashGetsANumber) {
  write(trash() / "files" / "report.txt", "an older report");
  write(trash() / "info" / "report.txt.trashinfo", "[Trash Info]\nPath=/elsewhere/report.txt\nDeletionDate=2026-01-01T00:00:00\n");
  write_report("run-1");
  EXPECT_EQ(undo("run-1"), "Moved report.txt to the Trash.");
  EXPECT_EQ(read(trash() / "files" / "report.txt"), "an older report");
  EXPECT_EQ(read(trash() / "files" / "report 2.txt"), "figures");
  EXPECT_TRUE(fs::exists(trash() / "info" / "report 2.txt.trashinfo"));

  // A file in files/ without its info: the info claimed the name, the move
  // found it taken, and the next number serves.
  write(trash() / "files" / "report 3.txt", "stray");
  fs::remove(home() / "Reports" / "report.txt");
  write_report("run-2");
  EXPECT_EQ(undo("run-2"), "Moved report.txt to the Trash.");
  EXPECT_EQ(read(trash() / "files" / "report 3.txt"), "stray");
  EXPECT_FALSE(fs::exists(trash() / "info" / "report 3.txt.trashinfo"));
  EXPECT_EQ(read(trash() / "files" / "report 4.txt"), "figures");
}

TEST_F(UndoWrittenFile, AChangedOrMissingFileStaysAndTheRecordIsUsedUp) {
  const fs::path changed = write_report("run-1");
  std::ofstream(changed, std::ios::app) << " and more";
  EXPECT_EQ(undo("run-1"),
            std::unexpected(std::string("The file changed after the pipeline wrote it, so Vantrel leaves it alone.")));
  EXPECT_TRUE(fs::exists(changed));
  EXPECT_EQ(undo("run-1"), std::unexpected(std::string("Undo isn't available for this step any more.")));

  const fs::path gone = write_report("run-2");
  fs::remove(gone);
  EXPECT_EQ(undo("run-2"), std::unexpected(std::string("The file isn't there any more.")));
}

TEST_F(UndoWrittenFile, NoHomeFolderNoUndo) {
  write_report("run-1");
  testing::ScopedEnv no_home("HOME", nullptr);
  testing::ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(undo("run-1"), std::unexpected(std::string("Undo isn't available: no home folder.")));
}

// What the page sends and reads back, through the program's own commands.
TEST_F(UndoWrittenFile, ThePageListsAndUndoesTheStep) {
  auto pipelines = std::make_shared<Pipelines>();
  pipelines->undo_records = undo_;
  pipelines->engine.host = host_;
  platform::ManagedStates states;
  states.manage(pipelines);
  const auto registry = commands::built_in_commands();
  auto call = [&](const char* name, Json args) {
    platform::CommandCall call{name, std::make_shared<const Json>(std::move(args)), "main", nullptr, {}};
    return platform::answer_message(commands::run_command(*commands::find_command(name), *registry, states, call));
  };
  write_report("run-1");
  EXPECT_EQ(call("pipelines_undo_list", {{"runId", "run-1"}}),
            R"({"ok":[{"runId":"run-1","nodeId":"step","label":"Move the file to the Trash"}]})");
  EXPECT_EQ(call("pipelines_undo_list", {{"runId", "run-2"}}), R"({"ok":[]})");
  EXPECT_EQ(call("pipelines_undo", {{"runId", "run-1"}, {"nodeId", "step"}}),
            R"({"ok":"Moved report.txt to the Trash."})");
  EXPECT_EQ(call("pipelines_undo", {{"runId", "run-1"}, {"nodeId", "step"}}),
            R"({"err":"Undo isn't available for this step any more."})");
  EXPECT_EQ(call("pipelines_undo_list", {{"runId", "run-1"}}), R"({"ok":[]})");
}

TEST_F(UndoWrittenFile, RecordsLastADay) {
  write_report("run-1");
  host_->fake_clock().advance(23h);
  EXPECT_EQ(undo_entries_of_run(*undo_->lock(), "run-1").size(), 1u);
  host_->fake_clock().advance(1h);
  EXPECT_TRUE(undo_entries_of_run(*undo_->lock(), "run-1").empty());
}

}  // namespace
}  // namespace vantrel
