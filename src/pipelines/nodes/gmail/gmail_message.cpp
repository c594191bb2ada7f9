/*
 * Turns a message from the Gmail API into the flat email record that pipeline steps work on.
 * gmail_message_to_record walks the payload's part tree once, collecting the text bodies and the
 * attachment list, and then fills the record from the headers, the label ids and the message's own
 * members. What the message lacks becomes an empty value, zero or false, not an error, so a record
 * has the same members either way. The attachment step uses the same walk to list files, and the
 * record's link is what later Gmail steps check before they accept its id.
 */
#include "pipelines/nodes/gmail/gmail_message.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/automated.hpp"
#include "pipelines/nodes/mail/html_text.hpp"

namespace vantrel::nodes {
namespace {

// A missing member reads as a shared null, so lookups can be chained: no payload gives no headers,
// and each header then reads as empty. The reference points into `object` or to that null, so it
// mustn't outlive `object`.
const Json& gmail_member(const Json& object, std::string_view key) {
  static const Json none;
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : none;
}

// The first field of that name decides, even when its value is empty.
std::string gmail_first_header(const Json& headers, std::string_view name) {
  if (!headers.is_array()) return {};
  for (const auto& header : headers) {
    const Json* field = find_member(header, "name");
    if (field == nullptr || !field->is_string()) continue;
    const auto& text = field->get_ref<const std::string&>();
    // Header names match in any case, "FROM" as well as "From". Comparing sizes first avoids
    // lowering names that can't match.
    if (text.size() != name.size() || ascii_lower(text) != ascii_lower(name)) continue;
    return member_text(header, "value");
  }
  return {};
}

// The comma depends on `out` having text, so empty values at the front leave no stray separator.
std::string gmail_joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

std::vector<std::string> gmail_label_ids(const Json& message) {
  std::vector<std::string> ids;
  const Json* list = find_member(message, "labelIds");
  if (list == nullptr || !list->is_array()) return ids;
  for (const auto& id : *list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// An id that isn't in the list stands in for its own name, so the label still shows in the record.
std::string gmail_label_name(const std::vector<GmailLabel>& labels, const std::string& id) {
  const auto found = std::ranges::find(labels, id, &GmailLabel::id);
  return found == labels.end() ? id : found->name;
}

// gmail_email_id_from_input tests this link's start and its "#all/" ending, so a change of form
// here has to be made there too.
std::string gmail_link(std::string_view account, std::string_view id) {
  std::string who;
  for (const char c : account) {
    if (c == '@') {
      who += "%40";
    } else {
      who += c;
    }
  }
  return std::string(kGmailWebBase) + "/mail/?authuser=" + who + "#all/" + std::string(id);
}

std::string gmail_message_text(const GmailParts& parts) {
  // A plain part of nothing but blanks gives way to the HTML one. HTML becomes text before it is
  // cut, so markup doesn't use up the length allowed.
  if (parts.plain && !trim_unicode_space(*parts.plain).empty()) return cut_message_text(*parts.plain);
  if (parts.html) return cut_message_text(html_to_text(*parts.html));
  return {};
}

}  // namespace

// No value means there was no usable data, which differs from an empty body: gmail_walk_parts
// keeps looking for a later part only in the first case. The bytes are made valid UTF-8 because
// nlohmann's dump throws by default on strings that aren't.
std::optional<std::string> gmail_body_text(const Json& body) {
  const Json* data = find_member(body, "data");
  if (data == nullptr || !data->is_string()) return std::nullopt;
  auto bytes = base64url_decode(trim_unicode_space(data->get_ref<const std::string&>()));
  if (!bytes) return std::nullopt;
  return to_valid_utf8(*bytes);
}

// Visits the parts depth first, in the order they stand in the message. `collected` is added to,
// not cleared, so callers start with an empty one.
void gmail_walk_parts(const Json& part, GmailParts& collected) {
  // A stack rather than recursion: the tree is the service's to shape.
  std::vector<const Json*> pending = {&part};
  while (!pending.empty()) {
    const Json& current = *pending.back();
    pending.pop_back();
    const std::string mime_type = member_text(current, "mimeType");
    const Json& body = gmail_member(current, "body");
    // A part with a file name is never taken as the message text, even when it is text/plain, and
    // its children aren't visited. Without an attachment id it isn't listed either, since nothing
    // could fetch it.
    if (!member_text(current, "filename").empty()) {
      if (const Json* id = find_member(body, "attachmentId"); id != nullptr && id->is_string()) {
        const Json* size = find_member(body, "size");
        collected.attachments.push_back(Json{{"name", member_text(current, "filename")},
                                             {"mimeType", mime_type},
                                             {"size", size != nullptr ? json_u64(*size).value_or(0) : 0},
                                             {"attachmentId", *id}});
      }
      continue;
    }
    // The first part of each type that decodes wins; one that fails to decode leaves the place
    // open for the next.
    if (mime_type == "text/plain" && !collected.plain) collected.plain = gmail_body_text(body);
    if (mime_type == "text/html" && !collected.html) collected.html = gmail_body_text(body);
    const Json* children = find_member(current, "parts");
    if (children == nullptr || !children->is_array()) continue;
    // Pushed last to first, since the stack gives back the newest: for children A and B, B goes on
    // first and A comes off first. Otherwise the last text part would win and the attachments
    // would be listed backwards.
    for (auto child = children->rbegin(); child != children->rend(); ++child) pending.push_back(&*child);
  }
}

EmailRecord gmail_message_to_record(const Json& message, const std::vector<GmailLabel>& labels,
                                    std::string_view account) {
  const Json& payload = gmail_member(message, "payload");
  const Json& headers = gmail_member(payload, "headers");
  GmailParts parts;
  if (payload.is_object()) gmail_walk_parts(payload, parts);

  const std::string from = gmail_first_header(headers, "From");
  const DisplayAddress sender = split_display_address(from);
  // Either header may occur more than once, so all values are gathered, Delivered-To ahead of
  // X-Original-To.
  std::vector<std::string> delivered = header_values(headers, "Delivered-To");
  std::ranges::move(header_values(headers, "X-Original-To"), std::back_inserter(delivered));

  const std::vector<std::string> ids = gmail_label_ids(message);
  Json names = Json::array();
  // The record shows label names, but "unread" and "starred" below are read from the ids, so they
  // don't depend on the label list passed in.
  for (const auto& id : ids) names.push_back(gmail_label_name(labels, id));
  const std::string internal = member_text(message, "internalDate");
  // Taken before the attachment list is moved into the record.
  const bool has_attachments = !parts.attachments.empty();
  const std::string id = member_text(message, "id");

  // An "internalDate" that is missing or isn't a decimal number gives a "receivedAt" of 0.
  return Json{{"id", id},
              {"threadId", member_text(message, "threadId")},
              {"account", account},
              {"from", from},
              {"fromName", sender.name},
              {"fromAddress", sender.address},
              {"replyTo", gmail_first_header(headers, "Reply-To")},
              {"to", gmail_first_header(headers, "To")},
              {"cc", gmail_first_header(headers, "Cc")},
              {"deliveredTo", gmail_joined(delivered)},
              {"automated", automated_mail_reason(headers)},
              {"subject", gmail_first_header(headers, "Subject")},
              {"date", gmail_first_header(headers, "Date")},
              {"receivedAt", parse_decimal_u64(internal).value_or(0)},
              {"snippet", member_text(message, "snippet")},
              {"text", gmail_message_text(parts)},
              {"labels", std::move(names)},
              {"unread", std::ranges::find(ids, "UNREAD") != ids.end()},
              {"starred", std::ranges::find(ids, "STARRED") != ids.end()},
              {"hasAttachments", has_attachments},
              {"attachments", std::move(parts.attachments)},
              {"messageId", gmail_first_header(headers, "Message-ID")},
              {"references", gmail_first_header(headers, "References")},
              {"link", gmail_link(account, id)}};
}

}  // namespace vantrel::nodes
