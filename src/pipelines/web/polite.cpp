/*
 * Builds watcher requests, reads what a site's answer says about caching and waiting, and decides
 * when the next fetch may happen. A caller asks web_check_gate first, fetches only on GateFetch,
 * and then reports the outcome to one of the paced_after functions, which set the CheckPacing that
 * the next gate call reads. Validators taken from one answer go back as conditional headers on the
 * next request. Times and durations are in milliseconds, and numbers from settings or headers
 * saturate instead of wrapping.
 */
#include "pipelines/web/polite.hpp"

#include <sys/random.h>

#include <algorithm>
#include <limits>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow before it happens; the zero test keeps the division valid.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// ASCII digits after at most one "+"; too large saturates.
std::optional<std::uint64_t> saturating_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value is at most (kMax - digit) / 10. Once at kMax the
    // value stays there, but the loop runs on, so a later non-digit still rejects the text.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `name` must be given in lower case, as only the header's key is lowered. The first match wins,
// and the pointer is valid only as long as `headers` is.
const std::string* first_header(const WebHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == name) return &value;
  }
  return nullptr;
}

std::string text_member(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

std::expected<nodes::ParsedUrl, std::string> parse_web_address(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(std::string(kEnterWebAddress));
  std::string address(trimmed);
  if (address.find("://") == std::string::npos) address = "https://" + address;
  auto url = nodes::parse_url(address);
  if (!url) return std::unexpected(fmt::format(kNotAWebAddress, trimmed));
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return std::unexpected(fmt::format(kNotHttpAddress, trimmed));
  }
  if (url->has_user || url->has_password) return std::unexpected(std::string(kNoNamesInAddress));
  return std::move(*url);
}

WebRequest watch_request(std::string url) {
  WebRequest request;
  request.url = std::move(url);
  request.max_bytes = kWatchMaxBytes;
  request.timeout_ms = kWatchTimeoutMs;
  request.polite = true;
  request.follow_redirects = true;
  return request;
}

Json write_validators(const Validators& validators) {
  return Json{{"etag", validators.etag}, {"lastModified", validators.last_modified}};
}

// Accepts an object or an array with etag first. Anything that isn't text reads as empty, and
// with_conditional_headers then leaves that header out.
Validators read_validators(const Json& value) {
  Validators out;
  if (value.is_array()) {
    if (!value.empty()) out.etag = text_member(value[0]);
    if (value.size() > 1) out.last_modified = text_member(value[1]);
  } else if (value.is_object()) {
    if (auto it = value.find("etag"); it != value.end()) out.etag = text_member(*it);
    if (auto it = value.find("lastModified"); it != value.end()) out.last_modified = text_member(*it);
  }
  return out;
}

Validators validators_from_headers(const WebHeaders& headers) {
  Validators out;
  if (const auto* etag = first_header(headers, "etag")) out.etag = *etag;
  if (const auto* modified = first_header(headers, "last-modified")) out.last_modified = *modified;
  return out;
}

WebRequest with_conditional_headers(WebRequest request, const Validators& validators) {
  if (!validators.etag.empty()) request.headers.emplace_back("If-None-Match", validators.etag);
  if (!validators.last_modified.empty()) request.headers.emplace_back("If-Modified-Since", validators.last_modified);
  return request;
}

WebRequest with_accept_header(WebRequest request, std::string_view value) {
  request.headers.emplace_back("Accept", std::string(value));
  return request;
}

