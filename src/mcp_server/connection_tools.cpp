/*
 * Turns connection data and browser tabs into the JSON answers an AI app receives. For
 * connections, an app is first marked as wanted, and the resulting state is then written either as
 * a reason or as a list of remotes. For sites, a browser's tabs are joined with its processes,
 * grouped by a shortened host name and summed into one row per site. Redaction and the preview
 * text are separate steps that take a finished answer. The functions keep no state of their own
 * between calls.
 */
#include "mcp_server/connection_tools.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/cloud/privacy_filter.hpp"
#include "base/net_address.hpp"
#include "base/unicode.hpp"
#include "browser/bridge.hpp"
#include "mcp_server/machine_tools.hpp"
#include "collectors/browser_tabs.hpp"

namespace vantrel::mcp_server {
namespace {
namespace connection_detail {

constexpr double kTrafficKiB = 1024.0;
constexpr double kTrafficMiB = 1048576.0;
constexpr std::array<std::string_view, 7> kSecondLevels = {"com", "net", "org", "gov", "edu", "co", "ac"};

double traffic_double(std::uint64_t value) { return static_cast<double>(value); }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The four traffic members are left out rather than written as zero, so a missing count can't be
// read as no traffic.
Json remote_json(const connections::RemoteEntry& remote, bool byte_counts) {
  // Falls back from the country's name to the shorter country field, and to null when neither is
  // known.
  Json country = remote.place.country_name ? Json(*remote.place.country_name) : optional_text(remote.place.country);
  Json entry = {{"address", remote.ip},
                {"country", std::move(country)},
                {"host", optional_text(remote.host)},
                {"network_owner", optional_text(remote.place.org)},
                {"open", remote.open},
                {"ports", remote.endpoints},
                {"scope", remote.local ? "local" : "internet"}};
  if (byte_counts) {
    // Rates are divided by 1024 and totals by 1048576, so a rate of 1536 is written as 1.5 and so
    // is a total of 1572864.
    entry["down_kbps"] = one_decimal(traffic_double(remote.rx_bps) / kTrafficKiB);
    entry["up_kbps"] = one_decimal(traffic_double(remote.tx_bps) / kTrafficKiB);
    entry["received_mb"] = one_decimal(traffic_double(remote.bytes_in) / kTrafficMiB);
    entry["sent_mb"] = one_decimal(traffic_double(remote.bytes_out) / kTrafficMiB);
  }
  return entry;
}

struct SiteTotals {
  std::uint64_t tabs = 0;
  bool playing_sound = false;
  double cpu = 0;
  std::uint64_t memory = 0;
};

}  // namespace connection_detail
}  // namespace

using namespace connection_detail;

// The table holds one time per app key, so a repeated call renews the entry instead of adding
// another.
void want_app_detail(collectors::Wanted& wanted, const std::string& app_key, Clock::Monotonic now) {
  auto apps = wanted.apps.lock();
  (*apps)[app_key] = now;
}

Json write_app_connections(std::string_view app, const connections::ConnectionState& detail, bool byte_counts) {
  if (const auto* reason = std::get_if<connections::ConnectionsUnsupported>(&detail)) {
    return {{"app", app}, {"available", false}, {"reason", reason->reason}};
  }
  const auto& listed = std::get<connections::ConnectionsOk>(detail);
  Json remotes = Json::array();
  for (const auto& remote : listed.remotes) remotes.push_back(remote_json(remote, byte_counts));
  Json answer = {{"app", app}, {"available", true}, {"more_not_listed", listed.more}, {"remotes", std::move(remotes)}};
  if (!byte_counts) answer["note"] = kTcpOnlyNote;
  return answer;
}

std::vector<collectors::TabRow> tabs_of_app(browser::BrowserTabs& tabs, std::span<const collectors::AppEntry> apps,
                                            const std::string& app_key) {
  // Only this app's key is asked for, so the result has at most one list of interest; no entry for
  // it means no tabs, not an error.
  auto joined = collectors::tabs_with_processes(browser::copy_hosts(tabs), apps, {app_key});
  const auto it = joined.find(app_key);
  return it == joined.end() ? std::vector<collectors::TabRow>() : std::move(it->second);
}

Json write_browser_sites(const collectors::AppEntry& app, const std::vector<collectors::TabRow>& tabs) {
  // Points into app.processes, which has to stay unchanged while the totals are built.
  std::map<std::uint32_t, const collectors::ProcessRow*> processes;
  for (const auto& process : app.processes) processes.emplace(process.pid, &process);
  std::map<std::string, SiteTotals> sites;  // byte order of the site
  for (const auto& tab : tabs) {
    // The first tab of a site creates its totals at zero; hosts that shorten to the same site
    // share them.
    SiteTotals& totals = sites[site_of_tab(tab.site)];
    ++totals.tabs;
    totals.playing_sound = totals.playing_sound || tab.audible;
    // A process serving several tabs counts once for each of them.
    for (const auto pid : tab.pids) {
      const auto found = processes.find(pid);
      // A process that isn't in this app's snapshot adds no CPU or memory, but its tab has already
      // been counted.
      if (found == processes.end()) continue;
      totals.cpu += static_cast<double>(found->second->cpu_percent);
      totals.memory += found->second->memory_bytes;
    }
  }
  std::vector<Json> rows;
  for (const auto& [site, totals] : sites) {
    rows.push_back({{"cpu_pct", one_decimal(totals.cpu)},
                    {"memory_mb", one_decimal(traffic_double(totals.memory) / kTrafficMiB)},
                    {"playing_sound", totals.playing_sound},
                    {"site", site},
                    {"tabs", totals.tabs}});
  }
  sort_by_written_cpu(rows);
  return {{"browser", app.name}, {"sites", std::move(rows)}};
}

std::string site_of_tab(std::string_view site) {
  std::string_view trimmed = trim_unicode_space(site);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string text = unicode_lower(trimmed);
  if (text.empty() || net::parse_ip(text) || text.find('.') == std::string::npos) return text;
  std::vector<std::string_view> labels;
  std::string_view rest = text;
  // The labels are views into `text`, which therefore has to outlive them unchanged.
  for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    labels.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  labels.push_back(rest);
  std::size_t kept = 2;
  // shop.example.co.uk ends in a two-letter label after "co", so three labels stay: example.co.uk.
  // For mail.example.com two stay: example.com. A bare co.uk has only two labels and is kept as it
  // is.
  if (labels.size() > 2 && labels.back().size() == 2 &&
      std::find(kSecondLevels.begin(), kSecondLevels.end(), labels[labels.size() - 2]) != kSecondLevels.end()) {
    kept = 3;
  }
  // Can't go below zero: the text holds a dot, so there are at least two labels, and three are
  // kept only when there are more than two.
  const std::size_t first = labels.size() - kept;
  std::string out;
  for (std::size_t i = first; i < labels.size(); ++i) {
    if (i > first) out += '.';
    out += labels[i];
  }
  return out;
}

// Works on its own copy of the answer; the list of what was replaced is dropped.
Json redact_answer(const LocalIdentifiers& ids, Json answer) {
  std::vector<std::string> redactions;
  ai::redact_value(ids, answer, redactions);
  return answer;
}

std::string answer_preview_text(const Json& answer) {
  try {
    return write_json_pretty(answer);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vantrel::mcp_server
