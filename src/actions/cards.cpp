/*
 * Turns what the machine shows now into actions an AI may pick, its picks into cards for the user,
 * and keeps track of what became of each card. action_candidates builds the offer, find_candidate
 * resolves a name to entries of it, and propose_machine_action writes the cards' texts and stores
 * them in the `pending` map of Actions. A dismissal moves a card's id from there to the `decided`
 * map, and tool_action_status reads both maps, `decided` first. Both maps have their own lock;
 * where the two are held together, `pending` is taken first.
 */
#include "actions/cards.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
#include "actions/policy.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::actions {
namespace {

// Places for each of the two orders, CPU and memory, so together they add at most 20 apps to those
// named in the text.
constexpr std::size_t kCardSortedPlaces = 10;
constexpr char kCardTrash[] = "Trash";

constexpr char kQuitTitle[] = "Quit {}";
// The number and order of the placeholders in these texts must match the arguments given in
// quit_texts, startup_texts and cache_texts.
constexpr char kQuitEffect[] =
    "Vantrel asks {} to quit, like choosing Quit from its menu. If it doesn't offer to save first, unsaved work in it "
    "is lost.";
constexpr char kQuitUndoReopen[] = "Can't be undone as such, but you can reopen it from the action log.";
constexpr char kQuitUndoNone[] = "Can't be undone; you can start it again yourself.";
constexpr char kQuitFacts[] = "Using {:.0f}% of the CPU and {} of memory now, in {} process{}.";
constexpr char kStartupTitle[] = "Stop {} starting automatically";
constexpr char kStartupEffect[] =
    "{} stops starting by itself from your next login{}. Nothing is removed, and what's running now keeps running.";
constexpr char kStartupUndo[] = "Undo turns it back on, from the action log.";
constexpr char kCacheTitle[] = "Clear the {}";
// Filled in this order: label, "at least " or nothing, size, Trash, owner, Trash.
constexpr char kCacheEffect[] =
    "The {} ({}{}) moves to the {}. {} rebuilds it when needed, so some things are slower the first time. The space "
    "is freed when you empty the {}.";
constexpr char kCacheEffectUnmeasured[] = "The cache moves to the {}.";
constexpr char kCacheUndo[] = "Undo puts it back, from the action log, while it's still in the {}.";

// A card exactly 600 s old already counts as aged out.
bool card_aged_out(Clock::Monotonic made, Clock::Monotonic now) { return now - made >= kCardLifetime; }

// The snapshot's apps in the order the AI is offered them.
std::vector<const collectors::AppEntry*> candidate_apps(std::span<const collectors::AppEntry> apps,
                                                        const std::string& lowered) {
  std::vector<const collectors::AppEntry*> out;
  // Views into the ids of `apps`, which outlive this set; it keeps an app that qualifies more than
  // once from being listed twice.
  std::set<std::string_view> seen;
  auto add = [&](const collectors::AppEntry& app) {
    if (seen.insert(app.id).second) out.push_back(&app);
  };
  for (const auto& app : apps) {
    // Apps the text names come first. Ids under three characters are skipped, because a plain
    // substring search would find them inside ordinary words.
    if (!app.is_self && app.id.size() >= 3 && lowered.find(app.id) != std::string::npos) add(app);
  }
  std::vector<const collectors::AppEntry*> others;
  for (const auto& app : apps) {
    if (!app.is_self) others.push_back(&app);
  }
  auto add_busiest = [&](auto higher) {
    std::vector<const collectors::AppEntry*> sorted = others;
    // A stable sort keeps apps with equal values in the snapshot's order, so the same input gives
    // the same offer.
    std::stable_sort(sorted.begin(), sorted.end(), higher);
    // A repeat still takes one of the places.
    for (std::size_t i = 0; i < sorted.size() && i < kCardSortedPlaces; ++i) add(*sorted[i]);
  };
  add_busiest([](const auto* a, const auto* b) { return a->cpu_percent > b->cpu_percent; });
  add_busiest([](const auto* a, const auto* b) { return a->memory_bytes > b->memory_bytes; });
  return out;
}

// JSON has no NaN or infinity, so these become null. Other values are rounded to one decimal:
// 12.34 becomes 123.4, then 123, then 12.3.
Json card_cpu_json(float cpu) {
  if (!std::isfinite(cpu)) return nullptr;
  return std::round(static_cast<double>(cpu) * 10.0) / 10.0;
}

// Only `text` is trimmed and lowered here. A query passed with capitals or outer spaces would
// never match.
bool same_trimmed_lower(std::string_view query, std::string_view text) {
  return ascii_lower(trim_unicode_space(text)) == query;
}

// The pointer leads into the caller's list and is valid only as long as that list; null means the
// cache has no entry in it.
const CacheEntry* measured_cache(std::span<const CacheEntry> caches, std::string_view id) {
  auto it = std::find_if(caches.begin(), caches.end(), [&](const CacheEntry& c) { return c.cache_id == id; });
  return it == caches.end() ? nullptr : &*it;
}

// The parts of a card that depend on the kind of action. A filled `refused` doesn't stop the card
// from being made; it travels with it as the reason why the action can't be done.
struct CardTexts {
  std::string title;
  std::string effect;
  std::string undo;
  std::optional<std::string> facts;
  std::optional<std::string> refused;
  Risk risk = Risk::low;
  ActionKind kind = ActionKind::end_app;
};

// Looks the app up again by id, because the candidate may come from an earlier snapshot. None
// means it has gone, and the caller then makes no card.
std::optional<CardTexts> quit_texts(const QuitApp& quit, const collectors::MonitorSnapshot& snapshot,
                                    const CardContext& context) {
  auto it = std::find_if(snapshot.apps.begin(), snapshot.apps.end(),
                         [&](const collectors::AppEntry& app) { return app.id == quit.id; });
  if (it == snapshot.apps.end()) return std::nullopt;
  const collectors::AppEntry& app = *it;
  CardTexts out;
  out.kind = ActionKind::end_app;
  out.risk = Risk::medium;
  // Judged now, while the card is made, so the card can say at once why the app won't be quit.
  out.refused = app_refusal(app, *context.control, context.own_uid);
  out.facts = fmt::format(kQuitFacts, app.cpu_percent, size_text(app.memory_bytes), app.process_count,
                          app.process_count == 1 ? "" : "es");
  out.title = fmt::format(kQuitTitle, quit.name);
  out.effect = fmt::format(kQuitEffect, quit.name);
  // The promise to reopen is made only if the app's processes give something to start again.
  out.undo = reopen_target(app.processes) ? kQuitUndoReopen : kQuitUndoNone;
  return out;
}

CardTexts cache_texts(const ClearCache& clear, std::span<const CacheEntry> caches) {
  CardTexts out;
  out.kind = ActionKind::clear_cache;
  out.risk = Risk::low;
  out.undo = fmt::format(kCacheUndo, kCardTrash);
  const CacheEntry* cache = measured_cache(caches, clear.cache_id);
  // Without a measurement there is no label, size or owner to show, so the title falls back to the
  // cache id and the effect names no size.
  if (!cache) {
    out.title = fmt::format(kCacheTitle, clear.cache_id);
    out.effect = fmt::format(kCacheEffectUnmeasured, kCardTrash);
    return out;
  }
  if (cache->in_use_by) out.refused = fmt::format(kCacheInUse, *cache->in_use_by);
  out.title = fmt::format(kCacheTitle, cache->label);
  // A truncated measurement is only a lower bound, so 1,200,000,000 bytes then read "at least 1.2
  // GB" instead of "1.2 GB".
  out.effect = fmt::format(kCacheEffect, cache->label, cache->truncated ? "at least " : "", size_text(cache->bytes),
                           kCardTrash, cache->owner, kCardTrash);
  return out;
}

CardTexts startup_texts(const TurnOffStartupItem& item) {
  CardTexts out;
  out.kind = ActionKind::disable_startup;
  out.risk = Risk::low;
  out.title = fmt::format(kStartupTitle, item.label);
  out.effect = fmt::format(kStartupEffect, item.label, item.all_users ? " (for your account)" : "");
  out.undo = kStartupUndo;
  return out;
}

Json card_status_answer(std::string_view id, std::string_view status) { return Json{{"id", id}, {"status", status}}; }

}  // namespace

