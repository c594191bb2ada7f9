// Keeping the local AI server there: whether it answers, finding the user's
// installation and starting it at the address the program talks to, the
// launch state the page is told about ("ai_launch"), and the status loop
// the monitor reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/launch_state.hpp"
#include "ai/ollama_processes.hpp"

namespace vantrel::ai {

struct Ai;

// The server program, by the absolute path of a regular executable file that
// neither group nor others may change.
struct OllamaInstall {
  std::filesystem::path path;
  bool operator==(const OllamaInstall&) const = default;
};

inline constexpr std::chrono::seconds kOllamaStartWait{20};
inline constexpr std::chrono::milliseconds kOllamaStartPoll{500};
inline constexpr std::chrono::seconds kStatusPollUp{5};
inline constexpr std::chrono::seconds kStatusPollDown{15};
inline constexpr char kOllamaLog[] = "ollama.log";
inline constexpr std::uint64_t kMaxOllamaLogBytes = 10 * 1024 * 1024;
inline constexpr char kOllamaServerThread[] = "ollama-server";

// A file we may run: regular, executable, and changeable by its owner alone.
bool runnable_ollama_file(const std::filesystem::path& path);
// The folders searched before PATH, in order.
std::vector<std::filesystem::path> ollama_install_candidates(const std::optional<std::string>& home,
                                                             const std::optional<std::string>& path);
// The first candidate that may be run; HOME and PATH come from our environment.
std::optional<OllamaInstall> locate_ollama_install();
std::optional<OllamaInstall> locate_ollama_install_from(const std::optional<std::string>& home,
                                                        const std::optional<std::string>& path);

bool is_loopback_address(std::string_view address);
// The OLLAMA_HOST a started server needs to listen where we look for it;
// none for the server's own default port.
std::optional<std::string> ollama_host_override(std::string_view base);

// Starts "<install> serve" in a process group of its own with none of our
// descriptors, its output appended to `log` (else the null device); a thread
// reaps it. The process id, or the system's reason.
std::expected<std::uint32_t, std::string> start_ollama_process(const OllamaInstall& install,
                                                               const std::optional<std::string>& host_override,
                                                               const std::optional<std::filesystem::path>& log,
                                                               const std::optional<std::vector<ServerSetting>>& settings);

void set_launch_state(Ai& ai, LaunchState state);
LaunchState launch_state(Ai& ai);

LaunchState ensure_ollama_running(Ai& ai, bool user_asked);
LaunchState launch_ollama(Ai& ai, const OllamaInstall& install,
                          const std::optional<std::vector<ServerSetting>>& settings);
LaunchState wait_for_ollama(Ai& ai, const std::string& path, std::string_view verb);

// One pass of the status loop; answers how long to wait before the next.
std::chrono::milliseconds poll_ollama_status(Ai& ai);
// The autostart and the status loop, each on a thread of its own; the loop
// ends once the Ai state is gone.
void start_local_ai_watch(const std::shared_ptr<Ai>& ai);

// The last base address that answered, with the time (ms since 1970).
void note_ollama_answer(std::string_view base);
std::optional<std::uint64_t> last_answer_for(std::string_view base);
// The base addresses whose server the program restarted, in order, each once.
std::vector<std::string> restarted_addresses();
void note_restarted_address(std::string_view base);

}  // namespace vantrel::ai
