// A cell that goes from empty to set exactly once. Readers never block: a
// reader that sees the value set also sees all of it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace vantrel {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete value_.load(std::memory_order_acquire); }

  // Whether this call set it; a second value is dropped and the first stays.
  bool set(T value) {
    std::lock_guard lock(setting_);
    if (value_.load(std::memory_order_relaxed) != nullptr) return false;
    value_.store(new T(std::move(value)), std::memory_order_release);
    return true;
  }

  // The value, or nothing while the cell is empty.
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex setting_;
  std::atomic<T*> value_{nullptr};
};

}  // namespace vantrel
