// How a client's messages reach one server and the server's come back: a
// stream of lines (a child's standard streams, a socket) or Streamable HTTP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::mcp {

inline constexpr char kServerMessageTooLarge[] = "The server sent a message too large to read (over 16 MiB).";
inline constexpr char kConnectionClosed[] = "The connection is closed.";
inline constexpr char kServerNotReading[] = "The server stopped reading what it was sent.";

// One message on its way out, with what an HTTP transport puts in headers.
struct Outgoing {
  std::string_view text;                    // the encoded message
  std::string_view method;                  // of a request or notification; empty for an answer
  std::string_view name;                    // the tool, prompt or resource a request names, if any
  std::optional<std::int64_t> request_id;   // set for our own requests
  std::string_view protocol_version;        // empty before one is agreed
  bool modern = false;                      // the revision without sessions, with routing headers
};

struct TransportFailure {
  std::string message;  // never holds a header value, a token or a body we sent
  int http_status = 0;  // the status that refused the message, when one did
};

// Called from the transport's own threads, never with a lock of the
// transport's held that send() would need.
class TransportEvents {
 public:
  virtual ~TransportEvents() = default;
  // One message from the server: a line or an event's data, not yet checked.
  // Answers the id of our request that it answered, if it was such an answer.
  virtual std::optional<std::int64_t> on_message(std::string_view text) = 0;
  // The exchange that carried our request failed before its answer came.
  virtual void on_request_failed(std::int64_t request_id, const TransportFailure& failure) = 0;
  // Nothing more will arrive. Called once.
  virtual void on_closed(const std::string& reason) = 0;
};

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // Starts delivering to `events`, which must outlive close().
  virtual void start(TransportEvents& events) = 0;
  virtual std::optional<TransportFailure> send(const Outgoing& message) = 0;
  // Stops waiting for the answer to one request.
  virtual void abandon(std::int64_t request_id) { (void)request_id; }
  // Whether a modern-era request is cancelled by closing its own stream
  // rather than by a cancellation notice.
  virtual bool has_request_streams() const { return false; }
  // Whether the server has stopped taking what is sent to it: what waits
  // for it hasn't moved for a while.
  virtual bool stalled() const { return false; }
  // Ends the transport; no event arrives after it returns. Safe to call twice.
  virtual void close() = 0;
};

}  // namespace vantrel::mcp
