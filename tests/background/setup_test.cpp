/*
 * Runs run_setup against a fake application and checks what it leaves behind: the steps it ran,
 * the states the application now manages, whether the main window shows, and the tray, app channel
 * and update task. The fixture fills one SetupContext with fakes and counting callbacks, and a
 * test changes that context, or a copy of it, before the run. An application is paired with a
 * LinkedApp declared after it, so services stop while the application still exists. Diagnostics go
 * to lines_, which lets a test compare the exact text that setup reported.
 */
#include "background/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "background/background.hpp"
#include "background/menus.hpp"
#include "base/diag.hpp"
#include "ipc/instance.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/app_link.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_login_item.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updates/updates.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

// Quits as the program does before an application named by a link goes: the
// threads setup starts (the local AI's autostart, the queue's upkeep) may
// post through the link later.
struct LinkedApp {
  explicit LinkedApp(platform::AppHandle& app) : app(app), link(std::make_shared<platform::AppLink>(&app)) {}
  ~LinkedApp() { stop_services(app, *link); }
  platform::AppHandle& app;
  std::shared_ptr<platform::AppLink> link;
};

// gtest builds a new fixture for each test, so the directory, application, clock and counters
// start fresh. The context holds raw pointers to clock_ and cell_ and callbacks that capture this;
// a copied SetupContext still refers to this fixture.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    set_diag_sink([this](std::string_view line) { lines_.emplace_back(line); });
    // Added hidden, so a window that is visible after setup was shown by setup itself.
    EXPECT_TRUE(app_.add_window("main", false));
    context_.clock = &clock_;
    context_.data_dir = dir_.path() / "app.vantrel";
    context_.login_item = login_;
    context_.install_quit_handler = [this](platform::AppHandle&) { quit_handler_installed_ = true; };
    // Counts the call and hands back an empty Pipelines, so the pipelines step has something to
    // manage without a real store or scheduler.
    context_.start_pipelines = [this](platform::AppHandle&) {
      ++pipelines_started_;
      return Pipelines{};
    };
    context_.app_cell = &cell_;
    context_.app_link = linked_.link;
  }
  // The sink captures this and appends to lines_. It has to go before the members do, because
  // linked_ stops services in its destructor, after lines_ is already destroyed.
  ~SetupTest() override { set_diag_sink({}); }

  TempDir dir_;
  FakeApp app_;
  // Must stay below app_: members are destroyed in reverse order, and this destructor still uses
  // app_ by reference.
  LinkedApp linked_{app_};
  testing::FakeClock clock_;
  std::shared_ptr<testing::FakeLoginItem> login_ = std::make_shared<testing::FakeLoginItem>();
  std::atomic<platform::AppHandle*> cell_{nullptr};
  SetupContext context_;
  std::vector<std::string> lines_;
  bool quit_handler_installed_ = false;
  int pipelines_started_ = 0;
};

TEST_F(SetupTest, StepsRunInTheirOrder) {
  ASSERT_TRUE(run_setup(app_, context_));
  EXPECT_EQ(context_.steps_ran,
            (std::vector<std::string>{"app-menu", "menu-events", "fit-main-window", "background", "tray",
                                      "login-start", "tray-present", "first-window", "app-handle", "quit-handler",
                                      "app-channel", "hardware-probe", "ai-state", "connections-and-ai",
                                      "local-ai-and-browser-tabs", "history", "pipelines", "ai-apps", "updates",
                                      "update-task", "stats-sampler", "login-item"}));
  EXPECT_TRUE(app_.app_menu);
  EXPECT_TRUE(app_.tray);
  // The app-handle step publishes the application through the cell, which held null until then.
  EXPECT_EQ(cell_.load(), &app_);
  EXPECT_TRUE(quit_handler_installed_);
  EXPECT_EQ(pipelines_started_, 1);
  EXPECT_TRUE(app_.states().has<Pipelines>());
  auto background = app_.states().get<Background>();
  ASSERT_TRUE(background);
  EXPECT_TRUE(background->tray_present);
  EXPECT_TRUE(app_.fake_window("main")->is_visible());
  EXPECT_TRUE(background->window_shown);
  EXPECT_EQ(login_->enables, 1);
  // A setup in which nothing failed reports nothing.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(SetupTest, ALoginStartStaysHiddenOnlyWithATray) {
  context_.args = {"--background"};
  ASSERT_TRUE(run_setup(app_, context_));
  EXPECT_FALSE(app_.fake_window("main")->is_visible());
  EXPECT_FALSE(app_.states().get<Background>()->window_shown);
  EXPECT_EQ(app_.activation_policy(), platform::ActivationPolicy::accessory);

  // The same start without a tray: a window left hidden could not be brought back from one, so it
  // is shown despite --background.
  FakeApp no_tray;
  no_tray.tray_failure = "there's no StatusNotifier host on this desktop";
  ASSERT_TRUE(no_tray.add_window("main", false));
  LinkedApp linked(no_tray);
  // The copy keeps the --background argument, but the link must name the new application, and the
  // recorded steps are cleared so that the count below is of this run alone.
  SetupContext context = context_;
  context.app_link = linked.link;
  context.steps_ran.clear();
  lines_.clear();
  ASSERT_TRUE(run_setup(no_tray, context));
  EXPECT_TRUE(no_tray.fake_window("main")->is_visible());
  EXPECT_FALSE(no_tray.states().get<Background>()->tray_present);
  EXPECT_EQ(lines_, std::vector<std::string>{"background: no tray icon: there's no StatusNotifier host on this desktop"});
  // The same 22 steps as with a tray: the failed icon is reported and skips nothing after it.
  EXPECT_EQ(context.steps_ran.size(), 22u);
}

