/*
 * Names, describes, saves and reads the files that pipeline steps handle. Saving runs from
 * FileSaver::open, which resolves and checks the folder and keeps a descriptor on it, to save,
 * which claims a free name through claim_numbered_file relative to that descriptor. Reading goes
 * through read_checked_file, which resolves the path, lets the caller's check judge it, opens it
 * and then confirms what was opened. file_fields splits a path by its text alone, and
 * file_record_json and handed_path_bytes carry paths that aren't valid UTF-8 from one step to the
 * next.
 */
#include "pipelines/kinds/file_helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "migrate.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

// Splits a file name into stem and extension by the usual rule: the text after
// the last dot, unless that dot starts the name or there is none.
std::pair<std::string, std::optional<std::string>> name_stem_and_ext(std::string_view name) {
  // Without this, ".." would split at its second dot into stem "." and an empty extension.
  if (name == "." || name == "..") return {std::string(name), std::nullopt};
  const auto dot = name.rfind('.');
  // ".bashrc" has its only dot at 0 and so no extension; "archive.tar.gz" gives "archive.tar" and
  // "gz". "notes." gives an extension that is present but empty, so numbered_file_name keeps the
  // dot: "notes 2.".
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The parts are views into the text given to path_pieces, so that text must outlive them
// unchanged.
struct PathPieces {
  bool rooted = false;
  std::vector<std::string_view> parts;  // "." only at the start; ".." kept
};

// The components of a path as a path library lists them: repeated and
// trailing slashes collapse, and "." counts only at the start.
PathPieces path_pieces(std::string_view text) {
  PathPieces pieces;
  pieces.rooted = text.starts_with('/');
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t slash = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, slash - i);
    // Empty parts come from doubled or trailing slashes. "./a" keeps its "." because it sits at
    // index 0 of a relative path; "/./a" and "a/./b" lose theirs.
    if (!part.empty() && !(part == "." && (pieces.rooted || !pieces.parts.empty() || i != 0))) {
      pieces.parts.push_back(part);
    }
    i = slash + 1;
  }
  return pieces;
}

std::string read_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes the descriptor on every return from read_checked_file. A copy would close the same
// descriptor twice, so keep it a plain local.
struct CheckedFd {
  int fd = -1;
  ~CheckedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// JSON text has to be UTF-8, so each string goes through to_valid_utf8. That loses the original
// bytes of a badly encoded path, which is why "pathBytes" is added for such a path and
// handed_path_bytes reads it back.
Json file_record_json(const FileRecord& record) {
  Json out{{"path", to_valid_utf8(record.path)}, {"name", to_valid_utf8(record.name)},
           {"stem", to_valid_utf8(record.stem)}, {"ext", to_valid_utf8(record.ext)},
           {"folder", to_valid_utf8(record.folder)}, {"size", record.size},
           {"change", record.change},              {"detectedAt", record.detected_at}};
  // The shown path names no file on the disk; the next step needs the real one.
  if (!is_valid_utf8(record.path)) out["pathBytes"] = base64_encode(record.path);
  return out;
}

std::optional<std::filesystem::path> handed_path_bytes(const Json& input, std::string_view shown) {
  const Json* path = find_member(input, "path");
  const Json* bytes = find_member(input, "pathBytes");
  if (!path || !path->is_string() || *path != shown || !bytes || !bytes->is_string()) return std::nullopt;
  // A NUL inside the decoded bytes would end the path early once c_str() passes it to a system
  // call, so such bytes are turned down along with empty or undecodable ones.
  auto decoded = base64_decode(bytes->get_ref<const std::string&>());
  // Only the path the record shows: an edited "path" goes where it says.
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos || to_valid_utf8(*decoded) != shown) {
    return std::nullopt;
  }
  return std::filesystem::path(std::move(*decoded));
}

