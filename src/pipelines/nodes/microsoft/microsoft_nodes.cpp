// The Microsoft account tree: provider, account, and the Outlook mail,
// Outlook calendar, OneDrive and To Do service boxes.
#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {

// Describes the two upper levels of the tree. The provider box has no input and so stands at the
// top, and the account box takes "provider" as its input. Designated initializers must follow the
// order in which the struct declares its members, so a new entry can't be put just anywhere.
NodeSpecs microsoft_account_node_specs() {
  // The name given here is repeated as .provider in both boxes; keep the three the same. The ids
  // under the account's suggest_next include the four service boxes built by
  // microsoft_service_node_specs, so a renamed box must be renamed here too.
  return account_boxes(
      "microsoft",
      {
          {.type_id = "microsoft.provider",
           .name = "Microsoft",
           .kind = NodeKind::provider,
           .icon = "microsoft",
           .description = "Groups your Microsoft accounts (work, school or personal). Add an account after it.",
           .provider = "microsoft",
           .output = {"accounts", "Accounts"},
           .suggest_next = {"microsoft.account"},
           .keywords = {"outlook", "onedrive", "office", "365", "hotmail", "to do"}},
          {.type_id = "microsoft.account",
           .name = "Microsoft account",
           .kind = NodeKind::account,
           .icon = "account",
           .description = "One signed-in Microsoft account (work, school or personal). Sign in through your browser; "
                          "Vantrel never sees your password. Services such as Outlook connect after it.",
           .provider = "microsoft",
           .input = std::pair{"provider", "Provider"},
           .output = {"services", "Services"},
           .suggest_next = {"microsoft.outlook", "microsoft.calendar", "microsoft.onedrive", "microsoft.todo",
                            "microsoft.azure"},
           .keywords = {"login", "sign in", "outlook", "office 365", "oauth"}},
      });
}

NodeSpecs microsoft_service_node_specs() {
  NodeSpecs specs;
  // The first five arguments are all string literals told apart only by position, so keep their
  // order; the two lists after them are the suggested next steps and the search words.
  specs.push_back(microsoft_service_spec(
      "microsoft.outlook", "Outlook mail", "mail",
      "Outlook mail for the account it's connected to. Add the New email trigger after it. Actions linked to it on "
      "top (Sends as) work as its account; others work as the email's account, or the one picked in their settings.",
      "Outlook", {"outlook.trigger.new_email", "outlook.trigger.auto_reply"},
      {"email", "mail", "inbox", "outlook", "hotmail", "exchange"}));
  specs.push_back(microsoft_service_spec(
      "microsoft.calendar", "Outlook calendar", "calendar",
      "The account's main Outlook calendar. Actions linked to it on top (Sends as) use its account; others use the "
      "account of the steps before them, or the one picked in their settings.",
      "Calendar", {"outlook.calendar.trigger.event_changed", "outlook.calendar.trigger.starting_soon"},
      {"calendar", "event", "meeting", "outlook", "schedule"}));
  // Suggested triggers go by the service's own prefix, "onedrive." here, and not by the
  // "microsoft." of the box. The braces stay even around a single id, because the argument is a
  // list.
  specs.push_back(microsoft_service_spec(
      "microsoft.onedrive", "OneDrive", "drive",
      "The account's OneDrive. Add the file trigger after it; uploads and downloads work as the account picked in "
      "their settings.",
      "OneDrive", {"onedrive.trigger.file"}, {"onedrive", "files", "cloud", "drive", "sharepoint"}));
  specs.push_back(microsoft_service_spec("microsoft.todo", "Microsoft To Do", "task",
                                         "The account's Microsoft To Do lists. Add the task trigger after it.", "To Do",
                                         {"todo.trigger.task"}, {"to do", "todo", "tasks", "list", "reminder"}));
  return specs;
}

}  // namespace vantrel::nodes
