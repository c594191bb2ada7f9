/*
 * Sends typed mailbox requests to the host and reads the JSON answers into plain structs and UID
 * lists. Each request goes through ask_mailbox, which hands a host failure on unchanged and
 * rejects an answer that isn't an object; the calling function then checks the members it needs
 * and gives unexpected_mail_answer when one is missing or misshapen. Nothing is kept between
 * calls. The two converters at the end turn a failure into a step error or an HTTP-style error.
 */
#include "pipelines/nodes/mail/mailbox_calls.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::uint32_t kLargestMailUid = std::numeric_limits<std::uint32_t>::max();

// One bad entry spoils the list: [7, 0] gives none, while [9, 4, 9] gives 4, 9. An empty array is
// a valid, empty list, so callers can tell no messages from a misshapen answer.
std::optional<std::vector<std::uint32_t>> mailbox_reply_uids(const Json& object) {
  const Json* list = find_member(object, "uids");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::uint32_t> uids;
  uids.reserve(list->size());
  for (const Json& item : *list) {
    const auto uid = json_u64(item);
    // The range is checked before the narrowing cast below; without it 4294967296 would turn into
    // UID 0.
    if (!uid || *uid == 0 || *uid > kLargestMailUid) return std::nullopt;
    uids.push_back(static_cast<std::uint32_t>(*uid));
  }
  // std::unique drops equal neighbours only, so the sort has to come first.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

MailResult<Json> ask_mailbox(PipelineHost& host, std::string_view account, const MailboxRequest& request) {
  auto answer = host.mail_request(account, mailbox_request_json(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->is_object()) return std::unexpected(unexpected_mail_answer());
  return std::move(*answer);
}

// Moves the bytes out of the answer, so a fetch holds each message once.
std::optional<MailMessage> read_fetched_message(Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  MailMessage message;
  const auto uid = u32_member(entry, "uid");
  const auto size = u32_member(entry, "size");
  if (!uid || *uid == 0 || !size) return std::nullopt;
  message.uid = *uid;
  message.size = *size;
  const Json* flags = find_member(entry, "flags");
  if (!flags || !flags->is_array()) return std::nullopt;
  for (const Json& flag : *flags) {
    if (!flag.is_string()) return std::nullopt;
    message.flags.push_back(flag.get<std::string>());
  }
  // A missing or null date leaves message.date unset, but a date that isn't a whole number rejects
  // the entry.
  const Json* date = find_member(entry, "date");
  if (date && !date->is_null()) {
    const auto ms = json_i64(*date);
    if (!ms) return std::nullopt;
    message.date = *ms;
  }
  auto raw = entry.find("raw");
  if (raw == entry.end()) return std::nullopt;
  if (raw->is_binary()) {
    // The cast to the plain vector inside the JSON binary type lets the buffer be moved; a string
    // has another element type and must be copied byte by byte.
    message.raw = std::move(static_cast<std::vector<std::uint8_t>&>(raw->get_binary()));
  } else if (raw->is_string()) {
    const auto& text = raw->get_ref<const std::string&>();
    message.raw.assign(text.begin(), text.end());
  } else {
    return std::nullopt;
  }
  *raw = nullptr;
  return message;
}

}  // namespace

// Zero passes here, unlike in mailbox_reply_uids, so a caller that reads a UID tests for it
// itself.
std::optional<std::uint32_t> u32_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (!value) return std::nullopt;
  const auto number = json_u64(*value);
  if (!number || *number > kLargestMailUid) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

MailFailure unexpected_mail_answer() { return MailFailure{kMailUnexpectedAnswer, true, 500, std::nullopt, false}; }

// Success has two forms: an empty address string comes back as no address, while a missing or
// non-text member is a failure.
MailResult<std::optional<std::string>> mail_account_address(PipelineHost& host, std::string_view account) {
  auto answer = ask_mailbox(host, account, mailbox::Address{});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* address = find_member(*answer, "address");
  if (!address || !address->is_string()) return std::unexpected(unexpected_mail_answer());
  if (address->get_ref<const std::string&>().empty()) return std::optional<std::string>();
  return std::optional<std::string>(address->get<std::string>());
}

MailResult<MailFolderState> mail_folder_state(PipelineHost& host, std::string_view account, std::string_view folder,
                                              std::uint32_t since_uid, bool listing) {
  // Without a listing the limit of 0 asks for the folder's numbers alone, yet the answer must
  // still hold a valid "uids" array, or the check below fails it.
  const std::uint64_t limit = listing ? std::numeric_limits<std::uint64_t>::max() : 0;
  auto answer = ask_mailbox(host, account, mailbox::NewMail{std::string(folder), limit, since_uid});
  if (!answer) return std::unexpected(std::move(answer.error()));
  MailFolderState state;
  const auto validity = u32_member(*answer, "uidValidity");
  const auto next = u32_member(*answer, "uidNext");
  const auto exists = u32_member(*answer, "exists");
  auto uids = mailbox_reply_uids(*answer);
  if (!validity || !next || !exists || !uids) return std::unexpected(unexpected_mail_answer());
  // The mod-sequence is optional: absent or null leaves it unset, another type fails the whole
  // answer.
  const Json* modseq = find_member(*answer, "highestModseq");
  if (modseq && !modseq->is_null()) {
    const auto number = json_u64(*modseq);
    if (!number) return std::unexpected(unexpected_mail_answer());
    state.highest_modseq = *number;
  }
  state.uid_validity = *validity;
  state.uid_next = *next;
  state.exists = *exists;
  // Only UIDs above the one asked with are the folder's new ones.
  if (listing) std::erase_if(*uids, [&](std::uint32_t uid) { return uid <= since_uid; });
  if (listing) state.uids = std::move(*uids);
  return state;
}

MailResult<std::vector<std::uint32_t>> mail_flagged_uids(PipelineHost& host, std::string_view account,
                                                         std::string_view folder) {
  auto answer = ask_mailbox(host, account, mailbox::Search{std::string(folder), std::nullopt});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto uids = mailbox_reply_uids(*answer);
  if (!uids) return std::unexpected(unexpected_mail_answer());
  return std::move(*uids);
}

MailResult<std::vector<std::uint32_t>> search_message_id(PipelineHost& host, std::string_view account,
                                                         std::string_view folder, std::string_view message_id) {
  auto answer = ask_mailbox(host, account, mailbox::Search{std::string(folder), std::string(message_id)});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto uids = mailbox_reply_uids(*answer);
  if (!uids) return std::unexpected(unexpected_mail_answer());
  return std::move(*uids);
}

// An entry that can't be read fails the whole fetch, whereas a UID the answer leaves out is just
// absent from the result, so callers can't rely on getting as many messages as they asked for.
MailResult<std::vector<MailMessage>> mail_fetch(PipelineHost& host, std::string_view account, std::string_view folder,
                                                std::vector<std::uint32_t> uids, bool whole) {
  if (uids.empty()) return std::vector<MailMessage>{};
  // Copied before uids is moved into the request, and sorted because the binary search below needs
  // order.
  std::vector<std::uint32_t> asked = uids;
  std::sort(asked.begin(), asked.end());
  auto answer = ask_mailbox(host, account, mailbox::Fetch{std::string(folder), std::move(uids), whole});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto list = answer->find("messages");
  if (list == answer->end() || !list->is_array()) return std::unexpected(unexpected_mail_answer());
  std::vector<MailMessage> messages;
  for (Json& entry : *list) {
    auto message = read_fetched_message(entry);
    if (!message) return std::unexpected(unexpected_mail_answer());
    // A message nobody asked for, or one answered twice, is left out.
    if (!std::binary_search(asked.begin(), asked.end(), message->uid)) continue;
    // The first entry for a UID wins: asked for 5 and 9, an answer of 9, 7, 9, 5 ends as 5, 9.
    const bool seen = std::any_of(messages.begin(), messages.end(),
                                  [&](const MailMessage& m) { return m.uid == message->uid; });
    if (!seen) messages.push_back(std::move(*message));
  }
  std::sort(messages.begin(), messages.end(),
            [](const MailMessage& a, const MailMessage& b) { return a.uid < b.uid; });
  return messages;
}

// Only "done": true counts as success; a missing or false member is an unexpected answer.
MailResult<void> mail_change(PipelineHost& host, std::string_view account, const MailboxRequest& request) {
  auto answer = ask_mailbox(host, account, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (bool_member(*answer, "done") != true) return std::unexpected(unexpected_mail_answer());
  return {};
}

bool has_mail_account(const RunContext& context) {
  return context.account && !context.account->empty() && context.host;
}

// Status and may_have_acted are dropped here, and mail_http_error keeps those but drops retryable,
// so pick the converter by what the caller decides on.
StepError mail_step_error(MailFailure failure) {
  return StepError{failure.wait_ms, std::move(failure.message), failure.retryable};
}

HttpError mail_http_error(MailFailure failure) {
  HttpError error;
  error.wait = failure.wait_ms;
  error.message = std::move(failure.message);
  error.status = failure.status;
  error.may_have_acted = failure.may_have_acted;
  return error;
}

}  // namespace vantrel::nodes
