/*
 * Finds a local server's program, prepares its environment and starts it, then keeps its standard
 * error flowing into the server's log. The search path is the user's PATH plus common install
 * folders, and the same path is used for the lookup and handed to the child. Everything that can
 * be refused beforehand, including missing secrets, is settled before the process exists. A
 * detached thread then reads standard error line by line, and a shared future tells the holder of
 * the result when that reading has ended.
 */
#include "pipelines/mcp/local_start.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "pipelines/mcp/launch.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/nodes/local/file_steps.hpp"

extern char** environ;

namespace vantrel::mcp_client {
namespace {

namespace fs = std::filesystem;

constexpr char kStderrThreadName[] = "mcp-stderr";
// On Linux, Homebrew's own prefix stands where the Mac has /opt/homebrew.
constexpr char kBrewBin[] = "/home/linuxbrew/.linuxbrew/bin";

// An unset variable gives no value and a set but empty one gives empty text; the path code treats
// the two differently. The text is copied because a later change to the environment may invalidate
// the pointer from getenv.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string home_or_dot(const std::optional<std::string>& home) { return home ? *home : std::string("."); }

// Empty parts are kept: "a::b" gives three parts and an empty text gives one. An empty PATH entry
// traditionally means the current folder, and find_server_program honours that by resolving it
// against its working folder.
std::vector<std::string> split_colons(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    parts.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// Equal component by component, so "/usr/bin/" equals "/usr/bin".
bool same_folder(const fs::path& a, const fs::path& b) {
  auto strip = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
  };
  return a.is_absolute() == b.is_absolute() && strip(a) == strip(b);
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Takes the last folder in sort_paths order, or an empty text when there is none, which the caller
// checks before adding it.
std::string sorted_last_node_bin(const std::string& home) {
  auto dirs = node_bin_dirs(fs::path(home) / ".nvm" / "versions" / "node");
  if (dirs.empty()) return {};
  sort_paths(dirs);
  return dirs.back().string();
}

// Splits lines to their end; `line` gets each one without its ending.
void drain_lines(int fd, const std::function<void(std::string_view)>& line) {
  std::string pending;
  bool cutting = false;  // dropping the rest of a line past the limit
  char buffer[8192];
  auto finish = [&] {
    std::string_view text = pending;
    // Removes the carriage return of a CRLF ending. The bytes may not be valid UTF-8, so they are
    // converted before being passed on.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(to_valid_utf8(text));
    pending.clear();
  };
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before data arrived; this is not the end of the stream, so the
    // read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (!cutting) {
        // Room left before the limit. With 10 bytes of room and a piece of 25, the first 10
        // complete the line, it is passed on at once, and the other 15 are dropped. A piece that
        // fits exactly does not count as cut.
        const std::size_t room = kStderrLineBytes - pending.size();
        pending.append(piece.substr(0, room));
        if (piece.size() > room) {
          // Logged now; the rest of this line is read and dropped.
          line(to_valid_utf8(pending));
          pending.clear();
          cutting = true;
        }
      }
      // No newline in what remains of this chunk: the text waits in pending, or is dropped while
      // cutting, until the next read.
      if (end == std::string_view::npos) break;
      // The newline that ends a cut line only switches cutting off. The line was already passed
      // on, and calling finish here would add an empty one.
      if (cutting) {
        cutting = false;
      } else {
        finish();
      }
      chunk.remove_prefix(end + 1);
    }
  }
  // Output that ends without a newline still counts as a last line.
  if (!pending.empty()) finish();
}

void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  // The "=" belongs to the prefix so that setting PATH cannot overwrite an entry such as
  // PATH_INFO=…. An existing entry is replaced in place instead of adding a second one with the
  // same name.
  const std::string prefix = std::string(name) + "=";
  auto it = std::find_if(environment.begin(), environment.end(),
                         [&](const std::string& entry) { return entry.starts_with(prefix); });
  std::string entry = prefix + std::string(value);
  if (it != environment.end()) {
    *it = std::move(entry);
  } else {
    environment.push_back(std::move(entry));
  }
}

}  // namespace

std::string augmented_search_path() { return augmented_search_path(env_text("PATH"), env_text("HOME")); }

