// One Gmail API message in its "full" format read into the email record:
// headers, the part tree Gmail already parsed, text bodies, attachments,
// label names and a link into Gmail. Nothing here makes a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/nodes/mail/email_record.hpp"

namespace vantrel::nodes {

inline constexpr char kGmailWebBase[] = "https://mail.google.com";

struct GmailLabel {
  std::string id;
  std::string name;
  friend bool operator==(const GmailLabel&, const GmailLabel&) = default;
};

struct GmailParts {
  std::optional<std::string> plain;
  std::optional<std::string> html;
  std::vector<Json> attachments;  // {"name", "mimeType", "size", "attachmentId"}
};

// Never fails: a member missing or of another type reads as empty.
EmailRecord gmail_message_to_record(const Json& message, const std::vector<GmailLabel>& labels,
                                    std::string_view account);
// Depth first from `part`: the first text/plain and text/html bodies, and
// every part with a file name and an attachment id.
void gmail_walk_parts(const Json& part, GmailParts& collected);
// A part body's "data", URL-safe base64 with or without padding, as UTF-8.
std::optional<std::string> gmail_body_text(const Json& body);

}  // namespace vantrel::nodes
