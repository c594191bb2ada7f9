/*
 * Carries a change in the waiting approvals out to the launcher badge, the run console, the pages
 * and the Approvals window. approvals_changed does this in one pass, then decides whether the
 * window should come up by itself, and hands the building of a new one to the main thread.
 * ApprovalsWindowState is the memory between calls: the ids seen last time, the time of the last
 * automatic opening, and a flag that an opening is under way. open_approvals_window has to clear
 * that flag, or later automatic openings stop at it.
 */
#include "pipelines/commands/approvals_window.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "base/diag.hpp"
#include "pipelines/feed_windows/feed_windows.hpp"
#include "platform/launcher_badge.hpp"

namespace vantrel {
namespace {

constexpr int kApprovalsWidth = 440;
constexpr int kApprovalsHeight = 560;
constexpr int kApprovalsRightGap = 24;
constexpr int kApprovalsTopGap = 48;

std::string_view approval_outcome_word(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::approved: return "approved";
    case ApprovalOutcome::approved_with_edits: return "approvedWithEdits";
    case ApprovalOutcome::rejected: return "rejected";
    case ApprovalOutcome::expired: return "expired";
  }
  return "expired";
}

OrderedJson decided_json(const DecidedApproval& d) {
  OrderedJson out = serialize_approval_info(d.info);
  out["outcome"] = approval_outcome_word(d.outcome);
  out["decidedAt"] = d.decided_at;
  out["running"] = d.running;
  if (d.failed) out["failed"] = *d.failed;
  return out;
}

void set_launcher_badge(platform::AppHandle& app, std::size_t waiting) {
  // The badge belongs to the program, shown while it has a window.
  if (app.window_labels().empty()) return;
  // With nothing waiting, the count is passed as empty, not as 0.
  auto set = app.launcher_badge().set_count(waiting == 0 ? std::nullopt : std::optional<std::uint64_t>(waiting));
  if (!set) diag("pipelines", kBadgeNotSet + set.error());
}

// Compares with the ids of the call before, then replaces them: known {a, b} and waiting {b, c}
// gives 1 and leaves {b, c}. Restored approvals are remembered but not counted.
std::size_t note_new_approvals(ApprovalsWindowState* window, const std::vector<ApprovalInfo>& waiting) {
  if (!window) return 0;
  auto known = window->known_ids.lock();  // a broken lock still holds the last set
  std::size_t fresh = 0;
  std::set<std::string, std::less<>> now;
  for (const auto& a : waiting) {
    if (!a.restored && !known->contains(a.id)) ++fresh;
    now.insert(a.id);
  }
  *known = std::move(now);
  return fresh;
}

struct ApprovalMark {
  std::string workflow_id, node_id, run_id, text;
};

// Marks running steps whose approval waits; a mark that ends restarts the
// step's still-running count from now.
void mark_console_steps(RunConsole& console, const std::vector<ApprovalInfo>& waiting, std::uint64_t now) {
  std::vector<ApprovalMark> marks;
  {
    // Entries are collected under this lock and pushed after the block, once it is released.
    auto state = console.state().lock();
    if (state.poisoned()) return;
    for (auto& [run_id, run] : state->watched) {
      for (auto& step : run.steps) {
        const bool asks = step.status == StepStatus::running &&
                          std::any_of(waiting.begin(), waiting.end(), [&](const ApprovalInfo& a) {
                            return a.run_id == run_id && a.node_id == step.node_id;
                          });
        if (asks) {
          // The entry goes out when a step turns to waiting; later calls for the same approval
          // find the mark set and add nothing.
          if (!step.awaiting_approval) {
            marks.push_back({run.workflow_id, step.node_id, run_id, step.label + ": waiting for your approval (Approvals)"});
          }
          step.awaiting_approval = true;
        } else if (step.awaiting_approval) {
          step.awaiting_approval = false;
          step.last_stall = now;
        }
      }
    }
  }
  for (auto& mark : marks) {
    push_console_entry(console, mark.workflow_id, ConsoleLevel::approval, std::move(mark.node_id),
                       std::move(mark.run_id), std::move(mark.text), now);
  }
}

}  // namespace

OrderedJson approvals_prefs_json(const ApprovalsPrefs& prefs) {
  OrderedJson out = OrderedJson::object();
  out["keep"] = prefs.keep;
  out["openInWindow"] = prefs.open_in_window;
  return out;
}

