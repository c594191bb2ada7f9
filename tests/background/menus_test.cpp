/*
 * Checks the app menu, the tray menu, shortcut parsing and what window events do to background
 * mode. Menus are flattened to text lines by outline and compared whole, so order, ids and
 * shortcuts are all covered. Choices and window events are fed in through the fake app, and the
 * results are read from its windows, sent events, notices and exit codes, and from the shared
 * Background.
 */
#include "background/menus.hpp"

#include <gtest/gtest.h>

#include "background/background.hpp"
#include "support/fake_app.hpp"
#include "support/fake_login_item.hpp"

namespace vantrel {
namespace {

using platform::MenuItem;
using testing::FakeApp;

// Each item as one line: "id|label|accelerator", submenus indented, separators "-".
std::vector<std::string> outline(const platform::Menu& menu, const std::string& indent = "") {
  // Works recursively. A submenu "App" holding a text item "own" becomes "App:" followed by "
  // own|Own|", two spaces deeper.
  std::vector<std::string> lines;
  for (const auto& item : menu) {
    switch (item.kind) {
      case MenuItem::Kind::separator: lines.push_back(indent + "-"); break;
      case MenuItem::Kind::submenu: {
        lines.push_back(indent + item.label + ":");
        auto inner = outline(item.items, indent + "  ");
        lines.insert(lines.end(), inner.begin(), inner.end());
        break;
      }
      // Standard items are marked as such in place of an id, so one left where the program's own
      // item belongs shows up in a comparison.
      case MenuItem::Kind::standard: lines.push_back(indent + "(standard)|" + item.label + "|" + item.accelerator); break;
      case MenuItem::Kind::text: lines.push_back(indent + item.id + "|" + item.label + "|" + item.accelerator); break;
    }
  }
  return lines;
}

class MenusTest : public ::testing::Test {
 protected:
  // There is no data folder, so nothing is saved to disk, and detached jobs run inline so their
  // results are there when a call returns.
  MenusTest() {
    background_ = std::make_shared<Background>(std::nullopt, BackgroundSettings{},
                                               std::make_shared<testing::FakeLoginItem>());
    background_->run_detached = [](std::function<void()> job) { job(); };
    app_.manage(background_);
    EXPECT_TRUE(app_.add_window("main"));
  }

  FakeApp app_;
  std::shared_ptr<Background> background_;
};

TEST_F(MenusTest, AppMenuOpensWithAboutAndClosesWithQuit) {
  auto menu = build_app_menu(app_);
  ASSERT_TRUE(menu);
  auto lines = outline(*menu);
  ASSERT_GE(lines.size(), 4u);
  // The first submenu's standard About is replaced by the program's own item, and Quit carries its
  // own id, so both choices reach the program's handler. The next menu must follow untouched.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"Vantrel:", "  vantrel-about|About Vantrel|", "  -",
                                      "  vantrel-quit|Quit Vantrel|<Primary>q"}));
  EXPECT_EQ(lines[4], "Edit:");

  // Another first item, or a last item of the program's own, stays as it is.
  app_.standard_menu_ = {MenuItem::text("x", "Loose")};
  EXPECT_EQ(outline(*build_app_menu(app_)), std::vector<std::string>{"x|Loose|"});
  // About is still replaced, but the last item isn't a standard one to replace, so Quit is added
  // after it.
  app_.standard_menu_ = {MenuItem::submenu("App", {MenuItem::standard_item(platform::StandardItem::about, "About"),
                                                   MenuItem::text("own", "Own")})};
  EXPECT_EQ(outline(*build_app_menu(app_)),
            (std::vector<std::string>{"App:", "  vantrel-about|About Vantrel|", "  own|Own|",
                                      "  vantrel-quit|Quit Vantrel|<Primary>q"}));
}

TEST_F(MenusTest, ShortcutsAreReadOrLeftOut) {
  // Modifier names are read in any case and several spellings, and a letter key becomes lower
  // case, so "CommandOrControl+Shift+P" gives "<Primary><Shift>p". A missing key, an unknown
  // modifier or key, or a function key out of range makes the whole shortcut unreadable.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"CmdOrCtrl+Q", "<Primary>q"},       {"CommandOrControl+Shift+P", "<Primary><Shift>p"},
      {"Alt+F4", "<Alt>F4"},               {"ctrl+space", "<Control>space"},
      {"Q", "q"},                          {"Ctrl+", std::nullopt},
      {"Hyper+Q", std::nullopt},           {"Ctrl+F25", std::nullopt},
      {"Ctrl+Nothing", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [text, gtk] : cases) EXPECT_EQ(platform::parse_accelerator(text), gtk) << text;
  // An unreadable shortcut costs the item only its accelerator; the item itself is still made.
  EXPECT_EQ(make_menu_item("a", "A", "Ctrl+Nothing").accelerator, "");
}

