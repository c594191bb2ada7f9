/*
 * Tests the link between the app and its companion browser extension: first the functions that
 * judge an origin and read hello and tab lines, then a running listener on a real local socket. In
 * the listener tests the test process plays the host: it connects, sends a hello, reads the
 * refresh line and then sends tab lists. The listener works in the background, so tests poll the
 * shared Bridge and BrowserTabs until an effect shows. Options must be changed before start(),
 * which hands them to the listener.
 */
#include "browser/bridge.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <variant>

#include "base/json.hpp"
#include "browser/origin.hpp"
#include "ipc/instance.hpp"
#include "ipc/local_socket.hpp"
#include "platform/process_table.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel::browser {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// The id must match exactly, including case, and only slashes may follow it. Any number of them is
// accepted, but a path after the slash is not.
TEST(BrowserOrigin, OnlyTheCompanionExtensionIsAllowed) {
  const std::string id(kCompanionExtensionId);
  std::string upper = id;
  // Turns one letter into its capital; the arithmetic relies on that character being a lowercase
  // letter, as extension ids are made of the letters a to p.
  upper[3] = static_cast<char>(upper[3] - 'a' + 'A');
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"chrome-extension://" + id, true},
      {"chrome-extension://" + id + "/", true},
      {"chrome-extension://" + id + "///", true},
      {"chrome-extension://" + upper + "/", false},
      {"chrome-extension://" + id + "/x", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", false},
      {"chrome-extension://", false},
      {"chrome-extension:/", false},
      {"moz-extension://" + id + "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
}

TEST(BrowserTabText, DropsControlCharactersAndCountsCharactersNotBytes) {
  // The tab, the delete character and U+0085 go, while the accented letter and the emoji stay and
  // count as one character each.
  EXPECT_EQ(sanitize_tab_text("a\tb\x7f" "c\u0085d\u00e9\U0001F600", 100), "abcd\u00e9\U0001F600");
  EXPECT_EQ(sanitize_tab_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  // Counted after removal: the tab characters don't use up the limit.
  std::string title = "\t" + std::string(199, 'x') + "\t" + std::string(200, 'y');
  auto kept = sanitize_tab_text(title, kTabTitleLimit);
  // Removing the two tab characters leaves 399, cut to 199 "x" and 101 "y". Cutting first and
  // removing afterwards would leave only 298.
  EXPECT_EQ(kept.size(), 300u);
  EXPECT_EQ(kept.find('\t'), std::string::npos);
}

// White space after the object, line end included, is tolerated, the order of fields is free, and
// a missing version reads as empty text.
TEST(BrowserHello, ReadsTheHostsFirstLine) {
  auto hello = read_host_hello(R"({"version":"0.1.1","type":"hello","origin":"o","browserPid":42})" "  \r\n");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->browser_pid, 42u);
  EXPECT_EQ(hello->origin, "o");
  EXPECT_EQ(hello->version, "0.1.1");
  auto bare = read_host_hello(R"({"browserPid":1,"origin":"o","type":"hello"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->version, "");

  // 4294967296 is one more than 32 bits can hold, so it must be refused rather than wrap to 0. The
  // version may be absent, but one of the wrong type still spoils the line, as do a repeated key
  // and text after the object.
  for (const char* bad : {
           R"({"origin":"o","type":"hello"})",
           R"({"browserPid":1,"type":"hello"})",
           R"({"browserPid":-1,"origin":"o","type":"hello"})",
           R"({"browserPid":4294967296,"origin":"o","type":"hello"})",
           R"({"browserPid":1.5,"origin":"o","type":"hello"})",
           R"({"browserPid":1,"origin":"o","type":"hello","version":3})",
           R"({"browserPid":1,"browserPid":2,"origin":"o","type":"hello"})",
           R"({"browserPid":1,"origin":"o","type":"tabs"})",
           R"({"browserPid":1,"origin":"o","type":"hello"} x)",
           R"([1])",
       }) {
    EXPECT_FALSE(read_host_hello(bad)) << bad;
  }
}

// Too many tabs or an overlong title are cut and the report is kept; a wrong type or a missing id
// refuses the whole report.
TEST(BrowserTabsReport, CleansAndCutsWhatTheExtensionSends) {
  Json tabs = Json::array();
  for (int i = 0; i < 2500; ++i) tabs.push_back(Json{{"id", i}});
  tabs[0] = Json{{"id", 1}, {"windowId", 9}, {"title", std::string(400, 't') + "\t\t"}, {"site", "example.com"},
                 {"audible", true}, {"discarded", true}, {"processIds", {0, 5, 5, 7, 5, -1, 4294967296LL}}};
  auto report = read_tabs_report(write_json(Json{{"type", "tabs"}, {"browser", "Chromium\n"}, {"tabs", tabs}}));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->browser, "Chromium");
  ASSERT_EQ(report->tabs.size(), kMaxTabsPerHost);
  const auto& first = report->tabs[0];
  EXPECT_EQ(first.window_id, 9);
  EXPECT_EQ(first.title, std::string(300, 't'));
  EXPECT_TRUE(first.audible);
  EXPECT_TRUE(first.discarded);
  EXPECT_FALSE(first.muted);
  // Zero, negative ids and those beyond 32 bits are dropped. Only neighbouring repeats are merged,
  // so 0, 5, 5, 7, 5, -1, 4294967296 becomes 5, 7, 5 and the later 5 survives.
  EXPECT_EQ(first.process_ids, (std::vector<std::int64_t>{5, 7, 5}));

  // One bad tab is enough to refuse the list. The largest unsigned 64-bit number is among the ids
  // tried because it doesn't fit a signed one.
  for (const char* bad : {
           R"({"type":"tabs"})",
           R"({"type":"tabs","tabs":{}})",
           R"({"type":"tabs","tabs":[{"title":"no id"}]})",
           R"({"type":"tabs","tabs":[{"id":1,"active":"yes"}]})",
           R"({"type":"tabs","tabs":[{"id":18446744073709551615}]})",
           R"({"type":"hello","tabs":[]})",
           R"({"tabs":[]})",
       }) {
    EXPECT_FALSE(read_tabs_report(bad)) << bad;
  }
}

// One listener on a socket of a scratch folder, with short limits, and the
// hosts it has as the page would read them.
class TabsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { options_ = default_options(); }
  // Runs after a failed test as well, so no listener is left serving the scratch socket.
  void TearDown() override { quit_->set(); }

  TabsListenerOptions default_options() {
    TabsListenerOptions options;
    // Nothing here creates the "run" folder; whoever binds the socket has to.
    options.socket_path = dir_.path() / "run" / "tabs.sock";
    // The test process is the host here.
    options.host_programs = {*platform::process_exe(static_cast<std::uint32_t>(::getpid()))};
    // Counted apart from the fixture: hosts still ending after a test may announce.
    options.announce = [count = announced_] { ++*count; };
    // Short limits let the silent and stalled cases end in about half a second. The bind settings
    // allow roughly six tries, 50 ms apart, before the listener gives up.
    options.hello_limit = 500ms;
    options.line_limit = 500ms;
    options.bind_retry_for = 300ms;
    options.bind_retry_pause = 50ms;
    return options;
  }

  // Waits for either outcome, so a failed bind also counts as started; a test that cares must look
  // at the status.
  void start() {
    ASSERT_TRUE(start_tabs_listener(bridge_, tabs_, quit_, options_));
    ASSERT_TRUE(wait_until([&] { return bridge_status(*bridge_).listening || bridge_status(*bridge_).error; }));
  }

  int announced() { return announced_->load(); }

  Connection connect() {
    auto connection = connect_local_socket(*options_.socket_path, testing::time_left());
    EXPECT_TRUE(connection) << connection.error();
    return std::move(*connection);
  }

  // The default process id is this process's parent, because the listener accepts a host only if
  // the browser it names really started it. The final newline is what completes the line.
  static std::string hello(std::uint32_t pid = static_cast<std::uint32_t>(::getppid()), std::string origin = companion_origin()) {
    return write_json(Json{{"browserPid", pid}, {"origin", origin}, {"type", "hello"}, {"version", "0.1.1"}}) + "\n";
  }

  // A registered connection, its refresh line read.
  Connection registered() {
    auto connection = connect();
    EXPECT_TRUE(connection.write_all(hello(), testing::time_left()));
    // The refresh line comes only after an accepted hello, so having it proves that the checks
    // were passed. It must also be read away here, or closed() would later find these bytes and
    // report the connection as open.
    EXPECT_EQ(read_exactly(connection, kRefreshLine.size()), kRefreshLine);
    return connection;
  }

  // Never reads past the requested count, so later bytes stay in the socket for the next reader. A
  // timeout, an error or the end of the stream gives a shorter text, which fails the caller's
  // comparison.
  static std::string read_exactly(Connection& connection, std::size_t count) {
    std::string out;
    while (out.size() < count) {
      pollfd p{connection.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(testing::time_left().count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(connection.fd(), buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The listener closed its end: the read sees the end of the stream, or a
  // reset when the listener left bytes of ours unread.
  static bool closed(Connection& connection) {
    // Looks at a single read, so any unread data counts as "still open"; a timeout does too.
    pollfd p{connection.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(testing::time_left().count())) <= 0) return false;
    char buf[64];
    return ::read(connection.fd(), buf, sizeof buf) <= 0;
  }

  // Tests tell one report from another by its number of tabs, so successive reports on a
  // connection use different counts.
  static std::string tabs_line(int count, std::string browser = "Chromium") {
    Json tabs = Json::array();
    for (int i = 0; i < count; ++i) tabs.push_back(Json{{"id", i}, {"title", "tab " + std::to_string(i)}});
    return write_json(Json{{"type", "tabs"}, {"browser", browser}, {"tabs", tabs}}) + "\n";
  }

  std::size_t host_count() { return copy_hosts(*tabs_).size(); }
  // Gives 0 both when there is no host and when the host has reported no tabs, so waits should ask
  // for a number above zero.
  std::size_t first_host_tabs() {
    auto hosts = copy_hosts(*tabs_);
    return hosts.empty() ? 0 : hosts[0].tabs.size();
  }

  testing::TempDir dir_;
  TabsListenerOptions options_;
  // These are held by shared pointers because the listener and its connections share them and may
  // still be ending after the fixture is gone.
  std::shared_ptr<Bridge> bridge_ = std::make_shared<Bridge>();
  std::shared_ptr<BrowserTabs> tabs_ = std::make_shared<BrowserTabs>();
  std::shared_ptr<QuitSignal> quit_ = std::make_shared<QuitSignal>();
  std::shared_ptr<std::atomic<int>> announced_ = std::make_shared<std::atomic<int>>(0);
};

// Announcements mark hosts coming and going: one after the hello, none for tab lists, a second
// when the connection ends.
TEST_F(TabsListenerTest, AHostIsRegisteredAskedForTabsAndForgottenWhenItGoes) {
  start();
  EXPECT_EQ(bridge_status(*bridge_), (ListenStatus{true, true, std::nullopt}));
  {
    auto connection = registered();
    ASSERT_TRUE(wait_until([&] { return host_count() == 1; }));
    EXPECT_EQ(announced(), 1);
    auto hosts = copy_hosts(*tabs_);
    // The hello carries no browser name; it is filled in by the first tab report.
    EXPECT_EQ(hosts[0].browser, "");
    EXPECT_EQ(hosts[0].version, "0.1.1");
    EXPECT_EQ(hosts[0].browser_pid, static_cast<std::uint32_t>(::getppid()));

    ASSERT_TRUE(connection.write_all(tabs_line(3), testing::time_left()));
    ASSERT_TRUE(wait_until([&] { return first_host_tabs() == 3; }));
    EXPECT_EQ(copy_hosts(*tabs_)[0].browser, "Chromium");
    // Lines that aren't tab lists change nothing and keep the connection.
    ASSERT_TRUE(connection.write_all(hello() + "{\"type\":\"zoom\"}\nnot json\n" + tabs_line(2), testing::time_left()));
    // The two-tab list was sent last on the same connection, so seeing it proves that the three
    // lines before it were read and passed over.
    ASSERT_TRUE(wait_until([&] { return first_host_tabs() == 2; }));
    EXPECT_EQ(announced(), 1);
  }
  // Leaving the inner scope destroyed the connection, which closes the host's end.
  ASSERT_TRUE(wait_until([&] { return host_count() == 0 && announced() == 2; }));
}

// The silent host and the half line are ended by the time limit, the others by what their hello
// says. None of them may appear in the host list or cause an announcement.
TEST_F(TabsListenerTest, BadOrSilentHostsAreClosedWithoutATrace) {
  start();
  const struct {
    const char* name;
    std::string first;
  } cases[] = {
      {"silent", ""},
      {"no browserPid", write_json(Json{{"origin", companion_origin()}, {"type", "hello"}}) + "\n"},
      {"another extension", hello(static_cast<std::uint32_t>(::getppid()), "chrome-extension://abcdefghijklmnopabcdefghijklmnop/")},
      {"a browser that didn't start it", hello(1)},
      {"a half line", R"({"browserPid":)"},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    if (!c.first.empty()) { ASSERT_TRUE(connection.write_all(c.first, testing::time_left())); }
    EXPECT_TRUE(closed(connection)) << c.name;
  }
  EXPECT_EQ(host_count(), 0u);
  EXPECT_EQ(announced(), 0);
}

// The hello is a good one, so the program behind the connection is the only reason left to refuse
// it.
TEST_F(TabsListenerTest, AHostRunningAnotherProgramIsRefused) {
  options_.host_programs = {"/usr/bin/false"};
  start();
  auto connection = connect();
  ASSERT_TRUE(connection.write_all(hello(), testing::time_left()));
  EXPECT_TRUE(closed(connection));
  EXPECT_EQ(announced(), 0);
}

TEST_F(TabsListenerTest, EndlessDeepOrStalledLinesAreBounded) {
  // The first line, 100,000 brackets, fits within this limit and so tests depth alone; the later
  // 300 KiB of text goes over it and tests length.
  options_.max_line_bytes = 256 * 1024;
  start();
  // Nested far beyond any reader's depth: ignored, the connection stays.
  auto deep = registered();
  ASSERT_TRUE(deep.write_all(std::string(100'000, '[') + "\n" + tabs_line(1), testing::time_left()));
  // The tab list follows the nested line on the same connection, so its arrival shows that the
  // connection survived.
  ASSERT_TRUE(wait_until([&] { return first_host_tabs() == 1; }));

  // Over the line limit: the connection ends and its entry goes.
  ASSERT_TRUE(deep.write_all(std::string(300 * 1024, 'x'), testing::time_left()));
  EXPECT_TRUE(closed(deep));
  ASSERT_TRUE(wait_until([&] { return host_count() == 0 && announced() == 2; }));

  // A line begun but never ended.
  auto stalled = registered();
  // No newline follows, so the line limit has to end the wait; the host had already registered and
  // must be forgotten again.
  ASSERT_TRUE(stalled.write_all(R"({"type":"tabs","tabs":[)", testing::time_left()));
  EXPECT_TRUE(closed(stalled));
  ASSERT_TRUE(wait_until([&] { return host_count() == 0; }));
}

// Sixteen hosts may be connected at once. All of them are registered and counted before the extra
// one tries, so the limit is really reached.
TEST_F(TabsListenerTest, ASeventeenthConnectionIsClosedUntilOneEnds) {
  start();
  std::vector<Connection> open;
  for (int i = 0; i < 16; ++i) open.push_back(registered());
  ASSERT_TRUE(wait_until([&] { return host_count() == 16; }));
  auto extra = connect();
  EXPECT_TRUE(closed(extra));
  open.pop_back();
  // The freed place must be seen before the next connection is made, or that one could still be
  // refused as the seventeenth.
  ASSERT_TRUE(wait_until([&] { return host_count() == 15; }));
  // Kept in a variable so that the connection stays open while the hosts are counted.
  auto served = registered();
  EXPECT_TRUE(wait_until([&] { return host_count() == 16; }));
}

TEST_F(TabsListenerTest, AnotherCopyHoldingTheSocketIsNamed) {
  // The test itself holds the socket, and this result must outlive start() so that every retry of
  // the listener fails. The status then says it isn't listening and carries the message for
  // another copy.
  auto other = bind_local_socket_at(*options_.socket_path);
  ASSERT_TRUE(std::holds_alternative<LocalListener>(other));
  start();
  EXPECT_EQ(bridge_status(*bridge_), (ListenStatus{true, false, std::string(kAnotherCopyReceivingTabs)}));
}

TEST_F(TabsListenerTest, QuittingClosesTheSocket) {
  start();
  ASSERT_TRUE(std::filesystem::exists(*options_.socket_path));
  // TearDown sets the same signal again, so setting it must bear being repeated.
  quit_->set();
  // Removal of the socket file is the visible sign that the listener has stopped; it happens in
  // the background, hence the wait.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(*options_.socket_path); }));
}

}  // namespace
}  // namespace vantrel::browser
