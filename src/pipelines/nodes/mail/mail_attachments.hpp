// Saving the attached files of an email-account email into a folder on
// this computer, never replacing a file that is already there.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kMailNoAttachmentFolder[] = "Choose a folder to save the attachments in.";
inline constexpr char kMailAttachmentFolderNotFull[] = "\u201c{}\u201d isn't a full folder path (start it with ~/ or /).";
inline constexpr char kMailTooManyAttachments[] =
    "This email has more than 100 attachments to save; Vantrel saves at most 100 from one email.";
inline constexpr std::size_t kMailMostAttachments = 100;

// What a field puts into the folder setting can't add or climb folders.
std::string folder_field_text(std::string value);

// The whole raw message of the input's email, at most 25 MiB.
using RawEmailFetch = std::expected<std::string, StepError> (*)(PipelineHost& host, std::string_view account,
                                                               const Json& input);
// Saves the fetched email's attachments that match the pattern setting into
// the folder setting; the caller has checked the step's account.
std::expected<StepOutput, StepError> save_email_attachments(RunContext& context, const Json& settings,
                                                            const Json& input, RawEmailFetch fetch);

std::expected<StepOutput, StepError> run_mail_attachments(RunContext& context, const Json& settings,
                                                          const Json& input);

}  // namespace vantrel::nodes
