// The Google account tree: provider, account, and the Gmail, Drive and
// Calendar service boxes.
#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {

// Describes the five boxes that link Google services to a pipeline and hands them to
// account_boxes, which turns them into node specs. Their ports form a chain: the provider has no
// input and puts out `accounts`, the account takes `provider` and puts out `services`, and each
// service takes `account` and puts out a port of its own, such as `gmail`. The `suggest_next` ids
// lead a user down that chain and on to triggers and actions. It is a fixed table: nothing here
// signs in, reads settings or calls Google.
NodeSpecs google_node_specs() {
  // The entries use designated initializers, so their fields must stay in the order the box type
  // declares them, and a field left out takes its default. The provider box leaves out `input`
  // because it starts the chain; the three service boxes leave out `provider`, which the provider
  // and account boxes set to `google`. Ids in `suggest_next` are plain strings the compiler can't
  // check, so renaming a kind such as `google.gmail` means changing the account box's list too.
  return account_boxes(
      "google",
      {
          {.type_id = "google.provider",
           .name = "Google",
           .kind = NodeKind::provider,
           .icon = "google",
           .description = "Groups your Google accounts. Add an account after it.",
           .provider = "google",
           .output = {"accounts", "Accounts"},
           .suggest_next = {"google.account"},
           .keywords = {"gmail", "drive", "docs", "sheets", "calendar"}},
          {.type_id = "google.account",
           .name = "Google account",
           .kind = NodeKind::account,
           .icon = "account",
           .description =
               "One signed-in Google account. Sign in through your browser; Vantrel never sees your password. "
               "Services such as Gmail connect after it.",
           .provider = "google",
           .input = std::pair{"provider", "Provider"},
           .output = {"services", "Services"},
           .suggest_next = {"google.gmail", "google.drive", "google.calendar", "google.cloud"},
           .keywords = {"login", "sign in", "gmail", "oauth"}},
          {.type_id = "google.gmail",
           .name = "Gmail",
           .kind = NodeKind::service,
           .icon = "mail",
           .description =
               "Gmail for the account it's connected to. Add the New email trigger after it. Actions linked to "
               "it on top (Sends as) send as its account; others send as the email's account, or the one "
               "picked in their settings (Send from).",
           .input = std::pair{"account", "Account"},
           .output = {"gmail", "Gmail"},
           .suggest_next = {"gmail.trigger.new_email", "gmail.trigger.starred", "gmail.trigger.auto_reply"},
           .keywords = {"email", "mail", "inbox", "google mail"}},
          {.type_id = "google.drive",
           .name = "Drive, Docs and Sheets",
           .kind = NodeKind::service,
           .icon = "drive",
           .description =
               "Google Drive, Docs and Sheets for the account it's connected to. Vantrel only sees the files "
               "you choose for each trigger (Google's file picker), not the rest of your Drive.",
           .input = std::pair{"account", "Account"},
           .output = {"drive", "Drive"},
           .suggest_next = {"drive.trigger.comment_docs", "drive.trigger.comment_sheets", "drive.trigger.comment",
                            "drive.trigger.file_changed", "sheets.trigger.row", "drive.action.upload"},
           .keywords = {"drive", "docs", "sheets", "document", "spreadsheet", "comment", "file"}},
          {.type_id = "google.calendar",
           .name = "Calendar",
           .kind = NodeKind::service,
           .icon = "calendar",
           .description =
               "Google Calendar for the account it's connected to: your own calendars' events. Actions linked "
               "to it on top (Sends as) use its account; others use the account of the steps before them, or "
               "the one picked in their settings.",
           .input = std::pair{"account", "Account"},
           .output = {"calendar", "Calendar"},
           .suggest_next = {"calendar.trigger.event_changed", "calendar.trigger.starting_soon"},
           .keywords = {"calendar", "event", "meeting", "schedule", "agenda"}},
      });
}

}  // namespace vantrel::nodes
