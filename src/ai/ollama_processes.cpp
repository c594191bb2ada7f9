/*
 * Finds out which processes listen on the TCP port of an Ollama address, and whether they are the
 * user's own Ollama or something else. A base URL gives a port, the kernel's socket tables give
 * that port's listening sockets with owner and inode, and the inodes lead to process ids, which
 * are then judged by owner, name and program file. Other functions climb from a listener to its
 * topmost Ollama process, read the Ollama settings in a process's environment, and run systemctl
 * for the user's own services. Nothing is kept here between calls, so an answer describes the
 * moment it was read and a process may have ended since.
 */
#include "ai/ollama_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "collectors/apps.hpp"
#include "collectors/hardware.hpp"
#include "platform/process_table.hpp"

namespace vantrel::ai {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGpuVisibilityVariables[] = {"CUDA_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES",
                                              "GGML_VK_VISIBLE_DEVICES"};
// The kernel writes the socket state in hexadecimal: 0A is 10, a listening TCP socket.
constexpr std::string_view kTcpListenState = "0A";

bool same_name_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The whole text must be a hexadecimal number that fits: "2CAA" gives 11434, while empty text, a
// stray character or an overflow gives none.
std::optional<std::uint32_t> table_hex_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> table_dec_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs of spaces count as one separator, so padding makes no empty columns. The views point into
// `line` and last only as long as its text stays unchanged.
std::vector<std::string_view> table_columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// Adds the port's listening sockets of one kernel table; false when the
// table can't be read.
bool read_listen_table(const char* path, std::uint16_t port, std::vector<PortListener>& out, int& error) {
  std::ifstream table(path);
  if (!table) {
    // Read before anything else can overwrite errno; port_listeners turns it into the error text.
    error = errno;
    return false;
  }
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    auto cols = table_columns(line);
    // Counted from 0, column 1 is the local address and port, 3 the state, 7 the owner's uid and 9
    // the socket's inode.
    if (cols.size() < 10 || cols[3] != kTcpListenState) continue;
    auto colon = cols[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto local_port = table_hex_u32(cols[1].substr(colon + 1));
    auto uid = table_dec_u32(cols[7]);
    auto inode = table_dec_u32(cols[9]);
    // A row without a usable inode is skipped, since the inode is the only link from a socket to
    // its processes.
    if (!local_port || *local_port != port || !uid || !inode || *inode == 0) continue;
    out.push_back({*inode, *uid, {}});
  }
  return true;
}

// Every process holding one of the sockets.
void find_socket_holders(std::vector<PortListener>& listeners) {
  // Holds pointers into `listeners`, so that vector must not grow or move while the map is in use.
  std::unordered_map<std::uint32_t, PortListener*> by_inode;
  for (auto& l : listeners) by_inode.emplace(l.inode, &l);
  platform::visit_socket_descriptors([&](std::uint32_t pid, std::uint32_t inode) {
    auto found = by_inode.find(inode);
    if (found == by_inode.end()) return true;
    auto& pids = found->second->pids;
    // One process can hold a socket through several descriptors. This drops repeats that come in a
    // row; callers that merge pids use a set for the rest.
    if (pids.empty() || pids.back() != pid) pids.push_back(pid);
    return true;
  });
}

// The processes of `pids` that are running, in that order.
std::vector<ProcessInfo> process_infos(std::span<const std::uint32_t> pids) {
  std::vector<ProcessInfo> out;
  for (std::uint32_t pid : pids) {
    auto facts = platform::read_process_facts(pid);
    // A process that can't be read, for instance because it just ended, is left out, so the result
    // can be shorter than `pids`.
    if (!facts) continue;
    ProcessInfo info{pid, facts->parent_pid, to_valid_utf8(facts->name), std::nullopt, facts->uid};
    if (facts->exe) {
      info.exe = to_valid_utf8(*facts->exe);
      // The program's own file names it: any process can set its kernel name.
      info.name = fs::path(*info.exe).filename().string();
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Looks at two fixed paths in order and ignores PATH.
std::optional<std::string> systemctl_program() {
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

}  // namespace

bool is_ollama_env_var(std::string_view name) {
  if (name.starts_with("OLLAMA_")) return true;
  return std::find(std::begin(kGpuVisibilityVariables), std::end(kGpuVisibilityVariables), name) != std::end(kGpuVisibilityVariables);
}

// None means the process isn't the user's or its environment couldn't be read; an empty list means
// it was read and sets none of these variables.
std::optional<std::vector<ServerSetting>> ollama_env_of_process(std::uint32_t pid) {
  auto facts = platform::read_process_facts(pid);
  // Judged by the owner, so running as root changes nothing.
  if (!facts || !facts->uid || *facts->uid != ::getuid()) return std::nullopt;
  auto environ_bytes = read_file(fmt::format("/proc/{}/environ", pid), kMaxEnvironBytes);
  if (!environ_bytes || environ_bytes->empty()) return std::nullopt;
  std::error_code ec;
  fs::path cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  const bool cwd_known = !ec && !cwd.empty();
  std::vector<ServerSetting> settings;
  std::string_view rest = *environ_bytes;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string entry = to_valid_utf8(rest.substr(0, end));
    // Entries are separated by NUL bytes; without a final one, the last entry runs to the end and
    // the loop stops.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (!is_ollama_env_var(name)) continue;
    // A relative models folder is relative to that process's working directory, not ours: "models"
    // under /srv/ai becomes /srv/ai/models. If that directory is unknown, the value stays as
    // written.
    if (same_name_any_case(name, "OLLAMA_MODELS") && !value.empty() && value.front() != '/' && cwd_known) {
      value = (cwd / value).string();
    }
    settings.emplace_back(std::move(name), std::move(value));
  }
  return settings;
}

std::optional<std::string> run_systemctl(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto program = systemctl_program();
  if (!program) return std::nullopt;
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  return collectors::run_with_time_limit(*program, all, limit);
}

// A port given by the URL wins; otherwise the scheme decides, so plain http means 80, not Ollama's
// usual 11434.
std::expected<std::uint16_t, std::string> ollama_port(std::string_view base) {
  auto url = Url::parse(base);
  if (!url) return std::unexpected(kNoOllamaPort);
  if (url->port()) return *url->port();
  const std::string& scheme = url->scheme();
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::unexpected(kNoOllamaPort);
}

std::expected<std::vector<PortListener>, std::string> port_listeners(std::uint16_t port) {
  std::vector<PortListener> listeners;
  int error = 0;
  if (!read_listen_table("/proc/net/tcp", port, listeners, error)) {
    return std::unexpected(fmt::format("couldn't look up port {}: {}", port, std::strerror(error)));
  }
  // A kernel without IPv6 has no second table.
  (void)read_listen_table("/proc/net/tcp6", port, listeners, error);
  // Walking the processes' descriptors is needed only when some socket was found.
  if (!listeners.empty()) find_socket_holders(listeners);
  return listeners;
}

// Sorted and without repeats. A socket whose holder can't be seen adds no pid, so an empty list
// doesn't prove the port is free; port_held answers that.
std::expected<std::vector<std::uint32_t>, std::string> port_listener_pids(std::uint16_t port) {
  auto listeners = port_listeners(port);
  if (!listeners) return std::unexpected(listeners.error());
  std::set<std::uint32_t> pids;
  for (const auto& l : *listeners) pids.insert(l.pids.begin(), l.pids.end());
  return std::vector<std::uint32_t>(pids.begin(), pids.end());
}

std::expected<PortHolders, std::string> port_holders(std::uint16_t port) {
  auto listeners = port_listeners(port);
  if (!listeners) return std::unexpected(listeners.error());
  const std::uint32_t own_uid = ::getuid();
  std::set<std::uint32_t> pids;
  PortHolders out;
  for (const auto& l : *listeners) {
    // One socket owned by another user, or with no visible holder, is enough to mark the port as
    // foreign.
    out.foreign = out.foreign || l.uid != own_uid || l.pids.empty();
    pids.insert(l.pids.begin(), l.pids.end());
  }
  out.pids.assign(pids.begin(), pids.end());
  return out;
}

bool port_held(std::uint16_t port) {
  auto listeners = port_listeners(port);
  // When the lookup fails, the port counts as held.
  return !listeners || !listeners->empty();
}

std::vector<ProcessInfo> process_list() { return process_infos(platform::list_pids()); }

// If listener 200 has parent 100, both Ollama, and 100's parent is not, the root is 100; a second
// listener under 100 adds nothing. Listeners that are not Ollama, or not in `processes`, are
// ignored.
std::vector<RootProcess> ollama_root_processes(std::span<const ProcessInfo> processes,
                                               std::span<const std::uint32_t> listeners) {
  std::map<std::uint32_t, const ProcessInfo*> by_pid;
  for (const auto& p : processes) by_pid.emplace(p.pid, &p);
  auto is_ollama = [](const ProcessInfo& p) { return collectors::is_ollama_process(p.name, p.exe); };
  std::vector<RootProcess> roots;
  for (std::uint32_t pid : listeners) {
    auto found = by_pid.find(pid);
    if (found == by_pid.end() || !is_ollama(*found->second)) continue;
    const ProcessInfo* at = found->second;
    std::set<std::uint32_t> seen{at->pid};
    while (at->parent_pid) {
      auto parent = by_pid.find(*at->parent_pid);
      // `seen` ends the climb if the parent links form a circle, which would otherwise loop
      // forever.
      if (parent == by_pid.end() || !is_ollama(*parent->second) || !seen.insert(parent->first).second) break;
      at = parent->second;
    }
    const bool listed = std::any_of(roots.begin(), roots.end(), [&](const RootProcess& r) { return r.pid == at->pid; });
    if (!listed) roots.push_back({at->pid, at->name});
  }
  return roots;
}

// Gives local_ai only when every listener is found in `processes`, belongs to `own_uid` and is
// Ollama; a single exception makes it another_program. An unknown owner never equals `own_uid`.
ListenerKind classify_port_listeners(std::span<const ProcessInfo> processes, std::span<const std::uint32_t> listeners,
                                     std::uint32_t own_uid) {
  if (listeners.empty()) return ListenerKind::nothing;
  if (processes.empty()) return ListenerKind::another_program;
  for (std::uint32_t pid : listeners) {
    auto found = std::find_if(processes.begin(), processes.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
    if (found == processes.end() || found->uid != own_uid || !collectors::is_ollama_process(found->name, found->exe)) {
      return ListenerKind::another_program;
    }
  }
  return ListenerKind::local_ai;
}

// None covers several cases: no port in the address, a failed lookup, nobody listening, or only
// the user's own Ollama.
std::optional<std::uint16_t> other_program_on_port(std::string_view base) {
  auto port = ollama_port(base);
  if (!port) return std::nullopt;
  auto holders = port_holders(*port);
  if (!holders) return std::nullopt;
  // Ownership alone settles this case, before any process is read.
  if (holders->foreign) return *port;
  // The listeners alone are all the classing looks at: no need to read every process.
  if (classify_port_listeners(process_infos(holders->pids), holders->pids, ::getuid()) ==
      ListenerKind::another_program) {
    return *port;
  }
  return std::nullopt;
}

}  // namespace vantrel::ai