// The unit is chosen by the exact byte count, before rounding. So 999,999,999 bytes are still
// under the GB limit and read "1000 MB", 2,340,000,000 read "2.3 GB" and 400 read "0 KB".
std::string size_text(std::uint64_t bytes) {
  const double n = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000) return fmt::format("{:.1f} GB", n / 1e9);
  if (bytes < 1'000'000) return fmt::format("{:.0f} KB", n / 1e3);
  return fmt::format("{:.0f} MB", n / 1e6);
}

// Builds two views of one offer under the same ids: JSON that describes the choices, and a map
// that leads from a chosen id back to the typed candidate. An entry added to one must be added to
// the other, or its id can't be resolved.
CandidateSet action_candidates(std::span<const collectors::AppEntry> apps, std::string_view text,
                               std::span<const StartupItem> startup, std::span<const CacheEntry> caches,
                               const CardContext& context) {
  CandidateSet out;
  Json quit = Json::array();
  Json items = Json::array();
  Json clear = Json::array();
  for (const auto* app : candidate_apps(apps, ascii_lower(text))) {
    // The id shown is made from the app's name, while the candidate also keeps the app's own id,
    // by which quit_texts finds it again.
    const std::string id = "quit:" + app->name;
    quit.push_back(Json{{"id", id},
                        {"app", app->name},
                        {"cpuPercent", card_cpu_json(app->cpu_percent)},
                        {"memoryMB", app->memory_bytes / 1'000'000},
                        {"processes", app->process_count},
                        {"protected", app_refusal(*app, *context.control, context.own_uid).has_value()}});
    out.by_id.insert_or_assign(id, QuitApp{app->id, app->name});
  }
  for (const auto& item : startup) {
    if (!item.enabled) continue;
    const std::string id = "startup:" + item.label;
    items.push_back(Json{{"id", id}, {"program", item.program}});
    out.by_id.insert_or_assign(id, TurnOffStartupItem{item.label, item.program, item.all_users});
  }
  for (const auto& cache : caches) {
    // Small caches aren't worth offering: 49,999,999 bytes are left out, while 50,000,000 are
    // offered with sizeMB 50. The division drops the remainder, so 50,999,999 gives 50 as well.
    if (cache.bytes < kOfferedCacheBytes) continue;
    const std::string id = "cache:" + cache.cache_id;
    clear.push_back(Json{{"id", id}, {"cache", cache.label}, {"sizeMB", cache.bytes / 1'000'000}});
    out.by_id.insert_or_assign(id, ClearCache{cache.cache_id});
  }
  out.json = Json{{"quitApp", std::move(quit)}, {"turnOffStartupItem", std::move(items)}, {"clearCache", std::move(clear)}};
  return out;
}

