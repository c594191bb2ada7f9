// The client's side of Streamable HTTP: every message is a POST to the
// server's address, answered with JSON or with a stream of events. Requests
// run on threads of their own, so a slow answer holds up nothing else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "mcp/transport.hpp"
#include "net/http_client.hpp"

namespace vantrel::mcp {

// {} is the HTTP status.
inline constexpr char kHttpRefused[] = "The server refused the request (HTTP {}).";
inline constexpr char kHttpStatus[] = "The server answered HTTP {}.";
inline constexpr char kHttpNoAnswer[] = "The server ended its answer without answering the request.";
inline constexpr char kHttpSessionEnded[] = "The server ended the session.";

struct HttpTransportOptions {
  std::string url;
  HttpClient client = http_client(true);  // its proxy, certificates, guard and test routing apply
  std::optional<std::string> bearer_token;  // sent as "Authorization: Bearer <token>"
  HttpHeaders extra_headers;                // sent with every request, such as an API key
};

class HttpTransport final : public ClientTransport {
 public:
  HttpTransport(HttpTransportOptions options, Clock& clock);
  ~HttpTransport() override;

  void start(TransportEvents& events) override;
  std::optional<TransportFailure> send(const Outgoing& message) override;
  void abandon(std::int64_t request_id) override;
  bool has_request_streams() const override { return true; }
  // Stops every exchange, then ends the server's session with DELETE when it
  // gave one.
  void close() override;

 private:
  struct Exchange {
    std::atomic<bool> stop{false};
  };
  struct Reply;

  HttpRequest post(const Outgoing& message);
  HttpRequest resume(const std::string& last_event_id);
  void add_common_headers(HttpRequest& request, std::string_view protocol_version, bool modern);
  void run_request(HttpRequest request, std::int64_t id, bool modern, std::shared_ptr<Exchange> exchange);
  void remember_session(const std::string& session_id, bool modern);
  std::optional<TransportFailure> judge(const Reply& reply, bool modern);
  void end_transport(const std::string& reason);
  bool wait_before_resuming(std::chrono::milliseconds delay, const Exchange& exchange);

  HttpTransportOptions options_;
  Clock& clock_;
  TransportEvents* events_ = nullptr;
  std::atomic<bool> closing_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::shared_ptr<Exchange>> exchanges_;
  int running_ = 0;
  bool closed_ = false;
  bool ended_reported_ = false;
  std::string session_id_;
  std::string protocol_version_;
};

}  // namespace vantrel::mcp
