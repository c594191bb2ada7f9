// An unbounded channel that keeps messages in order. Sending never blocks;
// the channel closes for the receiver once every sender is gone, and a send
// after the receiver went hands the message back. Timed waits go through the
// Clock seam, so tests drive them with a fake clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.hpp"

namespace vantrel {

namespace channel_detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
};
}  // namespace channel_detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  ChannelSender(const ChannelSender& other) : shared_(other.shared_) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  ChannelSender(ChannelSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~ChannelSender() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->changed.notify_all();
  }

  // The message back when nobody receives any more.
  std::optional<T> send(T message) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone) return std::optional<T>(std::move(message));
      shared_->queue.push_back(std::move(message));
    }
    shared_->changed.notify_all();
    return std::nullopt;
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class ChannelReceiver {
 public:
  enum class Status { message, timed_out, closed };
  struct Received {
    Status status = Status::closed;
    std::optional<T> message;
  };

  explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!shared_) return;
    std::deque<T> dropped;  // released outside the lock
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    dropped.swap(shared_->queue);
  }

  // Blocks for the next message; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take(lock);
  }

  // Waits at most `limit` of the clock's time.
  Received receive_for(Clock& clock, std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    const bool ready = clock.wait_for(lock, shared_->changed, limit,
                                      [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (!ready) return {Status::timed_out, std::nullopt};
    auto message = take(lock);
    return {message ? Status::message : Status::closed, std::move(message)};
  }

  // A message already waiting, without blocking.
  std::optional<T> try_receive() {
    std::unique_lock lock(shared_->mutex);
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (shared_->queue.empty()) return std::nullopt;
    std::optional<T> message(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    return message;
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace vantrel
