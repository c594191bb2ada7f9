// Helpers of the steps that save, read, move or watch files and of triggers
// that filter items by name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

// The one description of a file in a step's output.
struct FileRecord {
  std::string path;
  std::string name;    // the last component; "" when there is none
  std::string stem;    // the name without its extension
  std::string ext;     // without the dot, lower case; "" when there is none
  std::string folder;  // the folder that holds it; "" when there is none
  std::uint64_t size = 0;
  std::string change;  // "downloaded", "read", "written", "moved", "existing", or the watcher's kind
  std::uint64_t detected_at = 0;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};
// A path whose bytes aren't valid UTF-8 shows with U+FFFD in "path" and the
// other texts, and travels whole as base64 in "pathBytes".
Json file_record_json(const FileRecord& record);
// The real path of a record handed on by an earlier step, when `shown` is its
// "path" and that path isn't valid UTF-8; nothing otherwise.
std::optional<std::filesystem::path> handed_path_bytes(const Json& input, std::string_view shown);
// A path as a sentence shows it.
std::string shown_path(const std::filesystem::path& path);

// "*" any run of characters, "?" one character; case-insensitive.
bool wildcard_match(std::string_view pattern, std::string_view name);
// A list of patterns split at ";" and ","; a blank list matches every name.
bool matches_name_patterns(std::string_view patterns, std::string_view name);
// "{stem} {n}.{ext}" ("{name} {n}" without an extension); n 1 is the name itself.
std::string numbered_file_name(std::string_view file_name, std::uint64_t n);
// The name in the folder, or "{stem} {n}.{ext}" for the first n from 2 that is free.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view file_name);
// A new file in the folder open as `dir_fd` (shown as `folder`): the name
// itself, or the first free "{stem} {n}.{ext}". The open is the claim
// (O_CREAT | O_EXCL | O_NOFOLLOW), so two steps never get one file and a link
// planted under a name is never followed.
struct ClaimedFile {
  int fd = -1;  // the caller closes it
  std::filesystem::path path;
};
struct ClaimFailure {
  std::filesystem::path path;
  std::error_code error;
};
std::expected<ClaimedFile, ClaimFailure> claim_numbered_file(int dir_fd, const std::filesystem::path& folder,
                                                             std::string_view file_name);
// A name a download can be saved under: the part after the last slash or
// backslash, trimmed, without NUL and control characters, at most
// kSavedNameBytes bytes (its extension kept), so the numbered names of
// claim_numbered_file still fit; `fallback` when nothing usable is left.
inline constexpr std::size_t kSavedNameBytes = 240;
std::string saved_file_name(std::string_view name, std::string_view fallback);

// Saving new files into one folder, as downloads do: the folder is made with
// its parents when missing, resolved once and checked (check_allowed_path),
// then held open, so every file lands in the folder that was checked; each
// name is claimed with claim_numbered_file.
struct SaveFailure {
  std::string message;  // "Couldn't create …", "Couldn't save …" or the check's refusal
  bool retryable = false;
};
class FileSaver {
 public:
  static std::expected<FileSaver, SaveFailure> open(const std::filesystem::path& folder);
  FileSaver(FileSaver&& other) noexcept;
  FileSaver& operator=(FileSaver&&) = delete;
  ~FileSaver();
  // The path written (shown under the folder as given); a file that couldn't
  // be written whole is removed again.
  std::expected<std::filesystem::path, SaveFailure> save(std::string_view name, std::string_view bytes);

 private:
  FileSaver(int dir_fd, std::filesystem::path folder) : dir_fd_(dir_fd), folder_(std::move(folder)) {}
  int dir_fd_ = -1;
  std::filesystem::path folder_;
};

// Reads nothing from the disk.
FileRecord file_fields(const std::filesystem::path& path, std::uint64_t size, std::string change,
                       std::uint64_t detected_at);

// Keeps pipelines out of hidden folders and out of the program's own data:
// the refusal sentence, or nothing when the path may be used.
std::optional<std::string> check_allowed_path(const std::filesystem::path& path);

// Reading a file a step was pointed at: the path is resolved once, the check
// sees the resolved path, and the bytes come from the very file that was
// checked, so a symbolic link or a swap between check and open can't lead
// the read elsewhere.
struct CheckedFile {
  std::filesystem::path path;  // resolved
  std::uint64_t size = 0;
  std::string bytes;
};

struct FileReadFailure {
  enum class Kind {
    missing,     // nothing there, or its folders can't be searched
    refused,     // the check said no; `detail` is its sentence
    not_a_file,  // not a regular file
    too_large,   // `size` is the file's size
    unreadable,  // opening or reading failed; `detail` is the system's reason
  };
  Kind kind = Kind::missing;
  std::string detail;
  std::uint64_t size = 0;
};

inline constexpr char kFileChangedWhileOpening[] = "the file changed while Vantrel opened it";

// Answers a refusal sentence for a path it won't have read, or nothing.
using PathCheck = std::function<std::optional<std::string>(const std::filesystem::path& resolved)>;

// "Can't read <path>: <error>", retryable: an upload's file went away or
// couldn't be read after the user said yes.
StepError cant_read_file_error(const std::filesystem::path& path, std::string_view error);

std::expected<CheckedFile, FileReadFailure> read_checked_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes, const PathCheck& check);

}  // namespace vantrel::nodes
