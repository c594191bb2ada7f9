// A watched page as the page trigger reads it: the first line is the CSS
// selector (empty for the whole body), the rest the HTML. The HTML also goes
// through the fragment reader feeds and mail use.
#include "fuzz_support.hpp"
#include "pipelines/web/html.hpp"
#include "pipelines/web/page.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, html] = fuzz::split_at(fuzz::text_of(data, size), '\n');
  auto text = page_text(html, selector);
  if (text) FUZZ_CHECK(normalize_page_text(*text).size() <= text->size());
  const std::string fragment = html_fragment_text(html);
  // Normalised text stays as it is when normalised again.
  FUZZ_CHECK(normalize_page_text(fragment) == fragment);
  return 0;
}
