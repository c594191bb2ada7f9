/*
 * Gathers small helpers for text, time stamps, URLs, settings and user messages. Most stand alone,
 * and none keeps state between calls. The shortening functions count Unicode scalars rather than
 * bytes, so their limits are in characters of that kind. parse_url produces the ParsedUrl that
 * origin_of_url reads, while parse_service_link uses Url instead and answers the accepted link
 * itself.
 */
#include "pipelines/kinds/text_helpers.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "net/curl_url.hpp"
#include "pipelines/kinds/time_helpers.hpp"

namespace vantrel::nodes {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// A file name may hold bytes that aren't valid UTF-8, so it is converted before it goes into a
// message.
std::string path_for_display(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace

// The ellipsis comes on top of the limit: "abcdef" with a limit of 3 gives "abc" and the ellipsis,
// four characters in all. A text of exactly `limit` characters stays whole.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  const std::u32string chars = utf8_scalars(text);
  if (chars.size() <= limit) return std::string(text);
  return scalars_utf8(std::u32string_view(chars).substr(0, limit)) + "\u2026";
}

// Trims first, so that outer spaces don't use up the limit.
std::string clip_text(std::string_view text, std::size_t limit) {
  return truncate_with_ellipsis(trim_unicode_space(text), limit);
}

// Keeps the full stop and drops the space after it: "Done. Next" gives "Done.". A stop followed by
// a line break doesn't count, and "e.g. this" ends after "e.g.".
std::string first_sentence(std::string_view text) {
  const std::size_t stop = text.find(". ");
  return clip_text(stop == std::string_view::npos ? text : text.substr(0, stop + 1), 160);
}

std::string iso_time_from_ms(std::int64_t ms) {
  const LocalTimeParts utc = local_time_parts(ms, nullptr);
  // The remainder takes the sign of `ms`, so -1 first gives -1, then 999 once 1000 is added.
  const std::int64_t millis = (ms % 1000 + 1000) % 1000;  // 0 to 999 before 1970 too
  // The fixed layout below has four places for the year and none for a sign, so other years go
  // through fmt.
  if (utc.year < 0 || utc.year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.year, utc.month, utc.day, utc.hour,
                       utc.minute, utc.second, millis);
  }
  // Written digit by digit: watchers stamp thousands of items per check.
  char out[] = "0000-00-00T00:00:00.000Z";
  // Writes from the last digit backwards, which keeps leading zeros: 7 with width 2 gives "07".
  // The value must not be negative and must fit the width, as higher digits are dropped.
  auto put = [&out](std::size_t at, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, utc.year, 4);
  put(5, utc.month, 2);
  put(8, utc.day, 2);
  put(11, utc.hour, 2);
  put(14, utc.minute, 2);
  put(17, utc.second, 2);
  put(20, millis, 3);
  // Leaves out the terminating zero that sizeof counts.
  return std::string(out, sizeof out - 1);
}

// Doubles each quote inside the text, so O'Brien becomes 'O''Brien'. The result isn't
// percent-encoded.
std::string odata_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Encodes "/", "?" and "&" too, so pass a single path segment or query value, not a whole URL. A
// space gives "%20", and each byte of a longer UTF-8 character gets its own group.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The bytes must be unsigned: a negative char shifted right would index outside kHex.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The words are matched anywhere in the name and in any case, so "X-Api-Key" counts, and so does
// "Idempotency-Key".
bool is_secret_header_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower.find("key") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

bool is_http_token(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // c_str() hands curl a text that ends at the first zero byte, so anything behind it would be
  // dropped unnoticed.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // The flags accept schemes curl can't transfer and encode characters such as spaces instead of
  // refusing them. Text without a scheme still fails, as no default is given.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  parsed.scheme = ascii_lower(net::curl_url_text(url.get(), CURLUPART_SCHEME, 0).value_or(""));
  if (auto host = net::curl_url_text(url.get(), CURLUPART_HOST, CURLU_PUNYCODE)) {
    parsed.host = ascii_lower(*host);
    // Written back with the host in lower case, as the URL standard writes it.
    if (!parsed.host.empty() && curl_url_set(url.get(), CURLUPART_HOST, parsed.host.c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  if (auto port = net::curl_url_text(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    // Refuses numbers above 65535, which don't fit, and any leftover characters.
    if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
    parsed.port = number;
  }
  parsed.has_user = net::curl_url_text(url.get(), CURLUPART_USER, 0).has_value();
  parsed.has_password = net::curl_url_text(url.get(), CURLUPART_PASSWORD, 0).has_value();
  parsed.path = net::curl_url_text(url.get(), CURLUPART_PATH, 0).value_or("/");
  parsed.query = net::curl_url_text(url.get(), CURLUPART_QUERY, 0);
  auto written = net::curl_url_text(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!written) return std::nullopt;
  parsed.text = std::move(*written);
  return parsed;
}

// The host must equal a listed one in full, so a subdomain needs its own entry. The answer is the
// URL as Url writes it, not the text passed in.
std::optional<std::string> parse_service_link(std::string_view text, const std::vector<std::string_view>& hosts) {
  const auto url = Url::parse(trim_unicode_space(text));
  if (!url || url->scheme() != "https" || url->port() || !url->username().empty() || !url->password().empty()) {
    return std::nullopt;
  }
  for (std::string_view host : hosts) {
    if (url->hostname() == host) return url->href();
  }
  return std::nullopt;
}

std::optional<std::string> origin_of_url(const ParsedUrl& url) {
  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty()) return std::nullopt;
  std::string origin = url.scheme + "://" + ascii_lower(url.host);
  if (url.port) origin += fmt::format(":{}", *url.port);
  return origin;
}

// Fields replace input members of the same name, whole values at a time without merging nested
// objects. If either side isn't an object, the input passes through and the fields are dropped.
StepOutput merge_fields(const Json& input, Json fields) {
  Json merged = input;
  if (merged.is_object() && fields.is_object()) {
    for (auto& [key, value] : fields.items()) merged[key] = std::move(value);
  }
  return StepOutput{StepOutput::Output{std::move(merged)}};
}

// A setting that is missing, isn't text or holds only spaces counts as empty. Settings that aren't
// an object give a problem for every pair, in the order of `pairs`.
std::vector<std::string> empty_setting_problems(const Json& settings,
                                                const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> problems;
  for (const auto& [key, label] : pairs) {
    bool empty = true;
    if (settings.is_object()) {
      auto it = settings.find(key);
      if (it != settings.end() && it->is_string()) {
        empty = trim_unicode_space(it->get_ref<const std::string&>()).empty();
      }
    }
    if (empty) problems.push_back(label + " is empty");
  }
  return problems;
}

std::string couldnt_create_message(const std::filesystem::path& path, std::error_code error) {
  return fmt::format("Couldn't create {}: {}", path_for_display(path), error.message());
}

std::string couldnt_save_message(const std::filesystem::path& path, std::error_code error) {
  return fmt::format("Couldn't save {}: {}", path_for_display(path), error.message());
}

// Drops everything up to the first colon and keeps at most 12 characters:
// "sha256:0123456789abcdef" gives "0123456789ab".
std::string short_digest(std::string_view digest) {
  const auto colon = digest.find(':');
  const std::u32string scalars = utf8_scalars(colon == std::string_view::npos ? digest : digest.substr(colon + 1));
  return scalars_utf8(std::u32string_view(scalars).substr(0, 12));
}

}  // namespace vantrel::nodes
