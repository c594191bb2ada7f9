// Prints what the watchers read from a file, as one JSON line:
//   web_watch_probe feed FILE [ADDRESS]   the feed's title, link, ttl, skip rules and items
//   web_watch_probe page FILE [SELECTOR]  the page's text, or the sentence a check would fail with
//   web_watch_probe elements FILE         for each selector on standard input, one JSON line with
//                                         the text of each element it picks, or the refusal
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/web/feed.hpp"
#include "pipelines/web/feed_watch.hpp"
#include "pipelines/web/css.hpp"
#include "pipelines/web/html.hpp"
#include "pipelines/web/page.hpp"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc < 3) {
    std::cerr << "usage: web_watch_probe feed FILE [ADDRESS] | page FILE [SELECTOR]\n";
    return 2;
  }
  const std::string mode = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "can't read " << argv[2] << "\n";
    return 2;
  }
  std::stringstream body;
  body << in.rdbuf();
  const std::string extra = argc > 3 ? argv[3] : "";
  Json out;
  if (mode == "feed") {
    auto feed = parse_feed(body.str(), extra.empty() ? "https://feed.invalid/" : extra);
    if (!feed) {
      out = Json{{"error", feed.error()}};
    } else {
      Json items = Json::array();
      for (const FeedItem& item : feed->items) items.push_back(feed_item_json(item, *feed));
      out = Json{{"title", feed->title},
                 {"link", feed->link},
                 {"ttl", feed->ttl_minutes ? Json(*feed->ttl_minutes) : Json(nullptr)},
                 {"skipHours", feed->skip_hours},
                 {"skipDays", feed->skip_days},
                 {"items", items}};
    }
  } else if (mode == "page") {
    auto text = page_text(body.str(), extra);
    out = text ? Json{{"text", *text}} : Json{{"error", text.error().sentence}};
  } else if (mode == "elements") {
    const HtmlDocument document = HtmlDocument::parse(body.str());
    for (std::string line; std::getline(std::cin, line);) {
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      auto selector = parse_css_selector(line);
      if (!selector) {
        std::cout << write_json(Json{{"selector", line}, {"error", selector.error()}}) << "\n";
        continue;
      }
      Json texts = Json::array();
      for (const auto* element : selector->select(document.document())) {
        std::string buffer;
        collect_element_text(element, buffer);
        texts.push_back(normalize_page_text(buffer));
      }
      std::cout << write_json(Json{{"selector", line}, {"texts", texts}}) << "\n";
    }
    return 0;
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  std::cout << write_json(out) << "\n";
  return 0;
}
