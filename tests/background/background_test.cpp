/*
 * Checks the rules behind background mode: how settings are written, parsed and loaded, when the
 * program starts hidden, when the login item is registered, and whether a quit request hides or
 * ends the program. Tests build a Background with make, run one function on it and then look at
 * the state in memory, the settings file, the fake login item and the diagnostic lines. The
 * fixture's folder_ and login_ feed make, so a test that replaces either must do so before calling
 * it. Detached jobs run inline there, so their effects can be checked right after the call.
 */
#include "background/background.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "support/fake_app.hpp"
#include "support/fake_login_item.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using platform::LoginStatus;
using testing::FakeApp;
using testing::FakeLoginItem;
using testing::ScopedEnv;
using testing::TempDir;

// The exact text for default settings: two-space indent, fixed member order, null for the two
// unset restart fields and no newline at the end. Several tests compare the whole file with it.
constexpr char kDefaultSettingsText[] =
    "{\n"
    "  \"dontOpenAtLogin\": false,\n"
    "  \"dontRunInBackground\": false,\n"
    "  \"pauseThisComputer\": true,\n"
    "  \"loginItemSetUp\": false,\n"
    "  \"hideNoticeShown\": false,\n"
    "  \"restartHidden\": null,\n"
    "  \"restartNotedMs\": null\n"
    "}";

class BackgroundTest : public ::testing::Test {
 protected:
  // The sink captures this, so the destructor has to replace it before lines_ goes away.
  BackgroundTest() {
    set_diag_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~BackgroundTest() override { set_diag_sink({}); }

  // Passing with_folder as false gives a Background without a data folder, whose changes have
  // nowhere to be saved.
  std::shared_ptr<Background> make(BackgroundSettings settings = {}, bool with_folder = true) {
    auto background = std::make_shared<Background>(with_folder ? std::optional(folder_) : std::nullopt, settings, login_);
    background->run_detached = [](std::function<void()> job) { job(); };
    return background;
  }
  // Answers "missing" when the file can't be read, so a failed comparison shows that plainly.
  std::string file_text() { return read_file(folder_ / kBackgroundFile, 4096).value_or("missing"); }

  TempDir dir_;
  fs::path folder_ = dir_.path() / "app.vantrel";
  std::shared_ptr<FakeLoginItem> login_ = std::make_shared<FakeLoginItem>();
  std::vector<std::string> lines_;
};

TEST_F(BackgroundTest, SettingsFileIsWrittenExactlyAndReadBack) {
  EXPECT_EQ(write_background_settings({}), kDefaultSettingsText);
  BackgroundSettings noted;
  noted.dont_run_in_background = true;
  noted.restart_hidden = true;
  noted.restart_noted_ms = 1'700'000'000'123;
  auto text = write_background_settings(noted);
  // Once set, both optional fields are written as plain values instead of null, the time in full
  // digits.
  EXPECT_NE(text.find("  \"restartHidden\": true,\n  \"restartNotedMs\": 1700000000123\n}"), std::string::npos);
  EXPECT_EQ(parse_background_settings(text), noted);

  // folder_ doesn't exist yet, so saving has to create it, open to its owner alone, as the file
  // is. The temporary file used for writing must be gone afterwards.
  ASSERT_TRUE(save_background_settings(folder_, {}));
  EXPECT_EQ(file_text(), kDefaultSettingsText);
  EXPECT_EQ(testing::file_mode(folder_ / kBackgroundFile), 0600u);
  EXPECT_EQ(testing::file_mode(folder_), 0700u);
  EXPECT_FALSE(fs::exists(folder_ / "background.json.tmp"));
}

TEST_F(BackgroundTest, ReadingIsStrict) {
  BackgroundSettings paused_off;
  paused_off.pause_this_computer = false;
  paused_off.restart_noted_ms = 5;
  // Absent keys keep their defaults and unknown keys are ignored, but a known key with a wrong
  // value spoils the whole text. Null is accepted for the two restart fields and refused for a
  // switch such as dontOpenAtLogin. A repeated key, a second document after the first, a negative
  // or fractional time and anything but an object are refused as well.
  const std::pair<std::string, std::optional<BackgroundSettings>> cases[] = {
      {"{}", BackgroundSettings{}},
      {" {\"somethingElse\": [1, 2]} ", BackgroundSettings{}},
      {"{\"restartHidden\": null, \"restartNotedMs\": null}", BackgroundSettings{}},
      {"{\"pauseThisComputer\": false, \"restartNotedMs\": 5}", paused_off},
      {"{\"dontOpenAtLogin\": null}", std::nullopt},
      {"{\"dontOpenAtLogin\": \"yes\"}", std::nullopt},
      {"{\"hideNoticeShown\": true, \"hideNoticeShown\": true}", std::nullopt},
      {"{} {}", std::nullopt},
      {"{\"restartNotedMs\": -1}", std::nullopt},
      {"{\"restartNotedMs\": 1.5}", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, wanted] : cases) {
    auto parsed = parse_background_settings(text);
    // The error text is dropped here; only whether parsing succeeded, and with which values,
    // counts.
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, wanted) << text;
  }
}

