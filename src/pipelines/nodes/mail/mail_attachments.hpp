// Saving the attached files of an email-account email into a folder on
// this computer, never replacing a file that is already there.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/mail/raw_message.hpp"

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
// The attachments of the input's email whose names the pattern text lets
// through, with their contents, for a service that hands them out one by one.
using AttachmentSource = std::function<std::expected<std::vector<RawAttachment>, StepError>(std::string_view pattern)>;
std::expected<StepOutput, StepError> save_attachment_files(RunContext& context, const Json& settings,
                                                           const Json& input, const AttachmentSource& source);

std::expected<StepOutput, StepError> run_mail_attachments(RunContext& context, const Json& settings,
                                                          const Json& input);

}  // namespace vantrel::nodes
