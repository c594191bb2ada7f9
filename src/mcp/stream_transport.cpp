#include "mcp/stream_transport.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/thread.hpp"

namespace vantrel::mcp {

StreamTransport::StreamTransport(UniqueFd from_server, UniqueFd to_server, Clock& clock)
    : clock_(clock),
      from_server_(std::move(from_server)),
      to_server_(std::move(to_server)),
      reader_(from_server_.get()),
      writer_(to_server_.get()) {
  // A server that stops reading must not hold up a writer that is closing it.
  ::fcntl(to_server_.get(), F_SETFL, ::fcntl(to_server_.get(), F_GETFL) | O_NONBLOCK);
}

StreamTransport::StreamTransport(ChildProcess child, Clock& clock)
    : clock_(clock), child_(std::move(child)), reader_(child_->stdout_fd()), writer_(child_->stdin_fd()) {}

StreamTransport::~StreamTransport() { close(); }

void StreamTransport::start(TransportEvents& events) {
  events_ = &events;
  auto writer = spawn_named("mcp-write", [this] { write_lines(); });
  if (!writer) {
    {
      std::lock_guard lock(mutex_);
      write_failed_ = true;
    }
    return events.on_closed(fmt::format(kServerReadFailed, writer.error()));
  }
  writer_thread_ = std::move(*writer);
  auto thread = spawn_named("mcp-read", [this] { read_lines(); });
  if (thread) {
    thread_ = std::move(*thread);
  } else {
    events.on_closed(fmt::format(kServerReadFailed, thread.error()));
  }
}

std::optional<TransportFailure> StreamTransport::send(const Outgoing& message) {
  std::lock_guard lock(mutex_);
  if (closed_) return TransportFailure{kConnectionClosed, 0};
  if (write_failed_) return TransportFailure{kServerClosedStream, 0};
  // Our answers to the server's own requests: one that floods us with them
  // without reading gets no more once the queue is full.
  const bool answer = message.method.empty() && !message.request_id;
  if (answer && queued_bytes_ >= kOutgoingQueueBytes) return TransportFailure{kServerNotReading, 0};
  if (queue_.empty()) moved_at_ = std::chrono::steady_clock::now();
  queue_.push_back(Queued{std::string(message.text), message.request_id});
  queued_bytes_ += message.text.size() + 1;
  queue_changed_.notify_one();
  return std::nullopt;
}

bool StreamTransport::stalled() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty() && std::chrono::steady_clock::now() - moved_at_ >= kWriteStall;
}

void StreamTransport::write_lines() {
  for (;;) {
    std::string text;
    std::optional<std::int64_t> request_id;
    {
      std::unique_lock lock(mutex_);
      queue_changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      // Stays queued, and counted, until it is out.
      text = std::move(queue_.front().text);
      request_id = queue_.front().request_id;
    }
    auto written = writer_.write_line(text);
    std::vector<std::int64_t> failed;
    {
      std::lock_guard lock(mutex_);
      queue_.pop_front();
      queued_bytes_ -= text.size() + 1;
      moved_at_ = std::chrono::steady_clock::now();
      if (written) continue;
      if (closed_) return;
      write_failed_ = true;
      if (request_id) failed.push_back(*request_id);
      for (const auto& queued : queue_) {
        if (queued.request_id) failed.push_back(*queued.request_id);
      }
      queue_.clear();
      queued_bytes_ = 0;
    }
    const TransportFailure failure{written.error() == kStreamStopped ? kConnectionClosed : kServerClosedStream, 0};
    for (auto id : failed) events_->on_request_failed(id, failure);
    return;
  }
}

std::string StreamTransport::end_reason(const std::string& read_error) {
  if (read_error == kMessageTooLarge) return kServerMessageTooLarge;
  if (!read_error.empty()) return fmt::format(kServerReadFailed, read_error);
  if (child_) {
    // The output closes as the program exits; give the exit a moment to land.
    for (int tries = 0; tries < 20; ++tries) {
      if (auto ended = child_->exit_description()) return fmt::format(kServerProgramEnded, *ended);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return kServerClosedStream;
}

void StreamTransport::read_lines() {
  std::string error;
  for (;;) {
    auto line = reader_.next_message();
    if (!line) {
      error = line.error();
      break;
    }
    if (!*line) break;
    events_->on_message(**line);
  }
  if (error == kStreamStopped) return;  // close() stopped us
  // A server that is gone no longer reads: a writer waiting for room stops too.
  writer_.stop();
  events_->on_closed(end_reason(error));
  // Reaped as soon as it exits, not when the connection is closed: close()
  // joins this thread before it touches the child.
  if (child_) {
    while (!child_->exit_description()) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
      }
      child_->wait_exit_for(std::chrono::milliseconds(50));
    }
    child_->end_now();
  }
}

void StreamTransport::close() {
  bool was_stalled = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    was_stalled = !queue_.empty() && std::chrono::steady_clock::now() - moved_at_ >= kWriteStall;
  }
  queue_changed_.notify_all();
  reader_.stop();
  writer_.stop();
  for (std::thread* thread : {&thread_, &writer_thread_}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  // A server that stopped reading won't notice its input closing either.
  if (child_ && was_stalled) child_->end_now();
  if (child_) child_->end(clock_);
  from_server_.reset();
  to_server_.reset();
}

}  // namespace vantrel::mcp
