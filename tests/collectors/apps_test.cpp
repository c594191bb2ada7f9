/*
 * Checks how raw process entries become app names, flags and rows, and how app entries are
 * ordered. The pure functions for names, Ollama, critical processes and renderer arguments are run
 * over tables of cases, where a helper turns a null path into an absent optional. The row tests
 * then feed process entries through process_rows, which joins them with per-pid network rates and
 * scales them by core count, elapsed seconds and the viewer's own uid. The last tests sort small
 * app lists in place and compare only the resulting names. The tests share no state, so they can
 * run in any order.
 */
#include "collectors/apps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fake_process_table.hpp"

namespace vantrel::collectors {
namespace {

using platform::ProcessEntry;

// Null and "" stay distinct here: null becomes no path at all, while "" becomes a path that is
// present but empty. The naming cases use both and expect the process name to decide in each.
std::optional<std::string> path(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

// A path is tried before the process name, and helper wording is cut from either: "Foo Helper.app"
// gives "Foo", and so does the bare name "Foo Helper". " Helper Tools" is expected whole, since
// cutting at its leading " Helper" would leave no name. A file called just ".exe" also leaves
// nothing, so "proc" comes from the process name. Backslash paths are split on Linux too, and
// "CHROME.EXE" shows that the table lookup ignores case.
TEST(AppNameFor, NamesTheAppFromItsPathOrName) {
  struct Case {
    const char* name;
    const char* exe;
    const char* app;
  };
  const Case cases[] = {
      // The outermost bundle names a nested helper.
      {"Google Chrome Helper (Renderer)",
       "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Helper (Renderer).app/Contents/MacOS/"
       "Google Chrome Helper (Renderer)",
       "Google Chrome"},
      {"x", "/Applications/Foo Helper.app/Contents/MacOS/x", "Foo"},
      {"x", "/Applications/ Helper Tools.app/x", " Helper Tools"},
      // A bare ".app" part falls through to the last part, then to the name.
      {"Thing Helper", "/opt/.app/thing", "Thing"},
      {"CHROME", R"(C:\Program Files\Google\Chrome\Application\CHROME.EXE)", "Google Chrome"},
      {"x", R"(C:\tools\MyTool.exe)", "MyTool"},
      {"proc", R"(C:\tools\.exe)", "proc"},
      {"Foo Helper", nullptr, "Foo"},
      {"Foo Helper", "", "Foo"},
      // Linux programs carry no ".exe"; the same table names them bare.
      {"chrome", "/opt/google/chrome/chrome", "Google Chrome"},
      {"code", "/usr/share/code/code", "Visual Studio Code"},
      {"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", "firefox-esr"},
      {"Isolated Web Co", "/usr/lib/firefox-esr/firefox-esr", "Isolated Web Co"},
      {"bash", "/usr/bin/bash", "bash"},
  };
  // The message carries the row's name and path because the rows share this one line. A null path
  // is swapped for "-" before it is streamed.
  for (const auto& c : cases) EXPECT_EQ(app_name_for(c.name, path(c.exe)), c.app) << c.name << " " << (c.exe ? c.exe : "-");
}

// Both halves must hold. "bash" running from a file called ollama fails on the name, and "ollama"
// without a path fails because nothing confirms it. The path may match by its folder, as in
// /usr/lib/ollama/runner, or by its program file, as in /usr/local/bin/ollama, and letter case
// does not matter.
TEST(LocalAiProcess, NeedsTheNameAndAnOllamaFolderOrProgram) {
  struct Case {
    const char* name;
    const char* exe;
    bool local_ai;
  };
  const Case cases[] = {
      {"ollama", "/Applications/Ollama.app/Contents/Resources/ollama", true},
      {"ollama", nullptr, false},
      {"llama-server", "/opt/homebrew/bin/llama-server", false},
      {"ollama", "/usr/local/bin/ollama", true},
      {"Ollama Runner", "/usr/lib/ollama/runner", true},
      {"OLLAMA.EXE", R"(C:\Programs\Ollama\ollama.exe)", true},
      {"bash", "/usr/local/bin/ollama", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ollama_process(c.name, path(c.exe)), c.local_ai) << c.name;
}

// A missing path is accepted on the name alone, so "systemd" with null is critical. Once a path is
// known, it must also lie in a system folder: "pipewire" counts under /usr/bin but not under
// /home/x/.local/bin. Being in a system folder is not enough either, as xdg-open and firefox show.
TEST(CriticalProcess, KnowsTheSystemAndTheDesktopSession) {
  struct Case {
    const char* name;
    const char* exe;
    bool critical;
  };
  const Case cases[] = {
      {"systemd", nullptr, true},
      {"systemd", "/usr/lib/systemd/systemd", true},
      {"systemd-journald", "/usr/lib/systemd/systemd-journald", true},
      {"systemd-logind", "/lib/systemd/systemd-logind", true},
      {"gnome-shell", "/usr/bin/gnome-shell", true},
      {"Xorg", "/usr/lib/xorg/Xorg", true},
      {"NetworkManager", "/usr/sbin/NetworkManager", true},
      {"dbus-daemon", "/bin/dbus-daemon", true},
      // The desktop session's own: sound, portals, the keyring, input methods.
      {"pipewire", "/usr/bin/pipewire", true},
      {"wireplumber", "/usr/bin/wireplumber", true},
      {"gnome-keyring-daemon", "/usr/bin/gnome-keyring-daemon", true},
      {"xdg-desktop-portal-gtk", "/usr/libexec/xdg-desktop-portal-gtk", true},
      {"xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal", true},
      {"plasmashell", "/usr/bin/plasmashell", true},
      {"Xvfb", "/usr/bin/Xvfb", true},
      {"pipewire", "/home/x/.local/bin/pipewire", false},
      {"xdg-open", "/usr/bin/xdg-open", false},
      // A copy in the user's own folder is not the system's.
      {"gnome-shell", "/home/x/gnome-shell", false},
      {"systemd-x", "/tmp/systemd-x", false},
      // Names compare exactly.
      {"xorg", "/usr/lib/xorg/Xorg", false},
      {"firefox", "/usr/lib/firefox/firefox", false},
      // The other system's names never match here.
      {"launchd", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_critical_process(c.name, path(c.exe)), c.critical) << c.name;
}

// The last readable-looking id argument decides. With "=12" followed by "=x" the process is no
// renderer, because the later value fails and the earlier one is not used instead. A leading plus
// is accepted, but a lone plus, a minus sign and 4294967296, one past the 32-bit maximum, are not.
// Whenever the mark is refused, the client id is expected to be 0, so callers must test the flag
// first. The order of the two arguments is free.
TEST(RendererMark, NeedsTheTypeAndAClientIdThatReads) {
  struct Case {
    std::vector<std::string> args;
    bool renderer;
    std::uint32_t client;
  };
  const Case cases[] = {
      {{"chrome", "--type=renderer"}, false, 0},
      {{"chrome", "--type=renderer", "--renderer-client-id=+12"}, true, 12},
      {{"chrome", "--renderer-client-id=7", "--type=renderer"}, true, 7},
      {{"chrome", "--type=renderer", "--renderer-client-id=12", "--renderer-client-id=x"}, false, 0},
      {{"chrome", "--type=renderer", "--renderer-client-id=+"}, false, 0},
      {{"chrome", "--type=renderer", "--renderer-client-id=-1"}, false, 0},
      {{"chrome", "--type=renderer", "--renderer-client-id=4294967296"}, false, 0},
      // The bare prefix is no client-id argument at all.
      {{"chrome", "--type=renderer", "--renderer-client-id=3", "--renderer-client-id="}, true, 3},
      {{"chrome", "--type=gpu-process", "--renderer-client-id=3"}, false, 0},
      // An argument that isn't UTF-8 is passed over.
      {{"chrome", "--type=renderer", "--renderer-client-id=5", "--renderer-client-id=9\xff"}, true, 5},
  };
  for (const auto& c : cases) {
    auto mark = renderer_mark(c.args);
    EXPECT_EQ(mark.renderer, c.renderer) << c.args.back();
    EXPECT_EQ(mark.client_id, c.client) << c.args.back();
  }
}

// Entries start with parent 1 and no uid. A test that depends on the owner or the parent has to
// set them itself.
ProcessEntry entry(std::uint32_t pid, std::string name, std::optional<std::string> exe = std::nullopt) {
  ProcessEntry e;
  e.pid = pid;
  e.parent_pid = 1;
  e.name = std::move(name);
  e.exe = std::move(exe);
  return e;
}

// One entry exercises each conversion. The CPU figure is divided by the cores, 150 / 4 = 37.5, so
// that it becomes a share of the whole machine. Disk counters are running totals, so a rate is the
// difference over the seconds: (5001 - 1000) / 2.0 = 2000.5, while the written counter fell from
// 5000 to 4000 and must give 0 instead of wrapping around as an unsigned number.
TEST(ProcessRows, TurnTheTableIntoRows) {
  testing::FakeProcessTable table;
  auto busy = entry(4000, "worker", "/usr/bin/worker");
  busy.uid = 1000;
  busy.memory_bytes = 5 << 20;
  busy.cpu_percent = 150;
  busy.read_bytes = 5001;
  busy.previous_read_bytes = 1000;
  busy.written_bytes = 4000;
  busy.previous_written_bytes = 5000;
  busy.args = {"worker", "--type=renderer", "--renderer-client-id=9"};
  table.entries.push_back(busy);
  table.refresh();

  // Rates are looked up by pid, so this key has to equal the entry's pid for 300 and 40 to reach
  // the row.
  ProcessNetRates net{{4000, {300, 40}}};
  auto rows = process_rows(table.processes(), net, 4, 2.0, 1000);
  // The size is asserted, not just expected, because the next line indexes the first row.
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.pid, 4000u);
  EXPECT_EQ(row.parent_pid, 1u);
  EXPECT_EQ(row.name, "worker");
  EXPECT_EQ(row.exe, "/usr/bin/worker");
  EXPECT_FALSE(row.responsible_pid);
  EXPECT_FLOAT_EQ(row.cpu_percent, 37.5f);
  EXPECT_EQ(row.memory_bytes, 5u << 20);
  EXPECT_EQ(row.disk_read_bps, 2001u);  // 2000.5 rounds away from zero
  EXPECT_EQ(row.disk_write_bps, 0u);    // a counter that went down
  EXPECT_EQ(row.net_rx_bps, 300u);
  EXPECT_EQ(row.net_tx_bps, 40u);
  EXPECT_TRUE(row.renderer);
  EXPECT_EQ(row.renderer_client_id, 9u);
  EXPECT_FALSE(row.other_user);
  EXPECT_FALSE(row.critical);
}

// Another user is someone with a known uid at or above uid_min that differs from the viewer's.
// Root, the uid just below the limit and an unknown uid therefore stay unmarked. Pids 1 and 2 are
// critical whatever their names, as is a child of pid 2 such as "kworker/0:1". "systemd-udevd" has
// an ordinary parent and qualifies by its name, since these entries carry no path.
TEST(ProcessRows, MarkOtherPeopleAndTheSystem) {
  // Taking the limit from the platform keeps the cases valid on machines with a different setting.
  // The same value is passed below as the viewer's uid, which makes pid 11 our own and
  // first_person + 1 somebody else.
  const auto first_person = platform::uid_min();
  struct Case {
    std::uint32_t pid;
    std::optional<std::uint32_t> parent;
    std::optional<std::uint32_t> uid;
    const char* name;
    bool other_user;
    bool critical;
  };
  const Case cases[] = {
      {10, 1, first_person + 1, "editor", true, false},
      {11, 1, first_person, "editor", false, false},  // our own
      {12, 1, 0, "cron", false, false},
      {13, 1, first_person - 1, "daemon", false, false},
      {14, 1, std::nullopt, "unknown", false, false},
      {1, std::nullopt, 0, "init-or-other", false, true},
      {2, std::nullopt, 0, "kthreadd", false, true},
      {30, 2, 0, "kworker/0:1", false, true},
      {31, 1, 0, "systemd-udevd", false, true},
  };
  std::vector<ProcessEntry> list;
  for (const auto& c : cases) {
    auto e = entry(c.pid, c.name);
    e.parent_pid = c.parent;
    e.uid = c.uid;
    list.push_back(e);
  }
  // Rows are matched to cases by index in the loop below, so process_rows must keep the order of
  // its input. With no network rates, one core and one second, the scaling has no influence on the
  // flags.
  auto rows = process_rows(list, {}, 1, 1.0, first_person);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].other_user, cases[i].other_user) << cases[i].name;
    EXPECT_EQ(rows[i].critical, cases[i].critical) << cases[i].name;
  }
}

TEST(ProcessRows, ReplaceBytesThatAreNotText) {
  auto e = entry(50, "bad\xff" "name", std::string("/usr/bin/bad\xfe"));
  // A path that isn't text reaches the tests as no path: a listed name is then critical.
  auto system = entry(51, "Xorg", std::string("/home/x/\xff/Xorg"));
  // Each invalid byte becomes U+FFFD, written as the three bytes EF BF BD, in the name and in the
  // path alike. The text around it is kept.
  auto rows = process_rows(std::vector{e, system}, {}, 1, 1.0, 0);
  EXPECT_EQ(rows[0].name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(rows[0].exe, "/usr/bin/bad\xEF\xBF\xBD");
  EXPECT_TRUE(rows[1].critical);
}

// The disk and net values go into the read and receive fields only, leaving the write and send
// fields at their defaults.
AppEntry app(std::string name, float cpu, std::uint64_t memory, std::uint64_t disk = 0, std::uint64_t net = 0,
             bool self = false) {
  AppEntry a;
  // The id is copied before the name is moved on the next line. Swapping the two would build the
  // id from a moved-from string.
  a.id = name;
  a.name = std::move(name);
  a.cpu_percent = cpu;
  a.memory_bytes = memory;
  a.disk_read_bps = disk;
  a.net_rx_bps = net;
  a.is_self = self;
  return a;
}

std::vector<std::string> names(const std::vector<AppEntry>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.name);
  return out;
}

TEST(AppOrders, ShareOrderTakesEachAppsLargestShare) {
  // A holds 10 % of the CPU but 90 % of the disk; B half of everything.
  std::vector<AppEntry> apps = {app("B", 50, 500, 100, 500), app("A", 10, 0, 900, 0), app("C", 40, 500, 0, 500)};
  // The totals are 100 CPU, 1000 memory, 1000 disk and 1000 network. A's largest share is 900 /
  // 1000 = 0.9. B and C both peak at 0.5, so their ids settle the order.
  sort_by_share(apps, share_totals(apps));
  EXPECT_EQ(names(apps), (std::vector<std::string>{"A", "B", "C"}));

  // The program's own entry leads whatever its share; equal shares go by id.
  std::vector<AppEntry> ties = {app("zeta", 10, 10), app("alpha", 10, 10), app("Vantrel", 0, 0, 0, 0, true)};
  sort_by_share(ties, share_totals(ties));
  EXPECT_EQ(names(ties), (std::vector<std::string>{"Vantrel", "alpha", "zeta"}));

  // An idle machine divides by the smallest normal double rather than zero.
  auto idle = share_totals(std::vector<AppEntry>{app("x", 0, 0)});
  EXPECT_EQ(idle.cpu, std::numeric_limits<double>::min());
}

TEST(AppOrders, LoadAndListOrders) {
  // NaN compares false with everything, so a plain greater-than would break the strict ordering
  // that std::sort requires. The NaN entry makes sure that both sorts cope with it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<AppEntry> apps = {app("b", 5, 10), app("a", 5, 10), app("c", 5, 20), app("d", 7, 0),
                                app("n", nan, 0), app("m", -1, 0)};
  // Both orders go by CPU and then by memory, highest first, which puts "c" with 20 bytes ahead of
  // "a" and "b" with 10. They differ only on full ties: here "b" stays before "a" as in the input,
  // while the list order below sorts them by name. Each sort gets its own copy, so the second does
  // not start from the first one's result.
  auto load = apps;
  sort_by_load(load);
  // Total order puts NaN above every number; equal entries keep their order.
  EXPECT_EQ(names(load), (std::vector<std::string>{"n", "d", "c", "b", "a", "m"}));
  auto list = apps;
  sort_for_list(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"n", "d", "c", "a", "b", "m"}));
}

}  // namespace
}  // namespace vantrel::collectors
