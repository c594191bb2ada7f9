/*
 * Watches a deploy source by comparing what it lists now with a position saved in the host's
 * memory, and turns the differences into items. DeployWatcher::check loads the position, fetches,
 * lets deploy_check update the position and collect changes, filters them by image, then saves.
 * The first successful listing only records what is there, so a new watcher doesn't report old
 * deployments. deploy_run reads the same source once, without memory, and gives the revision
 * serving now.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

bool is_remembered(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

bool deploy_switch_on(const Json& settings, std::string_view key) { return bool_member(settings, key).value_or(false); }

std::string deploy_no_account(const DeploySource& source) {
  return fmt::format("Connect this trigger to an account for {}.", source.label);
}

// Saved with the position. When it no longer matches, the position belongs to something else and
// check starts over.
std::string deploy_fingerprint(const DeploySource& source, const Json& settings) {
  return fmt::format("{}|{}", source.id, source.scope(settings));
}

// A change gives an item only when one of its revision's images passes the step's filter.
bool change_wanted(const Json& settings, const DeployChange& change) {
  // A revision without containers never passes, since any_of over an empty list is false.
  return std::any_of(change.revision.containers.begin(), change.revision.containers.end(),
                     [&](const Ctr& c) { return deploy_image_matches(settings, c.image); });
}

}  // namespace

// Updates pos in place and returns the changes in a fixed order: serving revision, partial shares,
// then events. The serving revision must come first, because the later steps compare with, and
// report, the new pos.current.
std::vector<DeployChange> deploy_check(DeployPos& pos, const DeployListing& listing, const Json& settings) {
  const bool started = pos.started;
  const bool partial = deploy_switch_on(settings, "partial");
  const bool failures = deploy_switch_on(settings, "failures");
  std::vector<DeployChange> changes;

  if (auto serving = serving_revision(listing.revisions)) {
    if (pos.current && pos.current->id == serving->id) {
      // The same revision is still serving, so there is no change to report, but its stored
      // details are refreshed.
      pos.current = std::move(*serving);
    } else {
      if (started) {
        // Whether the id is in past must be read before past is edited below. If A serves, then B,
        // then A again, past holds A when A returns, so the last change carries true; past then
        // ends up holding only B.
        changes.push_back(DeployChange{*serving, pos.current, std::nullopt, is_remembered(pos.past, serving->id),
                                       DeployOutcome::deployed});
      }
      if (pos.current) remember_text(pos.past, pos.current->id);
      std::erase(pos.past, serving->id);
      remember_text(pos.shared, serving->id);
      pos.current = std::move(*serving);
    }
  }

  for (const auto& rev : listing.revisions) {
    if (!rev.traffic || *rev.traffic == 0) continue;
    // Each revision is reported as a partial share once at most while its id is remembered, and
    // not at all if it is or was the serving one.
    if ((pos.current && pos.current->id == rev.id) || is_remembered(pos.shared, rev.id) || is_remembered(pos.past, rev.id)) {
      continue;
    }
    if (started && partial) changes.push_back(DeployChange{rev, pos.current, std::nullopt, false, DeployOutcome::partial});
    // Recorded even with the switch off or on a first check, so turning "partial" on later doesn't
    // bring up shares already noted. Failed events below follow the same rule.
    remember_text(pos.shared, rev.id);
  }

  for (const auto& event : listing.events) {
    if (is_remembered(pos.failed, event.id)) continue;
    if (started && failures) {
      changes.push_back(DeployChange{event.revision, pos.current,
                                     event.reason.empty() ? std::nullopt : std::optional(event.reason), false,
                                     event.outcome});
    }
    remember_text(pos.failed, event.id);
  }

  // Set even when nothing was serving, so the first revision to serve after that is reported, with
  // no previous one.
  pos.started = true;
  return changes;
}

// key_ names both the saved position and the items cap_ holds back. check uses host_ without
// testing it, so the context must carry a host.
DeployWatcher::DeployWatcher(const DeploySource& source, Json settings, const TriggerContext& context)
    : source_(source),
      settings_(std::move(settings)),
      account_(context.account),
      host_(context.host),
      key_(trigger_memory_key("deploys", context)),
      guard_(std::string(source.label), true),
      cap_(std::string(source.label), kDeployItemsPerCheck) {}

std::expected<std::vector<Json>, StepError> DeployWatcher::check(std::uint64_t at_ms) {
  if (auto refused = guard_.refuse(at_ms)) return std::unexpected(check_failed(source_.label, *refused));
  if (!account_ || account_->empty()) return std::unexpected(step_problem(deploy_no_account(source_)));
  PipelineHost& host = *host_;

  const std::string watch = deploy_fingerprint(source_, settings_);
  DeployPos pos;
  bool fresh = true;
  // Text that doesn't read and a position for another watch are treated alike: both leave fresh
  // set.
  if (auto text = host.memory_get(key_)) {
    if (auto stored = deploy_pos_from_text(*text); stored && stored->watch == watch) {
      pos = std::move(*stored);
      fresh = false;
    }
  }
  if (fresh) {
    pos = DeployPos{};
    pos.watch = watch;
    // Items still waiting belong to what was watched before.
    cap_.forget(host, key_);
  }

  auto reading = source_.fetch(host, *account_, settings_, at_ms, pos.scratch);
  if (!reading) {
    // Saved after a failure too, which keeps the scratch value as fetch left it. started isn't
    // touched, so a failed first check still leaves the silent first pass to come.
    deploy_pos_save(host, key_, pos);
    return std::unexpected(check_failed(source_.label, guard_.failed(std::move(reading.error()), at_ms)));
  }
  guard_.succeeded();
  std::vector<Json> items;
  // Without a listing the position's revisions stay as they were, but take still runs, with no new
  // items.
  if (const auto* listing = std::get_if<DeployListing>(&*reading)) {
    for (const auto& change : deploy_check(pos, *listing, settings_)) {
      // The filter runs after deploy_check has updated the position, so a change dropped here is
      // remembered and won't come back.
      if (change_wanted(settings_, change)) items.push_back(deploy_event(source_, settings_, change));
    }
  }
  // What doesn't fit this check waits, saved before the position so that a
  // failed second write repeats items rather than losing them.
  std::vector<Json> now = cap_.take(host, key_, std::move(items));
  deploy_pos_save(host, key_, pos);
  return now;
}

std::unique_ptr<NodeTrigger> make_deploy_watcher(const DeploySource& source, const Json& settings,
                                                 const TriggerContext& context) {
  return std::make_unique<DeployWatcher>(source, settings, context);
}

// Input that isn't null came from the trigger and is passed on as it is, before the account is
// even looked at. Only a run without input fetches.
std::expected<StepOutput, StepError> deploy_run(RunContext& context, const Json& settings, const Json& input,
                                                const DeploySource& source) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(deploy_no_account(source)));
  // Starts empty and is dropped at the end, so a run neither reads nor changes the watcher's saved
  // position.
  Json scratch;
  auto reading = source.fetch(*context.host, *context.account, settings, context.attempt_ms, scratch);
  if (!reading) return std::unexpected(http_error_to_step_error(std::move(reading.error())));
  const auto* listing = std::get_if<DeployListing>(&*reading);
  if (!listing) {
    return std::unexpected(step_problem(fmt::format("{} is in the middle of a change. Try again in a minute.", source.label)));
  }
  auto serving = serving_revision(listing->revisions);
  if (!serving) return std::unexpected(step_problem("Nothing is getting traffic here yet."));
  // There is no saved position to compare with, so the item has no previous revision and no
  // reason.
  return StepOutput{StepOutput::Output{
      deploy_event(source, settings, DeployChange{std::move(*serving), std::nullopt, std::nullopt, false,
                                                  DeployOutcome::deployed})}};
}

}  // namespace vantrel::nodes
