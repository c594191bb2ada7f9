/*
 * Loads named feeds and tags from the database, holds them in memory and prunes feed state after
 * the stored pipelines change. The sync tests held feeds, saved preferences and open windows
 * against the pipelines, drops what lost its source, closes the windows concerned and sends out a
 * fresh list. Feeds and window registry have separate locks, taken in turn, so the sync carries
 * keys and labels between them in local copies. Until set_named_feeds has run, a missing name is
 * no reason to drop a named feed.
 */
#include "pipelines/feeds.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "pipelines/sqlite.hpp"
#include "platform/app.hpp"

namespace vantrel {
namespace {

// None and an empty set differ: none means not loaded yet, while an empty set makes every named
// feed count as deleted. It takes the main lock itself, so call it before locking.
std::optional<std::set<std::string>> named_ids(FeedWindowState& state) {
  auto main = state.main.lock();
  if (!main->loaded) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& [id, feed] : main->named) ids.insert(id);
  return ids;
}

// "@<id>" is a named feed, "<pipeline>:<node>" a step's; anything else none.
std::optional<FeedKey> key_from_text(const std::string& text) {
  if (text.starts_with('@')) return FeedKey::named(text.substr(1));
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return FeedKey::step(text.substr(0, colon), text.substr(colon + 1));
}

Json key_json(const FeedKey& key) {
  if (key.is_named()) return {{"kind", "named"}, {"feedId", key.feed_id}};
  return {{"kind", "step"}, {"workflowId", key.pipeline_id}, {"nodeId", key.node_id}};
}

// The map is sorted and OrderedJson keeps insertion order, so equal preferences give the same
// text.
std::string prefs_text(const std::map<std::string, FeedPrefs>& prefs) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, p] : prefs) {
    OrderedJson one = OrderedJson::object();
    one["bringToFront"] = p.bring_to_front;
    one["keep"] = p.keep;
    out[key] = std::move(one);
  }
  return out.dump(2);
}

}  // namespace

// key_from_text reads this back: pipeline "p1" with node "n2" becomes "p1:n2", and feed "f1"
// becomes "@f1".
std::string FeedKey::text() const { return is_named() ? "@" + feed_id : pipeline_id + ":" + node_id; }

