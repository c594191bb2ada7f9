// The feed windows on the real desktop layer, driven line by line from
// stdin so a script can read the real windows between steps:
//   name <name>          creates a named feed, answers "feed <id>"
//   entry <feed id>      an entry for that named feed, from a run's thread
//   rename <id> <name>   renames the named feed as the rename command does
// Every line is answered "done" (or "error <text>") once the main thread
// has handled what it asked for.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "pipelines/feed_windows/feed_windows.hpp"
#include "pipelines/feeds/feed_state.hpp"
#include "pipelines/feeds/named_feeds.hpp"
#include "platform/desktop.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

// The empty document: what the page shows doesn't matter here.
constexpr char kEmptyPage[] = "\x3b";
constexpr platform::Asset kAssets[] = {{"/index.html", std::string_view(kEmptyPage, 1), 0}};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Answers once the main thread has run everything posted before.
void after_main(platform::AppHandle& app, std::string line) {
  app.run_on_main_after(std::chrono::milliseconds(100), [line = std::move(line)] { say(line); });
}

void serve(platform::AppHandle& app, const std::shared_ptr<FeedWindows>& feeds, testing::StoreFixture& store) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "name") {
      auto access = store.access();
      auto saved = save_named_feed(access.db(), std::nullopt, rest, 1);
      if (!saved) {
        say("error " + saved.error());
        continue;
      }
      auto all = list_feeds(access.db());
      if (!all) {
        say("error " + all.error());
        continue;
      }
      set_named_feeds(*feeds, *all, {});
      say("feed " + saved->id);
    } else if (verb == "entry") {
      const FeedKey key = FeedKey::named(rest);
      FeedEntry entry;
      entry.text = "hello";
      FeedView view = push_feed_entry(*feeds, key, "unused", std::move(entry));
      on_feed_entry(&app, feeds, key, view);
      after_main(app, "done");
    } else if (verb == "rename") {
      const auto gap = rest.find(' ');
      auto access = store.access();
      auto saved = save_named_feed(access.db(), rest.substr(0, gap), rest.substr(gap + 1), 1);
      if (!saved) {
        say("error " + saved.error());
        continue;
      }
      auto refreshed = refresh_feeds(&app, feeds.get(), access.db());
      if (!refreshed) {
        say("error " + refreshed.error());
        continue;
      }
      after_main(app, "done");
    } else {
      say("error unknown line");
    }
  }
  app.run_on_main([&app] { app.exit(0); });
}

}  // namespace
}  // namespace vantrel

int main() {
  using namespace vantrel;
  testing::StoreFixture store;
  auto feeds = std::make_shared<FeedWindows>();
  platform::AppContext context;
  context.config.product_name = "Vantrel";
  context.config.identifier = "app.vantrel.feed-window-driver";
  platform::WindowOptions main_window;
  main_window.label = "main";
  main_window.title = "Vantrel";
  main_window.inner_size = {1200, 800};
  main_window.position = platform::Point{100, 50};
  context.config.windows.push_back(main_window);
  context.assets = kAssets;
  platform::AppBuilder builder(std::move(context));
  std::thread reader;
  builder
      .on_window_event([feeds](platform::AppHandle& app, platform::Window& window, platform::WindowEvent& event) {
        on_feed_window_event(app, *feeds, window, event);
      })
      .setup([&](platform::AppHandle& app) -> std::expected<void, std::string> {
        reader = std::thread([&app, feeds, &store] { serve(app, feeds, store); });
        after_main(app, "ready");
        return {};
      });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  const int code = (*app)->run([](platform::AppHandle&, platform::RunEvent&) {});
  if (reader.joinable()) reader.join();
  return code;
}
