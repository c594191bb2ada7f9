/*
 * Runs queued tasks on background threads in two ways. TaskPool starts a fixed set of workers and
 * joins them at its end; BlockingPool starts workers as tasks come, up to a limit, and lets them
 * go after an idle time. In both, a mutex guards the queue, tasks run with it released, and a
 * stopping pool's workers leave only once the queue is empty.
 */
#include "base/task_pool.hpp"

#include <exception>

#include "base/diag.hpp"
#include "base/thread.hpp"

namespace vantrel {
namespace {
namespace task_pool_detail {

// The blocking pool whose worker the calling thread is, if any.
thread_local const void* current_pool = nullptr;

void run_guarded(const std::function<void()>& task) {
  // A task that throws must not take the worker, or the process, with it.
  try {
    task();
  } catch (const std::exception& e) {
    diag("vantrel", std::string("a background task failed: ") + e.what());
  } catch (...) {
    diag("vantrel", "a background task failed");
  }
}

}  // namespace task_pool_detail
}  // namespace

using namespace task_pool_detail;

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
      // The wait ended with nothing queued, so the pool is stopping and this worker has nothing
      // left to do.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(task);
  }
}

// Shared by the pool and its detached threads, so the mutex and conditions outlive the pool for a
// thread still on its way out. The mutex guards the queue, the counts and `stopping`.
struct BlockingPool::Core {
  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle_limit;
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : core_(std::make_shared<Core>()) {
  core_->name = std::move(name);
  core_->max_threads = std::max<std::size_t>(max_threads, 1);
  core_->idle_limit = idle_limit;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(core_->mutex);
  core_->stopping = true;
  core_->ready.notify_all();
  // A pool destroyed by a task on its own worker would wait for itself, so that one thread is
  // allowed to remain.
  const std::size_t own = current_pool == core_.get() ? 1 : 0;
  core_->ended.wait(lock, [&] { return core_->threads <= own; });
}

void BlockingPool::spawn(std::function<void()> task) {
  std::unique_lock lock(core_->mutex);
  core_->queue.push_back(std::move(task));
  // Each queued task needs an idle worker of its own: with 1 idle and 2 queued, that worker is
  // already spoken for, so another thread is started if the limit allows.
  if (core_->idle >= core_->queue.size()) {
    // Woken after the lock is let go, the worker doesn't stop at it again.
    lock.unlock();
    core_->ready.notify_one();
    return;
  }
  if (core_->threads >= core_->max_threads) return;
  auto thread = spawn_named(core_->name, [core = core_] {
    current_pool = core.get();
    std::unique_lock lock(core->mutex);
    for (;;) {
      if (core->queue.empty()) {
        ++core->idle;
        const bool woken =
            core->ready.wait_for(lock, core->idle_limit, [&] { return core->stopping || !core->queue.empty(); });
        --core->idle;
        if (core->queue.empty() && (core->stopping || !woken)) break;
        // Another worker took the task first, so this one waits again.
        if (core->queue.empty()) continue;
      }
      auto next = std::move(core->queue.front());
      core->queue.pop_front();
      lock.unlock();
      run_guarded(next);
      next = nullptr;  // what the task held goes before the pool may end
      lock.lock();
    }
    --core->threads;
    core->ended.notify_all();
  });
  if (!thread) {
    diag("vantrel", "can't start a worker thread: " + thread.error());
    return;
  }
  thread->detach();
  // The lock has been held since the top, so the new thread, which locks before it touches the
  // counts, can't lower this one before it is raised.
  ++core_->threads;
}

}  // namespace vantrel
