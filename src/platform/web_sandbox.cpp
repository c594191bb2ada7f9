#include "platform/web_sandbox.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vantrel::platform {
namespace {

// A loaded machine's bwrap answers in a few milliseconds; one that hasn't in
// this long is no answer, and WebKit is left to meet whatever holds it.
constexpr std::chrono::milliseconds kAnswerLimit{5000};
constexpr std::size_t kMostWords = 4096;

// Inside Flatpak WebKit asks Flatpak for its sandbox, and a user may have
// switched it off for WebKit themselves: then bwrap isn't WebKit's to start.
bool webkit_starts_bubblewrap() {
  const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  if (off && std::strcmp(off, "0") != 0) return false;
  return ::access("/.flatpak-info", F_OK) != 0;
}

}  // namespace

WebSandboxCheck WebSandboxCheck::start() {
  WebSandboxCheck check;
  if (!webkit_starts_bubblewrap()) return check;
  // The namespaces and mounts WebKit asks of bwrap for its processes; inside
  // runs bwrap itself, a program that is there for certain.
  auto started = HelperProcess::start({kBubblewrap, "--die-with-parent", "--unshare-uts", "--unshare-ipc",
                                       "--unshare-pid", "--unshare-net", "--ro-bind", "/", "/", "--dev", "/dev",
                                       "--proc", "/proc", "--", kBubblewrap, "--version"},
                                      {.input = false, .output = false, .errors = true});
  if (started) check.bwrap_.emplace(std::move(*started));
  return check;
}

std::optional<std::string> WebSandboxCheck::refusal() {
  if (!bwrap_) return std::nullopt;
  auto ended = bwrap_->wait_exit(kAnswerLimit);
  if (!ended || !*ended || exited_cleanly(**ended)) {
    bwrap_.reset();
    return std::nullopt;
  }
  const int status = **ended;
  // It has ended, so what it said is all in the pipe.
  const int errors = bwrap_->errors().get();
  ::fcntl(errors, F_SETFL, ::fcntl(errors, F_GETFL) | O_NONBLOCK);
  const std::string said = to_valid_utf8(read_to_end(errors, kMostWords));
  bwrap_.reset();
  for (std::string_view line : lines_of(said)) {
    if (!line.empty()) return std::string(line);
  }
  return WIFEXITED(status) ? fmt::format("bwrap ended with status {}", WEXITSTATUS(status))
                           : fmt::format("bwrap ended by signal {}", WTERMSIG(status));
}

}  // namespace vantrel::platform
