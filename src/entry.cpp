/*
 * Picks the run mode from the first argument and holds the path a restart will start, behind a
 * mutex so that threads can read and replace it.
 */
#include "entry.hpp"

#include <mutex>

#include "base/text.hpp"

namespace vantrel {
namespace {

struct RestartProgram {
  std::mutex mutex;
  std::filesystem::path program = "/proc/self/exe";
};

RestartProgram& restart_setting() {
  static RestartProgram setting;
  return setting;
}

}  // namespace

ProgramMode select_mode(int argc, const char* const* argv) {
  if (argc < 2 || !argv[1]) return ProgramMode::desktop;
  std::string_view first = argv[1];
  if (first == "--mcp") return ProgramMode::mcp_bridge;
  if (first == "--uninstall-cleanup") return ProgramMode::uninstall_cleanup;
  // An origin that isn't valid UTF-8 falls through to the desktop program.
  if (first.starts_with(kExtensionOriginPrefix) && is_valid_utf8(first)) return ProgramMode::browser_host;
  return ProgramMode::desktop;
}

std::filesystem::path restart_program() {
  auto& setting = restart_setting();
  std::lock_guard lock(setting.mutex);
  // The copy is made while the lock is still held.
  return setting.program;
}

void set_restart_program(std::filesystem::path program) {
  auto& setting = restart_setting();
  std::lock_guard lock(setting.mutex);
  setting.program = std::move(program);
}

}  // namespace vantrel
