// Runs an outside program by its absolute path, never through a shell: each
// argument separate, standard input empty, both outputs captured (each cut
// at 1 MiB), and the program killed when it runs past its time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::platform {

struct ProgramResult {
  // Exited with status 0.
  bool success = false;
  // The exit status, or -1 when a signal ended it.
  int exit_code = -1;
  // As the program wrote them, invalid UTF-8 replaced.
  std::string out;
  std::string err;
};

// The error is the reason it couldn't start ("No such file or directory").
std::expected<ProgramResult, std::string> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vantrel::platform
