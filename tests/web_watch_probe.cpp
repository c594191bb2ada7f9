// Prints what the watchers read from a file, as one JSON line:
//   web_watch_probe feed FILE [ADDRESS]   the feed's title, link, ttl, skip rules and items
//   web_watch_probe page FILE [SELECTOR]  the page's text, or the sentence a check would fail with
//   web_watch_probe watch page|feed URL   two checks of a real trigger two days apart through the
//                                         program's fetcher: {"first", "second", "keptBefore", "keptAfter"}
//   web_watch_probe elements FILE         for each selector on standard input, one JSON line with
//                                         the text of each element it picks, or the refusal
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/store/store.hpp"
#include "pipelines/web/css.hpp"
#include "pipelines/web/feed.hpp"
#include "pipelines/web/feed_watch.hpp"
#include "pipelines/web/fetcher.hpp"
#include "pipelines/web/html.hpp"
#include "pipelines/web/page.hpp"

namespace {

using namespace vantrel;

// The real host's web fetch over the program's fetcher; memory in a map.
class ProbeHost final : public PipelineHost {
 public:
  ProbeHost() : PipelineHost(PipelinesStore::unavailable("a probe keeps memory itself"), system_clock()) {
    slots().web_fetcher.set(web_fetch_sender(make_web_fetcher(system_clock())));
  }
  std::optional<std::string> memory_get(std::string_view key) override {
    auto it = memory.find(key);
    return it == memory.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void memory_put(std::string_view key, std::string_view value) override { memory[std::string(key)] = value; }
  std::map<std::string, std::string, std::less<>> memory;
};

Json check_json(nodes::NodeTrigger& trigger, std::uint64_t at) {
  auto items = trigger.check(at);
  if (!items) return Json{{"error", items.error().message}};
  return Json(*items);
}

int watch_twice(const std::string& kind, const std::string& url) {
  auto host = std::make_shared<ProbeHost>();
  const Json settings{{"url", url}, {"selector", ""}};
  const TriggerContext context{"probe/watch", std::nullopt, host};
  auto trigger = kind == "page" ? page_trigger_new(settings, context) : feed_trigger_new(settings, context);
  const std::uint64_t start = 1'790'000'000'000;
  Json out;
  out["first"] = check_json(*trigger, start);
  out["keptBefore"] = host->memory.empty() ? Json(nullptr) : Json(host->memory.begin()->second);
  out["second"] = check_json(*trigger, start + 2 * 86'400'000ULL);
  out["keptAfter"] = host->memory.empty() ? Json(nullptr) : Json(host->memory.begin()->second);
  std::cout << write_json(out) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the fetcher's pacing and request threads may still be ending when main
  // returns, and OpenSSL's own clean-up at exit would free their per-thread state from under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (argc == 4 && std::string(argv[1]) == "watch") return watch_twice(argv[2], argv[3]);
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
      const auto picked = selector->select(document.document());
      for (const std::string& text : collect_picked_texts(picked)) {
        texts.push_back(normalize_page_text(text));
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