std::string shown_path(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

StepError cant_read_file_error(const std::filesystem::path& path, std::string_view error) {
  return StepError{std::nullopt, fmt::format("Can't read {}: {}", shown_path(path), error), true};
}

// Greedy matching with one point of return: on a mismatch the latest "*" takes one more character
// and matching resumes after it. For "a*b" and "axbb", the star first takes "x", then "xb" when
// the name turns out to have a character left, and the last "b" matches. Going back to earlier
// stars is never needed. Both sides are compared as lower-case code points, so "?" stands for one
// character and not one byte.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  const std::u32string p = utf8_scalars(unicode_lower(pattern));
  const std::u32string n = utf8_scalars(unicode_lower(name));
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::u32string::npos, resume = 0;
  while (ni < n.size()) {
    // Tested before the literal comparison, so a "*" in the pattern stays a wildcard even where
    // the name itself has a "*".
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      resume = ni;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The name is used up here; only trailing stars, which can match nothing, may be left in the
  // pattern.
  return pi == p.size();
}

// Blank pieces don't count as patterns: "*.pdf;" matches only PDF names, while " ; , " holds no
// pattern and so matches every name.
bool matches_name_patterns(std::string_view patterns, std::string_view name) {
  bool any = false;
  std::size_t i = 0;
  while (i <= patterns.size()) {
    const std::size_t cut = std::min(patterns.find_first_of(";,", i), patterns.size());
    const std::string_view piece = trim_unicode_space(patterns.substr(i, cut - i));
    if (!piece.empty()) {
      any = true;
      if (wildcard_match(piece, name)) return true;
    }
    i = cut + 1;
  }
  return !any;
}

// For n = 2, "report.pdf" becomes "report 2.pdf", "archive.tar.gz" becomes "archive.tar 2.gz" and
// ".env" becomes ".env 2".
std::string numbered_file_name(std::string_view file_name, std::uint64_t n) {
  if (n <= 1) return std::string(file_name);
  const auto [stem, ext] = name_stem_and_ext(file_name);
  return ext ? fmt::format("{} {}.{}", stem, n, *ext) : fmt::format("{} {}", stem, n);
}

// `file_name` must be a plain name: openat ignores dir_fd for an absolute path. `folder` only
// builds the path reported back and plays no part in where the file is made.
std::expected<ClaimedFile, ClaimFailure> claim_numbered_file(int dir_fd, const std::filesystem::path& folder,
                                                             std::string_view file_name) {
  for (std::uint64_t n = 1;; ++n) {
    const std::string candidate = numbered_file_name(file_name, n);
    const int fd = ::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return ClaimedFile{fd, folder / candidate};
    // Only a taken name moves on to the next number. Any other error, such as a full disk or
    // missing permission, would come back for each number and keep the loop going forever.
    if (errno != EEXIST) return std::unexpected(ClaimFailure{folder / candidate, std::error_code(errno, std::system_category())});
  }
}

std::string saved_file_name(std::string_view name, std::string_view fallback) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string kept;
  for (char c : trim_unicode_space(name)) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, as they belong to multi-byte UTF-8 characters.
    if (byte >= 0x20 && byte != 0x7F) kept.push_back(c);
  }
  // Trimmed again because dropping a control character can bring a space to the edge. The length
  // is checked only after to_valid_utf8, since a replacement character takes three bytes and can
  // make the name longer.
  const std::string valid = to_valid_utf8(trim_unicode_space(kept));
  if (valid.empty() || valid == "." || valid == "..") return std::string(fallback);
  if (valid.size() <= kSavedNameBytes) return valid;
  const auto [stem, ext] = name_stem_and_ext(valid);
  // A 300-byte name ending in ".pdf" has a 4-byte tail, so its stem is cut to 236 bytes and the
  // whole comes to 240. An extension of 120 bytes or more gets no such care: the name is then cut
  // as one piece.
  const std::string tail = ext && ext->size() < kSavedNameBytes / 2 ? "." + *ext : std::string();
  std::string cut(utf8_prefix(ext && !tail.empty() ? std::string_view(stem) : std::string_view(valid),
                              kSavedNameBytes - tail.size()));
  return cut + tail;
}

std::expected<FileSaver, SaveFailure> FileSaver::open(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(SaveFailure{couldnt_create_message(folder, error), true});
  }
  // What the system resolves is what the check must see: a link on the way
  // can't lead the files into hidden folders.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) {
    return std::unexpected(
        SaveFailure{couldnt_create_message(folder, std::error_code(errno, std::system_category())), true});
  }
  const std::filesystem::path resolved(real.get());
  // Not retryable, unlike the system errors around it: the same folder would be refused again.
  if (auto refusal = check_allowed_path(resolved)) return std::unexpected(SaveFailure{std::move(*refusal), false});
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        SaveFailure{couldnt_create_message(folder, std::error_code(errno, std::system_category())), true});
  }
  // Keeps the folder as the caller gave it, so messages and returned paths show that form, while
  // the descriptor stands for the resolved one.
  return FileSaver(fd, folder);
}

// The source gives up its descriptor; otherwise its destructor would close the one this object now
// uses.
FileSaver::FileSaver(FileSaver&& other) noexcept : dir_fd_(other.dir_fd_), folder_(std::move(other.folder_)) {
  other.dir_fd_ = -1;
}

FileSaver::~FileSaver() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::expected<std::filesystem::path, SaveFailure> FileSaver::save(std::string_view name, std::string_view bytes) {
  auto claimed = claim_numbered_file(dir_fd_, folder_, name);
  if (!claimed) {
    return std::unexpected(SaveFailure{couldnt_save_message(claimed.error().path, claimed.error().error), true});
  }
  const bool written = write_all(claimed->fd, bytes);
  // Taken before close, which can set errno itself.
  const std::error_code error = written ? std::error_code() : std::error_code(errno, std::system_category());
  // Some file systems report a failed write only at close, so a failure here also counts as not
  // saved.
  const bool closed = ::close(claimed->fd) == 0;
  if (!written || !closed) {
    ::unlinkat(dir_fd_, claimed->path.filename().c_str(), 0);
    return std::unexpected(SaveFailure{
        couldnt_save_message(claimed->path, written ? std::error_code(errno, std::system_category()) : error), true});
  }
  return claimed->path;
}

