// Feed windows: one small window per feed, opened when an entry arrives for
// a feed without one or when the user asks, placed inside the right part of
// the main window, told about every change to its feed.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/feeds/feed_state.hpp"
#include "platform/app.hpp"

namespace vantrel {

inline constexpr char kFeedWindowPrefix[] = "feed-";
inline constexpr char kNotAFeedWindow[] = "This window doesn't show a feed.";
inline constexpr char kFeedNothingYet[] = "That feed has nothing to show yet.";
inline constexpr char kOddFeedIds[] = "a feed with odd ids can't open a window";

// "<title> · Vantrel".
std::string feed_window_title(const std::string& title);

// After an entry was added, on the run's thread: the feed's window hears of
// it, or one opens (built on the main thread).
void on_feed_entry(platform::AppHandle* app, const std::shared_ptr<FeedWindows>& feeds, const FeedKey& key,
                   const FeedView& view);

std::optional<std::string> claim_feed_window_label(FeedWindows& feeds, const FeedKey& key);
void release_feed_window_label(FeedWindows& feeds, const std::string& label);
std::optional<std::string> feed_window_label(FeedWindows& feeds, const FeedKey& key);
std::expected<FeedKey, std::string> feed_of_window(FeedWindows& feeds, std::string_view label);

// Main thread. Builds the claimed label's window, or releases the label.
void open_feed_window(platform::AppHandle& app, FeedWindows& feeds, const std::string& label, const FeedKey& key,
                      const std::string& title, bool bring_to_front);
// Where a window `offset` points down the stair goes; none lets the window
// manager place it.
std::optional<platform::Point> feed_window_position(platform::AppHandle& app, int offset);

void emit_feed_entry(platform::AppHandle& app, const std::string& label, const FeedView& view);
void bring_window_to_front(platform::Window& window);

// Events of the feed windows, and the main window's going, which takes the
// Approvals and feed windows with it.
void on_feed_window_event(platform::AppHandle& app, FeedWindows& feeds, platform::Window& window,
                          const platform::WindowEvent& event);

// `pipelines_feed_open`: raises the feed's window or opens it.
std::expected<void, std::string> open_feed(platform::AppHandle& app, const std::shared_ptr<FeedWindows>& feeds,
                                           const FeedKey& key);

// The feed's view to its window with its title, then the list to every window.
void show_feed_in_window(platform::AppHandle& app, FeedWindows& feeds, const std::string& label, const FeedKey& key);

}  // namespace vantrel
