// The OneDrive kinds: paths in the user's own drive and their Graph
// addresses, the item record, the file trigger over Graph's delta query,
// and the upload and download steps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kOneDriveTestNoAccount[] = "Connect this trigger to a Microsoft account's OneDrive.";
inline constexpr char kOneDriveNoFileMatches[] = "No file in this folder matches these settings yet.";
inline constexpr char kOneDriveNoFileHere[] =
    "There's no OneDrive file here. Name one in this step's settings, or connect it after the OneDrive file "
    "trigger.";
inline constexpr std::uint64_t kOneDriveUploadLimit = 104'857'600;
inline constexpr std::uint64_t kOneDriveDownloadLimit = 262'144'000;

// Split at "/", each piece trimmed, empty pieces dropped, joined by "/".
std::string normalize_drive_path(std::string_view text);
// The cleaned path with each piece percent-encoded; a "." or ".." piece is
// refused, since it would lead the request to another Graph address.
std::expected<std::string, StepError> encode_drive_path(std::string_view text);
// A name OneDrive accepts, or "The file needs a name.".
std::expected<std::string, std::string> onedrive_safe_name(std::string_view text);
// The drive item at the path (the drive's top when it is empty).
std::expected<Json, HttpError> onedrive_item_by_path(PipelineHost& host, std::string_view account,
                                                     std::string_view path);
Json onedrive_item_record(const Json& item, std::string_view folder, std::string_view change);

std::unique_ptr<NodeTrigger> onedrive_file_trigger_factory(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> onedrive_file_test_run(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> onedrive_upload_run(RunContext& context, const Json& settings,
                                                         const Json& input);
std::expected<StepOutput, StepError> onedrive_download_run(RunContext& context, const Json& settings,
                                                           const Json& input);

}  // namespace vantrel::nodes
