// An unbounded channel: many senders, one receiver, first in first out.
// Sending never blocks; the receiver learns when every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/clock.hpp"

namespace vantrel {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace channel_detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // False when the receiver is gone; the value is dropped.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(value));
    state_->ready.notify_all();
    return true;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  struct TimedOut {};
  struct Closed {};

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }

  // The next value; Closed once every sender is gone and nothing is queued.
  std::variant<T, TimedOut, Closed> receive(Clock& clock, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    clock.wait_for(lock, state_->ready, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    if (state_->senders == 0) return Closed{};
    return TimedOut{};
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vantrel
