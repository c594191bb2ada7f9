#include "pipelines/nodes/mail/replies.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/mail/addresses.hpp"

namespace vantrel::nodes {
namespace {

std::string record_text(const Json& record, std::string_view key) {
  const Json* value = find_member(record, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

ReplyRecipients reply_recipients(const EmailRecord& record, bool reply_all) {
  const std::string account = ascii_lower(record_text(record, "account"));
  auto main = parse_address_list(record_text(record, "replyTo"));
  if (main.empty()) main = parse_address_list(record_text(record, "from"));
  if (!reply_all) return {.to = join_addresses(main), .cc = {}};

  std::vector<std::string> copies;
  std::vector<std::string> seen;  // lowered: the main recipients and the copies taken
  for (const auto& address : main) seen.push_back(ascii_lower(address));
  auto others = parse_address_list(record_text(record, "to"));
  std::ranges::move(parse_address_list(record_text(record, "cc")), std::back_inserter(others));
  for (auto& address : others) {
    const std::string lowered = ascii_lower(address);
    if (lowered == account || std::ranges::find(seen, lowered) != seen.end()) continue;
    seen.push_back(lowered);
    copies.push_back(std::move(address));
  }
  return {.to = join_addresses(main), .cc = join_addresses(copies)};
}

std::string reply_subject(std::string_view subject) {
  const std::string_view trimmed = trim_unicode_space(subject);
  if (ascii_lower(trimmed.substr(0, 3)) == "re:") return std::string(trimmed);
  return "Re: " + std::string(trimmed);
}

std::string forward_subject(std::string_view subject) {
  const std::string_view trimmed = trim_unicode_space(subject);
  const std::string lowered = ascii_lower(trimmed.substr(0, 4));
  if (lowered.starts_with("fwd:") || lowered.starts_with("fw:")) return std::string(trimmed);
  return "Fwd: " + std::string(trimmed);
}

OutgoingEmail reply_email_from_input(const EmailRecord& record, const Json& settings) {
  auto recipients = reply_recipients(record, bool_member(settings, "replyAll") == true);
  return OutgoingEmail{
      .to = std::move(recipients.to),
      .cc = std::move(recipients.cc),
      .subject = reply_subject(record_text(record, "subject")),
      .body = render_template(record_text(settings, "body"), record),
      .in_reply_to = record_text(record, "messageId"),
      .references = record_text(record, "references"),
  };
}

}  // namespace vantrel::nodes
