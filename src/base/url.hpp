// Web addresses as browsers read them (the WHATWG URL standard): parsing,
// resolution against a base, serialisation and origins, with IPv4 number
// forms, IPv6 and international domain names. Node code reads and writes the
// links it meets with this; the HTTP client keeps libcurl's reading for the
// addresses it connects to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

class Url {
 public:
  // None when the text is not a URL, or a relative one without a base.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // `input` read against `base`, which must itself parse.
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // The parts as the URL API names them.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
  std::string protocol() const { return scheme_ + ":"; }  // "https:"
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;  // hostname and ":port" when there is a port
  std::string hostname() const { return host_.value_or(""); }
  bool has_host() const { return host_.has_value(); }
  std::optional<std::uint16_t> port() const { return port_; }  // none for the scheme's default
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool special() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised: a domain, an IPv4 text or "[IPv6]"
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_;  // segments, when the path is not opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

using UrlPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "a=1&b=x+y" and back.
UrlPairs parse_form_urlencoded(std::string_view text);
std::string write_form_urlencoded(const UrlPairs& pairs);

}  // namespace vantrel
