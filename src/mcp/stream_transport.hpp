// The client's side of a line stream: a server program's standard input and
// output, or any pair of descriptors.
#pragma once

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
  void close() override;

 private:
  void read_lines();
  std::string end_reason(const std::string& read_error);

  Clock& clock_;
  std::optional<ChildProcess> child_;
  UniqueFd from_server_;
  UniqueFd to_server_;
  LineReader reader_;
  LineWriter writer_;
  TransportEvents* events_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace vantrel::mcp
