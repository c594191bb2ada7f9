// The manners of the page and feed watchers: addresses as the user types
// them, conditional requests, the site's own pace (Cache-Control, Retry-After),
// refusals in plain sentences, and when the next check is due.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/web_types.hpp"

namespace vantrel {

inline constexpr char kEnterWebAddress[] = "Enter a website address.";
inline constexpr char kNotAWebAddress[] = "\"{}\" isn't a web address.";
inline constexpr char kNotHttpAddress[] = "\"{}\" isn't an http or https address.";
inline constexpr char kNoNamesInAddress[] = "Leave names and passwords out of the address; add a web credential instead.";
inline constexpr char kBrowserCheckPage[] =
    "This site checks for a browser before answering, so Vantrel can't read this page. Many sites also publish a "
    "feed or an API.";
inline constexpr char kSiteRefused[] = "The site refused Vantrel ({}).";
inline constexpr char kAddressGone[] = "The address isn't there any more (the site answered 404).";
inline constexpr char kSlowDown[] = "The site asked Vantrel to slow down ({}); waiting as asked.";
inline constexpr char kSiteAnswered[] = "The site answered {}.";
inline constexpr char kSiteAskedToWait[] = "The site asked Vantrel to wait.";

inline constexpr char kPageAccept[] = "text/html, application/xhtml+xml;q=0.9, */*;q=0.5";
inline constexpr char kFeedAccept[] =
    "application/rss+xml, application/atom+xml, application/feed+json, application/xml;q=0.9, */*;q=0.5";
inline constexpr std::uint64_t kWatchMaxBytes = 5'242'880;
inline constexpr std::uint64_t kWatchTimeoutMs = 30'000;
inline constexpr std::uint64_t kDayMs = 86'400'000;

// Trimmed, "https://" put in front when it has no "://", http or https with a
// host, no user or password. Sentences quote the trimmed text as typed.
std::expected<nodes::ParsedUrl, std::string> parse_web_address(std::string_view text);

// The GET a page or feed watcher sends for `url`.
WebRequest watch_request(std::string url);

struct Validators {
  std::string etag;
  std::string last_modified;
};
Json write_validators(const Validators& validators);
// Lenient: missing members are empty, unknown ones skipped, [etag, lastModified] accepted.
Validators read_validators(const Json& value);
Validators validators_from_headers(const WebHeaders& headers);

WebRequest with_conditional_headers(WebRequest request, const Validators& validators);
WebRequest with_accept_header(WebRequest request, std::string_view value);

// The first Cache-Control header's max-age in ms, or 0.
std::uint64_t cache_max_age_ms(const WebHeaders& headers);
// Delta-seconds or an HTTP date (the wait until it, 0 once past); none for anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::uint64_t now_ms);
// Only for 429 and 503: the first Retry-After header read as a wait.
std::optional<std::uint64_t> retry_after(const WebResponse& answer, std::uint64_t now_ms);

// A page that checks for a browser before it answers (never a 2xx).
bool is_browser_check_page(const WebResponse& answer);

// A watcher's failed check: what the user reads, how long the site asked to
// be left alone, and whether trying again soon may help.
struct WebFetchFailure {
  std::string sentence;
  std::optional<std::uint64_t> wait_ms;
  bool retryable = false;
};
WebFetchFailure fetch_failure(const WebFetchError& error);
// For an answer that is neither 2xx nor 304. Never retryable.
WebFetchFailure web_status_failure(const WebResponse& answer, std::uint64_t now_ms);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the trimmed text.
std::string text_hash(std::string_view text);

// The `every` setting (text minutes, at least 15) or the default, in ms.
std::uint64_t web_check_interval(const Json& settings, std::uint64_t default_minutes);

struct CheckPacing {
  std::optional<std::uint64_t> wait_until;
  std::optional<std::string> held_failure;
  std::uint64_t next_due = 0;
  std::uint32_t failures = 0;
};

struct GateFetch {};
struct GateNothing {};
struct GateFail {
  std::string sentence;
};
using GateVerdict = std::variant<GateFetch, GateNothing, GateFail>;
GateVerdict web_check_gate(const CheckPacing& pacing, std::uint64_t now_ms);

// 16 random bits from the system's entropy, or 32768 when it fails.
std::uint16_t pacing_random();
// now + 90% to 110% of `d`, by `r`.
std::uint64_t spread(std::uint64_t now_ms, std::uint64_t d, std::uint16_t r);

// After a 2xx answer; `site_min_ms` is the longest the site said its content stays fresh.
void paced_after_content(CheckPacing& pacing, std::uint64_t now_ms, std::uint64_t interval_ms,
                         std::uint64_t site_min_ms, std::uint16_t r);
void paced_after_not_modified(CheckPacing& pacing, std::uint64_t now_ms, std::uint64_t interval_ms, std::uint16_t r);
void paced_after_failure(CheckPacing& pacing, std::uint64_t now_ms, std::uint64_t interval_ms,
                         const WebFetchFailure& failure, std::uint16_t r);

}  // namespace vantrel