// Returns all matches in the order of their ids, so the caller can tell no match from one or
// several. Both the candidate's type and `kind` must fit, so a cache and an app of the same name
// aren't mixed up.
std::vector<Candidate> find_candidate(const std::map<std::string, Candidate, std::less<>>& candidates,
                                      CandidateKind kind, std::string_view query, std::span<const CacheEntry> caches) {
  std::vector<Candidate> out;
  for (const auto& [id, candidate] : candidates) {
    bool matches = false;
    if (const auto* quit = std::get_if<QuitApp>(&candidate); quit && kind == CandidateKind::quit_app) {
      matches = same_trimmed_lower(query, quit->name);
    } else if (const auto* item = std::get_if<TurnOffStartupItem>(&candidate);
               item && kind == CandidateKind::turn_off_startup_item) {
      matches = same_trimmed_lower(query, item->program) || same_trimmed_lower(query, item->label);
    } else if (const auto* clear = std::get_if<ClearCache>(&candidate); clear && kind == CandidateKind::clear_cache) {
      const CacheEntry* cache = measured_cache(caches, clear->cache_id);
      // The cache id matches even without a measurement; label and owner are known only from the
      // measured list.
      matches = same_trimmed_lower(query, clear->cache_id) ||
                (cache && (same_trimmed_lower(query, cache->label) || same_trimmed_lower(query, cache->owner)));
    }
    if (matches) out.push_back(candidate);
  }
  return out;
}

CardContext system_card_context() {
  return {&platform::system_process_control(), static_cast<std::uint32_t>(::getuid()), &system_clock()};
}

// Holds the lock on `pending` from the clean-up to the last insertion, so others see the new cards
// all at once. If the lock is poisoned, no cards are made.
std::vector<ActionCard> propose_machine_action(Actions& actions, const collectors::MonitorSnapshot& snapshot,
                                               std::span<const CacheEntry> caches,
                                               std::span<const std::pair<Candidate, std::string>> chosen,
                                               const std::optional<std::string>& from,
                                               const std::optional<Proposer>& proposer, const CardContext& context) {
  std::vector<ActionCard> out;
  auto pending = actions.pending.lock();
  if (pending.poisoned()) return out;
  const Clock::Monotonic now = context.clock->monotonic();
  std::erase_if(*pending, [&](const auto& item) { return card_aged_out(item.second.made, now); });
  for (const auto& [candidate, reason] : chosen) {
    std::optional<CardTexts> texts;
    if (const auto* quit = std::get_if<QuitApp>(&candidate)) {
      texts = quit_texts(*quit, snapshot, context);
    } else if (const auto* clear = std::get_if<ClearCache>(&candidate)) {
      texts = cache_texts(*clear, caches);
    } else {
      texts = startup_texts(std::get<TurnOffStartupItem>(candidate));
    }
    // Only a quit can end up without texts; the other candidates of the same call still get their
    // cards.
    if (!texts) continue;
    ActionCard card{next_action_id(actions, 'p', *context.clock),
                    std::move(texts->title),
                    reason,
                    std::move(texts->effect),
                    std::move(texts->undo),
                    std::move(texts->facts),
                    std::move(texts->refused),
                    from,
                    texts->risk,
                    texts->kind};
    // The map gets a copy of the card, which must be made before the card is moved into the result
    // below. The candidate is stored beside the texts, so the action is known without reading them
    // back.
    pending->insert_or_assign(card.id, PendingCard{card, candidate, context.clock->monotonic(), proposer});
    out.push_back(std::move(card));
  }
  return out;
}