std::string augmented_search_path(const std::optional<std::string>& path, const std::optional<std::string>& home_in) {
  std::vector<std::string> entries;
  // The user's entries come first and keep their order, so the added folders only help where the
  // user's PATH finds nothing. An unset PATH contributes no entries at all.
  if (path) entries = split_colons(*path);
  const std::string home = home_or_dot(home_in);
  std::vector<std::string> candidates;
  if (std::string nvm = sorted_last_node_bin(home); !nvm.empty()) candidates.push_back(std::move(nvm));
  candidates.insert(candidates.end(), {kBrewBin, "/usr/local/bin", home + "/.local/bin", home + "/.cargo/bin",
                                       home + "/.bun/bin", home + "/.volta/bin", "/usr/bin", "/bin"});
  for (auto& candidate : candidates) {
    // Folders added earlier in this loop are compared too. With PATH set to "/usr/bin/", the
    // candidate "/usr/bin" counts as present and is not added again.
    const bool present = std::any_of(entries.begin(), entries.end(),
                                     [&](const std::string& entry) { return same_folder(entry, candidate); });
    if (!present) entries.push_back(std::move(candidate));
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries split from PATH cannot hold a colon, so this concerns folders built from the home
    // path. A colon inside an entry would be read as two folders, so no path is returned, and a
    // bare program name is then not found.
    if (entries[i].find(':') != std::string::npos) return {};
    if (i) joined += ':';
    joined += entries[i];
  }
  return joined;
}

// Judges by the parent folder's name alone, in any case, and does not touch the disk. A path
// ending in a slash has no file name and is never a shortcut.
bool is_store_shortcut(const fs::path& path) {
  if (!path.has_filename()) return false;
  return ascii_lower(path.parent_path().filename().string()) == "windowsapps";
}

std::optional<fs::path> find_in_folder(const fs::path& folder, std::string_view name,
                                       std::span<const std::string> endings) {
  for (const auto& ending : endings) {
    fs::path candidate = folder / (std::string(name) + ending);
    if (is_regular(candidate) && !is_store_shortcut(candidate)) return candidate;
  }
  return std::nullopt;
}

// A missing or unreadable folder gives an empty list, and an error midway keeps what was gathered
// so far. Directory iteration has no defined order, so callers needing one must sort.
std::vector<fs::path> node_bin_dirs(const fs::path& folder) {
  std::vector<fs::path> dirs;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return dirs;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    dirs.push_back(it->path() / "bin");
  }
  return dirs;
}

void sort_paths(std::vector<fs::path>& paths) {
  // Compares component by component, not as whole strings. "/a/b" sorts before "/a-b" because "a"
  // is shorter than "a-b", whereas a plain string comparison would put "-" ahead of "/". Within a
  // component, bytes decide.
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
}

std::expected<FoundProgram, std::string> find_server_program(std::string_view command, std::string_view search_path,
                                                             const fs::path& working_dir) {
  auto not_found = [&] { return std::unexpected(fmt::format(kProgramNotFound, command)); };
  const fs::path wanted = nodes::expand_home_path(trim_unicode_space(command));
  if (wanted.empty()) return not_found();
  // More than one component means the user named a place, so PATH is not searched: "./server" and
  // "bin/server" are paths, "server" is a bare name. The home folder has been expanded by now, so
  // "~/server" normally counts as a path as well.
  const bool is_path = std::distance(wanted.begin(), wanted.end()) > 1 || wanted.native().starts_with('/');
  if (is_path) {
    // Resolved once, here: the file checked is the file started.
    fs::path file = wanted.is_absolute() ? wanted : working_dir / wanted;
    if (!is_regular(file)) return not_found();
    return FoundProgram{file.lexically_normal(), is_store_shortcut(file)};
  }
  if (search_path.empty()) return not_found();
  const auto folders = split_colons(search_path);
  static const std::string kNoEnding[] = {""};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    fs::path candidate = fs::path(folders[i]) / wanted;
    if (!is_regular(candidate)) continue;
    // A shortcut does not end the search at once: later folders are tried for a real program of
    // the same name, and the first one wins. If there is none, the shortcut itself is returned
    // with its flag set, so the caller can explain a failed connection.
    if (is_store_shortcut(candidate)) {
      for (std::size_t j = i + 1; j < folders.size(); ++j) {
        if (auto other = find_in_folder(folders[j], wanted.native(), kNoEnding)) candidate = std::move(*other);
        if (!is_store_shortcut(candidate)) break;
      }
    }
    // Relative PATH entries, including empty ones, give a relative candidate. It is made absolute
    // here because the child may start in another folder, where the same relative path would lead
    // elsewhere.
    if (candidate.is_relative()) candidate = working_dir / candidate;
    return FoundProgram{candidate.lexically_normal(), is_store_shortcut(candidate)};
  }
  return not_found();
}

