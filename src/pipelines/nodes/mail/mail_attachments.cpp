/*
 * Works out which attachments of an email to save and where, then writes them, or in a test run
 * lists the paths it would use. run_mail_attachments checks the account and hands fetch_email_text
 * to save_email_attachments, which wraps fetching, parsing and name filtering into a source.
 * save_attachment_files checks the folder, calls that source once and goes through the files in
 * order. The first failure ends the step with an error and no list of files.
 */
#include "pipelines/nodes/mail/mail_attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/local/file_steps.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"
#include "pipelines/nodes/mail/mail_changes.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"
#include "pipelines/nodes/mail/raw_message.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAttachmentFallbackName = "attachment";

bool path_taken(const fs::path& path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling symbolic link still counts as taken. Any failure,
  // such as a missing folder, counts as free.
  return ::lstat(path.c_str(), &st) == 0;
}

// The path a test run shows: free on the disk and not shown already.
fs::path planned_attachment_path(const fs::path& folder, const std::string& name, std::vector<fs::path>& planned) {
  // A test run writes nothing, so the disk alone can't show a clash between two attachments both
  // called a.pdf: the second finds the first in planned and moves on to the next number.
  for (std::uint64_t n = 1;; ++n) {
    fs::path path = folder / numbered_file_name(name, n);
    if (!path_taken(path) && std::find(planned.begin(), planned.end(), path) == planned.end()) {
      planned.push_back(path);
      return path;
    }
  }
}

Json attachment_entry(const fs::path& path, std::string name, std::size_t size) {
  // Names on disk may hold bytes that aren't UTF-8, and nlohmann's dump throws on those by
  // default.
  return Json{{"path", to_valid_utf8(path.native())}, {"name", to_valid_utf8(name)}, {"size", size}};
}

}  // namespace

std::string folder_field_text(std::string value) {
  for (char& c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; the cast
    // keeps UTF-8 letters whole. “a/b” becomes “a_b”, and a value of just “..” becomes “_”.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  if (value == "." || value == "..") return "_";
  return value;
}

std::expected<StepOutput, StepError> run_mail_attachments(RunContext& context, const Json& settings,
                                                          const Json& input) {
  // save_email_attachments dereferences context.account, so this check has to come first.
  if (!has_mail_account(context)) return std::unexpected(step_problem(kMailNoMailbox));
  return save_email_attachments(context, settings, input, fetch_email_text);
}

std::expected<StepOutput, StepError> save_email_attachments(RunContext& context, const Json& settings,
                                                            const Json& input, RawEmailFetch fetch) {
  return save_attachment_files(
      context, settings, input,
      [&](std::string_view pattern) -> std::expected<std::vector<RawAttachment>, StepError> {
        auto text = fetch(*context.host, *context.account, input);
        if (!text) return std::unexpected(std::move(text.error()));
        std::vector<RawAttachment> attachments = raw_attachments(*text);
        text->clear();
        // Filtering comes before the limit is checked: of 150 attachments, 90 that match *.pdf are
        // within the 100.
        std::erase_if(attachments, [&](const RawAttachment& a) { return !matches_name_patterns(pattern, a.name); });
        return attachments;
      });
}

std::expected<StepOutput, StepError> save_attachment_files(RunContext& context, const Json& settings,
                                                           const Json& input, const AttachmentSource& source) {
  // folder_field_text is applied to the values of fields, so slashes typed in the setting itself
  // stay.
  const std::string folder_text = render_template(member_text(settings, "folder"), input, folder_field_text);
  if (trim_unicode_space(folder_text).empty()) return std::unexpected(step_problem(kMailNoAttachmentFolder));
  const fs::path folder = expand_home_path(folder_text);
  if (!folder.native().starts_with('/')) {
    return std::unexpected(step_problem(fmt::format(kMailAttachmentFolderNotFull, folder_text)));
  }
  if (auto refusal = check_allowed_path(folder)) return std::unexpected(step_problem(std::move(*refusal)));
  const std::string pattern = member_text(settings, "pattern");

  // The folder checks are done by now, so a wrong setting costs no fetch.
  auto picked = source(pattern);
  if (!picked) return std::unexpected(std::move(picked.error()));
  std::vector<RawAttachment> attachments = std::move(*picked);
  if (attachments.size() > kMailMostAttachments) return std::unexpected(step_problem(kMailTooManyAttachments));

  Json files = Json::array();
  std::vector<fs::path> planned;
  std::optional<FileSaver> saver;
  for (auto& attachment : attachments) {
    const std::string name = saved_file_name(attachment.name, kAttachmentFallbackName);
    // Read now, because contents is emptied after the save and the entry still needs the size.
    const std::size_t size = attachment.contents.size();
    if (context.dry_run) {
      files.push_back(attachment_entry(planned_attachment_path(folder, name, planned), name, size));
      continue;
    }
    // Opened at the first real save, so a test run or an email without a match opens no folder.
    if (!saver) {
      auto opened = FileSaver::open(folder);
      if (!opened) return std::unexpected(StepError{std::nullopt, opened.error().message, opened.error().retryable});
      saver.emplace(std::move(*opened));
    }
    auto saved = saver->save(name, attachment.contents);
    if (!saved) return std::unexpected(StepError{std::nullopt, saved.error().message, saved.error().retryable});
    attachment.contents = {};
    files.push_back(attachment_entry(*saved, saved->filename().native(), size));
  }
  // Braced lists are evaluated left to right, so count is read before files is moved from.
  Json output = {{"count", files.size()}, {"files", std::move(files)}};
  if (context.dry_run) output["dryRun"] = true;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

}  // namespace vantrel::nodes
