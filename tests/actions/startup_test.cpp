/*
 * Exercises the listing and switching of programs that start at login, mostly on real files in a
 * temporary home with the real systemctl. The fixture points the environment at that home, tests
 * write unit and desktop files into it, switch them by label, then read the list back through the
 * cache held in an Actions object. That cache outlives a switch, so a test that expects fresh
 * results either clears it or moves the fake clock on. The tests outside the fixture cover the
 * folder scan, the label rules and the app's own login item without running systemctl.
 */
#include "actions/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "actions/actions.hpp"
#include "background/background.hpp"
#include "base/files.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_login_item.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home folder of its own, where the real `systemctl --user` keeps its links
// (its file verbs need no running service manager), and an autostart folder
// standing in for the system's.
class StartupItems : public ::testing::Test {
 protected:
  // The variables point into dir_, so dir_ has to be constructed first. With no XDG_CONFIG_HOME,
  // the user's configuration folder falls back to .config under HOME, which is where write() puts
  // the files.
  StartupItems()
      : home_env_("HOME", home().c_str()),
        config_home_("XDG_CONFIG_HOME", nullptr),
        config_dirs_("XDG_CONFIG_DIRS", (dir_.path() / "xdg").c_str()),
        // On a machine that runs a user manager, the file verbs still work on
        // this home's files, not the manager's.
        client_side_("SYSTEMCTL_INSTALL_CLIENT_SIDE", "1") {}

  fs::path home() const { return dir_.path() / "home"; }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Without an [Install] section systemctl has nothing to link, so it reports the unit as static
  // and it can't be enabled; passing false for installable gives that case.
  void unit(const std::string& name, const std::string& exec, bool installable = true) {
    write(home() / ".config/systemd/user" / name,
          "[Unit]\nDescription=x\n[Service]\nExecStart=" + exec + "\n" +
              (installable ? "[Install]\nWantedBy=default.target\n" : ""));
  }
  // systemctl is-enabled exits with a failure code for a disabled unit although it prints the
  // state, hence the "|| true": the text is wanted, not the exit code.
  std::string is_enabled(const std::string& name) {
    return testing::run_command("HOME='" + home().string() + "' /usr/bin/systemctl --user is-enabled " + name + " || true")
        .value_or("(failed)");
  }
  // Goes through the cache in actions_, so a second call can return the earlier list. Test units
  // need the "t-" prefix to be seen here.
  std::vector<StartupItem> ours() {
    std::vector<StartupItem> out;
    for (auto& item : startup_items(actions_, home(), clock_)) {
      // Items the machine itself has in /etc and /usr/lib stay out of the comparison.
      if (item.label.starts_with("autostart:") || item.label.starts_with("t-")) out.push_back(item);
    }
    return out;
  }
  // set_startup_item_enabled is given no Actions, so a list cached before a switch stays in place.
  // Emptying it makes the next ours() scan again without moving the clock.
  void forget() { *actions_.startup_cache.lock() = std::nullopt; }

  // Declared ahead of the environment members because members are initialised in this order and
  // their values are paths inside it.
  testing::TempDir dir_;
  testing::ScopedEnv home_env_, config_home_, config_dirs_, client_side_;
  testing::FakeClock clock_;
  Actions actions_;
};

// The leading "-" in ExecStart is systemd's mark for ignoring a failed exit, not part of the path,
// so the program shown is "backup-agent". The last two fields of an item tell whether it comes
// from a system folder and whether it is on.
TEST_F(StartupItems, AUnitIsListedAndSwitchedWithSystemctl) {
  unit("t-backup.service", "-/opt/tools/backup-agent --daemon");
  ASSERT_EQ(set_startup_item_enabled("t-backup.service", true), (std::expected<void, std::string>()));
  EXPECT_EQ(is_enabled("t-backup.service"), "enabled\n");
  EXPECT_EQ(ours(), (std::vector<StartupItem>{{"t-backup.service", "backup-agent", false, true}}));

  ASSERT_TRUE(set_startup_item_enabled("t-backup.service", false));
  EXPECT_EQ(is_enabled("t-backup.service"), "disabled\n");
  forget();
  EXPECT_EQ(ours(), (std::vector<StartupItem>{{"t-backup.service", "backup-agent", false, false}}));

  // Two kinds of refusal: a well-formed label is passed to systemctl, whose own message comes back
  // behind a prefix, while a label with a space is turned down with a fixed text.
  auto refused = set_startup_item_enabled("t-missing.service", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("systemctl refused: ")) << refused.error();
  EXPECT_NE(refused.error().find("t-missing.service"), std::string::npos) << refused.error();
  EXPECT_EQ(set_startup_item_enabled("t backup.service", false),
            std::unexpected(std::string("that isn't a valid startup item")));
}

