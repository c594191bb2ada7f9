// The URL parser: the text before the first NUL byte read alone, and read
// against the text after it as the base. A URL it reads serialises to an
// address it reads back to the same URL. The input also goes through the
// form encoding, which must read back what it wrote.
#include "base/url.hpp"
#include "fuzz_support.hpp"

using namespace vantrel;

namespace {

void check(const std::optional<Url>& url) {
  if (!url) return;
  const std::string href = url->href();
  (void)url->origin();
  (void)url->host();
  auto again = Url::parse(href);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view whole = fuzz::text_of(data, size);
  const auto [input, base] = fuzz::split_at(whole, '\0');
  check(Url::parse(input));
  if (input.size() != whole.size()) check(Url::parse(input, base));

  const UrlPairs pairs = parse_form_urlencoded(whole);
  FUZZ_CHECK(parse_form_urlencoded(write_form_urlencoded(pairs)) == pairs);
  return 0;
}
