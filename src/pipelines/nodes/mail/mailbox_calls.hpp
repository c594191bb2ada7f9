// The mailbox requests the email-account steps make through the host, each
// answer read strictly into what the step relies on: an answer of another
// shape than the one asked for is a failure, never taken at its word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/mailbox/operations.hpp"

namespace vantrel::nodes {

inline constexpr char kMailUnexpectedAnswer[] = "The mail server answered something Vantrel didn't ask for.";

// A folder's numbers; `uids` only when the listing was asked for.
struct MailFolderState {
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;  // 0 when the server gives none
  std::uint32_t exists = 0;
  std::optional<std::uint64_t> highest_modseq;
  std::vector<std::uint32_t> uids;  // above the UID asked with, ascending
};

struct MailMessage {
  std::uint32_t uid = 0;
  std::optional<std::int64_t> date;  // INTERNALDATE, ms since 1970
  std::vector<std::string> flags;
  std::uint32_t size = 0;  // RFC822.SIZE
  std::vector<std::uint8_t> raw;  // empty when the bytes weren't delivered

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(raw.data()), raw.size()};
  }
};

template <class T>
using MailResult = std::expected<T, MailFailure>;

// The member when it is a whole number of 32 bits; none for anything else.
std::optional<std::uint32_t> u32_member(const Json& object, std::string_view key);

// The failure of an answer that isn't what was asked for (status 500).
MailFailure unexpected_mail_answer();

// The account's own address; none when the mail layer knows none.
MailResult<std::optional<std::string>> mail_account_address(PipelineHost& host, std::string_view account);
// With `listing`, the folder's UIDs above `since_uid` as well, however many.
MailResult<MailFolderState> mail_folder_state(PipelineHost& host, std::string_view account, std::string_view folder,
                                              std::uint32_t since_uid, bool listing);
MailResult<std::vector<std::uint32_t>> mail_flagged_uids(PipelineHost& host, std::string_view account,
                                                         std::string_view folder);
// UIDs of the folder's messages with that Message-ID, ascending.
MailResult<std::vector<std::uint32_t>> search_message_id(PipelineHost& host, std::string_view account,
                                                         std::string_view folder, std::string_view message_id);
// One entry per UID still in the folder, ascending; `whole` fetches the
// messages, else their header blocks. Nothing is marked read.
MailResult<std::vector<MailMessage>> mail_fetch(PipelineHost& host, std::string_view account, std::string_view folder,
                                                std::vector<std::uint32_t> uids, bool whole);
// A request that answers only that it was done: setFlags, move, append, send.
MailResult<void> mail_change(PipelineHost& host, std::string_view account, const MailboxRequest& request);

// The step has an account to ask about (and a host to ask through).
bool has_mail_account(const RunContext& context);

// The mail layer's retry verdict and wait, kept.
StepError mail_step_error(MailFailure failure);
// The same failure as the slow-down guard reads failures.
HttpError mail_http_error(MailFailure failure);

}  // namespace vantrel::nodes