TEST_F(StartupItems, UnitsThatCantBeSwitchedOrKeepTheDesktopGoingAreNotOffered) {
  unit("t-static.service", "/opt/x/static-agent", false);
  unit("t-tmpl@.service", "/opt/x/tmpl");
  unit("dbus-t-extra.service", "/opt/x/dbus-extra");
  unit("pipewire-t-extra.service", "/opt/x/pw-extra");
  unit("app.vantrel.service", "/opt/x/vantrel");
  unit("t-shown.service", "/opt/x/shown");
  // These are really enabled, so their absence from the list must come from their names and not
  // from their state.
  for (const char* name : {"dbus-t-extra.service", "pipewire-t-extra.service", "app.vantrel.service"}) {
    ASSERT_TRUE(set_startup_item_enabled(name, true)) << name;
  }
  // Reads the whole list instead of ours(), whose prefix filter would drop the dbus, pipewire and
  // app.vantrel units itself and let the check pass for the wrong reason.
  std::vector<std::string> labels;
  for (const auto& item : startup_items(actions_, home(), clock_)) labels.push_back(item.label);
  for (const char* hidden : {"t-static.service", "t-tmpl@.service", "dbus-t-extra.service", "pipewire-t-extra.service",
                             "app.vantrel.service"}) {
    EXPECT_EQ(std::count(labels.begin(), labels.end(), hidden), 0) << hidden;
  }
  // This unit was never enabled, which shows that a switched-off unit is still offered as long as
  // it can be switched.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "t-shown.service"), 1);
}

// Follows one entry through off, on and off again. It starts off because the system's file says
// X-GNOME-Autostart-enabled=false. The first switch creates a copy of the same name in the user's
// folder, which from then on stands in for the system's, so the item's system flag goes from true
// to false.
TEST_F(StartupItems, ASystemAutostartEntryIsTurnedOffByItsUserCopy) {
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Notes Sync\nExec=/usr/bin/notes-sync --tray\n"
                            "X-GNOME-Autostart-enabled=false\n[Desktop Action New]\nExec=other\n";
  write(dir_.path() / "xdg/autostart/notes-sync.desktop", entry);
  // Neither this entry nor the app's own one below may be listed. ours() lets through any label
  // starting with "autostart:", so the single expected item proves that both were left out by the
  // scan.
  write(dir_.path() / "xdg/autostart/org.gnome.Evolution-alarm-notify.desktop", "[Desktop Entry]\nExec=/x\n");
  write(home() / ".config/autostart/app.vantrel.desktop", "[Desktop Entry]\nExec=/opt/vantrel --background\n");
  EXPECT_EQ(ours(), (std::vector<StartupItem>{{"autostart:notes-sync.desktop", "notes-sync (Notes Sync)", true, false}}));

  ASSERT_EQ(set_startup_item_enabled("autostart:notes-sync.desktop", true), (std::expected<void, std::string>()));
  forget();
  EXPECT_EQ(ours(), (std::vector<StartupItem>{{"autostart:notes-sync.desktop", "notes-sync (Notes Sync)", false, true}}));
  ASSERT_TRUE(set_startup_item_enabled("autostart:notes-sync.desktop", false));
  forget();
  EXPECT_EQ(ours(), (std::vector<StartupItem>{{"autostart:notes-sync.desktop", "notes-sync (Notes Sync)", false, false}}));
  // Hidden=true has to land inside [Desktop Entry], before the next group begins, or it would not
  // apply to the entry. The X-GNOME key still reads true from the switch on, so Hidden alone is
  // what turns it off here.
  EXPECT_EQ(read_file(home() / ".config/autostart/notes-sync.desktop", 4096),
            "[Desktop Entry]\nType=Application\nName=Notes Sync\nExec=/usr/bin/notes-sync --tray\n"
            "X-GNOME-Autostart-enabled=true\nHidden=true\n[Desktop Action New]\nExec=other\n");
  // The system's copy is never touched.
  EXPECT_EQ(read_file(dir_.path() / "xdg/autostart/notes-sync.desktop", 4096), entry);
  // The label is well formed, but no autostart folder has such a file to copy, and the answer is
  // the same as for a malformed label.
  EXPECT_EQ(set_startup_item_enabled("autostart:nowhere.desktop", false),
            std::unexpected(std::string("that isn't a valid startup item")));
}

// The second unit is on disk and enabled before the clock moves. At 59 seconds the cached list of
// one is still returned; at 61 the scan runs again and finds both.
TEST_F(StartupItems, TheListIsKeptForSixtySeconds) {
  unit("t-first.service", "/opt/x/first");
  ASSERT_TRUE(set_startup_item_enabled("t-first.service", true));
  EXPECT_EQ(ours().size(), 1u);
  unit("t-second.service", "/opt/x/second");
  ASSERT_TRUE(set_startup_item_enabled("t-second.service", true));
  clock_.advance(59s);
  EXPECT_EQ(ours().size(), 1u);
  clock_.advance(2s);
  EXPECT_EQ(ours().size(), 2u);
}

