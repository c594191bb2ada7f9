// Attach file (Asana): a file of this computer uploaded to a task. Where the
// file is and how big it is are checked before the user is asked; the very
// file that was checked is read once after the go-ahead.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kAsanaWhichFile[] = "Which file? Give its full path, or put this after a step that has a file.";
constexpr char kAsanaFileTooLarge[] = "Asana takes files up to 100 MB.";

// Control characters, quotes and backslashes would disturb the quoted file name in a multipart
// header.
bool asana_removed_from_name(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'"' || c == U'\\'; }

}  // namespace

// Works on scalar values because the range 0x80 to 0x9f also occurs as bytes inside ordinary
// letters: "ß" is C3 9F in UTF-8, and a test by byte would break it. A name with nothing visible
// left becomes "file".
std::string asana_clean_file_name(std::string_view name) {
  std::u32string kept = utf8_scalars(name);
  std::erase_if(kept, asana_removed_from_name);
  std::string cleaned = scalars_utf8(kept);
  if (trim_unicode_space(cleaned).empty()) return "file";
  return cleaned;
}

// The task's gid travels as a plain form field named "parent", with no file name or type, beside
// the file part. The bytes are taken by value and moved, so a caller that moves them in avoids a
// copy of up to 100 MB.
MultipartBody asana_attachment_body(std::string_view gid, std::string_view file_name, std::string bytes) {
  return MultipartBody{{
      MultipartPart{"parent", std::string(gid), std::nullopt, std::nullopt},
      MultipartPart{"file", std::move(bytes), asana_clean_file_name(file_name), "application/octet-stream"},
  }};
}

std::expected<StepOutput, StepError> asana_attach_file_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAsanaNoAccountStep));
  auto gid = asana_task_from_settings(settings, input);
  if (!gid) return std::unexpected(std::move(gid.error()));
  const std::string setting = member_text(settings, "path");
  const std::string path_text(trim_unicode_space(render_template(setting, input)));
  // Only absolute paths pass. A relative one would depend on the program's working directory, and
  // "~/a.pdf" is refused too, as nothing here expands it.
  if (path_text.empty() || !path_text.starts_with('/')) return std::unexpected(step_problem(kAsanaWhichFile));
  const std::filesystem::path path(path_text);
  // Comes before stat, so a refused path gets the same answer whether or not the file exists.
  if (auto refusal = check_allowed_path(path)) return std::unexpected(step_problem(std::move(*refusal)));
  struct stat st {};
  // stat follows symbolic links, so the type and size are those of the target.
  if (::stat(path.c_str(), &st) != 0) {
    // errno is taken at once, before another call can overwrite it.
    const std::error_code error(errno, std::system_category());
    return std::unexpected(step_problem(fmt::format("Can't read {}: {}", path_text, error.message())));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(step_problem(path_text + " isn't a file."));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kAsanaAttachmentLimit) return std::unexpected(step_problem(kAsanaFileTooLarge));
  std::string name = path.filename().native();
  // File names may hold arbitrary bytes, but this one goes into JSON and the question to the user,
  // which need valid UTF-8.
  if (name.empty() || !is_valid_utf8(name)) name = "file";

  // A path that came from the step before (a message anyone could send)
  // always asks: it could name any file of the user's.
  Json gate_settings = settings;
  // Looks at the setting as written, not the filled-in path, since only that shows whether a
  // template was used. The change is made to a copy, and a path typed out in full keeps the user's
  // own confirm setting.
  if (!template_names(setting).empty() && gate_settings.is_object()) gate_settings["confirm"] = true;
  auto link = std::make_shared<const ApprovalLink>(
      [url = asana_task_link(*gid, task_ref_candidates(settings, "task", input))](const Json&) {
        return std::optional<std::string>(url);
      });
  ConfirmOutcome gate = confirm_or_practice(context, gate_settings, true, "Attach this file in Asana?",
                                            fmt::format("{} \u2192 task {}", name, *gid),
                                            Json{{"task", *gid}, {"file", name}, {"path", path_text}, {"size", size}},
                                            std::move(link));
  // A stop already carries the step's result, so nothing below is read or uploaded.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);

  // The path rule and the size limit are applied again, because the file may have changed while
  // the question was open.
  auto file = read_checked_file(path, kAsanaAttachmentLimit, check_allowed_path);
  if (!file) {
    using Failure = FileReadFailure::Kind;
    // Each kind must return here: one without a case would go on to use the bytes of a failed
    // read.
    switch (file.error().kind) {
      case Failure::refused:
        return std::unexpected(step_problem(file.error().detail));
      case Failure::not_a_file:
        return std::unexpected(step_problem(path_text + " isn't a file."));
      case Failure::too_large:
        return std::unexpected(step_problem(kAsanaFileTooLarge));
      case Failure::missing:
      case Failure::unreadable:
        return std::unexpected(cant_read_file_error(path, file.error().detail));
    }
  }
  auto url = asana_url({"attachments"});
  if (!url) return std::unexpected(http_error_to_step_error(std::move(url.error())));
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  // Moves the bytes out, so the file's contents can't be used after this line.
  request.body = asana_attachment_body(*gid, name, std::move(file->bytes));
  auto answer = request_json(*context.host, *context.account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  // A field missing from the answer becomes null, so the attachment keeps its three keys even when
  // the answer is incomplete.
  const auto data = [&](std::string_view key) {
    const Json* value = member_at(*answer, {"data", key});
    return value != nullptr ? *value : Json(nullptr);
  };
  // Members of an object input are passed on, with any earlier "attachment" replaced. Any other
  // input, such as a string, is replaced by an object holding the task's gid.
  Json output = input.is_object() ? input : Json{{"gid", *gid}};
  output["attachment"] = {{"gid", data("gid")}, {"name", data("name")}, {"url", data("permanent_url")}};
  return StepOutput{StepOutput::Output{std::move(output)}};
}

}  // namespace vantrel::nodes
