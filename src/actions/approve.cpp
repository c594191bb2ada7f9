/*
 * Carries out an approved suggestion card and logs how it went. The card is taken from the pending
 * map and checked for age and refusal; then the type of its candidate picks one of three helpers,
 * which act on the computer and write status, detail and undo into the LogEntry they are handed.
 * That entry starts as failed, so a helper that merely fills in the detail reports a failure. An
 * error returned in place of an entry skips both the decision and the log.
 */
#include "actions/approve.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "background/fresh_snapshot.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"

namespace vantrel::actions {
namespace {

// Outcomes change the entry; a failure of the command records nothing.
using Carried = std::expected<void, std::string>;

// With truncated set, the byte count is only a lower bound, hence the prefix.
std::string moved_size_text(const TrashedCache& moved) {
  return (moved.truncated ? "at least " : "") + size_text(moved.bytes);
}

Carried clear_cache(LogEntry& entry, const ClearCache& clear, const collectors::MonitorSnapshot& snapshot,
                    Actions& actions, const MachineContext& context) {
  const CatalogueEntry* row = catalogue_row(clear.cache_id);
  if (!row) return std::unexpected(std::string(kUnknownCache));
  const std::vector<std::string> running = running_names(snapshot);
  if (auto user = first_running_user(row->programs, running)) {
    entry.status = ActionStatus::refused;
    entry.detail = fmt::format(kCacheInUse, *user);
  } else {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME ends the approval with nothing logged, while a failed move to the
    // trash below still becomes a failed entry.
    if (!home || !*home) return std::unexpected(std::string(kNoHomeFolder));
    const CacheFolders folders = cache_folders(home);
    const std::filesystem::path folder =
        (row->base == CacheBase::home ? folders.home : folders.cache_home) / std::string(row->folder);
    auto moved = trash_cache_folder(folder, row->label, *context.clock);
    if (!moved) {
      entry.detail = fmt::format(kCouldntClear, moved.error());
    } else {
      entry.status = ActionStatus::done;
      entry.detail = fmt::format(kMovedToTrash, moved_size_text(*moved));
      entry.undo = UndoPutBack{moved->to, moved->from};
    }
  }
  // Reached after a refusal or a failed move too, so no memo from before the attempt stays behind.
  // A poisoned lock is passed over, because the outcome is already in the entry.
  if (auto memo = actions.cache_memo.lock(); !memo.poisoned()) memo->reset();
  return {};
}

Carried turn_off(LogEntry& entry, const TurnOffStartupItem& item, Actions& actions, const MachineContext& context) {
  auto switched = switch_off_startup_item(item.label, context);
  if (switched) {
    entry.status = ActionStatus::done;
    entry.detail = fmt::format(kWontStartByItself, item.program);
    entry.undo = UndoEnable{item.label};
  } else {
    entry.detail = fmt::format(kCouldntTurnOff, switched.error());
  }
  if (auto kept = actions.startup_cache.lock(); !kept.poisoned()) kept->reset();
  return {};
}

Carried end_app(LogEntry& entry, const QuitApp& quit, const collectors::MonitorSnapshot& snapshot,
                const MachineContext& context) {
  entry.app_id = quit.id;
  auto app = std::find_if(snapshot.apps.begin(), snapshot.apps.end(),
                          [&](const collectors::AppEntry& a) { return a.id == quit.id; });
  if (app == snapshot.apps.end()) {
    entry.detail = fmt::format(kNotRunningAnyMore, quit.name);
    return {};
  }
  // Asked again of the app as the current snapshot shows it, since it may have changed after the
  // card was made.
  if (auto refusal = app_refusal(*app, *context.control, context.own_uid)) {
    entry.status = ActionStatus::refused;
    entry.detail = std::move(*refusal);
    return {};
  }
  const std::vector<QuitTarget> targets = quit_targets_of(*app, context);
  // Taken before the request goes out, as the processes may be gone afterwards. It reaches the
  // entry once asking has succeeded, even if the app then turns out to be still running.
  std::optional<UndoReopen> reopen_with = reopen_target(app->processes);
  auto asked = ask_apps_to_quit(targets, context);
  if (!asked) {
    entry.detail = fmt::format(kCouldntQuit, app->name, asked.error());
    return {};
  }
  if (reopen_with) entry.undo = std::move(*reopen_with);
  if (wait_until_gone(targets, context.quit_wait, context)) {
    entry.status = ActionStatus::done;
    entry.detail = fmt::format(kAppQuit, app->name);
  } else {
    entry.status = ActionStatus::still_running;
    entry.detail = fmt::format(kHasntQuitYet, app->name);
  }
  // It couldn't offer to save first: said whichever way it went.
  if (std::find(asked->begin(), asked->end(), platform::CloseAnswer::wayland) != asked->end()) {
    entry.detail += std::string(" ") + kDrawnOnWayland;
  }
  return {};
}

}  // namespace

// Lists app names and process names alike, duplicates kept: an app with two processes adds three
// names.
std::vector<std::string> running_names(const collectors::MonitorSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& app : snapshot.apps) {
    out.push_back(app.name);
    for (const auto& row : app.processes) out.push_back(row.name);
  }
  return out;
}

std::expected<RawJson, std::string> actions_approve(Actions& actions, history::History& history,
                                                    collectors::LatestSnapshot& latest, std::string_view id,
                                                    const MachineContext& context) {
  std::optional<PendingCard> card;
  {
    // Finding, moving out and erasing happen under one lock, so of two approvals of the same id
    // the second finds nothing. The card is used up even if a later check fails, and the lock is
    // released before the slow work, which may wait for an app to quit.
    auto pending = actions.pending.lock();
    if (pending.poisoned()) return std::unexpected(std::string(history::kPoisonedLock));
    auto it = pending->find(id);
    if (it == pending->end()) return std::unexpected(std::string(kSuggestionGone));
    card = std::move(it->second);
    pending->erase(it);
  }
  // Measured on the monotonic clock, so setting the wall clock doesn't age a card; one exactly
  // kCardLifetime old is already too old.
  if (context.clock->monotonic() - card->made >= kCardLifetime) return std::unexpected(std::string(kSuggestionOld));
  if (card->card.refused) return std::unexpected(std::string(kVantrelDoesntDoThis));
  LogEntry entry;
  entry.id = next_action_id(actions, 'a', *context.clock);
  entry.ts_ms = context.clock->now_ms();
  entry.title = card->card.title;
  entry.reason = card->card.reason;
  entry.kind = card->card.kind;
  entry.risk = card->card.risk;
  entry.status = ActionStatus::failed;
  auto snapshot = current_snapshot(latest);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  Carried carried;
  if (const auto* clear = std::get_if<ClearCache>(&card->candidate)) {
    carried = clear_cache(entry, *clear, *snapshot, actions, context);
  } else if (const auto* item = std::get_if<TurnOffStartupItem>(&card->candidate)) {
    carried = turn_off(entry, *item, actions, context);
  } else {
    // std::get throws on any other alternative, so a new kind of candidate needs its own branch
    // above.
    carried = end_app(entry, std::get<QuitApp>(card->candidate), *snapshot, context);
  }
  if (!carried) return std::unexpected(std::move(carried.error()));
  // Must come before the next line, which moves the entry away together with its id. Refused and
  // failed outcomes get here too and count as decisions.
  record_decision(actions, id, entry.id, card->proposer, *context.clock);
  return entry_view_answer(record_action(actions, history, std::move(entry)));
}

}  // namespace vantrel::actions
