// Pages nested without end, read as a page check reads them: the whole body,
// then with the selectors "div" and "span i" (which matches nothing, after
// looking at every ancestor). Prints each, then the slowest on the last line:
//   deepest page read: <x> ms        (target: under a second)
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipelines/web/page.hpp"

namespace {

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nested(int count) { return repeated("<div>", count) + "bottom" + repeated("</div>", count); }

}  // namespace

int main() {
  using namespace vantrel;
  const std::vector<const char*> all = {"", "div", "span i"};
  const struct {
    std::string name;
    std::string page;
    std::vector<const char*> selectors;
  } pages[] = {
      {"100,000 unclosed <span><b><i>", "<div>top " + repeated("<span><b><i>", 100'000) + "bottom", all},
      {"100,000 nested <div>", nested(100'000), all},
      {"300,000 nested <div>", nested(300'000), all},
      // As deep as the bound lets a page be, and wide at the bottom; "div"
      // would only measure copying each div's 200,000 characters.
      {"500 nested <div> above 200,000 <i>", repeated("<div>", 500) + repeated("<i>x</i>", 200'000), {"", "span i"}},
  };
  double slowest = 0;
  for (const auto& page : pages) {
    for (const char* selector : page.selectors) {
      double best = 1e9;
      std::size_t size = 0;
      for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto text = page_text(page.page, selector);
        const auto took = std::chrono::steady_clock::now() - start;
        best = std::min(best, std::chrono::duration<double, std::milli>(took).count());
        size = text ? text->size() : 0;
      }
      std::cout << fmt::format("{}, selector \"{}\": {:.1f} ms, {} characters of text\n", page.name, selector, best,
                               size);
      slowest = std::max(slowest, best);
    }
  }
  std::cout << fmt::format("deepest page read: {:.1f} ms\n", slowest);
  return 0;
}
