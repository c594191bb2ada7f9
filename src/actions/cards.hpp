// Proposal cards: the actions an AI may choose from, the cards made of its
// choices for the user to approve or dismiss, and what became of each card.
// Nothing of this outlives a run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "actions/caches.hpp"
#include "actions/log.hpp"
#include "actions/startup.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "collectors/snapshot.hpp"
#include "platform/process_control.hpp"

namespace vantrel::history {
struct History;
}

namespace vantrel::actions {

struct Actions;

inline constexpr std::chrono::seconds kCardLifetime{600};
inline constexpr std::uint64_t kOfferedCacheBytes = 50'000'000;
inline constexpr char kCacheInUse[] = "{} is running and using this cache. Quit it first.";

// Who proposed a card through the AI-app server: the grant it was let in by.
struct Proposer {
  std::string client;
  std::string launcher;
  bool operator==(const Proposer&) const = default;
};

struct ActionCard {
  std::string id;
  std::string title;
  std::string reason;
  std::string effect;
  std::string undo;
  std::optional<std::string> facts;
  std::optional<std::string> refused;
  std::optional<std::string> from;
  Risk risk = Risk::low;
  ActionKind kind = ActionKind::end_app;
  bool operator==(const ActionCard&) const = default;
};

struct QuitApp {
  std::string id;
  std::string name;
  bool operator==(const QuitApp&) const = default;
};
struct TurnOffStartupItem {
  std::string label;
  std::string program;
  bool all_users = false;
  bool operator==(const TurnOffStartupItem&) const = default;
};
struct ClearCache {
  std::string cache_id;
  bool operator==(const ClearCache&) const = default;
};
using Candidate = std::variant<QuitApp, TurnOffStartupItem, ClearCache>;

struct PendingCard {
  ActionCard card;
  Candidate candidate;
  Clock::Monotonic made;
  std::optional<Proposer> proposer;
};

struct Decision {
  Clock::Monotonic at;
  // The log entry approving made; none for a dismissal.
  std::optional<std::string> entry_id;
  std::optional<Proposer> proposer;
};

using PendingCards = std::map<std::string, PendingCard, std::less<>>;
using Decisions = std::map<std::string, Decision, std::less<>>;

struct CandidateSet {
  Json json;
  std::map<std::string, Candidate, std::less<>> by_id;
};

// "2.3 GB", "1000 MB", "0 KB": decimal units.
std::string size_text(std::uint64_t bytes);

// The apps named in `text`, the busiest by CPU, then by memory (never this
// program), the enabled startup items and the caches of 50 MB or more.
struct CardContext;
CandidateSet action_candidates(std::span<const collectors::AppEntry> apps, std::string_view text,
                               std::span<const StartupItem> startup, std::span<const CacheEntry> caches,
                               const CardContext& context);

enum class CandidateKind { quit_app, turn_off_startup_item, clear_cache };
// Every candidate of `kind` whose name (or program, label, cache id, owner)
// equals `query`, which the caller trimmed and lower-cased.
std::vector<Candidate> find_candidate(const std::map<std::string, Candidate, std::less<>>& candidates,
                                      CandidateKind kind, std::string_view query, std::span<const CacheEntry> caches);

// What the cards need to judge an app now.
struct CardContext {
  platform::ProcessControl* control = nullptr;
  std::uint32_t own_uid = 0;
  Clock* clock = nullptr;
};
CardContext system_card_context();

// The new cards, in the order chosen; a quit of an app no longer running
// makes none. Cards 600 s old are dropped first.
std::vector<ActionCard> propose_machine_action(Actions& actions, const collectors::MonitorSnapshot& snapshot,
                                               std::span<const CacheEntry> caches,
                                               std::span<const std::pair<Candidate, std::string>> chosen,
                                               const std::optional<std::string>& from,
                                               const std::optional<Proposer>& proposer, const CardContext& context);

// id, kind, title, reason, effect, undo, risk, facts, refused[, from].
OrderedJson write_action_card(const ActionCard& card);

void record_decision(Actions& actions, std::string_view id, std::optional<std::string> entry_id,
                     std::optional<Proposer> proposer, const Clock& clock);

// What became of a card, told only to the AI app that proposed it; anyone
// else, and every card of the local AI, hears "unknown_or_expired".
Json tool_action_status(Actions& actions, history::History& history, std::string_view id, const Proposer& asker,
                        const Clock& clock);

void actions_dismiss(Actions& actions, std::string_view id, const Clock& clock);

}  // namespace vantrel::actions
