#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/net_address.hpp"
#include "base/test_routing.hpp"
#include "base/text.hpp"
#include "net/curl_url.hpp"
#include "net/guarded_resolver.hpp"
#include "version.hpp"

namespace vantrel {

// curl's connection cache, shared by the copies of one client. curl asks for
// the lock around every use; one mutex per kind of shared data.
struct HttpConnectionShare {
  static constexpr std::size_t kMaxIdle = 16;

  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex idle_lock;
  std::vector<CURL*> idle;

  // Made with the first request: sharing connections starts the TLS library,
  // which a client that never sends has no use for.
  CURLSH* handle() {
    std::call_once(made_, [this] {
      CURLSH* made = curl_share_init();
      if (!made) return;
      const bool ok = curl_share_setopt(made, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
                      curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
                      curl_share_setopt(made, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                      curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                      curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
      if (ok) {
        handle_ = made;
      } else {
        curl_share_cleanup(made);
      }
    });
    return handle_;
  }

  HttpConnectionShare() = default;
  ~HttpConnectionShare() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (handle_) curl_share_cleanup(handle_);
  }
  HttpConnectionShare(const HttpConnectionShare&) = delete;
  HttpConnectionShare& operator=(const HttpConnectionShare&) = delete;

  // A handle that finished a request cleanly is kept, its options cleared, for
  // the next one: building a handle and the engine curl_easy_perform makes
  // around it costs more than a request on a kept-alive connection.
  CURL* take() {
    {
      std::lock_guard lock(idle_lock);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(idle_lock);
      if (idle.size() < kMaxIdle) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpConnectionShare*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpConnectionShare*>(self)->locks[data].unlock();
  }

 private:
  std::once_flag made_;
  CURLSH* handle_ = nullptr;
};

namespace {
namespace http_detail {

namespace resolver = guarded_resolver;

constexpr long kConnectLimitMs = 10'000;
constexpr std::size_t kMaxCaBundleBytes = 16 * 1024 * 1024;
// curl's own defaults for a proxy address without a port.
constexpr std::uint16_t kDefaultProxyPort = 1080;
constexpr std::uint16_t kDefaultHttpsProxyPort = 443;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// The handle of one request: back to the share after a clean finish,
// cleaned up otherwise.
struct EasyLease {
  CURL* handle = nullptr;
  HttpConnectionShare* share = nullptr;
  bool reusable = false;

  EasyLease(CURL* easy, HttpConnectionShare* from) : handle(easy), share(from) {}
  EasyLease(const EasyLease&) = delete;
  EasyLease& operator=(const EasyLease&) = delete;
  ~EasyLease() {
    if (!handle) return;
    if (share && reusable) {
      share->give_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

HttpFailure failure(HttpFailureKind kind, std::string message) { return HttpFailure{kind, std::move(message)}; }

std::optional<std::uint16_t> port_number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string without_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct Target {
  UrlHandle url;
  std::string scheme;
  std::string host;         // for sentences: as written, without brackets
  std::string url_host;     // as it stands in a URL ("[::1]")
  std::string lookup_host;  // what the resolver is asked (punycode)
  std::uint16_t port = 0;
};

std::expected<Target, HttpFailure> parse_target(const std::string& text) {
  Target t;
  t.url.reset(curl_url());
  if (!t.url) return std::unexpected(failure(HttpFailureKind::other, kHttpInvalidUrl));
  if (text.find('\0') != std::string::npos) return std::unexpected(failure(HttpFailureKind::other, kHttpInvalidUrl));
  const CURLUcode parsed = curl_url_set(t.url.get(), CURLUPART_URL, text.c_str(), 0);
  if (parsed == CURLUE_UNSUPPORTED_SCHEME) {
    return std::unexpected(failure(HttpFailureKind::other, kHttpUnsupportedScheme));
  }
  if (parsed != CURLUE_OK) return std::unexpected(failure(HttpFailureKind::other, kHttpInvalidUrl));
  t.scheme = ascii_lower(net::curl_url_text(t.url.get(), CURLUPART_SCHEME, 0).value_or(""));
  if (t.scheme != "http" && t.scheme != "https") {
    return std::unexpected(failure(HttpFailureKind::other, kHttpUnsupportedScheme));
  }
  auto host = net::curl_url_text(t.url.get(), CURLUPART_HOST, 0);
  auto port = port_number(net::curl_url_text(t.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  if (!host || host->empty() || !port) return std::unexpected(failure(HttpFailureKind::other, kHttpInvalidUrl));
  t.url_host = *host;
  t.host = without_brackets(*host);
  t.lookup_host = without_brackets(net::curl_url_text(t.url.get(), CURLUPART_HOST, CURLU_PUNYCODE).value_or(*host));
  t.port = *port;
  return t;
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool changes_nothing(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The proxy curl takes from the environment for `scheme`, read the way curl
// reads it (the upper-case HTTP_PROXY is ignored, as curl does). The guard lets
// a connection go to exactly this address and port.
std::optional<resolver::ProxyEndpoint> environment_proxy(const std::string& scheme) {
  std::string name = scheme + "_proxy";
  const char* value = std::getenv(name.c_str());
  if (!value && name != "http_proxy") {
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    value = std::getenv(name.c_str());
  }
  if (!value) value = std::getenv("all_proxy");
  if (!value) value = std::getenv("ALL_PROXY");
  if (!value || !*value) return std::nullopt;

  resolver::ProxyEndpoint allowance;
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, value, CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK) {
    return allowance;
  }
  auto host = net::curl_url_text(url.get(), CURLUPART_HOST, 0);
  if (!host) return allowance;
  const bool https = ascii_lower(net::curl_url_text(url.get(), CURLUPART_SCHEME, 0).value_or("")) == "https";
  allowance.port = port_number(net::curl_url_text(url.get(), CURLUPART_PORT, 0))
                       .value_or(https ? kDefaultHttpsProxyPort : kDefaultProxyPort);
  if (auto addresses = resolver::resolve(*host)) allowance.addresses = std::move(*addresses);
  return allowance;
}

// What the callbacks of one exchange share.
struct Exchange {
  std::string host;
  bool guard = false;
  std::optional<resolver::ProxyEndpoint> proxy;
  std::optional<std::size_t> max_body;
  bool keep_first = false;
  const HttpChunkSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  CURL* easy = nullptr;
  std::size_t received = 0;
  bool refused_local = false;
  bool too_large = false;
  bool truncated = false;
  bool cancelled = false;
  bool body_started = false;
  bool idle_expired = false;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  HttpResponse response;
};

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->last_byte = std::chrono::steady_clock::now();
  if (ex->body_started) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: informational and proxy answers before it don't count.
    ex->response.headers.clear();
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    auto more = trim_space(line);
    if (!ex->response.headers.empty() && !more.empty()) ex->response.headers.back().second.append(" ").append(more);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->response.headers.emplace_back(ascii_lower(trim_space(line.substr(0, colon))),
                                    std::string(trim_space(line.substr(colon + 1))));
  return n;
}

bool cancel_asked(const Exchange& ex) { return ex.cancel && ex.cancel->load(std::memory_order_acquire); }

bool take_piece(Exchange& ex, std::string_view piece) {
  if (!ex.sink) {
    if (ex.response.body.empty() && ex.max_body) {
      // A large body grows in one allocation instead of doubling and copying
      // its way up; a length over the limit is refused anyway.
      curl_off_t length = -1;
      curl_easy_getinfo(ex.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::uint64_t>(length) <= *ex.max_body) {
        ex.response.body.reserve(static_cast<std::size_t>(length));
      }
    }
    ex.response.body.append(piece);
    return true;
  }
  long status = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  if ((*ex.sink)(static_cast<int>(status), ex.response.headers, piece)) return true;
  ex.cancelled = true;
  return false;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->body_started = true;
  ex->last_byte = std::chrono::steady_clock::now();
  if (cancel_asked(*ex)) {
    ex->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (ex->max_body && ex->received + n > *ex->max_body) {
    if (!ex->keep_first) {
      ex->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // The room left is kept and the rest of the body is never read.
    const std::size_t room = *ex->max_body - ex->received;
    ex->received += room;
    if (take_piece(*ex, std::string_view(data, room))) ex->truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->received += n;
  return take_piece(*ex, std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
}

// Also called while nothing arrives, so a stalled exchange still sees the flag.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (!cancel_asked(*ex)) return 0;
  ex->cancelled = true;
  return 1;
}

// curl_easy_perform looks at a stalled transfer about once a second; this
// loop wakes ten times as often, for the cancel flag and the idle limit.
CURLcode watched_perform(CURL* easy, Exchange& ex, std::optional<std::chrono::milliseconds> idle) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (cancel_asked(ex)) {
      ex.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (idle && std::chrono::steady_clock::now() - ex.last_byte >= *idle) {
      ex.idle_expired = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

// Every address curl is about to connect to passes here, after its own name
// lookup, so a name that resolves differently the second time gains nothing.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  const auto endpoint = net::endpoint_of(&address->addr);
  if (!endpoint || !resolver::may_connect(*endpoint, ex->proxy ? &*ex->proxy : nullptr)) {
    ex->refused_local = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpFailure failure_for(CURLcode code, const Exchange& ex) {
  const auto& host = ex.host;
  if (ex.refused_local) return failure(HttpFailureKind::refused_local, resolver::local_host_refused(host));
  if (ex.cancelled) return failure(HttpFailureKind::cancelled, fmt::format(kHttpCancelled, host));
  if (ex.idle_expired) return failure(HttpFailureKind::timeout, fmt::format(kHttpTimedOut, host));
  if (ex.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return failure(HttpFailureKind::too_large, fmt::format(kHttpTooLarge, host));
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure(HttpFailureKind::resolve, fmt::format(kHttpResolveFailed, host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failure(HttpFailureKind::resolve, fmt::format(kHttpProxyFailed, host));
    case CURLE_PROXY:
      return failure(HttpFailureKind::connect, fmt::format(kHttpProxyFailed, host));
    case CURLE_COULDNT_CONNECT:
      return failure(HttpFailureKind::connect, fmt::format(kHttpConnectFailed, host));
    case CURLE_OPERATION_TIMEDOUT:
      return failure(HttpFailureKind::timeout, fmt::format(kHttpTimedOut, host));
    case CURLE_PEER_FAILED_VERIFICATION:
      return failure(HttpFailureKind::tls, fmt::format(kHttpCertificateUntrusted, host));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return failure(HttpFailureKind::tls, fmt::format(kHttpTlsFailed, host));
    default:
      return failure(HttpFailureKind::other, fmt::format(kHttpFailed, host));
  }
}

}  // namespace http_detail
}  // namespace

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  using namespace http_detail;
  if (unusable_) return std::unexpected(*unusable_);
  // Started with the first request, not with the client: starting it loads
  // and sets up the whole TLS library, which most runs of the program never need.
  if (!curl_ready()) {
    diag("pipelines", "the HTTP library could not start");
    return std::unexpected(failure(HttpFailureKind::build, kHttpClientUnavailable));
  }

  auto target = parse_target(request.url);
  if (!target) return std::unexpected(target.error());
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!is_token(method)) return std::unexpected(failure(HttpFailureKind::other, kHttpMalformedRequest));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return std::unexpected(failure(HttpFailureKind::other, kHttpMalformedRequest));
    }
  }

  Exchange ex;
  ex.host = target->host;
  ex.max_body = request.max_body_bytes;
  ex.keep_first = request.keep_first;
  ex.sink = request.on_chunk ? &request.on_chunk : nullptr;
  ex.cancel = request.cancel;
  if (cancel_asked(ex)) return std::unexpected(failure(HttpFailureKind::cancelled, fmt::format(kHttpCancelled, ex.host)));

  // A routed host was named by the test itself: no guard, and no lookup of a
  // name that may not exist.
  std::optional<TestRoute> route;
  if (test_route) route = test_route(ascii_lower(target->host), target->port);

  std::vector<net::IpAddress> checked;
  if (guard_ && (!route || route->keep_guard)) {
    ex.guard = true;
    if (!no_proxy_) ex.proxy = environment_proxy(target->scheme);
    // Without a proxy the connection goes only to the addresses kept here,
    // so the public ones of a name may be used; a proxy looks the name up
    // again, so there every address must be public.
    auto host = no_proxy_ ? resolver::public_addresses_of(target->lookup_host)
                          : resolver::check_host(target->lookup_host);
    switch (host.verdict) {
      case resolver::HostVerdict::local:
        return std::unexpected(failure(HttpFailureKind::refused_local, resolver::local_host_refused(ex.host)));
      case resolver::HostVerdict::unresolved:
        // Not even behind a proxy: its own lookup could answer with an
        // address on this computer, which the socket check never sees.
        return std::unexpected(
            failure(HttpFailureKind::resolve,
                    fmt::format(fmt::runtime(ex.proxy ? kHttpUnresolvedBehindProxy : kHttpResolveFailed), ex.host)));
      case resolver::HostVerdict::allowed:
        checked = std::move(host.addresses);
        break;
    }
  }

  EasyLease easy{share_ ? share_->take() : curl_easy_init(), share_.get()};
  if (!easy.handle) return std::unexpected(failure(HttpFailureKind::other, fmt::format(kHttpFailed, ex.host)));
  CURL* h = easy.handle;
  ex.easy = h;

  curl_slist* raw_headers = nullptr;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_expect = has_expect || ascii_lower(name) == "expect";
    // "Name;" is how curl sends a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  // No waiting for "100 Continue" before a large body.
  if (!has_expect) raw_headers = curl_slist_append(raw_headers, "Expect:");
  HeaderList headers(raw_headers);

  // Wherever curl looks the name up itself (a direct connection, a SOCKS
  // proxy handed an address) it takes the addresses just checked, not a
  // second answer that may differ. An HTTP proxy looks names up on its own
  // side; there the check above is all the guard has.
  HeaderList pinned;
  if (!checked.empty() && !net::parse_ip(target->lookup_host)) {
    std::string rule = fmt::format("{}:{}:", target->lookup_host, target->port);
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (i > 0) rule += ",";
      const std::string text = net::address_text(checked[i]);
      rule += checked[i].v6 ? "[" + text + "]" : text;
    }
    pinned.reset(curl_slist_append(nullptr, rule.c_str()));
  }

  HeaderList connect_to;
  const std::string* ca_pem = ca_pem_.get();
  if (route) {
    const std::string rule = fmt::format("{}:{}:127.0.0.1:{}", target->url_host, target->port, route->loopback_port);
    connect_to.reset(curl_slist_append(nullptr, rule.c_str()));
    if (!route->ca_pem.empty()) ca_pem = &route->ca_pem;
  }

  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_CURLU, target->url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  if (!no_user_agent_) set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms_ > 0 ? connect_limit_ms_ : kConnectLimitMs);
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &ex);
  if (ex.cancel) {
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &ex);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (no_proxy_) set(CURLOPT_PROXY, "");
  if (request.max_body_bytes && !request.keep_first) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::size_t>(*request.max_body_bytes, INT64_MAX)));
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  if (CURLSH* shared = share_ ? share_->handle() : nullptr) set(CURLOPT_SHARE, shared);
  if (!request.reads_only && !changes_nothing(method)) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }

  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (route) {
    set(CURLOPT_CONNECT_TO, connect_to.get());
    set(CURLOPT_NOPROXY, "*");
  }
  if (ca_pem) {
    curl_blob blob{const_cast<char*>(ca_pem->data()), ca_pem->size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    // Only the given authorities, not these plus the system folder.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (ex.guard) {
    if (pinned) set(CURLOPT_RESOLVE, pinned.get());
    set(CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    set(CURLOPT_OPENSOCKETDATA, &ex);
  }
  if (!ok) {
    // A guarded request whose checks could not be installed is not sent.
    return std::unexpected(failure(HttpFailureKind::other, fmt::format(kHttpFailed, ex.host)));
  }

  const CURLcode code = request.idle_timeout || ex.cancel ? watched_perform(h, ex, request.idle_timeout)
                                                          : curl_easy_perform(h);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    auto timed_out = failure_for(code, ex);
    timed_out.before_connect =
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
    return std::unexpected(std::move(timed_out));
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.truncated)) return std::unexpected(failure_for(code, ex));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  easy.reusable = code == CURLE_OK;
  ex.response.status = static_cast<int>(status);
  ex.response.truncated = ex.truncated;
  return std::move(ex.response);
}

HttpClient http_client(bool guard, const HttpClientOptions& options) {
  HttpClient client;
  client.guard_ = guard;
  client.no_proxy_ = options.no_proxy;
  if (options.keep_alive) client.share_ = std::make_shared<HttpConnectionShare>();
  client.no_user_agent_ = options.no_user_agent;
  if (options.connect_timeout) client.connect_limit_ms_ = std::max<long>(1, static_cast<long>(options.connect_timeout->count()));
  if (options.ca_bundle) {
    auto pem = read_file(*options.ca_bundle, http_detail::kMaxCaBundleBytes);
    if (pem && pem->empty()) pem = std::unexpected(options.ca_bundle->string() + " is empty");
    if (pem) {
      client.ca_pem_ = std::make_shared<const std::string>(std::move(*pem));
    } else if (guard) {
      // Never quietly become a client without the settings asked for.
      diag("pipelines", "guarded HTTP client refuses all requests: " + pem.error());
      client.unusable_ = http_detail::failure(HttpFailureKind::build, kHttpClientUnavailable);
    } else {
      diag("pipelines", "HTTP client uses the system certificate store: " + pem.error());
    }
  }
  return client;
}

HttpClient keep_alive_client() {
  HttpClientOptions options;
  options.keep_alive = true;
  return http_client(true, options);
}

std::string service_failure_sentence(std::string_view service, const HttpFailure& failure) {
  if (failure.kind == HttpFailureKind::too_large) return fmt::format(kServiceAnswerTooLarge, service);
  return fmt::format(kServiceUnreached, service, failure.message);
}

std::string redacted_url(std::string_view url) {
  http_detail::UrlHandle handle(curl_url());
  const std::string text(url);
  if (!handle || text.find('\0') != std::string::npos ||
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "(invalid address)";
  }
  auto scheme = net::curl_url_text(handle.get(), CURLUPART_SCHEME, 0);
  auto host = net::curl_url_text(handle.get(), CURLUPART_HOST, 0);
  auto port = net::curl_url_text(handle.get(), CURLUPART_PORT, 0);
  std::string out = scheme.value_or("") + "://" + host.value_or("");
  if (port) out += ":" + *port;
  return out + "/…";
}

}  // namespace vantrel
