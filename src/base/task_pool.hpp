// The shared async runtime: a fixed set of named worker threads that run
// queued tasks, so nothing that may wait holds up the main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {

// Where work is handed to run later on some other thread.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

class TaskPool final : public Executor {
 public:
  // `workers` threads named `name`; at least one.
  TaskPool(std::size_t workers, std::string name);
  // Runs what is already queued, then joins the workers.
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantrel
