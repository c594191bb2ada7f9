/*
 * Answers the page's feed requests. Commands sent from a feed window first turn that window into a
 * feed key with feed_of_window, then read or change the in-memory FeedState under its lock.
 * Commands on named feeds, tags and labels run through with_store, which holds the store lock
 * while they work, and those that write rows call refreshed() before they answer. The feed list is
 * emitted only after the state lock is released, because building that list takes the lock again.
 */
#include "pipelines/feeds/feed_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/feed_windows/feed_windows.hpp"
#include "pipelines/feeds/named_feeds.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "platform/opener.hpp"

namespace vantrel {
namespace {

using commands::Answer;
using commands::CommandInput;

constexpr char kEntryGone[] = "That entry is no longer in this feed.";
constexpr char kNoLink[] = "This entry has no link.";
constexpr char kOnlyNamedRenames[] = "Only a named feed can be renamed.";
constexpr char kLinkNotOpened[] = "Couldn't open the link: ";
// The refusal in feed_set_prefs spells these numbers out, so the two change together.
constexpr std::uint16_t kKeepChoices[] = {25, 50, 100, 200};

// Index 0 is the one state parameter that bind_feed_commands gives every handler.
Pipelines& pipelines_of(CommandInput& input) { return input.state<Pipelines>(0); }

// The feeds exist from start-up on; a command before that finds none.
std::expected<std::shared_ptr<FeedWindows>, std::string> feeds_of(CommandInput& input) {
  // A shared pointer is handed out, so the feeds outlive the command even if Pipelines lets go of
  // its own pointer meanwhile.
  auto feeds = pipelines_of(input).feed_windows;
  if (!feeds) return std::unexpected(std::string(kNotAFeedWindow));
  return feeds;
}

Answer view_answer(const FeedView& view) { return raw_json(feed_view_json(view)); }

std::uint64_t now_ms(Pipelines& pipelines) {
  // The engine's clock wins when one is set, so times saved with feeds and tags agree with the
  // engine's; otherwise the system clock serves.
  return pipelines.engine.clock ? pipelines.engine.clock->now_ms() : system_clock().now_ms();
}

// Store work under its lock, then the feeds brought up to date.
template <class Work>
Answer with_store(CommandInput& input, Work work) {
  Pipelines& pipelines = pipelines_of(input);
  // The access object keeps the store locked until this function returns, so the database
  // reference is good throughout the work but must not be kept after it. When access fails, the
  // work never runs.
  auto access = pipelines.store->access();
  if (!access) return std::unexpected(access.error());
  // Refreshing is left to the work: the commands that write rows call refreshed() themselves,
  // still under the store lock, so no other store user gets in between.
  return work(access->db(), pipelines);
}

std::expected<void, std::string> refreshed(CommandInput& input, sql::Database& db, Pipelines& pipelines) {
  return refresh_feeds(input.app(), pipelines.feed_windows.get(), db);
}

// Links come from outside: only web and Telegram addresses are opened.
bool openable_link(std::string_view link) {
  const auto colon = link.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(link.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "tg";
}

Answer feed_get(CommandInput& input) {
  auto feeds = feeds_of(input);
  if (!feeds) return std::unexpected(feeds.error());
  auto key = feed_of_window(**feeds, input.window());
  if (!key) return std::unexpected(key.error());
  // Reading creates nothing: a feed without posts answers as an empty view that still carries its
  // title and preferences.
  return view_answer(feed_snapshot(**feeds, *key));
}

Answer feed_set_prefs(CommandInput& input) {
  const FeedPrefs prefs = *input.record<FeedPrefs>(0);
  auto feeds = feeds_of(input);
  if (!feeds) return std::unexpected(feeds.error());
  auto key = feed_of_window(**feeds, input.window());
  if (!key) return std::unexpected(key.error());
  // Checked before the state is locked, so a refused number changes neither the preferences nor
  // their file.
  if (std::find(std::begin(kKeepChoices), std::end(kKeepChoices), prefs.keep) == std::end(kKeepChoices)) {
    return std::unexpected("A feed keeps 25, 50, 100 or 200 entries, not " + std::to_string(prefs.keep) + ".");
  }
  FeedView view;
  {
    auto state = (*feeds)->state.lock();
    state->prefs[key->text()] = prefs;
    // The slot is created when the feed has had no posts yet, which is why feed_view below can be
    // dereferenced without a check.
    Feed& feed = feed_slot(*state, *key);
    // Entries are newest first, so cutting the tail drops the oldest. With 100 entries, 80 of them
    // unseen, and a new limit of 50, 50 entries stay and the unseen count drops to 50.
    if (feed.entries.size() > prefs.keep) feed.entries.resize(prefs.keep);
    feed.unseen = std::min<std::uint64_t>(feed.unseen, feed.entries.size());
    // Written under the same lock as the change, so two commands can't save their preferences in
    // the wrong order.
    save_feed_window_prefs(*state);
    view = *feed_view(*state, *key);
  }
  emit_pipelines_feeds(**feeds, input.app());
  return view_answer(view);
}

Answer feed_clear(CommandInput& input) {
  // With an id only that entry goes; without one the whole feed is emptied.
  const auto entry_id = input.optional_whole(0);
  auto feeds = feeds_of(input);
  if (!feeds) return std::unexpected(feeds.error());
  auto key = feed_of_window(**feeds, input.window());
  if (!key) return std::unexpected(key.error());
  {
    auto state = (*feeds)->state.lock();
    auto it = state->feeds.find(*key);
    if (entry_id) {
      // A missing feed is an error only when one entry was asked for; emptying a feed that doesn't
      // exist succeeds and changes nothing.
      if (it == state->feeds.end()) return std::unexpected(std::string(kEntryGone));
      auto& entries = it->second.entries;
      auto entry = std::find_if(entries.begin(), entries.end(), [&](const FeedEntry& e) { return e.id == *entry_id; });
      if (entry == entries.end()) return std::unexpected(std::string(kEntryGone));
      // The unseen entries are the first ones in the list, so the position tells whether this one
      // counted. With 2 unseen, removing position 1 leaves 1 unseen, while removing position 2
      // leaves the count alone. This must come before the erase, which invalidates the iterator.
      if (static_cast<std::uint64_t>(entry - entries.begin()) < it->second.unseen) --it->second.unseen;
      entries.erase(entry);
    } else if (it != state->feeds.end()) {
      // The feed itself stays with its title; feed_list leaves it out until something is posted
      // again.
      it->second.entries.clear();
      it->second.unseen = 0;
    }
  }
  // The block above has let go of the state lock, which feed_snapshot takes for itself.
  const FeedView view = feed_snapshot(**feeds, *key);
  emit_pipelines_feeds(**feeds, input.app());
  return view_answer(view);
}

Answer feed_rename(CommandInput& input) {
  const std::string name = input.text(0);
  auto feeds = feeds_of(input);
  if (!feeds) return std::unexpected(feeds.error());
  auto key = feed_of_window(**feeds, input.window());
  if (!key) return std::unexpected(key.error());
  // A step's feed takes its title from its last entry, so there is no stored name to change.
  if (!key->is_named()) return std::unexpected(std::string(kOnlyNamedRenames));
  auto renamed = with_store(input, [&](sql::Database& db, Pipelines& pipelines) -> Answer {
    auto saved = save_named_feed(db, key->feed_id, name, now_ms(pipelines));
    if (!saved) return std::unexpected(saved.error());
    if (auto done = refreshed(input, db, pipelines); !done) return std::unexpected(done.error());
    // Only marks success; the real answer is built below, once the store lock is released.
    return Json();
  });
  if (!renamed) return renamed;
  // The title of a named feed comes from the state's copy of the names, so the view is taken after
  // the refresh, not before.
  return view_answer(feed_snapshot(**feeds, *key));
}

Answer feed_open_link(CommandInput& input) {
  const std::uint64_t entry_id = input.whole(0);
  auto feeds = feeds_of(input);
  if (!feeds) return std::unexpected(feeds.error());
  auto key = feed_of_window(**feeds, input.window());
  if (!key) return std::unexpected(key.error());
  std::string link;
  {
    auto state = (*feeds)->state.lock();
    auto it = state->feeds.find(*key);
    if (it == state->feeds.end()) return std::unexpected(std::string(kEntryGone));
    const auto& entries = it->second.entries;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const FeedEntry& e) { return e.id == entry_id; });
    if (entry == entries.end()) return std::unexpected(std::string(kEntryGone));
    if (!entry->link) return std::unexpected(std::string(kNoLink));
    // Copied out so that the state isn't locked while the desktop opens the link.
    link = *entry->link;
  }
  // push_feed_entry keeps a link as it was given, so the scheme is checked here, before the opener
  // sees it.
  if (!openable_link(link)) return std::unexpected(std::string(kLinkNotOpened) + "only web and Telegram links open.");
  if (!input.app()) return std::unexpected(std::string(kLinkNotOpened) + "there is no desktop to open it on.");
  if (auto opened = input.app()->opener().open_url(link); !opened) {
    return std::unexpected(kLinkNotOpened + opened.error());
  }
  return Json();
}

Answer feed_list_answer(CommandInput& input) {
  auto feeds = pipelines_of(input).feed_windows;
  // No feeds yet is an empty list for the page, not an error as it is for a feed window's own
  // commands.
  if (!feeds) return raw_json(OrderedJson::array());
  return raw_json(feed_list(*feeds));
}

Answer feed_open(CommandInput& input) {
  const FeedKey key = *input.record<FeedKey>(0);
  auto feeds = pipelines_of(input).feed_windows;
  // Opening needs both the feeds and an app to create the window in.
  if (!feeds || !input.app()) return std::unexpected(std::string(kFeedNothingYet));
  auto opened = open_feed(*input.app(), feeds, key);
  if (!opened) return std::unexpected(opened.error());
  return Json();
}

Answer feed_labels(CommandInput& input) {
  return with_store(input, [&](sql::Database& db, Pipelines& pipelines) -> Answer {
    // The labels may be asked for before the names were ever read; the store lock held here is the
    // one this call requires.
    if (pipelines.feed_windows) load_feed_names_once(db, *pipelines.feed_windows);
    auto workflows = list_workflows(db);
    if (!workflows) return std::unexpected(workflows.error());
    auto labels = compute_feed_labels(*workflows, db);
    if (!labels) return std::unexpected(labels.error());
    return raw_json(feed_labels_json(*labels));
  });
}

Answer feed_name_save(CommandInput& input) {
  const auto id = input.optional_text(0);
  const std::string name = input.text(1);
  return with_store(input, [&](sql::Database& db, Pipelines& pipelines) -> Answer {
    auto saved = save_named_feed(db, id, name, now_ms(pipelines));
    if (!saved) return std::unexpected(saved.error());
    if (auto done = refreshed(input, db, pipelines); !done) return std::unexpected(done.error());
    return raw_json(named_feed_json(*saved));
  });
}

Answer feed_name_delete(CommandInput& input) {
  const std::string id = input.text(0);
  return with_store(input, [&](sql::Database& db, Pipelines& pipelines) -> Answer {
    auto stmt = db.cached("DELETE FROM feeds WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    // The number of deleted rows isn't looked at, so an id that matches none doesn't count as a
    // failure here.
    if (auto gone = (*stmt)->bind(1, id).run(); !gone) return std::unexpected(gone.error());
    if (auto done = refreshed(input, db, pipelines); !done) return std::unexpected(done.error());
    // Must follow the refresh: the sync judges named feeds by the names in the state, and would
    // keep a deleted feed while its name is still there. It then drops the feed's entries and
    // preference and closes its window.
    sync_feed_windows(pipelines.feed_windows.get(), input.app(), list_workflows(db));
    return Json();
  });
}

Answer feed_tag_save(CommandInput& input) {
  const auto id = input.optional_text(0);
  const std::string name = input.text(1);
  const std::string colour = input.text(2);
  return with_store(input, [&](sql::Database& db, Pipelines& pipelines) -> Answer {
    auto saved = save_feed_tag(db, id, name, colour, now_ms(pipelines));
    if (!saved) return std::unexpected(saved.error());
    if (auto done = refreshed(input, db, pipelines); !done) return std::unexpected(done.error());
    return raw_json(feed_tag_json(*saved));
  });
}

Answer feed_tag_delete(CommandInput& input) {
  const std::string id = input.text(0);
  return with_store(input, [&](sql::Database& db, Pipelines& pipelines) -> Answer {
    auto stmt = db.cached("DELETE FROM feed_tags WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto gone = (*stmt)->bind(1, id).run(); !gone) return std::unexpected(gone.error());
    // No window sync is needed, since a feed's existence doesn't depend on tags. Entries may still
    // hold the deleted id; feed_view leaves out ids the state no longer knows.
    if (auto done = refreshed(input, db, pipelines); !done) return std::unexpected(done.error());
    return Json();
  });
}

}  // namespace

void route_feed_window_event(platform::AppHandle& app, platform::Window& window, platform::WindowEvent& event) {
  // Events that arrive before the pipelines or their feeds exist are dropped.
  auto pipelines = app.states().get<Pipelines>();
  if (pipelines && pipelines->feed_windows) on_feed_window_event(app, *pipelines->feed_windows, window, event);
}

void bind_feed_commands(commands::CommandRegistry& registry) {
  // feed_open and feed_set_prefs get their first argument through these readers.
  registry.read_record<FeedKey>("FeedKey", read_feed_key);
  registry.read_record<FeedPrefs>("FeedPrefs", read_feed_prefs);
  const std::vector<commands::StateParam> state = {commands::state_param<Pipelines>("state")};
  const std::pair<const char*, Answer (*)(CommandInput&)> handlers[] = {
      {"pipelines_feed_get", feed_get},
      {"pipelines_feed_set_prefs", feed_set_prefs},
      {"pipelines_feed_clear", feed_clear},
      {"pipelines_feed_rename", feed_rename},
      {"pipelines_feed_open_link", feed_open_link},
      {"pipelines_feeds", feed_list_answer},
      {"pipelines_feed_open", feed_open},
      {"pipelines_feed_labels", feed_labels},
      {"pipelines_feed_name_save", feed_name_save},
      {"pipelines_feed_name_delete", feed_name_delete},
      {"pipelines_feed_tag_save", feed_tag_save},
      {"pipelines_feed_tag_delete", feed_tag_delete},
  };
  // Each handler reads its arguments by position, so the order of the page's parameters is part of
  // the contract.
  for (const auto& [name, run] : handlers) registry.bind(name, {state, run});
}

}  // namespace vantrel
