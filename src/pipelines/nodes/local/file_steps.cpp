/*
 * Reads, writes and moves files for pipeline steps, with the path and name helpers these need. A
 * run renders its settings against the input, turns them into a path and has check_allowed_path
 * approve it before any content is read or anything is changed. Writing and moving then share one
 * order: stop here on a dry run, make the folder, resolve its links and check again, and only then
 * take a name in it. Nothing is kept between runs; a finished write is reported to the host so
 * that it can be undone.
 */
#include "pipelines/nodes/local/file_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/save_folder.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it on every way out of a function. It can't be copied, since two
// owners would close the same number twice, and the second close could hit a file opened since.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno as it stands, so it has to run before another call can change it.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// For failures of the system, such as an open or a write that didn't work; bad settings and bad
// input go through step_problem instead.
StepError retryable(std::string message) { return StepError{std::nullopt, std::move(message), true}; }

// A setting that is missing, not text or only spaces counts as not set, and the fallback is
// rendered in its place. With the fallback "{{path}}", a path setting of "  " gives the path from
// the input; without a fallback the result is empty.
std::string rendered(const Json& settings, std::string_view key, const Json& input,
                     std::string_view fallback = {}) {
  const Json* value = find_member(settings, key);
  if (value && value->is_string() && !trim_unicode_space(value->get_ref<const std::string&>()).empty()) {
    return render_template(value->get_ref<const std::string&>(), input);
  }
  return fallback.empty() ? std::string() : render_template(fallback, input);
}

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// Cuts only the front: "  a b " becomes "a b ". The trimmed view lies inside text, so the distance
// between their starts is the number of bytes to drop.
std::string trim_start(std::string_view text) {
  const std::string_view kept = trim_unicode_space(text);
  if (kept.empty()) return {};
  return std::string(text.substr(static_cast<std::size_t>(kept.data() - text.data())));
}
// Cuts only the back: "  a b " becomes "  a b". The length kept is the space in front plus the
// trimmed part.
std::string trim_end(std::string_view text) {
  const std::string_view kept = trim_unicode_space(text);
  if (kept.empty()) return {};
  return std::string(text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size()));
}

// The folder as the system resolves it, which is what the path check must
// see: a link inside the folder's path can't lead a step into hidden folders.
std::expected<fs::path, StepError> resolved_allowed_folder(const fs::path& folder) {
  // With no buffer given, realpath allocates the result, which has to go back through free. It
  // fails unless the whole path exists, so a folder that may be missing goes through ensure_folder
  // first.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(retryable(fmt::format("Couldn't open {}: {}", folder.string(), last_error().message())));
  fs::path resolved(real.get());
  if (auto refusal = check_allowed_path(resolved)) return std::unexpected(step_problem(std::move(*refusal)));
  return resolved;
}

// A missing folder made (with its parents) unless createFolder is false.
std::expected<void, StepError> ensure_folder(const fs::path& folder, const Json& settings) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return {};
  if (bool_member(settings, "createFolder") == false) {
    return std::unexpected(step_problem(fmt::format("{} doesn't exist.", folder.string())));
  }
  // Reached when the folder is missing or couldn't be looked at; in the second case this call
  // brings back the error to report.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(retryable(couldnt_create_message(folder, error)));
  return {};
}

// A NUL would cut the name short in the system calls and a slash would lead into another folder.
// The backslash is refused too, although Linux allows it in names.
bool is_bad_file_name(std::string_view name) {
  return name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos;
}

