// The shared async runtime: a fixed set of named worker threads that run
// queued tasks, so nothing that may wait holds up the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

// For tasks that may wait a long time (for the user, for another task): a
// thread is started whenever no idle one is there, up to `max_threads`, and
// one left idle for `idle_limit` ends. Nothing runs until the first task.
class BlockingPool final : public Executor {
 public:
  BlockingPool(std::string name, std::size_t max_threads,
               std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
  // Runs what is queued and waits until every thread has ended; called from
  // one of its own tasks, it waits for the others.
  ~BlockingPool() override;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> task) override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vantrel
