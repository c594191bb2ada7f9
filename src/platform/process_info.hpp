// What the system's process list says of one process: its name, its parent
// and its program, read from /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::platform {

struct ProcessEntry {
  std::string name;  // the kernel's short name (comm), made valid UTF-8
  pid_t parent = 0;  // 0 when it has none
  // The program it runs, as the kernel resolves it; none when that can't be
  // read (a process of another user).
  std::optional<std::filesystem::path> program;
};

// None when no such process is listed.
std::optional<ProcessEntry> process_entry(pid_t pid);

// The program a process runs, without the " (deleted)" the kernel adds once
// the file was replaced: a copy started before an update is still that program.
std::optional<std::filesystem::path> process_program(pid_t pid);

}  // namespace vantrel::platform
