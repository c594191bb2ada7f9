#include "actions/quit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
#include "actions/startup.hpp"
#include "history/history.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::actions {
namespace {

namespace fs = std::filesystem;

// Undo on a home folder of the test's own, through the real desktop entry
// launcher and the real `systemctl --user` file verbs.
class UndoOnDisk : public ::testing::Test {
 protected:
  UndoOnDisk() {
    context_ = system_machine_context();
    context_.set_startup = set_startup_item_enabled;
  }
  fs::path home() const { return dir_.path() / "home"; }
  std::string record(Undo undo, ActionKind kind, std::string detail = "Done.") {
    LogEntry entry;
    entry.id = next_action_id(actions_, 'a', system_clock());
    entry.kind = kind;
    entry.status = ActionStatus::done;
    entry.detail = std::move(detail);
    entry.undo = std::move(undo);
    record_action(actions_, *history_, entry);
    return entry.id;
  }
  std::string is_enabled(const std::string& unit) {
    return testing::run_command("HOME='" + home().string() + "' /usr/bin/systemctl --user is-enabled " + unit +
                                " || true")
        .value_or("(failed)");
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_env_{"HOME", home().c_str()};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", nullptr};
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (home() / ".local/share").c_str()};
  testing::ScopedEnv client_side_{"SYSTEMCTL_INSTALL_CLIENT_SIDE", "1"};
  std::shared_ptr<history::History> history_ = history::open_history(dir_.path() / "data", system_clock());
  Actions actions_;
  MachineContext context_;
};

TEST_F(UndoOnDisk, ADesktopEntryStartsTheProgramAgain) {
  const fs::path marker = dir_.path() / "started";
  const fs::path entry = home() / ".local/share/applications/t-notes.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Notes\nExec=/usr/bin/touch " << marker.string()
                       << "\n";
  const std::string id = record(UndoReopen{entry.string(), std::nullopt}, ActionKind::end_app, "Notes quit.");
  auto view = actions_undo(actions_, *history_, id, context_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(Json::parse(view->text)["detail"], "Notes quit. Reopened.");
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(actions_undo(actions_, *history_, id, context_).error(), kCantBeUndone);
  const std::string gone = record(UndoReopen{(home() / "missing.desktop").string(), std::nullopt}, ActionKind::end_app);
  EXPECT_EQ(actions_undo(actions_, *history_, gone, context_).error(), kAppNotThere);
  EXPECT_EQ(find_action(actions_, *history_, gone)->status, ActionStatus::done);
}

TEST_F(UndoOnDisk, AUnitIsSwitchedBackOn) {
  const fs::path unit = home() / ".config/systemd/user/t-sync.service";
  fs::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Unit]\nDescription=x\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n";
  ASSERT_TRUE(set_startup_item_enabled("t-sync.service", false));
  EXPECT_EQ(is_enabled("t-sync.service"), "disabled\n");
  const std::string id = record(UndoEnable{"t-sync.service"}, ActionKind::disable_startup,
                                "Sync won't start by itself from your next login.");
  auto view = actions_undo(actions_, *history_, id, context_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(is_enabled("t-sync.service"), "enabled\n");
  EXPECT_EQ(Json::parse(view->text)["status"], "undone");
  EXPECT_TRUE(Json::parse(view->text)["undoLabel"].is_null());
}

}  // namespace
}  // namespace vantrel::actions
