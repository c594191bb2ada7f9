// Marks along the way from the program's start to its first answered
// command, for the desktop benchmark and for profiling a slow start. With
// VANTREL_START_TRACE naming a file, the first mark of each name appends
// "<name> <wall ms>" to it; otherwise a mark costs one test.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace vantrel {

void start_mark(std::string_view name);

// Work the first view doesn't need waits for the page's first answered
// command, so that it doesn't take a core from WebKit's processes while the
// window comes up. `open` runs what waits, in the order it came, on the
// calling thread; work that comes later runs at once.
class StartGate {
 public:
  void after_open(std::function<void()> work);
  void open();

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

// The program's own: the desktop layer opens it on the first answer.
StartGate& first_answer_gate();

}  // namespace vantrel