// The second half of move_file, for a target on another file system. It fills a temporary file,
// renames it to the target and removes the source last, so a failure before that last step leaves
// the source where it was.
std::expected<void, std::error_code> copy_across(const fs::path& source, const fs::path& target) {
  // O_NOFOLLOW makes the open fail when the source name itself is a link, so what gets copied is
  // the file under that name.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return std::unexpected(last_error());
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return std::unexpected(last_error());
  const fs::path folder = target.parent_path();
  fs::path temp;
  int out_fd = -1;
  for (int attempt = 0; attempt < 100 && out_fd < 0; ++attempt) {
    // The temporary file sits in the target's own folder because the rename below only works
    // within one file system. Process 42 tries .vantrel-move-42-0, then .vantrel-move-42-1 and so
    // on.
    temp = folder / fmt::format(".vantrel-move-{}-{}", ::getpid(), attempt);
    // O_EXCL refuses a name in use, so the copy never writes into a file that was there before.
    // The source's permission bits are asked for, less what the umask takes away.
    out_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (out_fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (out_fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  Fd out(out_fd);
  // From here on the temporary file exists, and a failure up to and including the rename has to
  // remove it. The error comes in as a value, read before unlink can change errno.
  auto give_up = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      return give_up(last_error());
    }
    if (got == 0) break;
    if (!write_all(out.fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return give_up(last_error());
  }
  // Content must reach the disk before the rename and the removal of the source; otherwise a crash
  // could leave the target's name on an incomplete file with the source already gone.
  if (::fsync(out.fd) != 0) return give_up(last_error());
  // A target that appeared during the copy makes this fail with EEXIST instead of being replaced.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return give_up(last_error());
  }
  if (::unlink(source.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// The record's fields come first; a key in extra that the record already has replaces its value.
Json with_members(const FileRecord& record, std::initializer_list<std::pair<const char*, Json>> extra) {
  Json out = file_record_json(record);
  for (const auto& [key, value] : extra) out[key] = value;
  return out;
}

}  // namespace

fs::path expand_home_path(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  const char* home = std::getenv("HOME");
  // With HOME as /home/ann, "~/Notes" becomes /home/ann/Notes. "~ann/Notes" matches neither form
  // and stays as typed.
  if (home && *home) {
    if (trimmed == "~") return fs::path(home);
    if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
      return fs::path(home) / fs::path(std::string(trimmed.substr(2)));
    }
  }
  return fs::path(std::string(trimmed));
}

bool has_name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // Counted in characters rather than bytes, so ten Cyrillic letters still fit. "Meeting 3.30 pm"
  // has no extension, because what follows the dot contains a space.
  const std::u32string ext = utf8_scalars(name.substr(dot + 1));
  if (ext.empty() || ext.size() > 10) return false;
  for (char32_t c : ext) {
    // Letters and digits of any script: anything but ASCII that isn't one,
    // space, punctuation or the replacement of a broken sequence.
    const bool ascii_ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (c < 0x80 ? !ascii_ok : (c == 0xFFFD || is_unicode_space(c))) return false;
  }
  return true;
}

std::uint64_t file_time_ms(const struct timespec& time) {
  // A negative time would wrap to a huge number in the unsigned result. The nanoseconds are cut,
  // not rounded: 1 s and 999,999,999 ns give 1999.
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

std::expected<void, std::error_code> move_file(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only a move between file systems goes on to the copy. A taken target is reported as EEXIST
  // right here.
  if (errno != EXDEV) return std::unexpected(last_error());
  return copy_across(source, target);
}

std::string move_error_text(std::error_code error) { return "Couldn't move the file: " + error.message(); }

// Only a file that couldn't be read is answered as retryable; the other kinds of failure, and
// content that isn't text, are problems with the step.
std::expected<StepOutput, StepError> file_read_run(RunContext& context, const Json& settings, const Json& input) {
  const std::string text = rendered(settings, "path", input, "{{path}}");
  if (blank(text)) {
    return std::unexpected(step_problem("There's no file to read. Set a path, or connect this after a Folder watcher."));
  }
  // The path bytes handed on with the input come first, since a name that isn't UTF-8 can't be
  // opened by its shown text. Without them the text is taken as a typed path.
  const fs::path path = handed_path_bytes(input, text).value_or(expand_home_path(text));
  if (auto refusal = check_allowed_path(path)) return std::unexpected(step_problem(std::move(*refusal)));
  // The reader gets the same check to apply itself, besides the one just made on the path as
  // given.
  auto file = read_checked_file(path, kReadFileLimit, check_allowed_path);
  if (!file) {
    using Kind = FileReadFailure::Kind;
    const FileReadFailure& failure = file.error();
    switch (failure.kind) {
      case Kind::missing: return std::unexpected(step_problem(fmt::format("{} isn't there.", shown_path(path))));
      case Kind::refused: return std::unexpected(step_problem(failure.detail));
      case Kind::not_a_file: return std::unexpected(step_problem(fmt::format("{} isn't a file.", shown_path(path))));
      case Kind::too_large:
        return std::unexpected(step_problem(fmt::format("{} is {} KB; Vantrel reads text files up to {} KB.",
                                                        shown_path(path), failure.size / 1024, kReadFileLimit / 1024)));
      case Kind::unreadable: return std::unexpected(retryable("Couldn't read the file: " + failure.detail));
    }
  }
  // The content goes into a JSON string, which has to be UTF-8.
  if (!is_valid_utf8(file->bytes)) {
    return std::unexpected(step_problem(fmt::format("{} isn't a text file (or not UTF-8 text).", shown_path(path))));
  }
  const FileRecord record = file_fields(path, file->size, "read", context.attempt_ms);
  // Has to come before the bytes are moved into the output. It counts characters while the
  // record's size counts bytes: "é" is 1 and 2.
  const std::size_t chars = scalar_count(file->bytes);
  return StepOutput{StepOutput::Output{with_members(record, {{"chars", chars}, {"text", std::move(file->bytes)}})}};
}

std::expected<StepOutput, StepError> file_write_run(RunContext& context, const Json& settings, const Json& input) {
  const std::string folder_text = rendered(settings, "folder", input);
  if (blank(folder_text)) return std::unexpected(step_problem("Choose a folder to write into."));
  const fs::path folder = expand_home_path(folder_text);
  // There is no folder a relative path could start from here, so "Notes" is refused while
  // "~/Notes" passes once expanded.
  if (folder.empty() || !folder.native().starts_with('/')) {
    return std::unexpected(step_problem(fmt::format(kNotAFullFolderPath, folder_text)));
  }
  if (auto refusal = check_allowed_path(folder)) return std::unexpected(step_problem(std::move(*refusal)));

  std::string name(trim_unicode_space(rendered(settings, "name", input)));
  if (name.empty()) name = "Note from Vantrel";
  // A blank name ends up as "Note from Vantrel.txt", and "Meeting 3.30 pm" as "Meeting 3.30
  // pm.txt".
  if (!has_name_extension(name)) name += ".txt";
  if (name.starts_with('.') || is_bad_file_name(name)) {
    return std::unexpected(
        step_problem(fmt::format("“{}” can't be a file name (no slashes, not starting with a dot).", name)));
  }
  const std::string text = rendered(settings, "text", input);
  const std::size_t chars = scalar_count(text);
  if (chars > kWriteTextLimit) {
    return std::unexpected(step_problem("That text is too long to write (over a million characters)."));
  }
  // Returns before the folder is made, so a dry run changes nothing on the disk. The name shown is
  // the one free at this moment; a real run claims its own.
  if (context.dry_run) {
    const FileRecord record = file_fields(unique_file_path(folder, name), text.size(), "written", context.attempt_ms);
    return StepOutput{StepOutput::Output{with_members(record, {{"chars", chars}, {"dryRun", true}})}};
  }

  // The order matters: the folder must exist before it can be resolved, and the resolved path must
  // pass the check before a file is made in it.
  if (auto made = ensure_folder(folder, settings); !made) return std::unexpected(made.error());
  auto resolved = resolved_allowed_folder(folder);
  if (!resolved) return std::unexpected(resolved.error());
  Fd dir(::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(retryable(couldnt_create_message(folder / name, last_error())));

  // The name is claimed by the open itself, so a file that appears meanwhile
  // is never opened, and a link planted under the name isn't followed.
  auto claimed = claim_numbered_file(dir.fd, folder, name);
  if (!claimed) return std::unexpected(retryable(couldnt_create_message(claimed.error().path, claimed.error().error)));
  const fs::path target = claimed->path;
  // Takes over the claimed descriptor, so it is closed on every return below.
  Fd file(claimed->fd);
  if (!write_all(file.fd, text)) {
    return std::unexpected(retryable(fmt::format("Couldn't write {}: {}", target.string(), last_error().message())));
  }
  struct stat st;
  // Read from the open file after the write, so the undo gets the size and time of the finished
  // file. When this fails, or there is no host, the step still succeeds without an undo.
  if (::fstat(file.fd, &st) == 0 && context.host) {
    // The undo gets the resolved path, while the output below shows the folder as the settings
    // named it.
    const fs::path canonical = *resolved / target.filename();
    context.host->record_undo(context.run_id, context.node_id,
                              UndoFile{file_time_ms(st.st_mtim), canonical.string(), static_cast<std::uint64_t>(st.st_size)});
  }
  const FileRecord record = file_fields(target, text.size(), "written", context.attempt_ms);
  return StepOutput{StepOutput::Output{with_members(record, {{"chars", chars}})}};
}

std::expected<StepOutput, StepError> file_move_run(RunContext& context, const Json& settings, const Json& input) {
  const Json* path_member = find_member(input, "path");
  if (!path_member || !path_member->is_string() || path_member->get_ref<const std::string&>().empty()) {
    return std::unexpected(step_problem("There's no file to move. Connect this after a Folder watcher."));
  }
  const std::string& shown_source = path_member->get_ref<const std::string&>();
  // The path comes straight from the input, not from a setting, so neither "{{...}}" nor "~" is
  // expanded in it.
  const fs::path source = handed_path_bytes(input, shown_source).value_or(fs::path(shown_source));
  struct stat source_st;
  if (::stat(source.c_str(), &source_st) != 0 || !S_ISREG(source_st.st_mode)) {
    return std::unexpected(step_problem(fmt::format("{} is no longer there.", shown_path(source))));
  }
  if (auto refusal = check_allowed_path(source)) return std::unexpected(step_problem(std::move(*refusal)));
  const fs::path source_folder = source.parent_path();
  // The source's folder is checked in its resolved form too, so a link on the way can't bring in a
  // file from a hidden folder.
  if (auto resolved = resolved_allowed_folder(source_folder); !resolved) return std::unexpected(resolved.error());

  const std::string folder_text = rendered(settings, "folder", input);
  // No folder set means the file is renamed where it is.
  fs::path folder = blank(folder_text) ? source_folder : expand_home_path(folder_text);
  // A relative folder starts at the file's own: for /in/scan.pdf, "Done" means /in/Done.
  if (!folder.native().starts_with('/')) folder = source_folder / folder;

  const std::string source_name = source.filename().string();
  const auto source_dot = source_name.rfind('.');
  const bool source_has_ext = source_dot != std::string::npos && source_dot != 0;
  std::string name(trim_unicode_space(rendered(settings, "name", input, "{{name}}")));
  // The name as shown stands for the name on the disk, whatever bytes it has.
  if (name.empty() || name == to_valid_utf8(source_name)) {
    name = source_name;
  } else if (source_has_ext && !has_name_extension(name)) {
    while (name.ends_with('.')) name.pop_back();
    // A new name without an extension keeps the old one: for scan.pdf, "Invoice 7." loses its dot
    // and becomes "Invoice 7.pdf".
    name += source_name.substr(source_dot);
  }
  // Only the outer side of each is trimmed, so a space typed between prefix or suffix and the name
  // stays.
  const std::string prefix = trim_start(rendered(settings, "prefix", input));
  const std::string suffix = trim_end(rendered(settings, "suffix", input));
  const auto dot = name.rfind('.');
  // The suffix goes in front of the last extension: scan.pdf with the prefix "A " and the suffix "
  // old" becomes "A scan old.pdf". A name without an extension gets it at the end.
  const std::string final_name = !suffix.empty() && dot != std::string::npos && dot != 0
                                     ? prefix + name.substr(0, dot) + suffix + name.substr(dot)
                                     : prefix + name + suffix;
  if (final_name.empty() || final_name == "." || final_name == ".." || is_bad_file_name(final_name)) {
    return std::unexpected(step_problem(fmt::format("“{}” can't be a file name (no slashes).", to_valid_utf8(final_name))));
  }

  // Only the exact text "fail" stops at a taken name; a missing or other value keeps both files.
  const bool keep_both = !(find_member(settings, "ifExists") && *find_member(settings, "ifExists") == "fail");
  fs::path target = folder / final_name;
  if (auto refusal = check_allowed_path(target)) return std::unexpected(step_problem(std::move(*refusal)));
  // Settings that lead back to the file's own path need no move. Without this test the file would
  // be in its own way and get a number.
  const bool same = target.lexically_normal() == source.lexically_normal();
  if (!same) {
    struct stat st;
    if (keep_both) {
      // lstat in the branch below doesn't follow links, so even a link that leads nowhere counts
      // as taken.
      target = unique_file_path(folder, final_name);
    } else if (::lstat(target.c_str(), &st) == 0) {
      return std::unexpected(step_problem(fmt::format("{} already exists.", shown_path(target))));
    }
  }
  // Taken from the stat made before the move, as nothing is left under the source name afterwards.
  const auto size = static_cast<std::uint64_t>(source_st.st_size);
  auto output = [&](const fs::path& where, bool dry) {
    Json out = with_members(file_fields(where, size, "moved", context.attempt_ms), {{"from", shown_path(source)}});
    if (dry) out["dryRun"] = true;
    return StepOutput{StepOutput::Output{std::move(out)}};
  };
  if (context.dry_run) return output(target, true);
  if (same) return output(target, false);

  if (auto made = ensure_folder(folder, settings); !made) return std::unexpected(made.error());
  auto resolved = resolved_allowed_folder(folder);
  if (!resolved) return std::unexpected(resolved.error());
  // A name taken between the check and the move gets the next number (or
  // stops the step); the file there is never replaced.
  for (std::uint64_t n = 1;; ++n) {
    // Counting starts afresh rather than from the target found above, which was only a look at
    // what was free. With "fail" the name stays the same and the loop ends in its first round.
    const std::string candidate = keep_both ? numbered_file_name(final_name, n) : final_name;
    auto moved = move_file(source, *resolved / candidate);
    // The move uses the resolved folder, but the output names the folder as the settings gave it.
    if (moved) return output(folder / candidate, false);
    if (moved.error() != std::errc::file_exists) return std::unexpected(retryable(move_error_text(moved.error())));
    if (!keep_both) return std::unexpected(step_problem(fmt::format("{} already exists.", shown_path(target))));
  }
}

}  // namespace vantrel::nodes
