/*
 * Reads one process's name, parent and program from /proc. process_entry takes the first two from
 * the stat line and leaves the program to process_program, whose failure doesn't spoil the entry.
 */
#include "platform/process_info.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"

namespace vantrel::platform {

std::optional<std::filesystem::path> process_program(pid_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = target.native();
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app".
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return std::filesystem::path(text);
}

std::optional<ProcessEntry> process_entry(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses,
  // so it ends at the last ')'.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // For "42 (a) b) S 1" the name is "a) b", and reading on after the last parenthesis gives state
  // "S" and parent 1.
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  ProcessEntry entry;
  // A process can set its name to arbitrary bytes, hence the conversion.
  entry.name = to_valid_utf8(std::string_view(line).substr(open + 1, close - open - 1));
  entry.parent = static_cast<pid_t>(parent);
  entry.program = process_program(pid);
  return entry;
}

}  // namespace vantrel::platform
