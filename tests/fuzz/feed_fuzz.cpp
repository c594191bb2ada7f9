// RSS, Atom and JSON Feed answers as the feed watcher reads them, from an
// address relative links are read against; the input's text also as a date.
#include "fuzz_support.hpp"
#include "pipelines/web/feed.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text_of(data, size);
  auto feed = parse_feed(body, "https://news.example.com/blog/feed.xml");
  if (feed) {
    for (const auto& item : feed->items) FUZZ_CHECK(!item.id.empty());
    FUZZ_CHECK(feed->skip_days.size() <= 24 && feed->skip_hours.size() <= 24);
  } else {
    FUZZ_CHECK(!feed.error().empty());
  }
  (void)parse_feed_date(body.substr(0, 64));
  return 0;
}