std::uint64_t cache_max_age_ms(const WebHeaders& headers) {
  const auto* value = first_header(headers, "cache-control");
  if (!value) return 0;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view part = trim_ascii(rest.substr(0, comma));
    if (part.starts_with("max-age=")) {
      // "public, max-age=600" gives 600,000. A value that isn't a plain number is passed over and
      // the search goes on with the next directive; 0 means the site set no minimum.
      if (auto seconds = saturating_decimal(trim_ascii(part.substr(8)))) return saturating_mul(*seconds, 1000);
    }
    if (comma == std::string_view::npos) return 0;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::uint64_t now_ms) {
  const std::string_view trimmed = trim_ascii(value);
  const bool digits = !trimmed.empty() && trimmed != "+" &&
                      std::all_of(trimmed.begin() + (trimmed.front() == '+' ? 1 : 0), trimmed.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  // The test above admits only what saturating_decimal accepts, so the dereference is valid: "120"
  // gives 120,000.
  if (digits) return saturating_mul(*saturating_decimal(trimmed), 1000);
  const std::string text(trimmed);
  // curl_getdate takes a C string and would stop at an embedded NUL, judging only part of the
  // value.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const auto when_ms = saturating_mul(static_cast<std::uint64_t>(when), 1000);
  // A date is turned into a wait from now: 1,060,000 seen at 1,000,000 gives 60,000. A past date
  // gives 0 and avoids unsigned wraparound.
  return when_ms > now_ms ? when_ms - now_ms : 0;
}

std::optional<std::uint64_t> retry_after(const WebResponse& answer, std::uint64_t now_ms) {
  if (answer.status != 429 && answer.status != 503) return std::nullopt;
  const auto* value = first_header(answer.headers, "retry-after");
  if (!value) return std::nullopt;
  return parse_retry_after(*value, now_ms);
}

bool is_browser_check_page(const WebResponse& answer) {
  // An ordinary page may carry the same title, so a 2xx answer is ruled out before the header and
  // title are looked at.
  if (answer.status >= 200 && answer.status <= 299) return false;
  if (const auto* mitigated = first_header(answer.headers, "cf-mitigated")) {
    if (ascii_lower(trim_ascii(*mitigated)) == "challenge") return true;
  }
  if (answer.status != 403 && answer.status != 503) return false;
  // The cut at 4096 bytes can split a UTF-8 sequence, so the text is repaired before it is
  // lowered. The title searched for must stay in lower case.
  const std::string head = ascii_lower(to_valid_utf8(std::string_view(answer.body).substr(0, 4096)));
  return head.find("<title>just a moment") != std::string::npos;
}

WebFetchFailure fetch_failure(const WebFetchError& error) {
  return WebFetchFailure{error.message, std::nullopt, error.kind == WebErrorKind::Failed};
}

WebFetchFailure web_status_failure(const WebResponse& answer, std::uint64_t now_ms) {
  const auto status = answer.status;
  // Comes first because such a page can arrive as 403 or 503, which the tests below would report
  // as a refusal or a request to slow down.
  if (is_browser_check_page(answer)) return {kBrowserCheckPage, std::nullopt, false};
  if (status == 401 || status == 403) return {fmt::format(kSiteRefused, status), std::nullopt, false};
  if (status == 404 || status == 410) return {kAddressGone, std::nullopt, false};
  if (status == 429 || status == 503) {
    // Without a usable Retry-After, a 429 or 503 falls through to the general sentence and carries
    // no wait.
    if (auto wait = retry_after(answer, now_ms)) return {fmt::format(kSlowDown, status), wait, false};
  }
  return {fmt::format(kSiteAnswered, status), std::nullopt, false};
}

std::string text_hash(std::string_view text) {
  // Outer space doesn't affect the result, which is 8 bytes of the digest as 16 hex digits. Stored
  // cursors and memory keys hold these values, so changing the form makes them stop matching.
  return hex_encode(sha256(trim_unicode_space(text)).substr(0, 8));
}

std::uint64_t web_check_interval(const Json& settings, std::uint64_t default_minutes) {
  std::uint64_t minutes = default_minutes;
  if (settings.is_object()) {
    if (auto it = settings.find("every"); it != settings.end() && it->is_string()) {
      // Only text made of digits counts; a JSON number or "1h" leaves the default. Anything under
      // 15 is raised below, so "5" gives 900,000.
      if (auto given = saturating_decimal(it->get_ref<const std::string&>())) minutes = *given;
    }
  }
  return saturating_mul(std::max<std::uint64_t>(minutes, 15), 60'000);
}

GateVerdict web_check_gate(const CheckPacing& pacing, std::uint64_t now_ms) {
  // A wait the site asked for is tested before the due time, so it holds even if next_due has
  // passed. Between failed fetches the held sentence is repeated, so the watch keeps showing its
  // failure until the next try.
  if (pacing.wait_until && now_ms < *pacing.wait_until) {
    return GateFail{pacing.held_failure.value_or(kSiteAskedToWait)};
  }
  if (now_ms >= pacing.next_due) return GateFetch{};
  if (pacing.held_failure) return GateFail{*pacing.held_failure};
  return GateNothing{};
}

std::uint16_t pacing_random() {
  std::uint16_t r = 0;
  // 32768 is the middle of the range, so without random bytes spread lands close to now plus the
  // plain interval.
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return 32768;
  return r;
}

std::uint64_t spread(std::uint64_t now_ms, std::uint64_t d, std::uint16_t r) {
  using Wide = unsigned __int128;
  // Gives a time from 0.9 to 1.1 times `d` ahead: for an hour, 54 minutes plus up to 12. The wide
  // type keeps the sums from overflowing before the result is capped.
  const Wide due = Wide{now_ms} + Wide{d} * 9 / 10 + Wide{r} * (d / 5) / 65535;
  return due > Wide{kMax} ? kMax : static_cast<std::uint64_t>(due);
}

void paced_after_content(CheckPacing& pacing, std::uint64_t now_ms, std::uint64_t interval_ms,
                         std::uint64_t site_min_ms, std::uint16_t r) {
  pacing.failures = 0;
  pacing.wait_until.reset();
  pacing.held_failure.reset();
  // The longer of the two wins: an hourly watch of a page with max-age=7200 is spread around two
  // hours. The site's figure is capped at kDayMs, but a longer interval of the user's is kept.
  pacing.next_due = spread(now_ms, std::max(interval_ms, std::min(site_min_ms, kDayMs)), r);
}

void paced_after_not_modified(CheckPacing& pacing, std::uint64_t now_ms, std::uint64_t interval_ms, std::uint16_t r) {
  pacing.failures = 0;
  pacing.wait_until.reset();
  pacing.held_failure.reset();
  // NotModified carries no headers, so the interval alone counts here.
  pacing.next_due = spread(now_ms, interval_ms, r);
}

void paced_after_failure(CheckPacing& pacing, std::uint64_t now_ms, std::uint64_t interval_ms,
                         const WebFetchFailure& failure, std::uint16_t r) {
  // Stops at the maximum, as wrapping to 0 would reset the backoff.
  if (pacing.failures < std::numeric_limits<std::uint32_t>::max()) ++pacing.failures;
  // The count was just raised, so the first failure doubles the interval and the second makes it
  // four times as long: 60 minutes gives 2 hours, then 4. The shift stops at 10, and the result is
  // capped at kDayMs below.
  const std::uint64_t backoff = saturating_mul(interval_ms, std::uint64_t{1} << std::min<std::uint32_t>(pacing.failures, 10));
  pacing.next_due = spread(now_ms, std::min(backoff, kDayMs), r);
  pacing.wait_until.reset();
  if (failure.wait_ms) {
    pacing.wait_until = now_ms + std::min(*failure.wait_ms, kDayMs);
    // Moves the due time up to the end of the wait if it fell earlier. The wait itself isn't
    // spread, so the gate never opens before it ends.
    pacing.next_due = std::max(pacing.next_due, *pacing.wait_until);
  }
  pacing.held_failure = failure.sentence;
}

}  // namespace vantrel
