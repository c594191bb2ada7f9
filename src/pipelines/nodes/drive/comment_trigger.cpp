// New comments and replies on picked Drive files. Each file keeps its own
// window start and the ids seen within two minutes of it, so a comment Drive
// lists late is still caught once and never twice.
#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/drive/drive.hpp"
#include "pipelines/nodes/kit/check_deadline.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"
#include "pipelines/nodes/kit/polled_trigger.hpp"

namespace vantrel::nodes {
namespace {

// Turns comments on the picked files into pipeline records, either during a polled check or as one
// sample for a test run. A check loads the per-file state from host memory, reads the files
// longest unread first, and keeps items that are inside the window, not yet seen and accepted by
// the filter. A file that fails leaves its state as it was, so the next check covers the same span
// again. The state is written back after the delivery cap has taken the records. The test run uses
// the same listing and filter but neither reads nor writes that state.
struct FileState {
  // Milliseconds: the check time of the last successful read of this file.
  std::int64_t since = 0;
  // Holds ids whether or not they passed the filter, and is rebuilt from the listing at each
  // successful read, so it doesn't grow without end.
  std::vector<std::string> seen;
};
using CommentState = std::map<std::string, FileState, std::less<>>;

std::int64_t whole_ms(const Json* value) {
  if (!value) return 0;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto n = value->get<std::uint64_t>();
      // An unsigned value above 9223372036854775807 would not fit the signed result, so it counts
      // as 0, like a missing or non-integer value.
      return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
    }
    return value->get<std::int64_t>();
  }
  return 0;
}

CommentState read_state(const std::optional<std::string>& stored) {
  CommentState state;
  if (!stored) return state;
  auto parsed = parse_json(*stored);
  // Unreadable state counts as no state: each file is then treated as first seen, and its existing
  // comments are not delivered.
  if (!parsed || !parsed->is_object()) return state;
  for (const auto& [id, entry] : parsed->items()) {
    FileState file;
    file.since = whole_ms(find_member(entry, "since"));
    if (const Json* seen = find_member(entry, "seen"); seen && seen->is_array()) {
      for (const Json& one : *seen) {
        if (one.is_string()) file.seen.push_back(one.get<std::string>());
      }
    }
    state[id] = std::move(file);
  }
  return state;
}

std::string write_state(const CommentState& state) {
  Json out = Json::object();
  // This shape must match what read_state looks up, for example
  // {"f1":{"seen":["c1"],"since":1000}}.
  for (const auto& [id, file] : state) out[id] = Json{{"seen", file.seen}, {"since", file.since}};
  return write_json(out);
}

std::string file_failure(const ChosenFile& file, const HttpError& error) {
  if (error.status == 404) return cant_open_message(file.name);
  return fmt::format("{}: {}", file.name, error.message);
}

// Logs the error and hands it back unchanged, so a return statement can wrap it.
StepError check_failed_line(StepError error) {
  diag("pipelines", fmt::format("Drive comment check failed: {}", error.message));
  return error;
}

class DriveCommentTrigger final : public NodeTrigger {
 public:
  DriveCommentTrigger(const Json& settings, const TriggerContext& context)
      : polled_("drive-comments", "Drive", kDrivePerCheck, settings, context) {}

  // Runs one poll. Settings and guard are tested before any Drive request; the results come back
  // oldest first, and a partial failure is reported as an error only if there is nothing to
  // deliver.
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (polled_.account.empty()) return std::unexpected(step_problem(kDriveNoAccount));
    const CommentFilter filter = read_comment_filter(polled_.settings);
    const std::vector<ChosenFile> files = chosen_files(polled_.settings);
    if (files.empty()) return std::unexpected(check_failed_line(step_problem(kNoFilesChosen)));
    if (auto refused = polled_.guard.refuse(at_ms)) return std::unexpected(check_failed_line(*refused));
    PipelineHost& host = *polled_.host;
    const auto now = static_cast<std::int64_t>(at_ms);

    // The account's address is looked up on the first check that needs it and then kept, so later
    // checks save a request. A failed lookup ends the check with the stored state untouched.
    if (filter.mentions_me && !address_) {
      auto email = drive_user_email(host, polled_.account);
      if (!email) return std::unexpected(check_failed_line(polled_.guard.failed(std::move(email.error()), at_ms)));
      address_ = std::move(*email);
    }
    const std::string address = filter.mentions_me ? *address_ : std::string();

    CommentState state = read_state(host.memory_get(polled_.key));
    // Forgets files that are no longer picked. If one is picked again later, it starts as first
    // seen instead of delivering everything written in between.
    std::erase_if(state, [&](const auto& entry) {
      return std::ranges::none_of(files, [&](const ChosenFile& f) { return f.id == entry.first; });
    });
    const std::vector<std::string> own = all_own_comment_ids(host, "drive");

