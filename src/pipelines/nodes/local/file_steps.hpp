// The steps that read, write and move files on this computer, and the
// helpers they share with the folder watcher and the undo of a written file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr std::uint64_t kReadFileLimit = 262'144;
inline constexpr std::size_t kWriteTextLimit = 1'000'000;

// A leading "~/" (or "~\") or a lone "~" is the home folder; anything else,
// or no HOME, leaves the trimmed text as it is.
std::filesystem::path expand_home_path(std::string_view text);
// The nine fields every file kind hands on first.
std::vector<FieldDoc> file_record_fields();
// A last dot that isn't the first character, then 1 to 10 letters or digits.
bool has_name_extension(std::string_view name);
// Whole milliseconds since 1970; 0 before 1970.
std::uint64_t file_time_ms(const struct timespec& time);

// Moves a file without ever replacing one: a taken target answers EEXIST.
// Across volumes the content is copied to a hidden name beside the target,
// synced, given the target's name the same way, and only then the source goes.
std::expected<void, std::error_code> move_file(const std::filesystem::path& source,
                                               const std::filesystem::path& target);
std::string move_error_text(std::error_code error);

std::expected<StepOutput, StepError> file_read_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> file_write_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> file_move_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
