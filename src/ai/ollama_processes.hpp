// The local AI server among this computer's processes: which variables of
// its environment are server settings, what a running server was started
// with, the processes listening on its port, and which of them are Ollama.
// Everything here blocks on /proc or a program; callers keep it off the
// threads that must stay responsive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::ai {

using ServerSetting = std::pair<std::string, std::string>;

// OLLAMA_… and the GPU-visibility variables.
bool is_ollama_env_var(std::string_view name);

// A larger environment is not read at all.
inline constexpr std::size_t kMaxEnvironBytes = 1024 * 1024;

// The server settings of process `pid`, a relative OLLAMA_MODELS made
// absolute against its working folder; none when the process is gone, is
// another user's, has an empty or oversized environment, or can't be read.
std::optional<std::vector<ServerSetting>> ollama_env_of_process(std::uint32_t pid);

// `systemctl --user` with `args`: its standard output, or none when it
// couldn't run, failed or ran out of time.
std::optional<std::string> run_systemctl(const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));

inline constexpr char kNoOllamaPort[] = "the Ollama address has no port";
std::expected<std::uint16_t, std::string> ollama_port(std::string_view base);

// One listening TCP socket of the port, IPv4 or IPv6, from the kernel's tables.
struct PortListener {
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
  // Every process holding the socket that we may look into, ascending.
  std::vector<std::uint32_t> pids;
};
// "couldn't look up port <port>: <reason>" when the tables can't be read.
std::expected<std::vector<PortListener>, std::string> port_listeners(std::uint16_t port);
// The ids of the processes listening on `port`, ascending, each once. Only
// processes whose sockets this account can see are named.
std::expected<std::vector<std::uint32_t>, std::string> port_listener_pids(std::uint16_t port);
// Who listens on `port`: the processes this account sees, and whether any
// listener runs as another account (or hides its process from this one).
struct PortHolders {
  std::vector<std::uint32_t> pids;
  bool foreign = false;
};
std::expected<PortHolders, std::string> port_holders(std::uint16_t port);
// Whether anything listens on `port`, whoever runs it; a port that can't be
// looked at counts as held.
bool port_held(std::uint16_t port);

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  // The file name of its program when that can be read, else the kernel's
  // name for it (which the process itself may have changed).
  std::string name;
  std::optional<std::string> exe;
  std::optional<std::uint32_t> uid;
};
std::vector<ProcessInfo> process_list();

struct RootProcess {
  std::uint32_t pid = 0;
  std::string name;
  bool operator==(const RootProcess&) const = default;
};
// The Ollama processes among the listeners, each followed up through its
// Ollama parents; each root once, in the order found.
std::vector<RootProcess> ollama_root_processes(std::span<const ProcessInfo> processes,
                                               std::span<const std::uint32_t> listeners);

enum class ListenerKind { nothing, another_program, local_ai };
// `own_uid`: a listener of any other user is another program.
ListenerKind classify_port_listeners(std::span<const ProcessInfo> processes, std::span<const std::uint32_t> listeners,
                                     std::uint32_t own_uid);

// The port of `base` when another program than the local AI listens on it.
std::optional<std::uint16_t> other_program_on_port(std::string_view base);

}  // namespace vantrel::ai
