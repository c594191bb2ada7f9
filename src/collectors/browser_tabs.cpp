/*
 * Joins each browser's reported tabs with the sampled processes. tabs_with_processes builds one
 * pid-to-parent map, finds each browser's app with it, maps that app's renderer client ids to pids
 * and lets tab_row look up the process ids a tab reports. The app pointers point into `apps`, so
 * they hold only as long as that span's entries do.
 */
#include "collectors/browser_tabs.hpp"

#include <unordered_map>

namespace vantrel::collectors {
namespace {

constexpr int kParentSteps = 4;

using Parents = std::unordered_map<std::uint32_t, std::uint32_t>;

// Covers all apps, because the chain from a renderer to its browser can pass through processes
// grouped elsewhere.
Parents parents_of(std::span<const AppEntry> apps) {
  Parents out;
  for (const auto& app : apps) {
    for (const auto& row : app.processes) {
      if (row.parent_pid) out[row.pid] = *row.parent_pid;
    }
  }
  return out;
}

bool started_by(const ProcessRow& row, std::uint32_t browser_pid, const Parents& parents) {
  if (!row.parent_pid) return false;
  std::uint32_t current = *row.parent_pid;
  // Compares the parent and up to three ancestors above it with the browser; the limit also ends
  // the walk if the parent pids form a loop.
  for (int step = 0; step < kParentSteps; ++step) {
    if (current == browser_pid) return true;
    auto up = parents.find(current);
    if (up == parents.end()) return false;
    current = up->second;
  }
  return false;
}

const AppEntry* app_of_browser(std::span<const AppEntry> apps, std::uint32_t browser_pid, const Parents& parents) {
  // Renderers decide first, since the tabs are later matched against the renderers of the app
  // found here.
  for (const auto& app : apps) {
    for (const auto& row : app.processes) {
      if (row.renderer && started_by(row, browser_pid, parents)) return &app;
    }
  }
  for (const auto& app : apps) {
    for (const auto& row : app.processes) {
      if (row.pid == browser_pid) return &app;
    }
  }
  return nullptr;
}

TabRow tab_row(const browser::ReportedTab& tab, const std::unordered_map<std::int64_t, std::uint32_t>& renderers) {
  TabRow row;
  row.id = tab.id;
  row.window_id = tab.window_id;
  row.title = tab.title;
  row.site = tab.site;
  row.active = tab.active;
  row.audible = tab.audible;
  row.muted = tab.muted;
  row.sleeping = tab.discarded;
  row.frozen = tab.frozen;
  row.pinned = tab.pinned;
  row.loading = tab.loading;
  // With 7 mapped to pid 4100 and 9 unknown, the ids 7, 9, 7 give the single pid 4100 and one
  // unmatched.
  for (auto id : tab.process_ids) {
    auto pid = renderers.find(id);
    if (pid == renderers.end()) {
      ++row.unmatched;
    } else if (std::find(row.pids.begin(), row.pids.end(), pid->second) == row.pids.end()) {
      row.pids.push_back(pid->second);
    }
  }
  return row;
}

}  // namespace

const AppEntry* app_of_browser(std::span<const AppEntry> apps, std::uint32_t browser_pid) {
  return app_of_browser(apps, browser_pid, parents_of(apps));
}

std::map<std::string, std::vector<TabRow>> tabs_with_processes(const std::vector<browser::HostTabs>& hosts,
                                                               std::span<const AppEntry> apps,
                                                               const std::set<std::string>& detail_ids) {
  std::map<std::string, std::vector<TabRow>> out;
  if (hosts.empty() || detail_ids.empty()) return out;
  const Parents parents = parents_of(apps);
  for (const auto& host : hosts) {
    const AppEntry* app = app_of_browser(apps, host.browser_pid, parents);
    if (!app || !detail_ids.contains(app->id)) continue;
    std::unordered_map<std::int64_t, std::uint32_t> renderers;
    for (const auto& row : app->processes) {
      if (row.renderer) renderers.emplace(row.renderer_client_id, row.pid);
    }
    // Browsers that resolve to the same app share one list, and a browser without tabs still
    // leaves an entry.
    auto& rows = out[app->id];
    for (const auto& tab : host.tabs) rows.push_back(tab_row(tab, renderers));
  }
  return out;
}

}  // namespace vantrel::collectors
