/*
 * Sends local photos and files to Telegram chats, and saves files from Telegram messages into
 * local folders. Both kinds of sending share one routine: it checks the file, passes the
 * confirm-or-practice gate, then reads the file and uploads it as multipart. Downloading asks
 * getFile where the file lies, fetches its bytes and writes them under a newly claimed name. The
 * path checks run more than once, because files and links on disk can change or lead elsewhere
 * between the first look and the use.
 */
#include "pipelines/nodes/telegram/telegram_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/save_folder.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/kit/gated_action.hpp"
#include "pipelines/nodes/local/file_steps.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "pipelines/nodes/telegram/telegram_send.hpp"

namespace vantrel::nodes {
namespace {
namespace tg_files {

namespace fs = std::filesystem;

constexpr std::size_t kCaptionChars = 1023;

// What differs between sending a photo and sending a file; telegram_send_file takes its texts, API
// method, form field and size limit from here.
struct UploadWords {
  const char* word;
  const char* question;
  const char* method;
  const char* field;
  std::uint64_t limit;
  const char* too_large;
};

// The two tables are static, so the returned reference stays valid after the call.
const UploadWords& words_of(TelegramUpload kind) {
  static const UploadWords photo{"photo", "Send a photo on Telegram?", "sendPhoto", "photo", kTelegramPhotoLimit,
                                 kTelegramPhotoTooLarge};
  static const UploadWords file{"file", "Send a file on Telegram?", "sendDocument", "document", kTelegramFileLimit,
                                kTelegramFileTooLarge};
  return kind == TelegramUpload::photo ? photo : file;
}

// A setting of another type reads as empty, the same as a missing one.
std::string setting_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Trimming comes after rendering, so spaces brought in by the input go too and a value of nothing
// but spaces counts as empty.
std::string rendered_trimmed(const Json& settings, std::string_view key, const Json& input) {
  return std::string(trim_unicode_space(render_template(setting_text(settings, key), input)));
}

// For download and disk failures, where another attempt may succeed. The true is what marks the
// error so.
StepError retryable(std::string message) { return StepError{std::nullopt, std::move(message), true}; }

// A chat can be a number or a text. dump would put quotes round a text, so a text is taken out as
// it is, while -1005 becomes "-1005".
std::string recipient_text(const Json& recipient) {
  return recipient.is_string() ? recipient.get<std::string>() : recipient.dump();
}

MultipartPart octet_stream_part(std::string field, std::string bytes, std::string file_name) {
  return MultipartPart{std::move(field), std::move(bytes), std::move(file_name), "application/octet-stream"};
}

// What follows the last "/" or "\", trimmed; nothing when that can't be a
// file's name here (empty, "." or "..", or hidden).
std::optional<std::string> usable_name(std::string_view text) {
  // Both separators are cut whatever the platform: "a/b\c.txt" gives "c.txt", and "docs/" leaves
  // nothing.
  const auto cut = text.find_last_of("/\\");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  const std::string name(trim_unicode_space(text));
  // A zero byte is refused because system calls would end the name there. The leading dot covers
  // ".", ".." and hidden names in one test.
  if (name.empty() || name.starts_with('.') || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

std::optional<fs::path> home_folder() {
  // An empty HOME counts as unset, or it would become an empty path.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

// Rounded up, so a small file doesn't show as 0: 1 byte gives 1, 1024 gives 1 and 1025 gives 2.
std::string kb_text(std::uint64_t size) { return std::to_string(size / 1024 + (size % 1024 ? 1 : 0)); }

// Closes the descriptor on whichever return is taken; a negative one is left alone. It owns the
// descriptor, so a copy would close it twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Must be called right after the failing call, before anything else can set errno.
std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

}  // namespace tg_files
}  // namespace

std::string fallback_file_name() { return "file"; }

std::expected<StepOutput, StepError> telegram_send_file(TelegramUpload kind, RunContext& context,
                                                        const Json& settings, const Json& input) {
  using namespace tg_files;
  const UploadWords& words = words_of(kind);
  if (!context.account) return std::unexpected(step_problem(kTelegramNoBot));
  const std::string path_text = rendered_trimmed(settings, "file", input);
  if (path_text.empty()) return std::unexpected(step_problem(kTelegramNoFile));
  const fs::path path(path_text);
  // Comes before stat, so a refused path isn't looked up and its error doesn't tell whether the
  // file exists.
  if (auto refusal = check_allowed_path(path)) return std::unexpected(step_problem(std::move(*refusal)));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(step_problem(fmt::format("Can't read {}: {}", path_text, errno_code().message())));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(step_problem(path_text + " isn't a file."));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before the gate, so nobody is asked to approve a file that is too large to send.
  if (size > words.limit) return std::unexpected(step_problem(words.too_large));
  std::string file_name = to_valid_utf8(path.filename().native());
  if (file_name.empty()) file_name = fallback_file_name();

  auto recipient = read_telegram_recipient(render_template(setting_text(settings, "to"), input));
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  std::string caption = truncate_with_ellipsis(render_template(setting_text(settings, "caption"), input), kCaptionChars);
  std::string description = fmt::format("Telegram {} to {}: {} ({} KB)", words.word,
                                        telegram_recipient_words(*recipient), file_name, kb_text(size));
  // The gate's answer is read back below by the keys "to" and "caption", so those names must stay
  // in step with the lookups there.
  Json would_do = {{"to", *recipient}, {"file", file_name}, {"path", path_text}, {"size", size}, {"caption", caption}};
  // A path made from what came before (a message anyone could send) always
  // asks: it could name any file of the user's.
  Json gate_settings = settings;
  if (!template_names(setting_text(settings, "file")).empty() && gate_settings.is_object()) {
    gate_settings["confirm"] = true;
  }
  auto gate = confirm_or_practice(context, gate_settings, true, words.question, std::move(description),
                                  std::move(would_do), std::make_shared<const ApprovalLink>(telegram_channel_link));
  // A stop carries the step's output with it, and nothing has been sent at this point.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const Json& confirmed = std::get<ConfirmOutcome::GoAhead>(gate.value).data;
  // Only the caption and the recipient can be changed by the answer. The path and file name stay
  // the ones that were checked and shown in the question.
  if (const Json* edited = find_member(confirmed, "caption"); edited && edited->is_string()) {
    caption = edited->get<std::string>();
  }
  Json to = *recipient;
  if (const Json* edited = find_member(confirmed, "to")) to = *edited;

  // Time may have passed since stat while the step waited for an answer, so the size limit and the
  // path check are applied again as the bytes are read.
  auto file = read_checked_file(path, words.limit, check_allowed_path);
  if (!file) {
    using Failure = FileReadFailure::Kind;
    switch (file.error().kind) {
      case Failure::refused: return std::unexpected(step_problem(file.error().detail));
      case Failure::not_a_file: return std::unexpected(step_problem(path_text + " isn't a file."));
      case Failure::too_large: return std::unexpected(step_problem(words.too_large));
      case Failure::missing:
      case Failure::unreadable: return std::unexpected(cant_read_file_error(path, file.error().detail));
    }
  }
  std::vector<MultipartPart> parts = {MultipartPart{"chat_id", recipient_text(to), std::nullopt, std::nullopt}};
  // An empty caption is left out of the form altogether.
  if (!caption.empty()) parts.push_back(MultipartPart{"caption", caption, std::nullopt, std::nullopt});
  parts.push_back(octet_stream_part(words.field, std::move(file->bytes), file_name));
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(kTelegramBotApiBase) + words.method;
  request.body = MultipartBody{std::move(parts)};
  auto sent = telegram_result_request(context, std::move(request));
  if (!sent) return std::unexpected(http_error_to_step_error(std::move(sent.error())));
  const Json* id = find_member(*sent, "message_id");
  Json output = output_with_input(input);
  // The step passes its input on and adds "sent" to it. A missing message id becomes null, since
  // the request has already succeeded.
  output["sent"] = {{"messageId", id ? *id : Json()}, {"file", file_name}};
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::expected<StepOutput, StepError> telegram_photo_run(RunContext& context, const Json& settings, const Json& input) {
  return telegram_send_file(TelegramUpload::photo, context, settings, input);
}

std::expected<StepOutput, StepError> telegram_file_run(RunContext& context, const Json& settings, const Json& input) {
  return telegram_send_file(TelegramUpload::file, context, settings, input);
}

std::expected<StepOutput, StepError> telegram_download_file(RunContext& context, const Json& settings,
                                                            const Json& input) {
  using namespace tg_files;
  if (!context.account) return std::unexpected(step_problem(kTelegramNoBot));
  const std::string file_id = rendered_trimmed(settings, "file", input);
  if (file_id.empty()) return std::unexpected(step_problem(kTelegramNoFileInMessage));
  const std::string folder_setting = setting_text(settings, "folder");
  const fs::path folder = expand_home_path(render_template(folder_setting, input));
  const bool folder_from_fields = !template_names(folder_setting).empty();
  const auto home = home_folder();
  // Applies only when the folder setting contains template fields: a folder written out in full
  // may lie outside HOME. With HOME unset, a folder made from fields is refused wherever it
  // points.
  auto outside_home = [&](const fs::path& where) { return folder_from_fields && (!home || !path_inside(where, *home)); };
  if (outside_home(folder)) {
    return std::unexpected(step_problem(fmt::format(kFieldsFolderOutsideHome, shown_path(folder))));
  }
  // Both folder checks on the written path come before the first request, so a refused folder
  // costs no call to Telegram.
  if (auto refusal = check_allowed_path(folder)) return std::unexpected(step_problem(std::move(*refusal)));

  HttpRequest ask;
  ask.method = "POST";
  ask.url = std::string(kTelegramBotApiBase) + "getFile";
  ask.body = JsonBody{Json{{"file_id", file_id}}};
  auto described = telegram_result_request(context, std::move(ask));
  if (!described) return std::unexpected(http_error_to_step_error(std::move(described.error())));
  const Json* file_size = find_member(*described, "file_size");
  // The sign is tested first because a negative number read as unsigned turns huge and would count
  // as too large. A size that is missing or isn't an integer doesn't stop the step here.
  if (file_size && file_size->is_number_integer() && file_size->get<std::int64_t>() > 0 &&
      file_size->get<std::uint64_t>() > kTelegramDownloadLimit) {
    return std::unexpected(step_problem(kTelegramDownloadTooLarge));
  }
  const Json* file_path = find_member(*described, "file_path");
  if (!file_path || !file_path->is_string()) return std::unexpected(step_problem(kTelegramNoFilePath));
  // The "name" setting comes first, then the last part of Telegram's path, then the fixed
  // fallback. With no name set, "photos/file_7.jpg" is saved as "file_7.jpg".
  const std::string name = usable_name(render_template(setting_text(settings, "name"), input))
                               .value_or(usable_name(file_path->get<std::string>()).value_or(kTelegramFallbackName));
  // A dry run has asked getFile, so it can show the name and size, but it stops before fetching
  // the bytes or creating the folder. The path shown is the one free now; a real run claims its
  // own.
  if (context.dry_run) {
    Json out = {{"dryRun", true},
                {"wouldSave", shown_path(unique_file_path(folder, name))},
                {"size", file_size ? *file_size : Json()}};
    return StepOutput{StepOutput::Output{std::move(out)}};
  }

  HttpRequest download;
  download.url = std::string(kTelegramBotApiBase) + "file/" + file_path->get<std::string>();
  // The accounts road reads at most the 20 MiB Telegram allows, and keeps
  // the bytes as they came.
  auto got = context.host->send_request(*context.account, std::move(download));
  if (!got) return std::unexpected(http_error_to_step_error(std::move(got.error())));
  // An empty body counts as a failed download, so no empty file is left on disk.
  if (!got->text || got->text->empty()) return std::unexpected(retryable(kTelegramNoBody));
  const std::string& bytes = *got->text;

  std::error_code error;
  // The folder has to exist before realpath below can resolve it.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(retryable(couldnt_create_message(folder, error)));
  // The folder as the system resolves it is what the checks must see: a link
  // on the way can't lead the file into hidden folders or out of HOME.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(retryable(couldnt_create_message(folder, errno_code())));
  const fs::path resolved(real.get());
  if (auto refusal = check_allowed_path(resolved)) return std::unexpected(step_problem(std::move(*refusal)));
  if (folder_from_fields) {
    // HOME is resolved too, so that like is compared with like: if /home/me links to /data/me, the
    // folder resolves to /data/me/in and wouldn't seem to lie under /home/me. The optional holds a
    // value here, since outside_home has already refused field-made folders without one.
    std::unique_ptr<char, decltype(&std::free)> real_home(::realpath(home->c_str(), nullptr), &std::free);
    if (!real_home || !path_inside(resolved, fs::path(real_home.get()))) {
      return std::unexpected(step_problem(fmt::format(kFieldsFolderOutsideHome, shown_path(folder))));
    }
  }
  // Opened by the resolved path that was just checked, not the one in the settings. The removal
  // after a failed write works from this descriptor, so it stays in this folder even if the path
  // changes meanwhile.
  FdCloser dir{::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(retryable(couldnt_create_message(folder, errno_code())));
  auto claimed = claim_numbered_file(dir.fd, folder, name);
  if (!claimed) return std::unexpected(retryable(couldnt_save_message(claimed.error().path, claimed.error().error)));
  FdCloser file{claimed->fd};
  if (!write_all(file.fd, bytes)) {
    // The error is saved first because unlinkat can overwrite errno. The half-written file is then
    // removed, so that a retry doesn't leave partial copies behind.
    const std::error_code failed = errno_code();
    ::unlinkat(dir.fd, claimed->path.filename().c_str(), 0);
    return std::unexpected(retryable(couldnt_save_message(claimed->path, failed)));
  }
  // The record uses the claimed path, which can differ from the wished-for name when that one was
  // taken.
  const FileRecord record = file_fields(claimed->path, bytes.size(), "downloaded", context.attempt_ms);
  return StepOutput{StepOutput::Output{file_record_json(record)}};
}

}  // namespace vantrel::nodes
