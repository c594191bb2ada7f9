/*
 * Checks the desktop entry that starts the program at login: first its text for awkward program
 * paths, then the on or off status drawn from the file. The status test points XDG_CONFIG_HOME
 * into a temporary folder before it asks for the entry's path, which keeps the user's own start-up
 * folder out of it. It then rewrites the file behind the login item's back, so status has to
 * follow the file and not the last enable.
 */
#include "platform/login_item.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(AutostartEntry, QuotesTheProgramAndPassesTheValidator) {
  struct Case {
    std::string program, try_exec, exec;
  };
  const Case programs[] = {
      {"/usr/bin/vantrel", "TryExec=/usr/bin/vantrel", R"(Exec="/usr/bin/vantrel" --background)"},
      {"/opt/My Apps/vantrel", "TryExec=/opt/My Apps/vantrel", R"(Exec="/opt/My Apps/vantrel" --background)"},
      {R"(/opt/a"b$c`d\e%f/vantrel)", R"(TryExec=/opt/a"b$c`d\\e%f/vantrel)",
       R"(Exec="/opt/a\\"b\\$c\\`d\\\\e%%f/vantrel" --background)"},
  };
  TempDir dir;
  for (const auto& [program, try_exec, exec] : programs) {
    auto text = autostart_entry(program);
    ASSERT_TRUE(text) << program;
    // The desktop skips an entry whose TryExec names no program: one left behind by a removed package.
    EXPECT_NE(text->find("\n" + try_exec + "\n" + exec + "\n"), std::string::npos) << *text;
    auto file = dir.path() / "app.vantrel.desktop";
    ASSERT_TRUE(write_file_atomic(file, *text));
    // The validator prints nothing for an entry it accepts, and 2>&1 brings complaints from either
    // stream into the comparison.
    EXPECT_EQ(testing::run_command("desktop-file-validate " + file.string() + " 2>&1"), "") << *text;
  }
  // An entry is read line by line, so a path with a line break would spill into a line of its own;
  // it is refused.
  EXPECT_FALSE(autostart_entry("/opt/line\nbreak/vantrel"));
}

TEST(AutostartEntry, StatusFollowsTheFileAndTheDesktopsSwitch) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  auto entry = autostart_entry_path();
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, dir.path() / "config" / "autostart" / "app.vantrel.desktop");
  auto item = autostart_login_item(*entry, "/usr/bin/vantrel");
  EXPECT_EQ(item->status(), LoginStatus::off);
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(item->status(), LoginStatus::on);
  EXPECT_EQ(testing::file_mode(entry->parent_path()), 0700u);
  EXPECT_EQ(read_file(*entry, 1 << 16).value_or(""),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vantrel\n"
            "Comment=Live pipeline view of what your computer is doing\n"
            "TryExec=/usr/bin/vantrel\n"
            "Exec=\"/usr/bin/vantrel\" --background\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // As earlier versions wrote it, without TryExec.
  ASSERT_TRUE(write_file_atomic(*entry,
                                "[Desktop Entry]\nType=Application\nName=Vantrel\n"
                                "Exec=\"/usr/bin/vantrel\" --background\nX-GNOME-Autostart-enabled=true\n"));
  EXPECT_EQ(item->status(), LoginStatus::on);
  // Switched off in the desktop's own start-up settings.
  ASSERT_TRUE(write_file_atomic(*entry, *autostart_entry("/usr/bin/vantrel") + "Hidden=true\n"));
  // Hidden=true tells the desktop to treat the entry as absent, so the file existing is not enough
  // for on.
  EXPECT_EQ(item->status(), LoginStatus::off);
  ASSERT_TRUE(item->disable());
  EXPECT_FALSE(fs::exists(*entry));
  EXPECT_TRUE(item->disable());
}

}  // namespace
}  // namespace vantrel::platform
