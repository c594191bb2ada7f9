#include "mcp/stream_transport.hpp"

#include <fmt/format.h>

#include "base/thread.hpp"

namespace vantrel::mcp {

StreamTransport::StreamTransport(UniqueFd from_server, UniqueFd to_server, Clock& clock)
    : clock_(clock),
      from_server_(std::move(from_server)),
      to_server_(std::move(to_server)),
      reader_(from_server_.get()),
      writer_(to_server_.get()) {}

StreamTransport::StreamTransport(ChildProcess child, Clock& clock)
    : clock_(clock), child_(std::move(child)), reader_(child_->stdout_fd()), writer_(child_->stdin_fd()) {}

StreamTransport::~StreamTransport() { close(); }

void StreamTransport::start(TransportEvents& events) {
  events_ = &events;
  auto thread = spawn_named("mcp-read", [this] { read_lines(); });
  if (thread) {
    thread_ = std::move(*thread);
  } else {
    events.on_closed(fmt::format(kServerReadFailed, thread.error()));
  }
}

std::optional<TransportFailure> StreamTransport::send(const Outgoing& message) {
  auto written = writer_.write_line(message.text);
  if (written) return std::nullopt;
  return TransportFailure{written.error() == kStreamStopped ? kConnectionClosed : kServerClosedStream, 0};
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
}

void StreamTransport::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  reader_.stop();
  writer_.stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (child_) child_->end(clock_);
  from_server_.reset();
  to_server_.reset();
}

}  // namespace vantrel::mcp
