// The two tools the user allows call by call that look past one app's
// numbers: who it talks to, and which sites a browser has open (sites only,
// never titles or page addresses).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "collectors/monitor_states.hpp"
#include "collectors/snapshot.hpp"
#include "connections/connections.hpp"
#include "mcp_server/settings.hpp"

namespace vantrel::browser {
struct BrowserTabs;
}

namespace vantrel::mcp_server {

inline constexpr char kConnectionsTooSlow[] = "Vantrel couldn't read that app's connections in time.";
// {} is the browser's name as the snapshot shows it.
inline constexpr char kNoTabsSeen[] =
    "Vantrel doesn't see any tabs of {}. Its browser extension has to be connected to that browser.";
inline constexpr char kTcpOnlyNote[] = "TCP connections only, without byte counts (Windows without the Vantrel helper)";
inline constexpr std::chrono::seconds kConnectionsWait{4};
inline constexpr std::chrono::milliseconds kConnectionsPoll{250};

// Keeps the sampler collecting this app's connections for a few seconds more.
void want_app_detail(collectors::Wanted& wanted, const std::string& app_key, Clock::Monotonic now);

// `byte_counts` false: the monitor could only list TCP connections, without
// their traffic, and the four traffic members are left out.
Json write_app_connections(std::string_view app, const connections::ConnectionState& detail, bool byte_counts = true);

std::vector<collectors::TabRow> tabs_of_app(browser::BrowserTabs& tabs, std::span<const collectors::AppEntry> apps,
                                            const std::string& app_key);
Json write_browser_sites(const collectors::AppEntry& app, const std::vector<collectors::TabRow>& tabs);
// The site a tab counts under: the registrable part of its host, roughly.
std::string site_of_tab(std::string_view site);

// Every text inside replaced by the privacy filter.
Json redact_answer(const LocalIdentifiers& ids, Json answer);
// Indented two spaces; empty when it can't be written.
std::string answer_preview_text(const Json& answer);

}  // namespace vantrel::mcp_server