TEST_F(MenusTest, TrayOffersOpenSettingsAndQuit) {
  ASSERT_TRUE(build_tray(app_));
  ASSERT_TRUE(app_.tray);
  EXPECT_EQ(app_.tray->id, "vantrel");
  EXPECT_EQ(app_.tray->tooltip, "Vantrel");
  EXPECT_EQ(outline(app_.tray->menu),
            (std::vector<std::string>{"vantrel-tray-open|Open|", "vantrel-tray-settings|Settings|", "-",
                                      "vantrel-tray-quit|Quit|"}));

  app_.fake_window("main")->hide();
  // Settings must first bring the hidden main window back, since the page that handles the event
  // lives there. The settings event is the second of the two sent.
  app_.choose_tray_item(kTraySettingsItem);
  EXPECT_TRUE(app_.fake_window("main")->is_visible());
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[1].event, "background_open_settings");
  // An unknown id is ignored and, above all, doesn't end the program.
  app_.choose_tray_item("something else");
  EXPECT_TRUE(app_.exit_codes.empty());
  // Quitting from the tray is explicit, so it ends the program although background mode would be
  // possible.
  app_.choose_tray_item(kTrayQuitItem);
  EXPECT_TRUE(background_->quitting);
  EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
}

TEST_F(MenusTest, AboutAsksThePagesAndQuitEnds) {
  // The handler has to be registered first, or choosing an item would reach nothing.
  app_.on_menu_event(on_app_menu_event);
  app_.choose_menu_item(kAboutItem);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].event, "show-about");
  // No target window is set, so the event isn't meant for one window alone.
  EXPECT_FALSE(app_.events[0].to);
  app_.choose_menu_item(kQuitItem);
  EXPECT_TRUE(background_->quitting);
  EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
}

TEST_F(MenusTest, ClosingTheMainWindowHidesItOnlyWhenBackgroundModeIsPossible) {
  struct Case {
    bool tray;
    bool dont_run;
    bool hidden;
  };
  // Hiding needs both a tray to come back from and the switch left off; failing either, closing
  // the main window ends the program.
  for (const auto& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    // Each case has its own app, so exit codes and notices from one can't count in the next.
    FakeApp app;
    auto background = std::make_shared<Background>(std::nullopt, BackgroundSettings{},
                                                   std::make_shared<testing::FakeLoginItem>());
    background->run_detached = [](std::function<void()> job) { job(); };
    background->tray_present = c.tray;
    background->settings.lock()->dont_run_in_background = c.dont_run;
    app.manage(background);
    ASSERT_TRUE(app.add_window("main"));
    platform::WindowEvent close(platform::WindowEvent::Kind::close_requested);
    on_window_event(app, *app.window("main"), close);
    // The handler answers through the event itself: preventing the close keeps the window alive
    // but hidden, and the first hide shows one notice. In the other cases the close goes through,
    // quitting is set and an exit is requested.
    EXPECT_EQ(close.close_prevented(), c.hidden);
    EXPECT_EQ(app.fake_window("main")->is_visible(), !c.hidden);
    EXPECT_EQ(app.exit_codes.empty(), c.hidden);
    EXPECT_EQ(background->quitting, !c.hidden);
    EXPECT_EQ(app.notifier_.shown_now().size(), c.hidden ? 1u : 0u);
  }
}

TEST_F(MenusTest, OtherWindowsDecideTheActivationPolicy) {
  // With the main window counted as hidden, the pipeline window alone decides the policy.
  background_->window_shown = false;
  ASSERT_TRUE(app_.add_window("pipeline-a"));
  platform::WindowEvent focused(platform::WindowEvent::Kind::focused);
  on_window_event(app_, *app_.window("pipeline-a"), focused);
  EXPECT_EQ(app_.activation_policy(), platform::ActivationPolicy::regular);
  platform::WindowEvent destroyed(platform::WindowEvent::Kind::destroyed);
  // The fake app still lists the window as visible while the event is handled, so the handler has
  // to leave it out itself to arrive at accessory.
  on_window_event(app_, *app_.window("pipeline-a"), destroyed);
  EXPECT_EQ(app_.activation_policy(), platform::ActivationPolicy::accessory);
  // Closing another window is left to the window.
  platform::WindowEvent close(platform::WindowEvent::Kind::close_requested);
  on_window_event(app_, *app_.window("pipeline-a"), close);
  EXPECT_FALSE(close.close_prevented());
}

}  // namespace
}  // namespace vantrel
