// Settings and output fields the Gmail and Outlook kinds share, so both
// services ask the same questions in the same words.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

// A text box, and a multi-line one.
Json text_setting(std::string_view title, std::string_view description, int max_length);
Json text_area_setting(std::string_view title, std::string_view description, int max_length);
// The trigger filter's settings: "From", "Subject contains", "Only with
// attachments", "Check every" and "Keep email text out of run history".
Json senders_setting();
Json subject_contains_setting();
Json boolean_setting(std::string_view title);
Json mail_every_setting();

// The properties, order, defaults and retries of the send, reply, draft and
// save-attachments kinds.
void hosted_send_settings(Json& schema, Json& defaults);
void hosted_reply_settings(Json& schema, Json& defaults);
void hosted_draft_settings(Json& schema, Json& defaults);
void hosted_attachments_settings(Json& schema, Json& defaults);

// The start of a Gmail or Outlook action's record.
struct HostedAction {
  const char* id;
  const char* name;
  const char* icon;
  const char* summary;
  const char* description;
  std::vector<std::string> keywords;
  std::vector<std::string> suggest_next;
  std::vector<std::string> scopes;
};
NodeSpec hosted_action_spec(HostedAction texts, std::string_view category, Port input, Port output, RunOperation run);

// list, count and mode of a send that may go to an email list.
std::vector<FieldDoc> list_send_output_docs();
// draftId, to, subject, body, the link when there is one, then the list fields.
std::vector<FieldDoc> draft_output_docs(std::optional<FieldDoc> link);
// files and count.
std::vector<FieldDoc> saved_files_output_docs();

}  // namespace vantrel::nodes
