// The client's side of a line stream: a server program's standard input and
// output, or any pair of descriptors. What is sent waits in a queue that a
// thread of its own writes, so neither the reading thread nor a caller ever
// waits for a server that doesn't read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "mcp/transport.hpp"

namespace vantrel::mcp {

inline constexpr char kServerClosedStream[] = "The server closed the connection.";
inline constexpr char kServerProgramEnded[] = "The server program {}.";  // {} is "exited with code 1"
inline constexpr char kServerReadFailed[] = "Reading from the server failed: {}";
// Waiting to be written, at most: past it, the server's own requests get no
// answer.
inline constexpr std::size_t kOutgoingQueueBytes = 1024 * 1024;
// A queue that hasn't moved for this long means the server stopped reading.
inline constexpr std::chrono::milliseconds kWriteStall{1000};

class StreamTransport final : public ClientTransport {
 public:
  // Reads `from_server`, writes `to_server`; both are closed with the transport.
  StreamTransport(UniqueFd from_server, UniqueFd to_server, Clock& clock);
  // Over a started program. Closing ends it (ChildProcess::end); its
  // standard error stays with whoever took it.
  StreamTransport(ChildProcess child, Clock& clock);
  ~StreamTransport() override;

  void start(TransportEvents& events) override;
  std::optional<TransportFailure> send(const Outgoing& message) override;
  bool stalled() const override;
  void close() override;

 private:
  struct Queued {
    std::string text;
    std::optional<std::int64_t> request_id;
  };
  void read_lines();
  void write_lines();
  std::string end_reason(const std::string& read_error);

  Clock& clock_;
  std::optional<ChildProcess> child_;
  UniqueFd from_server_;
  UniqueFd to_server_;
  LineReader reader_;
  LineWriter writer_;
  TransportEvents* events_ = nullptr;
  std::thread thread_;
  std::thread writer_thread_;
  mutable std::mutex mutex_;
  std::condition_variable queue_changed_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  // When the queue last moved: a message written, or one queued while none waited.
  std::chrono::steady_clock::time_point moved_at_;
  bool write_failed_ = false;
  bool closed_ = false;
};

}  // namespace vantrel::mcp