TEST(StartupItemScan, ProgramsAndOrder) {
  testing::TempDir dir;
  auto write = [&](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  // The same unit is in both folders and the user's wins: "zeta", not "other". The "@" prefix
  // makes the second word the process's argv[0], so the program is still the first word.
  write(dir.path() / "user/b-agent.service", "[Service]\nExecStart=@/usr/bin/zeta zeta-name\n[Install]\n");
  write(dir.path() / "sys/b-agent.service", "[Service]\nExecStart=/usr/bin/other\n[Install]\n");
  // With no ExecStart there is no program to name, so the label is shown in its place.
  write(dir.path() / "sys/a-agent.service", "[Install]\nWantedBy=default.target\n");
  // The quoted path holds a space and must stay one word. Name equals the program "alpha", so it
  // isn't repeated in brackets, whereas "Beta" differs from "beta" by case and gives "beta
  // (Beta)".
  write(dir.path() / "auto/Alpha.desktop", "[Desktop Entry]\nName=alpha\nExec=\"/opt/My Apps/alpha\" %u\n");
  write(dir.path() / "auto/beta.desktop", "[Desktop Entry]\nName=Beta\nExec=beta\nHidden=true\n");
  StartupFolders folders;
  folders.units = {{dir.path() / "user", false}, {dir.path() / "sys", true}};
  folders.autostart = {{dir.path() / "auto", true}};
  // The second column is the state and the third the preset. a-agent is disabled with an enabled
  // preset and comes out as off, so the preset must not be mistaken for the state.
  const auto items = scan_startup_items(folders, parse_unit_file_states("b-agent.service   enabled enabled\n"
                                                                        "a-agent.service disabled  enabled\n"));
  // Units and autostart entries are sorted together: b-agent comes from the first folder given,
  // yet is last.
  EXPECT_EQ(items, (std::vector<StartupItem>{{"a-agent.service", "a-agent.service", true, false},
                                             {"autostart:Alpha.desktop", "alpha", true, true},
                                             {"autostart:beta.desktop", "beta (Beta)", true, false},
                                             {"b-agent.service", "zeta", false, true}}));
}

// An autostart label carries a file name, so slashes and ".." are refused, and so is "@", which a
// unit may have. The last two cases pin the length limit: 192 letters plus the 8 of ".service"
// make 200 and pass, 201 fails.
TEST(StartupItemLabels, LinuxLabels) {
  const std::pair<std::string, bool> cases[] = {
      {"a.service", true},
      {"com.example.agent-2_x.service", true},
      {"getty@tty1.service", true},
      {"autostart:org.example.Notes.desktop", true},
      {"autostart:a", true},
      {"", false},
      {".service", false},
      {"a.socket", false},
      {"a b.service", false},
      {".hidden.service", false},
      {"-x.service", false},
      {"autostart:", false},
      {"autostart:a@b.desktop", false},
      {"autostart:../x.desktop", false},
      {"autostart:sub/x.desktop", false},
      {std::string(192, 'a') + ".service", true},
      {std::string(193, 'a') + ".service", false},
  };
  for (const auto& [label, valid] : cases) EXPECT_EQ(is_valid_launchd_label(label), valid) << label;
}

// The app's own entries bypass systemctl and desktop files: the switch goes to the login item
// behind Background, and turning it off is also recorded in the settings. The test keeps its own
// shared pointer to the fake so it can read the status afterwards.
TEST(StartupItemSwitch, OwnLabelsReachTheLoginItem) {
  for (const char* label : {"VanTrel", "run:vantrel", "app.vantrel"}) {
    testing::TempDir dir;
    auto login = std::make_shared<testing::FakeLoginItem>();
    login->status_ = platform::LoginStatus::on;
    testing::FakeApp app;
    app.manage(std::make_shared<Background>(dir.path(), BackgroundSettings{}, login));
    ASSERT_EQ(set_startup_item(app, label, false), (std::expected<void, std::string>())) << label;
    EXPECT_EQ(login->status_, platform::LoginStatus::off) << label;
    EXPECT_TRUE(background_settings_copy(*app.states().get<Background>()).dont_open_at_login);
    ASSERT_TRUE(set_startup_item(app, label, true));
    EXPECT_EQ(login->status_, platform::LoginStatus::on) << label;
  }
  // With no Background managed there is no login item to switch, so even the app's own label is
  // refused.
  testing::FakeApp app;
  EXPECT_EQ(set_startup_item(app, "app.vantrel", false), std::unexpected(std::string("that isn't a valid startup item")));
}

}  // namespace
}  // namespace vantrel::actions
