/*
 * Hands each diagnostic line to the sink if one is set, and otherwise writes it to standard error.
 */
#include "base/diag.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

namespace vantrel {
namespace {

std::mutex sink_mutex;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void diag_line(std::string_view line) {
  {
    std::lock_guard lock(sink_mutex);
    if (sink()) {
      // Runs with the mutex held, so two threads never enter the sink at once, and the sink must
      // not call diag or set_diag_sink itself.
      sink()(line);
      return;
    }
  }
  std::string out(line);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void diag(std::string_view part, std::string_view message) {
  std::string line;
  line.reserve(part.size() + 2 + message.size());
  line.append(part).append(": ").append(message);
  diag_line(line);
}

void set_diag_sink(std::function<void(std::string_view line)> s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

}  // namespace vantrel
