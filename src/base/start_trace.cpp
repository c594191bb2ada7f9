/*
 * Appends first-time marks to a trace file and holds work back until a gate opens. The trace and
 * the program's own gate are made on first use and never destroyed, so calls during exit still
 * find them.
 */
#include "base/start_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/clock.hpp"

namespace vantrel {
namespace {

struct Trace {
  int fd = -1;
  std::mutex mutex;
  std::set<std::string, std::less<>> seen;
};

Trace& trace() {
  static Trace* t = [] {
    auto* made = new Trace;
    // Read once, on the first call; with no path or a failed open, fd stays -1 and marks do
    // nothing.
    if (const char* path = std::getenv("VANTREL_START_TRACE"); path && *path) {
      made->fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    return made;
  }();
  return *t;
}

}  // namespace

void start_mark(std::string_view name) {
  Trace& t = trace();
  if (t.fd < 0) return;
  std::string line;
  {
    std::lock_guard lock(t.mutex);
    if (!t.seen.emplace(name).second) return;
    line = fmt::format("{} {}\n", name, wall_ms());
  }
  [[maybe_unused]] auto n = ::write(t.fd, line.data(), line.size());
}

void StartGate::after_open(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      waiting_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void StartGate::open() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (open_) return;
    open_ = true;
    // Taken out so that the work runs without the lock: a task may then call after_open itself,
    // which locks the same mutex.
    waiting.swap(waiting_);
  }
  for (auto& work : waiting) work();
}

StartGate& first_answer_gate() {
  // Never destroyed: work still waiting at exit is dropped, not run down.
  static StartGate* gate = new StartGate;
  return *gate;
}

}  // namespace vantrel
