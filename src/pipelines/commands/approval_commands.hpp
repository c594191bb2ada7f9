// The page's commands over approvals: the waiting list, deciding, opening an
// approval's link, and those of the Approvals window and the main window's
// approvals panel.
#pragma once

#include <string_view>

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kWindowCantDoThat[] = "This window can't do that.";
inline constexpr char kNoPageToOpen[] = "This step doesn't have a page to open.";
inline constexpr char kApprovalLinkNotOpened[] = "Couldn't open the link: ";
inline constexpr char kPipelinesNotRunning[] = "Pipelines aren't running.";
inline constexpr char kApprovalsKeepChoices[] = "The window shows 25, 50, 100 or 200 approvals, not {}.";

// http, https, mailto and tg links only: what an approval's page may be.
bool approval_link_opens(std::string_view link);

void bind_approval_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
