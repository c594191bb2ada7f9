#include "pipelines/nodes/jmap/jmap_records.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/mail/mail_trigger.hpp"
#include "pipelines/nodes/mail/raw_message.hpp"

namespace vantrel::nodes {
namespace {

std::int64_t jmap_received_ms(const Json& email) {
  const Json* received = email.is_object() ? find_member(email, "receivedAt") : nullptr;
  if (!received || !received->is_string()) return 0;
  return parse_timestamp_ms(received->get_ref<const std::string&>()).value_or(0);
}

std::optional<std::uint64_t> jmap_size(const Json& email) {
  const Json* size = email.is_object() ? find_member(email, "size") : nullptr;
  if (!size || !size->is_number_integer()) return std::nullopt;
  if (size->is_number_unsigned()) return size->get<std::uint64_t>();
  const auto value = size->get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

std::string jmap_member_text(const Json& email, std::string_view key) {
  const Json* value = email.is_object() ? find_member(email, key) : nullptr;
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool jmap_is_draft(const Json& email) {
  const Json* keywords = email.is_object() ? find_member(email, "keywords") : nullptr;
  if (!keywords || !keywords->is_object()) return false;
  const Json* draft = find_member(*keywords, "$draft");
  return draft && draft->is_boolean() && draft->get<bool>();
}

std::string jmap_header_block(const Json& email) {
  std::string block;
  const Json* headers = email.is_object() ? find_member(email, "headers") : nullptr;
  if (headers && headers->is_array()) {
    for (const Json& header : *headers) {
      if (!header.is_object()) continue;
      const Json* name = find_member(header, "name");
      const Json* value = find_member(header, "value");
      if (!name || !name->is_string() || !value || !value->is_string()) continue;
      block += name->get_ref<const std::string&>();
      block += ':';
      block += value->get_ref<const std::string&>();
      block += "\r\n";
    }
  }
  block += "\r\n";
  return block;
}

bool jmap_record_kept(const EmailFilter& filter, const EmailRecord& record) {
  return email_matches_filter(filter, record) && (!filter.has_attachment || bool_member(record, "hasAttachments") == true);
}

}  // namespace

const std::vector<std::string>& jmap_record_properties() {
  static const std::vector<std::string> properties = {"id",       "blobId",     "threadId", "mailboxIds",
                                                      "keywords", "receivedAt", "size",     "headers"};
  return properties;
}

std::vector<std::string> jmap_keywords_to_flags(const Json& keywords) {
  std::vector<std::string> flags;
  if (!keywords.is_object()) return flags;
  for (const auto& [key, value] : keywords.items()) {
    if (!value.is_boolean() || !value.get<bool>()) continue;
    const std::string lower = ascii_lower(key);
    if (lower == "$seen") {
      flags.emplace_back("\\Seen");
    } else if (lower == "$flagged") {
      flags.emplace_back("\\Flagged");
    } else if (lower == "$answered") {
      flags.emplace_back("\\Answered");
    } else if (lower == "$draft") {
      flags.emplace_back("\\Draft");
    } else {
      flags.push_back(key);
    }
  }
  return flags;
}

EmailRecord jmap_email_record(const Json& email, std::string_view bytes, std::string_view folder,
                              std::string_view account) {
  RawMessageContext context;
  context.received_at = jmap_received_ms(email);
  context.account = std::string(account);
  context.folder = std::string(folder);
  if (const Json* keywords = email.is_object() ? find_member(email, "keywords") : nullptr) {
    context.flags = jmap_keywords_to_flags(*keywords);
  }
  context.size = static_cast<std::uint32_t>(jmap_size(email).value_or(bytes.size()));
  EmailRecord record = parse_raw_email(bytes, context);
  const std::string id = jmap_member_text(email, "id");
  record["id"] = id;
  record["jmapId"] = id;
  record["threadId"] = jmap_member_text(email, "threadId");
  record.erase("uid");
  record.erase("uidValidity");
  return record;
}

std::expected<std::vector<EmailRecord>, HttpError> jmap_emails_to_records(const JmapRequester& requester,
                                                                         const JmapSession& session,
                                                                         std::string_view folder,
                                                                         std::string_view account,
                                                                         std::vector<Json> emails,
                                                                         const EmailFilter& filter) {
  std::stable_sort(emails.begin(), emails.end(),
                   [](const Json& a, const Json& b) { return jmap_received_ms(a) < jmap_received_ms(b); });
  std::vector<EmailRecord> records;
  for (Json& email : emails) {
    if (jmap_is_draft(email)) continue;
    EmailRecord record = jmap_email_record(email, jmap_header_block(email), folder, account);
    if (!email_matches_filter(filter, record)) continue;
    const std::uint64_t size = jmap_size(email).value_or(0);
    const Json* blob = find_member(email, "blobId");
    const bool readable = size <= kJmapRecordBlobLimit && blob && blob->is_string();
    if (readable) {
      auto bytes = jmap_download_blob(requester, session, blob->get_ref<const std::string&>(), kJmapRecordBlobLimit);
      if (bytes) {
        record = jmap_email_record(email, *bytes, folder, account);
      } else if (!bytes.error().too_large) {
        return std::unexpected(std::move(bytes.error()));
      } else {
        // A message longer than its stated size is read as a too-big one, so
        // one lying message can't fail every check.
        record["text"] = fmt::format(kMailTooBigText, kJmapRecordBlobLimit >> 20);
      }
    } else {
      record["text"] = fmt::format(kMailTooBigText, size >> 20);
    }
    email = Json();
    if (jmap_record_kept(filter, record)) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace vantrel::nodes