TEST_F(BackgroundTest, LoadingGivesDefaultsAndADamagedFileNeverBringsTheLoginItemBack) {
  // A missing file is the normal first start: defaults, and no diagnostic line.
  auto missing = load_background_settings(folder_);
  EXPECT_EQ(missing.data_folder, folder_);
  EXPECT_EQ(missing.settings, BackgroundSettings{});
  EXPECT_TRUE(lines_.empty());

  fs::create_directories(folder_);
  ASSERT_TRUE(write_file_atomic(folder_ / kBackgroundFile, "{\"dontOpenAtLogin\": null}"));
  auto damaged = load_background_settings(folder_);
  BackgroundSettings wanted;
  // Damage gives the defaults with one difference: the login item counts as set up already. With
  // plain defaults the next start would register it again, even for someone who had switched it
  // off in the file that can't be read now.
  wanted.login_item_set_up = true;
  EXPECT_EQ(damaged.settings, wanted);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("background: can't read background.json, using the defaults: ")) << lines_[0];
  // Nothing is rewritten at start.
  EXPECT_EQ(file_text(), "{\"dontOpenAtLogin\": null}");

  // When the data folder itself can't be found, the result simply carries no folder.
  auto no_folder = load_background_settings(std::unexpected(std::string("no home")));
  EXPECT_FALSE(no_folder.data_folder);
}

