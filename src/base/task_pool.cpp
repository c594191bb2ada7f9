#include "base/task_pool.hpp"

#include <exception>

#include "base/diag.hpp"
#include "base/thread.hpp"

namespace vantrel {

TaskPool::TaskPool(std::size_t workers, std::string name) {
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    auto thread = spawn_named(name, [this] { work(); });
    if (!thread) {
      diag("vantrel", "can't start a worker thread: " + thread.error());
      continue;
    }
    threads_.push_back(std::move(*thread));
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws must not take the worker, or the process, with it.
    try {
      task();
    } catch (const std::exception& e) {
      diag("vantrel", std::string("a background task failed: ") + e.what());
    } catch (...) {
      diag("vantrel", "a background task failed");
    }
  }
}

}  // namespace vantrel