TEST_F(SetupTest, ATrayHostThatComesLaterIsUsedFromThenOn) {
  app_.tray_failure = "there's no StatusNotifier host on this desktop";
  context_.args = {"--background"};
  ASSERT_TRUE(run_setup(app_, context_));
  auto background = app_.states().get<Background>();
  // Until then as without a tray: shown at a login start, and closing would end the program.
  EXPECT_TRUE(app_.fake_window("main")->is_visible());
  EXPECT_FALSE(background->tray_present);
  EXPECT_EQ(decide_quit(std::nullopt, &app_), QuitDecision::quit);

  // run_setup isn't called again; the arrival of the host alone must create the tray and flip
  // tray_present in the state fetched earlier.
  app_.tray_host_comes();
  ASSERT_TRUE(app_.tray);
  EXPECT_TRUE(background->tray_present);
  // The first hide's notice, shown here rather than on a thread that would
  // outlive the app.
  background->run_detached = [](std::function<void()> job) { job(); };
  // With a tray the same close request is prevented and only hides the window, and the program
  // isn't marked as quitting.
  platform::WindowEvent close(platform::WindowEvent::Kind::close_requested);
  on_window_event(app_, *app_.fake_window("main"), close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_FALSE(app_.fake_window("main")->is_visible());
  EXPECT_FALSE(background->quitting);
}

TEST_F(SetupTest, AMainWindowLargerThanItsMonitorOpensMaximized) {
  struct Case {
    platform::Size size, area;
    bool maximized;
  };
  // One side too large is enough: 1280 wide on 1200 or 800 high on 700 maximizes. A window of
  // exactly the work area's size still fits, so the comparison is strict.
  for (const auto& c : {Case{{1280, 800}, {1600, 1000}, false}, Case{{1280, 800}, {1200, 1000}, true},
                        Case{{1280, 800}, {1600, 700}, true}, Case{{1280, 800}, {1280, 800}, false}}) {
    FakeApp app;
    ASSERT_TRUE(app.add_window("main"));
    app.fake_window("main")->size_ = c.size;
    app.fake_window("main")->work_area_ = c.area;
    LinkedApp linked(app);
    SetupContext context = context_;
    context.app_link = linked.link;
    ASSERT_TRUE(run_setup(app, context));
    EXPECT_EQ(app.fake_window("main")->maximized_, c.maximized) << c.area.width << "x" << c.area.height;
  }
}

TEST_F(SetupTest, ServesTheAppChannelItWasHanded) {
  // Set before the socket is bound and still in force when local_socket_path is asked for it
  // below, so both work from the temporary directory.
  testing::ScopedEnv data("XDG_DATA_HOME", dir_.path().c_str());
  auto instance = std::make_shared<Instance>();
  auto bound = bind_local_socket(SocketKind::app);
  ASSERT_TRUE(std::holds_alternative<LocalListener>(bound));
  *instance->app_listener.lock() = std::move(std::get<LocalListener>(bound));
  // The bound listener has to be in the managed Instance before setup runs, since the app-channel
  // step takes it from there.
  app_.manage(instance);
  ASSERT_TRUE(run_setup(app_, context_));
  // Setup moved the listener out, leaving the optional empty.
  EXPECT_FALSE(instance->app_listener.lock()->has_value());
  // Setup has shown the window, so it is hidden again; only the request over the socket can make
  // it visible now.
  app_.fake_window("main")->hide();
  EXPECT_TRUE(request_show(*local_socket_path(SocketKind::app)));
  EXPECT_TRUE(app_.fake_window("main")->is_visible());
  release_app_channel(*instance);
  join_app_channel(*instance);
}

TEST_F(SetupTest, LoadsTheUpdateStateAndStartsItsTask) {
  const auto key = testing::make_minisign_pair(dir_.path(), "maker");
  const auto install = dir_.path() / "apps" / "vantrel";
  testing::write_install_folder(install, "old");
  {
    // The inner block closes the stream, so the consent is on disk before load_updates reads the
    // same directory.
    std::ofstream(dir_.path() / kUpdatesFile) << R"({"consent": true})";
  }
  context_.load_updates = [&] {
    return load_updates({dir_.path(), {"https://updates.vantrel.test/updates/latest.json", key.public_base64(), true},
                         install, &clock_});
  };
  ASSERT_TRUE(run_setup(app_, context_));
  auto updates = app_.states().get<Updates>();
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->prefs.lock()->consent, true);
  EXPECT_FALSE(updates->unavailable);
  // The task waits for its first check.
  EXPECT_TRUE(clock_.wait_for_waiters(1));
  // The fake clock never advances here, so stop() itself must end the task's wait, and must have
  // done so by the time it returns.
  updates->stop();
  EXPECT_EQ(clock_.waiters(), 0u);
}

}  // namespace
}  // namespace vantrel
