// Opening an IMAP session: the greeting, what the server supports, the
// password login; then the account's folders and opening one of them. Every
// step has its own time limit, so a silent server never holds the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mailbox/imap.hpp"
#include "pipelines/mailbox/tls.hpp"

namespace vantrel {

inline constexpr char kImapTurnedAway[] = "The mail server turned the connection away: {}";  // excerpt
inline constexpr char kImapOddGreeting[] = "The mail server greeted in a way Vantrel doesn't expect.";
inline constexpr char kImapNoCapabilities[] = "The mail server didn't say what it supports.";
inline constexpr char kImapLoginDisabled[] = "The mail server doesn't allow a password login here.";
inline constexpr char kImapBusy[] = "The mail server is busy: {}";  // excerpt
inline constexpr char kImapGmailHint[] =
    "Check that 2-Step Verification is on and that you pasted an app password, not your Google password.";
inline constexpr char kImapLoginRefused[] = "The mail server didn't accept the address and password.";
inline constexpr char kImapLoginFailed[] = "Logging in failed";
inline constexpr char kImapSelectFailed[] = "The mail server didn't open the folder";

// The limits of each step; tests shorten them.
struct ImapLimits {
  std::chrono::milliseconds step{60'000};    // greeting, capabilities, login, most commands
  std::chrono::milliseconds fetch{180'000};  // UID FETCH and APPEND
  std::chrono::milliseconds logout{5'000};
  MailConnectLimits connect;
};

struct FolderStatus {
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint64_t> highest_modseq;
};

struct MailFolderEntry {
  std::string name;
  bool selectable = true;
  std::optional<SpecialUse> special_use;

  friend bool operator==(const MailFolderEntry&, const MailFolderEntry&) = default;
};

// A capability word as the session keeps it: ASCII upper case.
std::string capability_name(std::string_view word);

std::expected<ImapSession, MailError> open_imap_session(const MailSettings& settings,
                                                        std::optional<std::string_view> pinned,
                                                        std::string_view password, const ImapLimits& limits = {});
std::expected<std::vector<MailFolderEntry>, MailError> list_mail_folders(ImapSession& session,
                                                                         const ImapLimits& limits = {});
// `folder` as a user or a step names it; EXAMINE unless `writable`.
std::expected<FolderStatus, MailError> select_mail_folder(ImapSession& session, std::string_view folder,
                                                          bool writable, const ImapLimits& limits = {});
// LOGOUT within the limit, whatever comes of it; then the connection closes.
void logout_imap_session(ImapSession session, const ImapLimits& limits = {});

}  // namespace vantrel