// Runs in a fixed order: find the program, build the environment, read the secrets, start, log,
// then read standard error. Failures up to the start return a sentence and leave no process
// behind.
std::expected<LocalStart, std::string> start_local_server(McpManager& manager, const McpServerConfig& config,
                                                          const LocalTransport& transport) {
  std::error_code error;
  const fs::path here = fs::current_path(error);
  const std::string search_path = augmented_search_path();
  auto found = find_server_program(transport.command, search_path, here);
  if (!found) return std::unexpected(found.error());

  mcp::ChildCommand command;
  command.program = found->file;
  command.args = transport.args;
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  // Set before the server's own variables, so a PATH in its settings replaces this one for the
  // child. The program itself has already been located with the search path computed above.
  set_variable(environment, "PATH", search_path);
  const std::string_view cwd = trim_unicode_space(transport.cwd);
  // Without a folder in the settings the child starts in the user's home, or in "." when HOME is
  // unset. A relative command is still resolved against this process's current folder, not against
  // this one.
  command.working_dir = cwd.empty() ? fs::path(home_or_dot(env_text("HOME"))) : nodes::expand_home_path(cwd);
  for (const auto& var : transport.env) {
    if (!var.secret) {
      set_variable(environment, var.name, var.value);
      continue;
    }
    // A keyring that can't answer says nothing about the item.
    auto secret = manager.secrets.lookup(mcp_secret_item(config.id, "env-" + var.name));
    if (secret.state == SecretState::unavailable) return std::unexpected(std::string(kKeychainUnavailable));
    if (secret.state == SecretState::not_found) {
      return std::unexpected(fmt::format(kSecretVariableMissing, config.name, var.name));
    }
    set_variable(environment, var.name, secret.value);
  }
  command.environment = std::move(environment);

  auto child = mcp::ChildProcess::start(command);
  if (!child) return std::unexpected(fmt::format(kCouldNotStart, config.name, child.error()));
  // Logged only after a successful start. The preview masks secret values, so they do not reach
  // the log through this line.
  push_mcp_log(manager.log, config.id, fmt::format(kStartedLine, transport_preview(config.transport)));

  // Stays without a state when there is no standard error to read or the thread could not start.
  // Check valid() before waiting on it; otherwise it becomes ready once the stream has been read
  // to its end.
  std::shared_future<void> stderr_read;
  if (auto errors = child->take_stderr()) {
    auto done = std::make_shared<std::promise<void>>();
    auto read = done->get_future().share();
    // The thread holds the manager weakly, so a long-running server does not keep it alive. Once
    // the manager is gone, lines are still read and dropped, because a child whose error pipe
    // fills up would block on writing.
    auto reader = spawn_named(kStderrThreadName, [weak = manager.weak_from_this(), id = config.id,
                                                  fd = std::make_shared<mcp::UniqueFd>(std::move(errors)), done] {
      drain_lines(fd->get(), [&](std::string_view line) {
        if (auto manager = weak.lock()) push_mcp_log(manager->log, id, line);
      });
      done->set_value();
    });
    if (reader) {
      reader->detach();  // it ends with the child's standard error
      stderr_read = std::move(read);
    } else {
      diag("pipelines", "can't read an MCP server's errors: " + reader.error());
    }
  }
  return LocalStart{std::move(*child), found->store_shortcut, std::move(stderr_read)};
}

// Does the same reading on the calling thread and blocks until the stream ends. The book must
// outlive the call, and the caller keeps ownership of the descriptor.
void read_stderr_lines(McpLogBook& book, std::string_view id, int stream) {
  drain_lines(stream, [&](std::string_view line) { push_mcp_log(book, id, line); });
}

}  // namespace vantrel::mcp_client
