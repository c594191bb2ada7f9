/*
 * Calls the background commands by name through a fake app and compares their answers, the
 * settings file, the sampler's wake flag and the permission table with exact expected values. The
 * fixture builds one Background over a temporary folder and a fake login item. The commands look
 * that state up in the app, so a test has to pass it to manage before calling them. Notices,
 * notification settings and permissions are checked without managed state.
 */
#include "background/background_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "background/background.hpp"
#include "base/files.hpp"
#include "base/task_pool.hpp"
#include "commands/commands.hpp"
#include "commands/permissions.hpp"
#include "platform/ipc.hpp"
#include "support/fake_app.hpp"
#include "support/fake_login_item.hpp"
#include "support/temp_dir.hpp"
#include "support/page_commands.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using commands::Answer;

// Runs queued tasks at once.
class BackgroundCommandsTest : public ::testing::Test {
 protected:
  // The fake login item reports on from the start, which is where the "login":"on" in the settings
  // answers comes from.
  BackgroundCommandsTest() {
    background_ = std::make_shared<Background>(dir_.path(), BackgroundSettings{}, login_);
    login_->status_ = platform::LoginStatus::on;
  }

  // The parsed arguments are dereferenced unchecked, so args must be valid JSON.
  Answer call(std::string name, std::string_view args = "{}") {
    return testing::call_page_command(app_, std::move(name), *parse_json(args));
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::FakeLoginItem> login_ = std::make_shared<testing::FakeLoginItem>();
  std::shared_ptr<Background> background_;
  testing::FakeApp app_;
};

// Nothing is managed here, so the command has to answer with an error naming itself instead of
// reaching for absent state.
TEST_F(BackgroundCommandsTest, NeedTheBackgroundState) {
  EXPECT_EQ(call("background_settings"),
            Answer(std::unexpected(commands::state_not_managed("state", "background_settings"))));
}

TEST_F(BackgroundCommandsTest, ReadAndChangeTheSettings) {
  app_.manage(background_);
  // Members in the order the page's settings list them, byte for byte.
  EXPECT_EQ(call("background_settings"),
            Answer(RawJson{R"({"dontOpenAtLogin":false,"dontRunInBackground":false,"pauseThisComputer":true,"login":"on"})"}));
  // The answer to a change is the whole settings object after it, in the same member order as a
  // plain read.
  auto changed = call("background_set", R"({"change": {"what": "dontRunInBackground", "on": true}})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed, Answer(RawJson{R"({"dontOpenAtLogin":false,"dontRunInBackground":true,"pauseThisComputer":true,"login":"on"})"}));
  EXPECT_TRUE(parse_background_settings(*read_file(dir_.path() / kBackgroundFile, 4096))->dont_run_in_background);
  // Turning dontOpenAtLogin on also switches the login item off, so two members of the answer
  // change together.
  auto off = call("background_set", R"({"change": {"what": "dontOpenAtLogin", "on": true}})");
  ASSERT_TRUE(off);
  EXPECT_EQ(*parse_json(platform::answer_text(*off)), (Json{{"dontOpenAtLogin", true}, {"dontRunInBackground", true},
                                                            {"pauseThisComputer", true}, {"login", "off"}}));
  // An unknown name is refused with the full list of accepted ones, so adding a setting changes
  // this text.
  EXPECT_EQ(call("background_set", R"({"change": {"what": "sleep", "on": true}})"),
            Answer(std::unexpected(std::string(
                "invalid args `change` for command `background_set`: unknown variant `sleep`, expected one of "
                "`dontOpenAtLogin`, `dontRunInBackground`, `pauseThisComputer`"))));
}

TEST_F(BackgroundCommandsTest, OnScreenWakesTheSamplerWhenItTurnsOn) {
  app_.manage(background_);
  auto& wake = *background_->wake;
  EXPECT_EQ(call("background_set_on_screen", R"({"on": true})"), Answer(Json()));
  EXPECT_FALSE(wake.notified);  // it was on already
  // Only the step from off to on wakes the sampler; going off leaves the flag alone.
  call("background_set_on_screen", R"({"on": false})");
  EXPECT_FALSE(wake.notified);
  call("background_set_on_screen", R"({"on": true})");
  EXPECT_TRUE(wake.notified);
  EXPECT_TRUE(background_->on_screen);
}

TEST_F(BackgroundCommandsTest, NoticesComeFromBesideTheProgram) {
  EXPECT_EQ(third_party_notices(dir_.path()), std::unexpected(std::string(kNoNoticesFile)));
  // A folder with the right name is no notices file and must give the same error as nothing at
  // all. It is removed again below so that a real file can take its name.
  fs::create_directory(dir_.path() / kNoticesFile);
  EXPECT_EQ(third_party_notices(dir_.path()), std::unexpected(std::string(kNoNoticesFile)));
  fs::remove(dir_.path() / kNoticesFile);
  std::ofstream(dir_.path() / kNoticesFile) << "fmt: MIT\n";
  EXPECT_EQ(third_party_notices(dir_.path()), "fmt: MIT\n");
}

TEST_F(BackgroundCommandsTest, NotificationSettingsOpenTheFirstInstalledPanel) {
  // Only the second candidate is installed. The launched list also records the failed first try,
  // which proves the order in which the panels are tried.
  app_.opener_.installed = {"kcm_notifications.desktop"};
  EXPECT_EQ(call("notifications_open_settings"), Answer(Json()));
  EXPECT_EQ(app_.opener_.launched,
            (std::vector<std::string>{"gnome-notifications-panel.desktop", "kcm_notifications.desktop"}));
  // With none installed, the error names the last candidate tried, not the first.
  app_.opener_.installed.clear();
  EXPECT_EQ(call("notifications_open_settings"),
            Answer(std::unexpected(std::string("couldn't open the desktop's settings: xfce4-notifyd-config.desktop "
                                               "isn't installed"))));
}

TEST_F(BackgroundCommandsTest, OnlyTheMainWindowMayCallThem) {
  auto table = commands::permission_table();
  for (auto name : {"background_settings", "background_set", "background_set_on_screen", "background_open_login_items",
                    "app_info", "third_party_notices"}) {
    EXPECT_TRUE(table.allowed(name, "main")) << name;
    for (auto label : {"approvals", "pipeline-x", "feed-y", "drag-ghost"}) EXPECT_FALSE(table.allowed(name, label)) << name << label;
  }
  // This command is the exception: a pipeline window may call it too.
  EXPECT_TRUE(table.allowed("notifications_open_settings", "pipeline-x"));
}

}  // namespace
}  // namespace vantrel
