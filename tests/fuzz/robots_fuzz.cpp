// robots.txt as the fetcher reads one: the text before the first NUL byte
// is the file, the text after it a path asked about (fixed paths without one).
#include "fuzz_support.hpp"
#include "pipelines/web/robots.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, target] = fuzz::split_at(fuzz::text_of(data, size), '\0');
  if (file.size() > kRobotsMaxBytes) return 0;
  const RobotsRules rules = parse_robots_txt(file);
  for (const auto& rule : rules.rules) FUZZ_CHECK(!rule.pattern.empty());
  if (!target.empty()) {
    (void)robots_allows(rules, target);
  } else {
    for (std::string_view path : {"/", "/robots.txt", "/a/b?c=d", "/%7Euser/x.html", "/*$", "/private/%2A"}) {
      (void)robots_allows(rules, path);
    }
  }
  // Normalising twice changes nothing.
  const std::string once = normalize_robots_path(target, true);
  FUZZ_CHECK(normalize_robots_path(once, true) == once);
  return 0;
}
