// Finding again the email an email-account action was handed: between the
// trigger and the action it may have been moved, deleted or renumbered, so
// the record alone is never trusted. Both lookups only read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kMailNoEmailHere[] =
    "There's no email here. Connect this after an email-account trigger (New email or Email flagged).";
inline constexpr char kMailEmailGone[] = "The email isn't in \u201c{}\u201d any more (it was moved or deleted).";
inline constexpr char kMailEmailTooBig[] = "The email is over 25 MB with its attachments; Vantrel doesn't send it on.";
inline constexpr char kMailEmailEmpty[] = "The mail server gave the email without any text, so there's nothing to use.";
inline constexpr std::size_t kMailFetchTextLimit = 26'214'400;

struct FoundEmail {
  std::string folder;  // the input's, unchanged
  std::uint32_t uid = 0;
};

// By the input's Message-ID when it can be searched for, else by its UID
// while the folder keeps the same UIDVALIDITY.
std::expected<FoundEmail, StepError> locate_email(PipelineHost& host, std::string_view account, const Json& input);
// The whole RFC 5322 text, at most 25 MiB.
std::expected<std::string, StepError> fetch_email_text(PipelineHost& host, std::string_view account,
                                                       const Json& input);

}  // namespace vantrel::nodes
