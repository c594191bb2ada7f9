// The mailbox requests mail steps send through the host, their answers, and
// what each does on the account's IMAP session (or, for Send, over SMTP).
// Requests and replies travel through the host as JSON; the reader and
// writer here are the only ones of that form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "pipelines/mailbox/session.hpp"
#include "pipelines/mailbox/smtp.hpp"

namespace vantrel {

inline constexpr char kMailNoUidValidity[] =
    "The mail server doesn't give messages lasting numbers (UIDVALIDITY), so Vantrel can't tell new mail apart.";
inline constexpr char kMailBadMessageId[] = "That Message-ID can't be searched for.";
inline constexpr char kMailNoSafeMove[] =
    "This mail server can't move single messages safely (no MOVE or UIDPLUS), so Vantrel doesn't try.";
inline constexpr char kMailSearchFailed[] = "The mail server didn't search the folder";
inline constexpr char kMailMoveFailed[] = "The mail server didn't move the message";
inline constexpr char kMailCopyFailed[] = "The mail server didn't copy the message";
inline constexpr char kMailExpungeNotSent[] = "The mail server didn't remove the original";
inline constexpr char kMailExpungeFailed[] = "Removing the original failed";
inline constexpr char kMailAppendFailed[] = "The mail server didn't store the message";
inline constexpr char kMailBadRequest[] = "That mailbox request can't be read ({}).";  // the reader's words

// Whole messages up to this size are fetched; larger ones come with flags,
// size and date only.
inline constexpr std::uint32_t kWholeMessageLimit = 40u << 20;
// What one UID FETCH of whole messages may add up to.
inline constexpr std::uint64_t kWholeFetchBatch = std::uint64_t{64} << 20;
inline constexpr auto kSessionReuse = std::chrono::seconds(20);

namespace mailbox {
struct Address {};
struct ListFolders {};
struct NewMail {
  std::string folder;
  std::uint64_t limit = 0;
  std::uint32_t since_uid = 0;
};
struct Fetch {
  std::string folder;
  std::vector<std::uint32_t> uids;
  bool full = false;
};
struct Search {
  std::string folder;
  std::optional<std::string> message_id;
};
struct SetFlags {
  std::string folder;
  std::vector<std::uint32_t> uids;
  std::vector<std::string> flags;
  bool add = true;
};
struct Move {
  std::string folder;
  std::vector<std::uint32_t> uids;
  std::string destination;
};
struct Append {
  std::string folder;
  std::vector<std::string> flags;
  std::string message;
};
struct Send {
  std::string from;
  std::vector<std::string> recipients;
  std::string message;
};

struct NewMailReply {
  std::optional<std::uint64_t> highest_modseq;
  std::vector<std::uint32_t> uids;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::uint32_t exists = 0;
  bool more = false;
};
struct AddressReply {
  std::string address;
};
struct FoldersReply {
  std::vector<MailFolderEntry> folders;
};
struct MessagesReply {
  std::vector<FetchedMessage> messages;
};
struct UidsReply {
  std::vector<std::uint32_t> uids;
};
struct Done {};
}  // namespace mailbox

using MailboxRequest = std::variant<mailbox::Address, mailbox::ListFolders, mailbox::NewMail, mailbox::Fetch,
                                    mailbox::Search, mailbox::SetFlags, mailbox::Move, mailbox::Append,
                                    mailbox::Send>;
using MailboxReply = std::variant<mailbox::NewMailReply, mailbox::AddressReply, mailbox::FoldersReply,
                                  mailbox::MessagesReply, mailbox::UidsReply, mailbox::Done>;

// One account's place in the pool. Only the task serving the slot's queue
// touches these.
struct PoolSlot {
  std::optional<ImapSession> session;
  std::optional<Clock::Monotonic> last_used;  // end of the last request
  std::array<unsigned char, 32> fingerprint{};
  std::uint64_t logins = 0;  // sessions opened on this slot
};

// SHA-256 of the settings' JSON, a zero byte and the password.
std::array<unsigned char, 32> session_fingerprint(const MailSettings& settings, std::string_view password);

struct MailboxContext {
  const MailSettings& settings;
  std::string_view password;
  std::optional<std::string_view> pinned;
  Clock::Monotonic now;
  const ImapLimits& limits;
  const SmtpLimits& smtp;
};

std::expected<MailboxReply, MailError> run_mailbox_request(const MailboxRequest& request, PoolSlot& slot,
                                                           const MailboxContext& context);

// The host's JSON form: {"kind": "newMail", ...}; message bytes as JSON binary.
std::expected<MailboxRequest, std::string> read_mailbox_request(const Json& json);
Json mailbox_request_json(const MailboxRequest& request);
Json mailbox_reply_json(MailboxReply reply);
// The kind word of a request's JSON, or empty.
std::string mailbox_request_kind(const Json& json);

}  // namespace vantrel