std::expected<std::vector<NamedFeed>, std::string> list_feeds(sql::Database& db) {
  // "Alerts" and "alerts" tie under NOCASE, so created_ms decides between them.
  auto stmt = db.cached("SELECT id, name, created_ms FROM feeds ORDER BY name COLLATE NOCASE, created_ms");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<NamedFeed> out;
  auto ok = (*stmt)->each_row([&](const sql::Statement& row) -> sql::Status {
    auto created = row.integer(2);
    if (!created) return std::unexpected(created.error());
    out.push_back({row.text(0), row.text(1), sql::from_sql_time(*created)});
    return {};
  });
  // A partly filled list is dropped here, so the caller gets the whole list or an error.
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<FeedTag>, std::string> list_feed_tags(sql::Database& db) {
  auto stmt =
      db.cached("SELECT id, name, colour, created_ms FROM feed_tags ORDER BY name COLLATE NOCASE, created_ms");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<FeedTag> out;
  auto ok = (*stmt)->each_row([&](const sql::Statement& row) -> sql::Status {
    auto created = row.integer(3);
    if (!created) return std::unexpected(created.error());
    out.push_back({row.text(0), row.text(1), row.text(2), sql::from_sql_time(*created)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// The maps are built before locking, so the lock covers just the moves, and readers see names,
// tags and the loaded flag change together. For a repeated id the last one wins.
void set_named_feeds(FeedWindowState& state, const std::vector<NamedFeed>& feeds, const std::vector<FeedTag>& tags) {
  std::map<std::string, NamedFeed> named;
  for (const auto& feed : feeds) named.insert_or_assign(feed.id, feed);
  std::map<std::string, FeedTag> by_id;
  for (const auto& tag : tags) by_id.insert_or_assign(tag.id, tag);
  auto main = state.main.lock();
  main->named = std::move(named);
  main->tags = std::move(by_id);
  main->loaded = true;
}

bool feed_key_exists(const std::vector<Workflow>& pipelines, const std::optional<std::set<std::string>>& named_ids,
                     const FeedKey& key) {
  if (!key.is_named()) {
    return std::any_of(pipelines.begin(), pipelines.end(), [&](const Workflow& w) {
      return w.id == key.pipeline_id && std::any_of(w.nodes.begin(), w.nodes.end(), [&](const Node& n) {
               // The type is checked too, so a step changed to another kind loses its feed though
               // its id remains.
               return n.id == key.node_id && n.type_id == kFeedStepType;
             });
    });
  }
  // A named feed needs both its name and a step that points at it; without a loaded list only the
  // step is checked.
  if (named_ids && !named_ids->contains(key.feed_id)) return false;
  return std::any_of(pipelines.begin(), pipelines.end(), [&](const Workflow& w) {
    return std::any_of(w.nodes.begin(), w.nodes.end(), [&](const Node& n) {
      if (n.type_id != kFeedStepType || !n.config.is_object()) return false;
      auto feed = n.config.find("feed");
      // The string test must come first, as get would throw on another JSON type.
      return feed != n.config.end() && feed->is_string() && feed->get<std::string>() == key.feed_id;
    });
  });
}

std::expected<void, std::string> write_feed_window_prefs(const std::filesystem::path& file,
                                                         const std::map<std::string, FeedPrefs>& prefs) {
  return write_file_atomic(file, prefs_text(prefs));
}

Json feed_list(FeedWindowState& state) {
  auto main = state.main.lock();
  Json list = Json::array();
  for (const auto& [key, feed] : main->feeds) {
    std::string title = feed.title;
    if (key.is_named()) {
      // The stored name wins over the title kept with the entries, so a rename shows in the next
      // list.
      if (auto named = main->named.find(key.feed_id); named != main->named.end()) title = named->second.name;
    }
    list.push_back(
        Json{{"key", key_json(key)}, {"title", title}, {"unseen", feed.unseen}, {"total", feed.entries.size()}});
  }
  return list;
}

// feed_list takes the main lock, so callers must have let go of it.
void emit_pipelines_feeds(FeedWindowState& state, platform::AppHandle* app) {
  if (app) app->emit(kFeedsEvent, feed_list(state));
}

void sync_feed_windows(FeedWindowState* state, platform::AppHandle* app,
                       const std::expected<std::vector<Workflow>, std::string>& pipelines) {
  // A failed read must stop here, or it would look as if every pipeline had been deleted.
  if (!state || !pipelines) return;
  const std::vector<Workflow> workflows = *pipelines;
  std::vector<FeedKey> removed;
  {
    const auto names = named_ids(*state);
    auto main = state->main.lock();
    for (auto it = main->feeds.begin(); it != main->feeds.end();) {
      if (feed_key_exists(workflows, names, it->first)) {
        ++it;
        continue;
      }
      removed.push_back(it->first);
      it = main->feeds.erase(it);
    }
    bool prefs_changed = false;
    for (auto it = main->prefs.begin(); it != main->prefs.end();) {
      auto key = key_from_text(it->first);
      // Text that doesn't parse as a key is kept, since nothing shows that its feed is gone.
      if (!key || feed_key_exists(workflows, names, *key)) {
        ++it;
        continue;
      }
      it = main->prefs.erase(it);
      prefs_changed = true;
    }
    if (prefs_changed && main->prefs_file) {
      // Written under the main lock, so the map can't change during the save. A failure is only
      // logged, and the entries stay dropped in memory.
      if (auto written = write_feed_window_prefs(*main->prefs_file, main->prefs); !written) {
        diag("pipelines", "can't save the feed windows: " + written.error());
      }
    }
  }
  const auto names = named_ids(*state);
  std::map<std::string, FeedKey> open;
  {
    auto windows = state->windows.lock();
    open = *windows;
  }
  // Windows are checked on their own because one may show a feed that has no entries in the main
  // state.
  for (const auto& [label, key] : open) {
    if (!feed_key_exists(workflows, names, key) && std::find(removed.begin(), removed.end(), key) == removed.end()) {
      removed.push_back(key);
    }
  }
  // Dropped preferences alone end here without an event, as the page's list doesn't contain them.
  if (removed.empty()) return;
  auto is_removed = [&](const FeedKey& key) { return std::find(removed.begin(), removed.end(), key) != removed.end(); };
  // The windows go now; a later sync must not find them again.
  std::vector<std::string> closing;
  {
    auto windows = state->windows.lock();
    // Matching by key rather than by the copied labels also catches a window registered since the
    // copy was made.
    std::erase_if(*windows, [&](const auto& item) {
      if (!is_removed(item.second)) return false;
      closing.push_back(item.first);
      return true;
    });
  }
  // Closing waits until the registry lock is released, so a handler that needs the registry isn't
  // blocked by it.
  if (app) {
    for (const auto& label : closing) {
      if (auto window = app->window(label)) window->close();
    }
  }
  emit_pipelines_feeds(*state, app);
}

}  // namespace vantrel
