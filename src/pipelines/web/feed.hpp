// RSS (0.9x, 1.0, 2.0), Atom and JSON Feed documents read into one shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr char kNotAFeed[] = "That isn't a feed Vantrel can read ({}).";
inline constexpr std::size_t kFeedSummaryChars = 4'000;

struct FeedLink {
  std::string href;  // absolute
  std::string rel;   // empty when the feed gives none
};

struct FeedItem {
  std::optional<std::uint64_t> published;  // ms since 1970
  std::string id;
  std::string title;
  std::string link;
  std::string summary;
  std::string author;
  std::vector<std::string> categories;
};

struct ParsedFeed {
  std::string title;
  std::string link;
  std::vector<FeedItem> items;
  std::vector<std::uint32_t> skip_hours;
  std::vector<std::string> skip_days;
  std::optional<std::uint32_t> ttl_minutes;
};

// `address` is where the answer came from: relative links are read against it.
std::expected<ParsedFeed, std::string> parse_feed(std::string_view body, std::string_view address);

// The texts of <inner> elements inside the first <outer> element, found by
// plain text search (no XML reading), at most 24.
std::vector<std::string> feed_tag_texts(std::string_view text, std::string_view outer, std::string_view inner);

// "h:" and 24 hex digits from the first link and the raw title, for entries without an id.
std::string feed_entry_id(const std::vector<FeedLink>& links, const std::optional<std::string>& raw_title);

// RFC 822 dates (day name, seconds and zone optional, two-digit years, named
// zones) and RFC 3339 / W3C dates, leniently; ms since 1970, maybe negative.
std::optional<std::int64_t> parse_feed_date(std::string_view text);

}  // namespace vantrel
