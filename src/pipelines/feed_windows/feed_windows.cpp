/*
 * Keeps each feed to a single window by letting a registry, a map from window label to feed key,
 * decide who may open one. An opener first claims a label, then builds the window on the main
 * thread. A refused or failed build gives the label back, and so does the window's destroyed
 * event. A new entry goes to the feed's window if it is there and starts the claim otherwise,
 * while gaining focus clears the unseen count and sends the feed again.
 */
#include "pipelines/feed_windows/feed_windows.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app_context.hpp"

namespace vantrel {
namespace {

constexpr platform::Size kFeedWindowSize{440, 560};
constexpr platform::Size kFeedWindowMinSize{320, 260};
constexpr int kRightInset = 24;
constexpr int kTopInset = 48;
constexpr int kStairStep = 28;
// Offsets run from 0 to 8 * 28 = 224 points, so the tenth and later windows open where the ninth
// did.
constexpr int kStairSteps = 8;

// Spelled out as ASCII ranges, so the locale has no say and ':', '@', '&', '%' and an empty id all
// fail.
bool plain_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The address query reads back as the same key only when every id is plain;
// anything else could change what the page is asked to show.
std::optional<FeedKey> key_of_query(std::string_view text) {
  if (text.starts_with('@')) {
    if (!plain_id(text.substr(1))) return std::nullopt;
    return FeedKey::named(std::string(text.substr(1)));
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto pipeline = text.substr(0, colon);
  // The split is at the first colon, so "a:b:c" leaves "b:c" as the node, which plain_id refuses.
  auto node = text.substr(colon + 1);
  if (!plain_id(pipeline) || !plain_id(node)) return std::nullopt;
  return FeedKey::step(std::string(pipeline), std::string(node));
}

// A string_view needn't end in a null byte, so its length goes along as the precision.
void say(std::string_view line) { std::fprintf(stderr, "pipelines: %.*s\n", int(line.size()), line.data()); }

}  // namespace

std::string feed_window_title(const std::string& title) { return title + " · Vantrel"; }

// Search and insert share one hold of the lock, so two threads can't both claim the same feed.
// None means a label exists already, even if its window is still to be built.
std::optional<std::string> claim_feed_window_label(FeedWindows& feeds, const FeedKey& key) {
  auto registry = feeds.registry.lock();
  for (const auto& [label, shown] : *registry) {
    if (shown == key) return std::nullopt;
  }
  // The counter only rises, so a late destroyed event for an old window can't release a newer
  // claim.
  std::string label = kFeedWindowPrefix + std::to_string(feeds.next_window.fetch_add(1));
  registry->emplace(label, key);
  return label;
}

// Erasing a label that is already gone does nothing, so releasing twice is harmless.
void release_feed_window_label(FeedWindows& feeds, const std::string& label) { feeds.registry.lock()->erase(label); }

std::optional<std::string> feed_window_label(FeedWindows& feeds, const FeedKey& key) {
  auto registry = feeds.registry.lock();
  for (const auto& [label, shown] : *registry) {
    if (shown == key) return label;
  }
  return std::nullopt;
}

std::expected<FeedKey, std::string> feed_of_window(FeedWindows& feeds, std::string_view label) {
  auto registry = feeds.registry.lock();
  auto it = registry->find(std::string(label));
  if (it == registry->end()) return std::unexpected(std::string(kNotAFeedWindow));
  return it->second;
}

std::optional<platform::Point> feed_window_position(platform::AppHandle& app, int offset) {
  auto main = app.window("main");
  if (!main) return std::nullopt;
  const bool shown = main->is_visible() && !main->is_minimized();
  auto at = main->outer_position();
  auto size = main->outer_size();
  // A hidden or minimized main window gives no useful corner to place against.
  if (!at || !size || !shown) return std::nullopt;
  // With the main window at x 100 and 1200 wide, offset 28 gives 100 + 1200 - 440 - 24 - 28 = 808.
  // At 460 wide the sum is 68, so the main window's left edge, 100, is used.
  const int x = std::max(at->x + size->width - kFeedWindowSize.width - kRightInset - offset, at->x);
  return platform::Point{x, at->y + kTopInset + offset};
}

void open_feed_window(platform::AppHandle& app, FeedWindows& feeds, const std::string& label, const FeedKey& key,
                      const std::string& title, bool bring_to_front) {
  const std::string query = "feed=" + key.text();
  // The ids go into the address unescaped, so the key must survive the trip through text and back.
  // The label is released on refusal, or later claims for this feed would keep failing.
  if (key_of_query(key.text()) != key) {
    say(kOddFeedIds);
    return release_feed_window_label(feeds, label);
  }
  const int open = static_cast<int>(feeds.registry.lock()->size());
  // The count includes this window's own claim, so the first window gets step 0 and the third step
  // 2, 56 points down.
  const int step = std::clamp(open - 1, 0, kStairSteps);
  platform::WindowOptions options;
  options.label = label;
  options.url = "index.html?" + query;
  options.title = feed_window_title(title);
  options.inner_size = kFeedWindowSize;
  options.min_inner_size = kFeedWindowMinSize;
  options.background = kPageBackground;
  options.focused = bring_to_front;
  options.position = feed_window_position(app, kStairStep * step);
  if (auto made = app.create_window(options); !made) {
    say("couldn't open a feed window: " + made.error());
    release_feed_window_label(feeds, label);
  }
}

void emit_feed_entry(platform::AppHandle& app, const std::string& label, const FeedView& view) {
  app.emit_raw_to(label, kFeedEntryEvent, raw_json(feed_view_json(view)));
}

void bring_window_to_front(platform::Window& window) {
  window.unminimize();
  window.show();
  window.bring_forward();
  // A window manager may refuse to hand over focus; the window then asks for attention instead.
  if (!window.is_focused()) window.request_attention();
}

void on_feed_entry(platform::AppHandle* app, const std::shared_ptr<FeedWindows>& shared, const FeedKey& key,
                   const FeedView& view) {
  if (!app || !shared) return;
  FeedWindows& feeds = *shared;
  auto label = feed_window_label(feeds, key);
  std::shared_ptr<platform::Window> window = label ? app->window(*label) : nullptr;
  if (window) {
    // A focused window counts as seen, so the reset comes before the view and the list are read.
    if (window->is_focused()) reset_unseen(feeds, key);
    const FeedView payload = locked_feed_view(feeds, key).value_or(view);
    emit_pipelines_feeds(feeds, app);
    emit_feed_entry(*app, *label, payload);
    window->set_title(feed_window_title(payload.title));
    if (view.prefs.bring_to_front) bring_window_to_front(*window);
    return;
  }
  emit_pipelines_feeds(feeds, app);
  auto claimed = claim_feed_window_label(feeds, key);
  // A label without a window means another call has claimed it and its build is pending, so
  // nothing more is opened here.
  if (!claimed) return;
  // The captured shared pointer keeps the state alive until the main thread gets to the task.
  app->run_on_main([app, shared, label = *claimed, key, title = view.title, front = view.prefs.bring_to_front] {
    open_feed_window(*app, *shared, label, key, title, front);
  });
}

void show_feed_in_window(platform::AppHandle& app, FeedWindows& feeds, const std::string& label, const FeedKey& key) {
  if (auto view = locked_feed_view(feeds, key)) emit_feed_entry(app, label, *view);
  emit_pipelines_feeds(feeds, &app);
}

void on_feed_window_event(platform::AppHandle& app, FeedWindows& feeds, platform::Window& window,
                          const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  const std::string& label = window.label();
  if (label == "main") {
    if (event.kind() != Kind::destroyed) return;
    for (const auto& other : app.window_labels()) {
      if (other != "approvals" && !other.starts_with(kFeedWindowPrefix)) continue;
      if (auto side = app.window(other)) side->close();
    }
    return;
  }
  if (!label.starts_with(kFeedWindowPrefix)) return;
  // Frees the feed for a new claim, so its next entry can open a window again.
  if (event.kind() == Kind::destroyed) return release_feed_window_label(feeds, label);
  if (event.kind() != Kind::focused) return;
  auto key = feed_of_window(feeds, label);
  if (!key) return;
  reset_unseen(feeds, *key);
  show_feed_in_window(app, feeds, label, *key);
}

std::expected<void, std::string> open_feed(platform::AppHandle& app, const std::shared_ptr<FeedWindows>& shared,
                                           const FeedKey& key) {
  FeedWindows& feeds = *shared;
  auto view = locked_feed_view(feeds, key);
  if (!view) return std::unexpected(std::string(kFeedNothingYet));
  if (auto label = feed_window_label(feeds, key)) {
    if (auto window = app.window(*label)) {
      bring_window_to_front(*window);
      return {};
    }
  }
  // When the claim is refused, a window for the feed is already on its way, and the call still
  // succeeds.
  if (auto label = claim_feed_window_label(feeds, key)) {
    app.run_on_main([&app, shared, label = *label, key, title = view->title] {
      open_feed_window(app, *shared, label, key, title, true);
    });
  }
  return {};
}

}  // namespace vantrel
