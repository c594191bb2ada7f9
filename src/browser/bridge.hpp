// The desktop program's end of the browser tabs bridge: the listener on
// tabs.sock, which the program itself started in host mode connects to, and
// the tabs each connected host last reported. Tab data stays in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.hpp"

namespace vantrel {
class QuitSignal;
}

namespace vantrel::browser {

inline constexpr char kBrowserTabsEvent[] = "browser_tabs";
inline constexpr std::string_view kRefreshLine = "{\"type\":\"refresh\"}\n";
inline constexpr char kAnotherCopyReceivingTabs[] = "another copy of Vantrel is already receiving browser tabs";
inline constexpr char kNoDataFolderForTabs[] = "Vantrel has no data folder to receive browser tabs in";
inline constexpr std::size_t kMaxTabLineBytes = 4 * 1024 * 1024;  // its line feed included
inline constexpr std::size_t kMaxTabsPerHost = 2000;
inline constexpr std::size_t kMaxProcessIdsPerTab = 64;
inline constexpr std::size_t kBrowserNameLimit = 60;
inline constexpr std::size_t kTabTitleLimit = 300;
inline constexpr std::size_t kTabSiteLimit = 120;

struct ListenStatus {
  bool supported = false;
  bool listening = false;
  std::optional<std::string> error;
  friend bool operator==(const ListenStatus&, const ListenStatus&) = default;
};

// Managed state: whether the listener could start.
struct Bridge {
  Guarded<ListenStatus> status;
};

void set_bridge_status(Bridge& bridge, ListenStatus status);
// A copy; all false when the lock is poisoned.
ListenStatus bridge_status(Bridge& bridge);

struct ReportedTab {
  std::int64_t id = 0;
  std::int64_t window_id = 0;
  std::string title;
  std::string site;
  bool active = false;
  bool audible = false;
  bool muted = false;
  bool discarded = false;
  bool frozen = false;
  bool pinned = false;
  bool loading = false;
  std::vector<std::int64_t> process_ids;
  friend bool operator==(const ReportedTab&, const ReportedTab&) = default;
};

// One connected host and the tabs it last reported.
struct HostTabs {
  std::string browser;
  std::string version;
  std::vector<ReportedTab> tabs;
  std::uint32_t browser_pid = 0;
};

// Managed state: one entry per connection from its hello to its end.
struct BrowserTabs {
  Guarded<std::unordered_map<std::uint64_t, HostTabs>> hosts;
};

// Every entry, in no set order; empty when the lock is poisoned.
std::vector<HostTabs> copy_hosts(BrowserTabs& tabs);
void register_host(BrowserTabs& tabs, std::uint64_t connection, std::uint32_t browser_pid, std::string version);

// The text without control characters, at most `limit` characters.
std::string sanitize_tab_text(std::string_view text, std::size_t limit);

struct HostHello {
  std::uint32_t browser_pid = 0;
  std::string origin;
  std::string version;
};
// A hello line (trailing white space allowed); none when it isn't one.
std::optional<HostHello> read_host_hello(std::string_view line);

struct TabsReport {
  std::string browser;
  std::vector<ReportedTab> tabs;
};
// A tabs message, cleaned and cut to the limits above; none for any other line.
std::optional<TabsReport> read_tabs_report(std::string_view line);

struct TabsListenerOptions {
  // None: tabs.sock in the data folder's run folder.
  std::optional<std::filesystem::path> socket_path;
  // The executables a host may run: this program and its host helper.
  std::vector<std::filesystem::path> host_programs;
  // Tells the page that the hosts changed.
  std::function<void()> announce;
  std::chrono::milliseconds bind_retry_for{10'000};
  std::chrono::milliseconds bind_retry_pause{250};
  std::chrono::milliseconds accept_retry_pause{1'000};
  std::chrono::milliseconds hello_limit{5'000};
  // A line, once begun, must end within this.
  std::chrono::milliseconds line_limit{10'000};
  std::size_t lines_per_second = 10;
  std::size_t max_connections = 16;
  std::size_t max_line_bytes = kMaxTabLineBytes;
};

// The programs a host may run when this program is `program`.
std::vector<std::filesystem::path> host_programs_of(const std::filesystem::path& program);

// Starts the "tabs-listener" thread, which binds, publishes the outcome in
// `bridge` and serves hosts until `quit` is set. The error is the system's
// reason the thread couldn't start.
std::expected<void, std::string> start_tabs_listener(std::shared_ptr<Bridge> bridge, std::shared_ptr<BrowserTabs> tabs,
                                                     std::shared_ptr<const QuitSignal> quit,
                                                     TabsListenerOptions options);

}  // namespace vantrel::browser
