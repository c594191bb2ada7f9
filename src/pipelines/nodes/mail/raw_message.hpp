// Reading one Internet message (RFC 5322 with MIME parts), as fetched over
// IMAP or downloaded as a JMAP blob, into an email record, and handing out
// its attachments to the steps that save them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/nodes/mail/automated.hpp"
#include "pipelines/nodes/mail/email_record.hpp"

namespace vantrel::nodes {

// What the caller knows of the message besides its bytes.
struct RawMessageContext {
  std::optional<std::int64_t> received_at;  // ms since 1970
  std::string account;
  std::string folder;
  std::vector<std::string> flags;
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;
  std::uint32_t size = 0;
};

struct RawAttachment {
  std::string name;
  std::string contents;
};

// One mailbox of a parsed address list, groups already flattened.
struct ParsedMailbox {
  std::string name;
  std::string address;
};
// "name <address>", the name quoted when it holds , < > " ; or @ (its double
// quotes made apostrophes), the address alone without a name; joined with ", ".
std::string format_address_list(const std::vector<ParsedMailbox>& mailboxes);

// Never fails: bytes that can't be read as a message give a record with the
// context's members only.
EmailRecord parse_raw_email(std::string_view raw, const RawMessageContext& context);

// In the order of the record's attachments; empty when the message can't be read.
std::vector<RawAttachment> raw_attachments(std::string_view raw);

}  // namespace vantrel::nodes