// The ordered JSON type keeps the fields as they are inserted. Missing `facts` and `refused` are
// written as null, while a missing `from` is left out altogether.
OrderedJson write_action_card(const ActionCard& card) {
  OrderedJson out = OrderedJson::object();
  out["id"] = card.id;
  out["kind"] = action_kind_name(card.kind);
  out["title"] = card.title;
  out["reason"] = card.reason;
  out["effect"] = card.effect;
  out["undo"] = card.undo;
  out["risk"] = risk_name(card.risk);
  out["facts"] = card.facts ? OrderedJson(*card.facts) : OrderedJson(nullptr);
  out["refused"] = card.refused ? OrderedJson(*card.refused) : OrderedJson(nullptr);
  if (card.from) out["from"] = *card.from;
  return out;
}

// An empty `entry_id` marks a dismissal, and tool_action_status relies on that. Decisions 600 s
// old are dropped only here, so an older one can still be answered until the next is recorded.
void record_decision(Actions& actions, std::string_view id, std::optional<std::string> entry_id,
                     std::optional<Proposer> proposer, const Clock& clock) {
  auto decided = actions.decided.lock();
  const Clock::Monotonic now = clock.monotonic();
  std::erase_if(*decided, [&](const auto& item) { return card_aged_out(item.second.at, now); });
  decided->insert_or_assign(std::string(id), Decision{now, std::move(entry_id), std::move(proposer)});
}

Json tool_action_status(Actions& actions, history::History& history, std::string_view id, const Proposer& asker,
                        const Clock& clock) {
  constexpr std::string_view kUnknown = "unknown_or_expired";
  // Copied out so that the lock on `decided` is released before the log is searched or `pending`
  // is locked. actions_dismiss takes `decided` while holding `pending`; holding them here the
  // other way round could deadlock.
  std::optional<Decision> decision;
  {
    auto decided = actions.decided.lock();
    if (!decided.poisoned()) {
      if (auto it = decided->find(id); it != decided->end()) decision = it->second;
    }
  }
  if (decision) {
    // An empty proposer never equals an asker. The answer is the same as for an id that doesn't
    // exist, so an app can't learn that somebody else's card is there.
    if (decision->proposer != asker) return card_status_answer(id, kUnknown);
    if (!decision->entry_id) return card_status_answer(id, "dismissed");
    Json out = card_status_answer(id, "approved");
    // If the log entry can't be found, the answer is still "approved", only without result and
    // detail.
    if (auto entry = find_action(actions, history, *decision->entry_id)) {
      out["result"] = action_status_name(entry->status);
      out["detail"] = entry->detail;
    }
    return out;
  }
  auto pending = actions.pending.lock();
  if (pending.poisoned()) return card_status_answer(id, kUnknown);
  auto it = pending->find(id);
  if (it == pending->end() || it->second.proposer != asker) return card_status_answer(id, kUnknown);
  // "expired" is told only while the aged card is still in the map. Once the next proposal has
  // cleared it out, the same question gets "unknown_or_expired".
  return card_status_answer(id, card_aged_out(it->second.made, clock.monotonic()) ? "expired" : "waiting_for_user");
}

// An id that isn't pending, such as one dismissed a moment ago, is ignored, so a second dismissal
// records nothing.
void actions_dismiss(Actions& actions, std::string_view id, const Clock& clock) {
  auto pending = actions.pending.lock();
  auto it = pending->find(id);
  if (it == pending->end()) return;
  // Copied before the erase, which destroys the card; the decision needs the proposer so that the
  // same app can ask about it later.
  std::optional<Proposer> proposer = it->second.proposer;
  pending->erase(it);
  record_decision(actions, id, std::nullopt, std::move(proposer), clock);
}

}  // namespace vantrel::actions
