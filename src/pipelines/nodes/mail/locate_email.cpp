/*
 * Turns the email record a step was handed into a folder and UID that hold right now, and from
 * there into the raw message text. locate_email searches by Message-ID first and tries the
 * recorded UID only when that finds nothing. fetch_email_text builds on it and fetches the one UID
 * it returns. Errors of the mailbox calls mostly go through mail_step_error, while step_problem
 * carries the fixed texts.
 */
#include "pipelines/nodes/mail/locate_email.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kLongestLocatedMessageId = 998;

bool locatable_message_id(std::string_view id) {
  if (id.size() < 2 || id.size() > kLongestLocatedMessageId || !id.starts_with('<') || !id.ends_with('>')) return false;
  for (char32_t c : utf8_scalars(id)) {
    // Code points are tested, not bytes: É is the bytes C3 89, and 89 alone would look like a
    // control character. Quote and backslash are special inside an IMAP quoted string.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::expected<FoundEmail, StepError> locate_email(PipelineHost& host, std::string_view account, const Json& input) {
  const Json* folder_member = find_member(input, "folder");
  if (!folder_member || !folder_member->is_string() || folder_member->get_ref<const std::string&>().empty()) {
    return std::unexpected(step_problem(kMailNoEmailHere));
  }
  const std::string folder = folder_member->get<std::string>();

  const std::string message_id(trim_unicode_space(member_text(input, "messageId")));
  if (locatable_message_id(message_id)) {
    auto found = search_message_id(host, account, folder, message_id);
    if (!found) return std::unexpected(mail_step_error(std::move(found.error())));
    // Of several matches the last is taken. No match isn't an error yet, since the UID may still
    // fit.
    if (!found->empty()) return FoundEmail{folder, found->back()};
  }

  const auto uid = u32_member(input, "uid");
  const auto uid_validity = u32_member(input, "uidValidity");
  if (uid && *uid != 0) {
    // For UID 4182 the call gets 4181, and only 4182 as the first UID back counts as found. UID 0
    // is kept out above, as 0 - 1 would wrap round to 4294967295.
    auto state = mail_folder_state(host, account, folder, *uid - 1, true);
    if (!state) return std::unexpected(mail_step_error(std::move(state.error())));
    // A UID stands for the same email only under the same UIDVALIDITY, so a record without one
    // ends as gone.
    if (uid_validity && *uid_validity == state->uid_validity && !state->uids.empty() && state->uids.front() == *uid) {
      return FoundEmail{folder, *uid};
    }
  }
  return std::unexpected(step_problem(fmt::format(kMailEmailGone, folder)));
}

std::expected<std::string, StepError> fetch_email_text(PipelineHost& host, std::string_view account,
                                                       const Json& input) {
  auto found = locate_email(host, account, input);
  if (!found) return std::unexpected(std::move(found.error()));
  auto fetched = mail_fetch(host, account, found->folder, {found->uid}, true);
  if (!fetched) {
    // An answer of the wrong shape isn't worth asking again here.
    if (fetched.error().message == kMailUnexpectedAnswer) return std::unexpected(step_problem(kMailUnexpectedAnswer));
    return std::unexpected(mail_step_error(std::move(fetched.error())));
  }
  if (fetched->empty()) return std::unexpected(step_problem(kMailUnexpectedAnswer));
  const MailMessage& message = fetched->front();
  if (message.raw.empty()) {
    // Without text, the reported size picks the problem: over 26,214,400 is too big, 0 is empty,
    // anything between is an unexpected answer.
    if (message.size > kMailFetchTextLimit) return std::unexpected(step_problem(kMailEmailTooBig));
    return std::unexpected(step_problem(message.size == 0 ? kMailEmailEmpty : kMailUnexpectedAnswer));
  }
  if (message.raw.size() > kMailFetchTextLimit) return std::unexpected(step_problem(kMailEmailTooBig));
  return std::string(message.bytes());
}

}  // namespace vantrel::nodes