// Only picks a name and creates nothing, whereas claim_numbered_file makes the file as it picks.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view file_name) {
  for (std::uint64_t n = 1;; ++n) {
    std::filesystem::path path = folder / std::filesystem::path(numbered_file_name(file_name, n));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return path;
  }
}

// "/a//b/Photo.JPG" gives name "Photo.JPG", stem "Photo", ext "jpg" and folder "/a/b". For "/x"
// the folder is "/", for "x" it is "", and for "/" all four stay empty.
FileRecord file_fields(const std::filesystem::path& path, std::uint64_t size, std::string change,
                       std::uint64_t detected_at) {
  FileRecord record;
  record.path = path.native();
  // The pieces are views into record.path, so that member must not change until the folder is
  // built.
  const PathPieces pieces = path_pieces(record.path);
  if (!pieces.parts.empty()) {
    const std::string_view last = pieces.parts.back();
    // A path ending in ".." names no file by its text, so name, stem and ext stay empty; the
    // folder is still filled in.
    if (last != ".." && last != ".") {
      record.name = std::string(last);
      const auto [stem, ext] = name_stem_and_ext(last);
      record.stem = stem;
      record.ext = ext ? unicode_lower(*ext) : std::string();
    }
    std::string folder = pieces.rooted ? "/" : "";
    for (std::size_t i = 0; i + 1 < pieces.parts.size(); ++i) {
      if (i > 0) folder.push_back('/');
      folder += pieces.parts[i];
    }
    record.folder = std::move(folder);
  }
  record.size = size;
  record.change = std::move(change);
  record.detected_at = detected_at;
  return record;
}

// Judges the text of the path and follows no links, so callers pass a resolved path, as
// FileSaver::open does. Each component counts, the last one too: a file named ".env" is refused
// just like anything below a hidden folder.
std::optional<std::string> check_allowed_path(const std::filesystem::path& path) {
  auto is_name = [](const std::filesystem::path& part) {
    return part.has_filename() && part != "." && part != "..";
  };
  for (const auto& part : path) {
    if (is_name(part) && part.native().starts_with('.')) {
      return fmt::format("Pipelines don't read or write in hidden folders ({}).", to_valid_utf8(path.native()));
    }
  }
  for (const auto& part : path) {
    // Compared without regard to ASCII case, so a differently cased spelling of the folder is
    // refused too.
    const std::string name = ascii_lower(part.native());
    if (name == kAppIdentifier || name == kFormerIdentifier) {
      return std::string("Pipelines don't read or write Vantrel's own data.");
    }
  }
  return std::nullopt;
}

std::expected<CheckedFile, FileReadFailure> read_checked_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes, const PathCheck& check) {
  using Kind = FileReadFailure::Kind;
  auto fail = [](Kind kind, std::string detail = {}, std::uint64_t size = 0) {
    return std::unexpected(FileReadFailure{kind, std::move(detail), size});
  };

  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(Kind::missing, read_errno_text(errno));
  const std::filesystem::path resolved(real.get());
  // An empty `check` skips this step, and any path that resolves may then be read.
  if (check) {
    if (auto refusal = check(resolved)) return fail(Kind::refused, std::move(*refusal));
  }

  // Non-blocking so a FIFO put in the file's place can't hold the step.
  CheckedFd file{::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
  if (file.fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return fail(Kind::missing, read_errno_text(error));
    // The resolved path had no links left, so with O_NOFOLLOW an ELOOP means its last component
    // has become one since.
    if (error == ELOOP) return fail(Kind::unreadable, kFileChangedWhileOpening);
    return fail(Kind::unreadable, read_errno_text(error));
  }
  // What was opened must be what was checked: a folder on the way swapped
  // for a link after the check shows up here as another path.
  char opened[PATH_MAX + 1];
  const std::string fd_link = fmt::format("/proc/self/fd/{}", file.fd);
  // readlink adds no terminating NUL, so the comparison relies on the returned length.
  const ssize_t length = ::readlink(fd_link.c_str(), opened, PATH_MAX);
  if (length < 0 || std::string_view(opened, static_cast<std::size_t>(length)) != resolved.native()) {
    return fail(Kind::unreadable, kFileChangedWhileOpening);
  }

  struct stat st;
  // Asks about the open descriptor and not the path, so type and size belong to the file that will
  // be read.
  if (::fstat(file.fd, &st) != 0) return fail(Kind::unreadable, read_errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(Kind::not_a_file);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly max_bytes passes. Checking before the reserve below also keeps that
  // allocation within the limit.
  if (size > max_bytes) return fail(Kind::too_large, {}, size);
  const int flags = ::fcntl(file.fd, F_GETFL);
  // O_NONBLOCK was wanted only for the open; a regular file is now certain, so the flag is cleared
  // before reading.
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

  CheckedFile out;
  out.path = resolved;
  std::string& bytes = out.bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Kind::unreadable, read_errno_text(errno));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // A file that grew past the limit since its size was read.
    if (bytes.size() > max_bytes) return fail(Kind::too_large, {}, bytes.size());
  }
  // Counts the bytes really read, which can differ from the fstat size if the file changed
  // meanwhile.
  out.size = bytes.size();
  return out;
}

}  // namespace vantrel::nodes