OrderedJson build_approvals_view(PendingApprovals& approvals, ApprovalsWindowState& window) {
  OrderedJson view = OrderedJson::object();
  view["waiting"] = approvals_json(approvals.list_waiting_approvals());
  OrderedJson decided = OrderedJson::array();
  for (const auto& d : approvals.list_decided_approvals()) decided.push_back(decided_json(d));
  view["decided"] = std::move(decided);
  view["prefs"] = approvals_prefs_json(*window.prefs.lock());
  return view;
}

void refresh_approvals_window(platform::AppHandle* app, PendingApprovals* approvals, ApprovalsWindowState* window) {
  if (!app || !approvals || !window || !app->window(kApprovalsWindowLabel)) return;
  app->emit_raw_to(kApprovalsWindowLabel, kApprovalsViewEvent, raw_json(build_approvals_view(*approvals, *window)));
}

void approvals_changed(ApprovalsHooks& hooks, const std::vector<ApprovalInfo>& waiting) {
  platform::AppHandle* app = hooks.app;
  ApprovalsWindowState* window = hooks.window.get();
  if (app) set_launcher_badge(*app, waiting.size());
  const std::size_t fresh = note_new_approvals(window, waiting);
  if (const auto* console = hooks.console.get(); console && *console && hooks.clock) {
    mark_console_steps(**console, waiting, hooks.clock->now_ms());
  }
  if (!app) return;
  app->emit_raw(kApprovalsEvent, raw_json(approvals_json(waiting)));
  // Holding the registry here keeps it alive through the refresh; if it is already gone, the
  // refresh gets null and returns.
  auto approvals = hooks.approvals.lock();
  refresh_approvals_window(app, approvals.get(), window);

  // The new ids are already noted, so approvals stopped by a check from here on don't count as new
  // next time.
  if (fresh == 0 || !window || !hooks.clock) return;
  if (!window->prefs.lock()->open_in_window) return;
  if (auto main = app->window("main"); main && main->is_focused() && window->panel_open.load()) return;
  AutoOpenBefore before;
  {
    auto last = window->last_auto_open.lock();
    const Clock::Monotonic now = hooks.clock->monotonic();
    // With the last opening at 10.0 s, a call at 11.5 s stops here and one at 12.0 s goes on.
    if (*last && now - **last < kAutoOpenEvery) return;
    before.last = *last;
    *last = now;
  }
  if (auto open = app->window(kApprovalsWindowLabel)) {
    bring_window_to_front(*open);
    return;
  }
  // Lets one build at a time wait for the main thread.
  if (window->opening.exchange(true)) return;
  // shared keeps the window state alive until the task runs; app is a plain pointer and has to
  // outlive it.
  app->run_on_main([app, shared = hooks.window, before] { open_approvals_window(*app, *shared, before); });
}

void open_approvals_window(platform::AppHandle& app, ApprovalsWindowState& window, std::optional<AutoOpenBefore> before) {
  if (auto open = app.window(kApprovalsWindowLabel)) {
    window.opening = false;
    bring_window_to_front(*open);
    return;
  }
  platform::WindowOptions options;
  options.label = kApprovalsWindowLabel;
  options.url = "index.html?approvals=1";
  options.title = "Approvals · Vantrel";
  options.inner_size = {kApprovalsWidth, kApprovalsHeight};
  options.min_inner_size = platform::Size{320, 260};
  options.background = kPageBackground;
  // Near the main window's right edge while that window is on screen.
  if (auto main = app.window("main"); main && main->is_visible() && !main->is_minimized()) {
    auto at = main->outer_position();
    auto size = main->outer_size();
    if (at && size) {
      // A main window at x 100 and 1200 wide gives 100 + 1200 - 440 - 24 = 836; at 400 wide the
      // sum is 36, so its left edge, 100, is used.
      const int x = std::max(at->x + size->width - kApprovalsWidth - kApprovalsRightGap, at->x);
      options.position = platform::Point{x, at->y + kApprovalsTopGap};
    }
  }
  auto made = app.create_window(options);
  window.opening = false;
  if (made) return;
  diag("pipelines", kApprovalsWindowNotOpened + made.error());
  // Undoes the time approvals_changed stamped before handing over; without before, the stored time
  // stays as it is.
  if (before) *window.last_auto_open.lock() = before->last;
}

}  // namespace vantrel