TEST_F(BackgroundTest, OnlyTheBackgroundArgumentMarksALoginStart) {
  struct Case {
    std::vector<std::string> args;
    bool login;
  };
  // The argument may stand anywhere in the list but must match exactly: another case or an added
  // value doesn't count.
  const Case cases[] = {
      {{"--automation", "x", "--background"}, true},
      {{"--background"}, true},
      {{"--Background"}, false},
      {{"--background=1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    lines_.clear();
    EXPECT_EQ(detect_login_start(c.args), c.login) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(lines_.empty());
  }
}

// A restart note counts while it is at most 90,000 ms old and not dated ahead of now; then its
// hidden value replaces the login rule. Without a usable note, only a login start hides. A missing
// tray or dont_run keeps the window visible in each case tried, even with a note that asks for
// hiding.
TEST_F(BackgroundTest, StartsHiddenOnlyAtLoginWithATrayUnlessARecentRestartSaysOtherwise) {
  constexpr std::uint64_t now = 10'000'000;
  struct Case {
    bool login, tray, dont_run;
    RestartNote note;
    bool hidden;
  };
  // With now at 10,000,000, a note from 9,910,000 is exactly 90,000 old and still counts, so its
  // false shows the window. One from 9,909,999 is too old, and the login start hides again. A note
  // with a time but no hidden value changes nothing.
  const Case cases[] = {
      {true, true, false, {}, true},
      {false, true, false, {}, false},
      {true, false, false, {}, false},
      {true, true, true, {}, false},
      {true, true, false, {now - 90'000, false}, false},   // a restart that showed the window
      {true, true, false, {now - 90'001, false}, true},    // too old to count
      {false, true, false, {now - 1'000, true}, true},     // a restart from the background
      {false, true, false, {now + 1, true}, false},        // dated in the future
      {false, true, false, {now - 1'000, std::nullopt}, false},
      {false, false, false, {now - 1'000, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_in_background(c.login, c.note, c.tray, c.dont_run, now), c.hidden)
        << c.login << c.tray << c.dont_run << " note " << c.note.noted_ms.value_or(0);
  }
}

// The note is good for one start only. Taking it returns both values and clears them in memory and
// in the file, so a later start can't act on it again.
TEST_F(BackgroundTest, TakingTheRestartNoteClearsItInTheFile) {
  BackgroundSettings noted;
  noted.restart_hidden = false;
  noted.restart_noted_ms = 42;
  auto background = make(noted);
  auto note = take_restart_note(*background);
  EXPECT_EQ(note.noted_ms, 42u);
  EXPECT_EQ(note.hidden, false);
  EXPECT_EQ(file_text(), kDefaultSettingsText);
  // The second take finds no time, which is how an absent note looks.
  EXPECT_FALSE(take_restart_note(*background).noted_ms);
}

// For the main window the window_shown flag decides, not its real visibility: a visible "main"
// with the flag off still gives accessory. The drag ghost never makes the program regular, while
// another visible window does.
TEST_F(BackgroundTest, ActivationPolicyFollowsTheVisibleWindows) {
  struct Case {
    bool window_shown;
    std::vector<std::string> visible;
    std::optional<std::string> leave_out;
    platform::ActivationPolicy policy;
  };
  using enum platform::ActivationPolicy;
  // In the last case the only visible pipeline window is left out, as a caller needs for a window
  // that is on its way out but still listed.
  const Case cases[] = {
      {true, {}, std::nullopt, regular},
      {false, {}, std::nullopt, accessory},
      {false, {"main", "drag-ghost"}, std::nullopt, accessory},
      {false, {"pipeline-a"}, std::nullopt, regular},
      {false, {"pipeline-a"}, "pipeline-a", accessory},
  };
  for (const auto& c : cases) {
    FakeApp app;
    auto background = make();
    background->window_shown = c.window_shown;
    app.manage(background);
    // All three windows exist in each case; only their visibility differs.
    for (const char* label : {"main", "drag-ghost", "pipeline-a"}) {
      ASSERT_TRUE(app.add_window(label, std::find(c.visible.begin(), c.visible.end(), label) != c.visible.end()));
    }
    update_activation_policy(app, c.leave_out);
    EXPECT_EQ(app.activation_policy(), c.policy) << c.window_shown << " " << c.leave_out.value_or("-");
  }
}

// The second hide finds hide_notice_shown already set, so the list still holds a single notice.
// The flag is also in the file, which keeps the notice from returning after a restart.
TEST_F(BackgroundTest, HidingShowsTheNoticeOnce) {
  FakeApp app;
  auto background = make();
  app.manage(background);
  ASSERT_TRUE(app.add_window("main"));
  hide_to_background(app);
  app.fake_window("main")->show();
  hide_to_background(app);
  EXPECT_FALSE(app.fake_window("main")->is_visible());
  EXPECT_FALSE(background->window_shown);
  EXPECT_EQ(app.activation_policy(), platform::ActivationPolicy::accessory);
  EXPECT_EQ(app.notifier_.shown_now(),
            std::vector<std::string>{"Vantrel|Vantrel is still running in the system tray. Pipelines keep working."});
  EXPECT_TRUE(parse_background_settings(file_text())->hide_notice_shown);
}

// Registration depends on three things: the declined switch, the set-up flag and a marker file in
// the data folder. A marker forces registration although the flag is set, and it is removed in the
// process. Declining leaves the set-up flag false and writes no file.
TEST_F(BackgroundTest, LoginItemIsRegisteredOnceByTheProgram) {
  struct Case {
    const char* name;
    BackgroundSettings settings;
    bool marker;
    bool enabled;
    bool saved;
    bool set_up_after;
  };
  BackgroundSettings set_up;
  set_up.login_item_set_up = true;
  BackgroundSettings declined;
  declined.dont_open_at_login = true;
  // The columns after the settings are: marker present, login item enabled, settings file written,
  // set-up flag afterwards.
  const Case cases[] = {
      {"first start", {}, false, true, true, true},
      {"declined", declined, false, false, false, false},
      {"set up before", set_up, false, false, false, true},
      {"a test build's item", set_up, true, true, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case gets its own folder and login item, so neither a saved file nor the count of
    // enables carries over to the next.
    folder_ = dir.path() / "app.vantrel";
    fs::create_directories(folder_);
    if (c.marker) std::ofstream(folder_ / kLoginItemTestMarker) << "x";
    login_ = std::make_shared<FakeLoginItem>();
    auto background = make(c.settings);
    set_up_login_item_at_start(*background);
    EXPECT_EQ(login_->enables, c.enabled ? 1 : 0) << c.name;
    EXPECT_EQ(fs::exists(folder_ / kBackgroundFile), c.saved) << c.name;
    EXPECT_EQ(background_settings_copy(*background).login_item_set_up, c.set_up_after) << c.name;
    EXPECT_FALSE(fs::exists(folder_ / kLoginItemTestMarker)) << c.name;
  }
  // A failed registration is said once and not tried again.
  folder_ = dir_.path() / "app.vantrel";
  // The failure is logged, yet the set-up flag is saved as true, and that flag is what stops
  // another try at the next start. Comparing all of lines_ also shows that the table cases above
  // logged nothing.
  login_ = std::make_shared<FakeLoginItem>();
  login_->failure = "no autostart folder";
  auto background = make();
  set_up_login_item_at_start(*background);
  EXPECT_EQ(lines_, std::vector<std::string>{"background: couldn't register the login item: no autostart folder"});
  EXPECT_TRUE(parse_background_settings(file_text())->login_item_set_up);
}

TEST_F(BackgroundTest, SwitchingLoginOffRemovesTheAutostartEntry) {
  // This test uses the real autostart login item, so the config folder is pointed into the
  // temporary one to keep the user's own entries out of it.
  ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").c_str());
  auto entry = platform::autostart_entry_path();
  ASSERT_TRUE(entry);
  auto background = std::make_shared<Background>(folder_, BackgroundSettings{},
                                                 platform::autostart_login_item(*entry, "/opt/Vantrel/vantrel"));
  // No entry exists yet, so switching off must also succeed when there is nothing to remove.
  auto off = change_background_setting(*background, BackgroundSetting::dont_open_at_login, true);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->text, R"({"dontOpenAtLogin":true,"dontRunInBackground":false,"pauseThisComputer":true,"login":"off"})");
  auto on = change_background_setting(*background, BackgroundSetting::dont_open_at_login, false);
  ASSERT_TRUE(on);
  EXPECT_EQ(parse_json(on->text)->at("login"), "on");
  EXPECT_TRUE(fs::exists(*entry));
  EXPECT_EQ(testing::file_mode(*entry), 0600u);
  // Now there is an entry, and switching off has to delete it rather than just record the setting.
  ASSERT_TRUE(change_background_setting(*background, BackgroundSetting::dont_open_at_login, true));
  EXPECT_FALSE(fs::exists(*entry));
  EXPECT_TRUE(parse_background_settings(file_text())->dont_open_at_login);
}

TEST_F(BackgroundTest, AFailedChangeLeavesSettingsAndLoginItemAsTheyWere) {
  login_->status_ = LoginStatus::on;
  // The data folder's place is taken by a file, so saving fails.
  std::ofstream(folder_) << "in the way";
  auto background = make();
  // Setting and login item change together or not at all: when the file can't be written, memory
  // keeps the old settings and the login item still reads on.
  auto changed = change_background_setting(*background, BackgroundSetting::dont_open_at_login, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(background_settings_copy(*background), BackgroundSettings{});
  EXPECT_EQ(login_->status(), LoginStatus::on);

  login_->failure = "denied";
  // Saving is still blocked, yet the error is the login item's own, so its failure is the one
  // reported when both would fail.
  EXPECT_EQ(change_background_setting(*background, BackgroundSetting::dont_open_at_login, true).error(), "denied");

  // Without a data folder a change stays in memory.
  auto memory_only = make({}, false);
  auto paused = change_background_setting(*memory_only, BackgroundSetting::pause_this_computer, false);
  ASSERT_TRUE(paused);
  EXPECT_EQ(parse_json(paused->text)->at("pauseThisComputer"), false);
  EXPECT_FALSE(background_settings_copy(*memory_only).pause_this_computer);
}

// The program's own entry in a startup list is handled as its dont_open_at_login setting; any
// other id goes to the callback. The plain name matches in either case, but "App.vantrel" is not
// taken for "app.vantrel", and a longer name such as "vantrel-helper" is foreign.
TEST_F(BackgroundTest, OwnStartupItemIsKnownByItsNames) {
  const std::pair<std::string_view, bool> ids[] = {
      {"vantrel", true}, {"VANTREL", true}, {"Run:Vantrel", true}, {"app.vantrel", true},
      {"App.vantrel", false}, {"vantrel-helper", false}, {"com.tessik.app", false},
  };
  for (const auto& [id, own] : ids) {
    login_ = std::make_shared<FakeLoginItem>();
    auto background = make({}, false);
    std::vector<std::string> passed_on;
    // The false asks for the item to be switched off, so for an own id dont_open_at_login must
    // become true. A foreign id leaves it false.
    auto result = set_own_startup_item(*background, id, false, [&](std::string_view other, bool) {
      passed_on.emplace_back(other);
      return std::expected<void, std::string>();
    });
    EXPECT_TRUE(result);
    EXPECT_EQ(passed_on.empty(), own) << id;
    EXPECT_EQ(background_settings_copy(*background).dont_open_at_login, own) << id;
  }
}

// A request with a reason terminates. Without one, the program hides if it can go on in the
// background and quits otherwise, which includes having no app at all.
TEST_F(BackgroundTest, QuitRequestsFromOutsideEndTheProgram) {
  FakeApp app;
  EXPECT_EQ(decide_quit("SIGTERM", &app), QuitDecision::terminate);
  EXPECT_EQ(decide_quit(std::nullopt, nullptr), QuitDecision::quit);
  // No Background is managed yet, and that alone doesn't rule out hiding.
  EXPECT_EQ(decide_quit(std::nullopt, &app), QuitDecision::hide);
  auto background = make();
  app.manage(background);
  EXPECT_EQ(decide_quit(std::nullopt, &app), QuitDecision::hide);
  // The lock is a temporary that ends with this statement, so it isn't held while decide_quit
  // runs.
  background->settings.lock()->dont_run_in_background = true;
  EXPECT_EQ(decide_quit(std::nullopt, &app), QuitDecision::quit);
  background->settings.lock()->dont_run_in_background = false;
  background->tray_present = false;
  EXPECT_EQ(decide_quit(std::nullopt, &app), QuitDecision::quit);

  // Background mode is off at this point, but the reason decides first: the line says Terminate.
  // The quitting flag is set and the exit code is 0.
  handle_quit_request(&app, "SIGTERM");
  EXPECT_TRUE(background->quitting);
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
  EXPECT_EQ(lines_, std::vector<std::string>{"background: quit event (reason SIGTERM): Terminate"});
}

// Hiding treats windows in three ways: the pipeline window is closed, the main window is only
// hidden so it can be shown again, and the drag ghost is left open. No exit is requested.
TEST_F(BackgroundTest, AQuitWithoutReasonHidesEverythingButTheGhost) {
  FakeApp app;
  app.manage(make());
  for (const char* label : {"main", "pipeline-a", "drag-ghost"}) ASSERT_TRUE(app.add_window(label));
  handle_quit_request(&app, std::nullopt);
  EXPECT_TRUE(app.fake_window("pipeline-a")->closed_);
  EXPECT_FALSE(app.fake_window("drag-ghost")->closed_);
  EXPECT_FALSE(app.fake_window("main")->closed_);
  EXPECT_FALSE(app.fake_window("main")->is_visible());
  EXPECT_TRUE(app.exit_codes.empty());
  EXPECT_EQ(lines_.front(), "background: quit event (reason none): Hide");
}

}  // namespace
}  // namespace vantrel
