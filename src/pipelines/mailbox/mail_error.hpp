// How every step of the mail layer fails: one sentence for the user and a
// kind that tells the caller whether to wait, reconnect or give up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

enum class MailErrorKind : std::uint8_t {
  sign_in_refused = 0,      // the server refused the address and password
  try_later = 1,            // the server is busy or limits the account
  connection_lost = 2,      // the connection ended, broke or fell silent
  certificate_problem = 3,  // the server's or the saved certificate is not acceptable
  not_secure = 4,           // encryption refused, tampering, or a weakening setting
  not_found = 5,            // a folder or message is missing, or nothing was given
  unsupported = 6,          // the server lacks a needed capability
  other = 7,
};

struct MailError {
  std::string message;  // shown unchanged
  MailErrorKind kind = MailErrorKind::other;

  friend bool operator==(const MailError&, const MailError&) = default;
};

inline constexpr char kMailStoppedAnswering[] = "The mail server stopped answering.";

// The form in which server text, and user text quoted back, shows inside a
// sentence: its first line, trimmed, without control characters, at most 200
// characters.
std::string answer_excerpt(std::string_view text);

}  // namespace vantrel
