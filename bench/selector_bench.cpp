// Parses a page of about 1 MB and runs 20 selectors on it (each element's
// text collected, as a page check does), timing cheerio on the same in the
// same run. The last line is the program's time:
//   selectors on a 1 MB page: <x> ms        (target: at most half cheerio's)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipelines/web/css.hpp"
#include "pipelines/web/html.hpp"

namespace {

// Both programs get this same list, and the file for cheerio holds one selector per line, so none
// may contain a line break. Each must also parse, as main takes the parsed value without a check.
const std::vector<std::string> kSelectors = {
    "article h1.entry-title", ".entry-content > p", ".entry-content p:nth-of-type(2)", "h2 + p", "h2 ~ p",
    "pre code[class^=language-]", "blockquote[cite] p", "ol li:nth-child(odd)", "a[rel~=tag]", "a[rel=author]",
    "nav a[title]", ".site-nav li:not(:first-child) a", "#comments .comment", ".comment.reply .who",
    "div.comment:last-of-type p", "time[datetime]", "[data-id]", "section > h3:first-child", "strong, em",
    "ul.related li a[href^='/p/']",
};

// Repeats one block of nav, article, comments and aside until the page has at least 1,000,000
// bytes. Only whole blocks are added, so it ends up slightly larger. {0} is the block's number and
// {1} that number modulo 9: post 10 is by Writer 1. The page is the same on every run.
std::string big_page() {
  std::string out = "<!doctype html><html><head><title>Archive</title></head><body>";
  for (int i = 0; out.size() < 1'000'000; ++i) {
    out += fmt::format(
        "<nav class=\"site-nav\"><ul><li><a href=\"/\">Home</a></li><li><a href=\"/a\" title=\"Archive\">Archive</a>"
        "</li></ul></nav><article id=\"post-{0}\" class=\"post\" data-id=\"{0}\"><header><h1 class=\"entry-title\">"
        "Post {0}</h1><p class=\"byline\">By <a rel=\"author\" href=\"/people/{1}\">Writer {1}</a> on <time "
        "datetime=\"2026-10-27\">27 October</time></p></header><div class=\"entry-content\"><p>Builds took "
        "<strong>{0} minutes</strong>.</p><h2>Caching</h2><p>We added a cache.</p><pre><code "
        "class=\"language-sh\">ccache -s</code></pre><h2>Splitting</h2><p>We split the <em>big</em> targets.</p>"
        "<blockquote cite=\"https://example.org/q\"><p>Fast builds are happy builds.</p></blockquote><ol><li>Measure"
        "</li><li>Cache</li><li>Split</li></ol></div><footer><a href=\"/t/build\" rel=\"tag\">build</a></footer>"
        "</article><section id=\"comments\"><h3>2 comments</h3><div class=\"comment\"><span class=\"who\">Bo</span>"
        "<p>Nice!</p></div><div class=\"comment reply\"><span class=\"who\">Cy</span><p>Which cache?</p></div>"
        "</section><aside><ul class=\"related\"><li><a href=\"/p/{0}\">One</a></li></ul></aside>",
        i, i % 9);
  }
  return out + "</body></html>";
}

}  // namespace

int main() {
  using namespace vantrel;
  const std::string page = big_page();
  // Parsed once, ahead of the rounds, so the time for reading the selectors themselves isn't
  // measured.
  std::vector<CssSelector> selectors;
  for (const std::string& text : kSelectors) selectors.push_back(parse_css_selector(text).value());

  // Higher than any real round, so the first one replaces it. The fastest of five rounds is kept,
  // as the one least disturbed by other work.
  double best = 1e9;
  std::size_t picked = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    // Parsing the page is part of each round. The document lives until the end of the loop body,
    // after the clock is read, so freeing it isn't counted.
    const HtmlDocument document = HtmlDocument::parse(page);
    // Reset each round, so the number printed is for one pass and not five.
    picked = 0;
    // Each selector is worked through on its own. The Archive link matches both "nav a[title]" and
    // ".site-nav li:not(:first-child) a", so it is handled twice.
    for (const CssSelector& selector : selectors) {
      const auto found = selector.select(document.document());
      for (const std::string& text : collect_picked_texts(found)) {
        normalize_page_text(text);
        ++picked;
      }
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }

  const auto folder = std::filesystem::temp_directory_path();
  // The process id in the names keeps two benchmarks running at once from writing over each
  // other's files.
  const auto page_path = folder / fmt::format("vantrel-selector-bench-{}.html", getpid());
  const auto list_path = folder / fmt::format("vantrel-selector-bench-{}.txt", getpid());
  // The stream is a temporary, so the file is flushed and closed when this statement ends. The
  // list below has its own block for the same reason: node must find both complete.
  std::ofstream(page_path, std::ios::binary) << page;
  {
    std::ofstream list(list_path);
    for (const std::string& text : kSelectors) list << text << "\n";
  }
  // Stays 0 unless the script delivers both numbers, and 0 later means there is no cheerio result,
  // which also keeps the ratio from dividing by zero.
  double theirs = 0;
  std::size_t their_picked = 0;
  const std::string command =
      fmt::format("node {} {} {}", VANTREL_CHEERIO_SCRIPT, page_path.string(), list_path.string());
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // popen succeeds even if node is missing, since it only starts a shell. The missing numbers
    // are what show the failure.
    if (fscanf(pipe, "%lf %zu", &theirs, &their_picked) != 2) theirs = 0;
    pclose(pipe);
  }
  // pclose has waited for the script to end, so it no longer needs the files.
  std::filesystem::remove(page_path);
  std::filesystem::remove(list_path);

  std::cout << fmt::format("page: {} bytes, {} selectors, {} elements picked\n", page.size(), kSelectors.size(),
                           picked);
  if (theirs > 0) {
    std::cout << fmt::format("cheerio: {:.1f} ms, {} elements picked\n", theirs, their_picked);
    // Below 1 means faster than cheerio: 20 ms against 50 ms gives 0.40, and 0.50 or less meets
    // the target.
    std::cout << fmt::format("ratio: {:.2f} of cheerio's time\n", best / theirs);
  } else {
    std::cout << "cheerio: not available (run scripts/bootstrap)\n";
  }
  std::cout << fmt::format("selectors on a 1 MB page: {:.1f} ms\n", best);
  return 0;
}
