// Starting a local MCP server: which file runs, with which arguments,
// environment and folder, on a search path that also holds the usual install
// folders of package and version managers; and its standard error as log
// lines.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/child_process.hpp"
#include "pipelines/mcp/config.hpp"

namespace vantrel::mcp_client {

struct McpManager;
class McpLogBook;

inline constexpr char kProgramNotFound[] = "Vantrel can't find “{}”. Install it, or give its full path.";
inline constexpr char kSecretVariableMissing[] =
    "{}'s secret {} isn't in the keyring. Enter it again in Accounts.";
inline constexpr char kCouldNotStart[] = "Couldn't start {}: {}";
inline constexpr char kStartedLine[] = "Started {}";
// A line of standard error longer than this is cut.
inline constexpr std::size_t kStderrLineBytes = 8192;

// The program's PATH with the install folders it lacks appended; empty when
// an entry holds ":". Read from this program's environment.
std::string augmented_search_path();
// The same from given values of PATH and HOME (none: not set).
std::string augmented_search_path(const std::optional<std::string>& path, const std::optional<std::string>& home);

// A file directly inside a folder named WindowsApps in any letter case.
bool is_store_shortcut(const std::filesystem::path& path);
// The first folder/name+ending that is a regular file (links followed) and no store shortcut.
std::optional<std::filesystem::path> find_in_folder(const std::filesystem::path& folder, std::string_view name,
                                                    std::span<const std::string> endings);
// <entry>/bin for each readable entry of `folder`; nothing is checked to exist.
std::vector<std::filesystem::path> node_bin_dirs(const std::filesystem::path& folder);
// Component by component, each compared byte by byte.
void sort_paths(std::vector<std::filesystem::path>& paths);

struct FoundProgram {
  std::filesystem::path file;  // absolute
  bool store_shortcut = false;
};
// A name is looked up on `search_path`; a path (two components or more, or
// starting with "/") must name a regular file, a relative one taken against
// `working_dir`.
std::expected<FoundProgram, std::string> find_server_program(std::string_view command, std::string_view search_path,
                                                             const std::filesystem::path& working_dir);

struct LocalStart {
  mcp::ChildProcess child;
  bool store_shortcut = false;
  // Ready once the reader of standard error reached its end; none without a reader.
  std::shared_future<void> stderr_read;
};
// Finds and starts the program, logs "Started …" and starts the reader of its
// standard error. Failures are sentences, none retryable, none logged.
std::expected<LocalStart, std::string> start_local_server(McpManager& manager, const McpServerConfig& config,
                                                          const LocalTransport& transport);

// Every line of `stream` to the server's log, to the stream's end: "\r\n" and
// "\n" end a line, a line is cut at kStderrLineBytes, bytes that aren't UTF-8
// become U+FFFD.
void read_stderr_lines(McpLogBook& book, std::string_view id, int stream);

}  // namespace vantrel::mcp_client