    // Keeps the time beside the record, because the items of all files are merged and sorted
    // later.
    struct Found {
      std::int64_t time;
      Json record;
    };
    std::vector<Found> found;
    std::optional<std::string> kept_error;
    std::optional<HttpError> slow_down;
    // The file read longest ago goes first: one a slow check didn't reach
    // keeps its mark and is read first next time.
    std::vector<const ChosenFile*> order;
    for (const ChosenFile& file : files) order.push_back(&file);
    const auto read_at = [&](const ChosenFile* file) {
      auto known = state.find(file->id);
      // A file without state sorts before the others, so a newly picked file gets its starting
      // mark early.
      return known == state.end() ? std::numeric_limits<std::int64_t>::min() : known->second.since;
    };
    std::ranges::stable_sort(order, {}, read_at);
    const CheckDeadline deadline(host.host_clock());
    for (const ChosenFile* next_file : order) {
      // The first file is read even if the deadline has passed, so each check that gets here makes
      // some progress.
      if (next_file != order.front() && deadline.passed()) break;
      const ChosenFile& file = *next_file;
      auto known = state.find(file.id);
      const bool first_seen = known == state.end();
      // A first-seen file starts at the present check: its listing fills `seen` but delivers
      // nothing.
      const std::int64_t since = first_seen ? now : known->second.since;
      const std::vector<std::string> seen = first_seen ? std::vector<std::string>() : known->second.seen;
      auto items = list_drive_comments(host, polled_.account, file, since - kCommentOverlapMs, filter.replies);
      if (!items) {
        if (items.error().status == 429) slow_down = items.error();
        kept_error = file_failure(file, items.error());
        // The state entry stays as it was, so the next check asks for the same span again.
        continue;
      }
      // A clock that has gone back can't pull the mark back. Example: with since 1000000 and now
      // 1060000, items from 880000 on are considered, the new mark is 1060000 and ids from 940000
      // on are kept.
      const std::int64_t new_since = std::max(since, now);
      const std::int64_t keep_from = new_since - kCommentOverlapMs;
      FileState next{new_since, {}};
      for (auto& item : *items) {
        // The creation time is tested here because the listing is cut by modification time and can
        // include old comments. In the example above, an unseen comment made at 930000 is
        // delivered but not kept in `seen`; the next window starts at 940000, so it can't come
        // twice.
        const bool is_new = !first_seen && item.time >= since - kCommentOverlapMs &&
                            std::ranges::find(seen, item.id) == seen.end() &&
                            std::ranges::find(own, item.id) == own.end() &&
                            comment_matches_filter(filter, item.record, address);
        if (item.time >= keep_from) next.seen.push_back(item.id);
        if (is_new) found.push_back({item.time, std::move(item.record)});
      }
      state[file.id] = std::move(next);
    }
    // If other files did give new comments, those are delivered and the pause request is only
    // reported as a file error.
    if (slow_down && found.empty()) {
      // Drive asked for a pause: the next checks wait without asking.
      StepError error = polled_.guard.failed(std::move(*slow_down), at_ms);
      // Files read before the refusal have moved on, and none had anything new, so saving their
      // marks loses nothing.
      host.memory_put(polled_.key, write_state(state));
      return std::unexpected(check_failed_line(std::move(error)));
    }
    polled_.guard.succeeded();

    // Ties keep the order in which the files were read.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.time < b.time; });
    std::vector<Json> records;
    records.reserve(found.size());
    for (auto& one : found) records.push_back(std::move(one.record));
    const std::size_t count = records.size();
    std::size_t waiting = 0;
    // Waiting comments are saved before the new state, so a failed second
    // write repeats comments rather than losing them.
    std::vector<Json> now_records = polled_.cap.take(host, polled_.key, std::move(records), &waiting);
    if (waiting != 0) {
      diag("pipelines", fmt::format("{} new comments at once; passing on {} now and the rest at the next check",
                                    count, now_records.size()));
    }
    host.memory_put(polled_.key, write_state(state));

    if (kept_error) {
      // The state is already stored here, so files that were read successfully are not read over
      // the same span because of this error.
      if (now_records.empty()) return std::unexpected(check_failed_line(step_problem(*kept_error)));
      diag("pipelines", fmt::format("Drive comment check: {}", *kept_error));
    }
    return now_records;
  }

 private:
  PolledTrigger polled_;
  // Empty until a check with the mentions filter has looked the address up.
  std::optional<std::string> address_;
};

}  // namespace

std::unique_ptr<NodeTrigger> drive_comment_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<DriveCommentTrigger>(settings, context);
}

// Passes a given input straight through. Without one, it fetches the newest comment that matches
// the settings, across all picked files.
std::expected<StepOutput, StepError> drive_comment_test_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kDriveTestNoAccount));
  const CommentFilter filter = read_comment_filter(settings);
  const std::vector<ChosenFile> files = chosen_files(settings);
  if (files.empty()) return std::unexpected(step_problem(kChooseFilesToWatch));
  PipelineHost& host = *context.host;
  std::string address;
  if (filter.mentions_me) {
    auto email = drive_user_email(host, *context.account);
    if (!email) return std::unexpected(http_error_to_step_error(std::move(email.error())));
    address = std::move(*email);
  }
  std::optional<CommentItem> latest;
  for (const ChosenFile& file : files) {
    // No start time is given, so old comments count too, within the page limit per file.
    auto items = list_drive_comments(host, *context.account, file, std::nullopt, filter.replies);
    // Unlike the polled check, the first file that fails ends the run.
    if (!items) return std::unexpected(picked_file_error(file.name, std::move(items.error())));
    for (auto& item : *items) {
      if (!comment_matches_filter(filter, item.record, address)) continue;
      // With equal times the one found first stays, since only a strictly later item replaces it.
      if (!latest || item.time > latest->time) latest = std::move(item);
    }
  }
  if (!latest) return std::unexpected(step_problem(kNoMatchingComment));
  return StepOutput{StepOutput::Output{std::move(latest->record)}};
}

}  // namespace vantrel::nodes
