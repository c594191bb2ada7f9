// An HTTP/1.1 server on 127.0.0.1 for tests of clients, plain or with TLS
// under a certificate authority made up for this server at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line: "/path?query", or a full URL when used as a proxy
  HeaderPairs headers;  // names in lower case
  std::string body;
  // While the handler runs: whether the client has closed the connection (or
  // sent anything, which a client waiting for its answer doesn't).
  std::function<bool()> peer_gone;

  // The first value of the header named `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ServerReply {
  int status = 200;
  // Content-Length is added unless Content-Length or Transfer-Encoding is given,
  // in which case `body` goes out as it stands.
  HeaderPairs headers;
  std::string body;
  // Ends the connection once the reply is out: with a Content-Length above
  // the body's size, the answer breaks off half-way.
  bool close_after = false;
  // Called once the head and `body` are out, with a writer for more bytes
  // (false once the client is gone); the connection ends when it returns.
  // For answers that arrive over time: a stream with gaps, silence, a drop.
  std::function<void(const std::function<bool(std::string_view)>& write)> then = nullptr;
  // Ends the connection with a reset instead of any answer, as a server that
  // died or a middlebox that dropped it after reading the whole request.
  bool reset = false;
};

// No answer: the request is read, then the connection reset.
inline ServerReply reset_reply() {
  ServerReply reply;
  reply.reset = true;
  return reply;
}

using RequestHandler = std::function<ServerReply(const ReceivedRequest&)>;

struct LoopbackServerOptions {
  bool tls = false;
  // Names the certificate holds beside "localhost" and 127.0.0.1 ("slack.com").
  std::vector<std::string> dns_names;
  // Where to listen: 0 picks a free port; `ipv6` listens on ::1 instead.
  std::uint16_t port = 0;
  bool ipv6 = false;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(RequestHandler handler, LoopbackServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  // The authority that signed the server's certificate, PEM; empty without TLS.
  const std::string& ca_pem() const;

  std::vector<ReceivedRequest> requests() const;
  std::size_t connections() const;
  // While on, requests are read and recorded but never answered.
  void set_hang(bool hang);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 (and ::1) where nothing listens now, for a server to
// take later.
std::uint16_t closed_port();
// A port on 127.0.0.1 that refuses every connection for as long as the tests
// run: bound and never listening, so no other test's server can take it.
std::uint16_t refusing_port();

}  // namespace vantrel::testing
