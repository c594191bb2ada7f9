// IMAP commands of a logged-in session: fetching and flagging messages by
// UID, the folder list with its special-use roles, finding the folder a user
// or a step names, and the one place where codec failures become sentences.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mailbox/imap_codec.hpp"
#include "pipelines/mailbox/mail_error.hpp"

namespace vantrel {

inline constexpr std::chrono::milliseconds kImapFetchLimit{180'000};
inline constexpr std::chrono::milliseconds kImapCommandLimit{60'000};

// Sentences; {} as the comments say.
inline constexpr char kImapConnectionBroke[] = "The connection broke ({}).";  // the I/O error
inline constexpr char kImapHungUp[] = "The mail server hung up.";
inline constexpr char kImapNoMessage[] = "No message was given.";
inline constexpr char kImapTooManyMessages[] = "At most 200 messages at a time.";
inline constexpr char kImapBadFlag[] = "“{}” can't be used as a flag.";  // excerpt of the word
inline constexpr char kImapNoFolderGiven[] = "No folder was given.";
inline constexpr char kImapNoRoleFolder[] =
    "This mailbox has no {} folder Vantrel can find. Choose the folder by name.";  // the role's name
inline constexpr char kImapFolderNotSelectable[] = "“{}” only holds other folders.";      // the folder text
inline constexpr char kImapFolderMissing[] = "There's no folder “{}” in this mailbox any more.";  // the folder text

// Contexts, for classify_imap_error.
inline constexpr char kImapFetchNotSent[] = "The mail server didn't send the messages";
inline constexpr char kImapFetchFailed[] = "Reading messages failed";
inline constexpr char kImapStoreNotSent[] = "The mail server didn't change the flags";
inline constexpr char kImapStoreFailed[] = "Changing flags failed";
inline constexpr char kImapListNotSent[] = "The mail server didn't list its folders";
inline constexpr char kImapListFailed[] = "Reading the folder list failed";

// The three item lists the mailbox operations fetch with.
inline constexpr char kFetchSummary[] = "(UID FLAGS RFC822.SIZE INTERNALDATE)";
inline constexpr char kFetchHeader[] = "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])";
inline constexpr char kFetchWhole[] = "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[])";

enum class SpecialUse : std::uint8_t { inbox, sent, drafts, archive, trash, junk, all, flagged };

struct MailFolder {
  std::string raw_name;      // as the server listed it; what commands use
  std::string display_name;  // decoded; what the user sees and types
  bool selectable = true;
  std::optional<SpecialUse> special_use;

  friend bool operator==(const MailFolder&, const MailFolder&) = default;
};

struct FetchedMessage {
  bool has_date = false;
  std::int64_t date = 0;  // INTERNALDATE, ms since 1970 UTC
  std::vector<std::string> flags;
  std::string raw;  // the whole message, its header, or nothing
  std::uint32_t uid = 0;
  std::uint32_t size = 0;  // RFC822.SIZE, or the length of raw
};

struct SelectedFolder {
  std::string name;  // the server's name
  bool writable = false;
};

// A logged-in IMAP session of one mail account, used by one operation at a
// time. Dropping it closes the connection without LOGOUT.
struct ImapSession {
  ImapCodec connection;
  std::string preset;                 // the account's preset id, "custom" for typed servers
  std::set<std::string> capabilities;  // upper case
  std::optional<std::vector<MailFolder>> folders;  // filled by the first successful LIST
  std::optional<SelectedFolder> selected;
};

// A failure of the codec as the user reads it. `context` names the step,
// without a final full stop.
MailError classify_imap_error(const ImapFailure& failure, std::string_view context);

std::expected<std::string, MailError> uid_set_text(std::span<const std::uint32_t> uids);
std::expected<std::string, MailError> flag_list_text(std::span<const std::string> words);

// `set` from uid_set_text, `items` one of the kFetch lists.
std::expected<std::vector<FetchedMessage>, MailError> uid_fetch(ImapSession& session, std::string_view set,
                                                                std::string_view items,
                                                                std::chrono::milliseconds limit = kImapFetchLimit);
// `item` such as "+FLAGS.SILENT (\Seen)".
std::expected<void, MailError> uid_store(ImapSession& session, std::string_view set, std::string_view item,
                                         std::chrono::milliseconds limit = kImapCommandLimit);
std::expected<std::vector<MailFolder>, MailError> list_folders(ImapSession& session,
                                                               std::chrono::milliseconds limit = kImapCommandLimit);
// The server's name of the folder `text` names: "INBOX", a role word such as
// "\Sent", or a folder's readable name.
std::expected<std::string, MailError> find_folder(ImapSession& session, std::string_view text,
                                                  std::chrono::milliseconds limit = kImapCommandLimit);

std::optional<SpecialUse> special_use_of(std::string_view word);
std::string_view special_use_name(SpecialUse role);

}  // namespace vantrel
