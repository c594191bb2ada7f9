// A value behind a mutex that remembers when a holder unwound with an exception,
// so later holders can tell the value may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          poisoned_(other.poisoned_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Whether an earlier holder unwound while holding the lock.
    bool poisoned() const { return poisoned_; }
    // For condition variables.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Guarded;
    Lock(Guarded& owner, std::unique_lock<std::mutex> held)
        : owner_(&owner),
          lock_(std::move(held)),
          exceptions_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(*this, std::unique_lock(mutex_)); }
  // None while another holder has it.
  std::optional<Lock> try_lock() {
    std::unique_lock held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Lock(*this, std::move(held));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vantrel
