// Files through the user's Telegram bot: a local file sent as a photo or a
// document, and the photo or file of an incoming message saved to a folder.
#pragma once

#include <cstdint>
#include <expected>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr std::uint64_t kTelegramPhotoLimit = 10'485'760;
inline constexpr std::uint64_t kTelegramFileLimit = 52'428'800;
inline constexpr std::uint64_t kTelegramDownloadLimit = 20'971'520;
inline constexpr char kTelegramPhotoTooLarge[] = "Telegram takes photos up to 10 MB. Use Send file for bigger ones.";
inline constexpr char kTelegramFileTooLarge[] = "Telegram bots can send files up to 50 MB.";
inline constexpr char kTelegramDownloadTooLarge[] = "Telegram lets bots download files up to 20 MB only.";
inline constexpr char kTelegramNoFile[] = "There's no file. Put this after a step that gives one.";
inline constexpr char kTelegramNoFileInMessage[] =
    "That message has no photo or file. Put this after a Telegram trigger.";
inline constexpr char kTelegramNoFilePath[] = "Telegram didn't say where the file is.";
inline constexpr char kTelegramNoBody[] = "Telegram didn't send the file.";
inline constexpr char kTelegramFallbackName[] = "telegram-file";

enum class TelegramUpload { photo, file };

// The name an upload uses when the local path has none.
std::string fallback_file_name();

std::expected<StepOutput, StepError> telegram_send_file(TelegramUpload kind, RunContext& context,
                                                        const Json& settings, const Json& input);
std::expected<StepOutput, StepError> telegram_photo_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> telegram_file_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> telegram_download_file(RunContext& context, const Json& settings,
                                                            const Json& input);

}  // namespace vantrel::nodes
