// A channel for exactly one answer. The sending end goes with an async task;
// the caller blocks on the receiving end. A sender dropped without answering
// (the task was dropped because the program is ending) wakes the caller with
// nothing, so it never blocks for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.hpp"

namespace vantrel {

namespace answer_channel_detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> answer;
  bool closed = false;
};
}  // namespace answer_channel_detail

template <class T>
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<answer_channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender() { close(); }

  // The first answer counts; the channel closes with it.
  void send(T answer) {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->closed) shared_->answer = std::move(answer);
      shared_->closed = true;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }

 private:
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<answer_channel_detail::Shared<T>> shared_;
};

template <class T>
class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<answer_channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  // Blocks until the answer comes, or answers nothing when the sender was
  // dropped without one.
  std::optional<T> wait() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return shared_->closed; });
    return std::move(shared_->answer);
  }

  // The same, waiting at most `limit` of the clock's time; nothing when the
  // time ran out first.
  std::optional<T> wait_for(Clock& clock, std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    if (!clock.wait_for(lock, shared_->ready, limit, [&] { return shared_->closed; })) return std::nullopt;
    return std::move(shared_->answer);
  }

 private:
  std::shared_ptr<answer_channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<AnswerSender<T>, AnswerReceiver<T>> answer_channel() {
  auto shared = std::make_shared<answer_channel_detail::Shared<T>>();
  return {AnswerSender<T>(shared), AnswerReceiver<T>(shared)};
}

}  // namespace vantrel
