// The Approvals window, the launcher badge and the console marks of steps
// that wait for the user: kept in line with the waiting approvals, and the
// window brought up by itself, at most once every 2 s, when something new
// starts waiting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "pipelines/engine/console.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/kinds/set_once.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/app.hpp"

namespace vantrel {

inline constexpr char kApprovalsWindowLabel[] = "approvals";
inline constexpr char kApprovalsViewEvent[] = "pipelines_approvals_view";
inline constexpr char kApprovalsPrefsEvent[] = "pipelines_approvals_prefs";
inline constexpr char kBadgeNotSet[] = "can't set the launcher badge: ";
inline constexpr char kApprovalsWindowNotOpened[] = "couldn't open the approvals window: ";
inline constexpr std::chrono::milliseconds kAutoOpenEvery{2000};

// What the waiting-changed handler reaches. The console comes later in
// start-up than the registry, so it is set once it exists.
struct ApprovalsHooks {
  platform::AppHandle* app = nullptr;
  std::shared_ptr<ApprovalsWindowState> window;
  std::weak_ptr<PendingApprovals> approvals;
  SetOnce<std::shared_ptr<RunConsole>> console;
  std::shared_ptr<Clock> clock;
};

OrderedJson approvals_prefs_json(const ApprovalsPrefs& prefs);
// {"waiting", "decided", "prefs"}: everything; the page applies keep.
OrderedJson build_approvals_view(PendingApprovals& approvals, ApprovalsWindowState& window);
// Sends the view to the Approvals window when it is open.
void refresh_approvals_window(platform::AppHandle* app, PendingApprovals* approvals, ApprovalsWindowState* window);

// The registry's waiting-changed handler: badge, new ids, console marks, the
// event to every window, the window's view, then maybe the window itself.
void approvals_changed(ApprovalsHooks& hooks, const std::vector<ApprovalInfo>& waiting);

// When the window came up by itself before this attempt; put back if the
// attempt fails, so the next new approval may try at once.
struct AutoOpenBefore {
  std::optional<Clock::Monotonic> last;
};
// Main thread: brings the window forward, or builds it beside the main window.
void open_approvals_window(platform::AppHandle& app, ApprovalsWindowState& window,
                           std::optional<AutoOpenBefore> before = std::nullopt);

}  // namespace vantrel
