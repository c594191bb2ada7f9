// The one outbound HTTP client: web pages, feeds, outside MCP servers and the
// service clients. Proxies come from the environment and certificates from the
// system store; redirects are handed back to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// Sentences the user reads. {} is the host; nothing else of the address, and no
// header value, ever goes into them.
inline constexpr char kHttpInvalidUrl[] = "That web address isn't valid.";
inline constexpr char kHttpUnsupportedScheme[] = "Only http and https web addresses can be fetched.";
inline constexpr char kHttpMalformedRequest[] =
    "The request's method or headers hold characters HTTP doesn't allow, so it wasn't sent.";
inline constexpr char kHttpClientUnavailable[] =
    "Vantrel couldn't load its web connection settings, so nothing was sent.";
inline constexpr char kHttpResolveFailed[] = "Couldn't find {}. Check the address and your internet connection.";
inline constexpr char kHttpUnresolvedBehindProxy[] =
    "Couldn't find {} from this computer. Behind a proxy, discovery only reaches names this computer can look up.";
inline constexpr char kHttpProxyFailed[] = "Couldn't reach {} through your proxy server. Check your proxy settings.";
inline constexpr char kHttpConnectFailed[] = "Couldn't connect to {}.";
inline constexpr char kHttpTimedOut[] = "{} didn't answer in time.";
inline constexpr char kHttpCertificateUntrusted[] =
    "The security certificate of {} isn't trusted, so the connection was stopped.";
inline constexpr char kHttpTlsFailed[] = "Couldn't make a secure connection to {}.";
inline constexpr char kHttpTooLarge[] = "The answer from {} is larger than this request allows.";
inline constexpr char kHttpFailed[] = "The request to {} failed.";
inline constexpr char kHttpCancelled[] = "The request to {} was stopped.";
// What a failed request to a named service says; {} is the service's name.
// A service that answered more than the request allows was reached.
inline constexpr char kServiceUnreached[] = "Couldn't reach {}: {}";
inline constexpr char kServiceAnswerTooLarge[] = "{} sent an answer larger than this request allows.";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Takes the body piece by piece, with the status and the final header block;
// answering false stops the transfer (HttpFailureKind::cancelled).
using HttpChunkSink = std::function<bool(int status, const HttpHeaders& headers, std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none means no limit
  // No byte of the answer for this long, from the start or the last byte,
  // ends the exchange as a time-out. With it or with `cancel`, a stalled
  // exchange notices either within a tenth of a second.
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::size_t> max_body_bytes;
  // With max_body_bytes: keep the body's first bytes and stop reading there,
  // answering with `truncated` instead of failing.
  bool keep_first = false;
  // When set, the body goes here instead of into the response, which then
  // carries an empty body.
  HttpChunkSink on_chunk;
  // Checked while the exchange runs: once true, it stops (HttpFailureKind::cancelled).
  const std::atomic<bool>* cancel = nullptr;
  // A request of any method but GET, HEAD, OPTIONS and TRACE may change
  // something, so it goes out on a connection of its own, closed after it:
  // on a kept-alive connection that died unseen, the library would send it
  // a second time. One that only reads (a search by POST) may share.
  bool reads_only = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names in lower case; the final header block only
  std::string body;
  bool truncated = false;  // keep_first cut the body at max_body_bytes
};

enum class HttpFailureKind { refused_local, timeout, connect, resolve, tls, too_large, build, cancelled, other };

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::other;
  std::string message;
  // For a time-out: it ran out before any connection was made.
  bool before_connect = false;
};

struct HttpClientOptions {
  // A PEM file of authorities trusted instead of the system store. It must be
  // readable when the client is made.
  std::optional<std::filesystem::path> ca_bundle;
  // No proxy, whatever the environment says. A guarded client then keeps the
  // public addresses a name resolves to, in the resolver's order, and
  // connects only to them: nobody looks the name up again after the check.
  bool no_proxy = false;
  // Finished connections stay open for the next request to the same place,
  // in every copy of the client: no new handshake per call.
  bool keep_alive = false;
  // Sends no User-Agent header at all, for peers that must not learn the program.
  bool no_user_agent = false;
  // How long a connection attempt may take; none keeps the usual 10 seconds.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

struct HttpConnectionShare;

class HttpClient {
 public:
  // Blocks until the exchange ends. Safe to call from many threads at once.
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

  bool guarded() const { return guard_; }

 private:
  friend HttpClient http_client(bool guard, const HttpClientOptions& options);
  HttpClient() = default;

  bool guard_ = false;
  bool no_proxy_ = false;
  bool no_user_agent_ = false;
  long connect_limit_ms_ = 0;  // 0: the usual limit
  // When set, the client was not made as asked and answers every request with this.
  std::optional<HttpFailure> unusable_;
  std::shared_ptr<const std::string> ca_pem_;  // shared: clients are copied into tasks
  std::shared_ptr<HttpConnectionShare> share_;  // with keep_alive
};

// With `guard`, hosts on this computer or the local network are refused, and a
// client that can't be made as asked refuses everything. Without it, a bad
// option falls back to the library's defaults.
HttpClient http_client(bool guard, const HttpClientOptions& options = {});
// A guarded client that keeps its connections alive.
HttpClient keep_alive_client();

// The failure of a request to `service` ("Google", "Slack") as the user reads it.
std::string service_failure_sentence(std::string_view service, const HttpFailure& failure);

// "scheme://host[:port]/…" for diagnostics: no user, path, query or fragment.
std::string redacted_url(std::string_view url);

}  // namespace vantrel
