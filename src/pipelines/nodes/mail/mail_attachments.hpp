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
// One attached file as its email lists it; `contents` may be left for `fetch`.
struct ListedAttachment {
  std::string name{};
  std::size_t size = 0;
  std::string contents{};
  std::string ref{};  // what the source knows it by
};
struct AttachmentSource {
  // The email's attachments, in order.
  std::function<std::expected<std::vector<ListedAttachment>, StepError>()> list{};
  // The bytes of a listed attachment that is saved, for a source that lists without them.
  std::function<std::expected<std::string, StepError>(const ListedAttachment&)> fetch{};
};
// The same for any source: a test run lists what it would save from the
// listing alone; a real run has every matching file's bytes before it writes.
std::expected<StepOutput, StepError> save_listed_attachments(RunContext& context, const Json& settings,
                                                             const Json& input, const AttachmentSource& source);

std::expected<StepOutput, StepError> run_mail_attachments(RunContext& context, const Json& settings,
                                                          const Json& input);

}  // namespace vantrel::nodes
