// One web fetch's request and result, as pipeline code and site discovery
// hand them to the shared fetcher.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebBody {
  std::string content_type;  // sent as the "content-type" header
  std::string bytes;
};

struct WebRequest {
  std::string method = "GET";  // upper-cased (ASCII) before use
  std::string url;             // surrounding white space is ignored
  WebHeaders headers;          // sent in order, repeated names all sent
  std::optional<WebBody> body;
  std::optional<std::string> credential;  // id of a web credential
  std::uint64_t max_bytes = 0;            // the most body bytes kept
  std::uint64_t timeout_ms = 0;           // per request; below 1000 counts as 1000
  // The credential may also serve a parent domain of its own https host.
  bool credential_to_related_host = false;
  bool polite = false;       // robots.txt at every hop, paced per host
  bool public_only = false;  // refuse this computer and the local network
  bool follow_redirects = false;
};

struct WebResponse {
  std::string final_url;  // after redirects, without a query credential
  WebHeaders headers;     // names in lower case; values of visible ASCII only
  std::string body;       // at most max_bytes
  std::uint16_t status = 0;
  bool truncated = false;  // the body was longer and was cut
};

enum class WebErrorKind : std::uint8_t { Robots = 0, Blocked = 1, Failed = 2, TooManyRedirects = 3, Credential = 4 };

// Failed is the kind worth a retry.
struct WebFetchError {
  std::string message;
  WebErrorKind kind = WebErrorKind::Failed;
  // It failed on a hop after a redirect: the site had been asked already.
  bool after_redirect = false;
};

using WebFetchResult = std::expected<WebResponse, WebFetchError>;

}  // namespace vantrel
