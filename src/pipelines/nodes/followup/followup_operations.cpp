/*
 * Makes the test run, the describe text and the documented output fields for the quiet, past-due
 * and done trigger kinds, whatever service stands behind them. A test run takes a FollowupSource,
 * finds the user's own ID where it's needed, and hands over to one run per kind, which picks from
 * what the service shows and answers a single record or a digest. The describe text and the field
 * list ask no service: they work from the node's saved settings and from fixed samples. Nothing is
 * kept here between calls, and "now" is the context's attempt_ms.
 */
#include "pipelines/nodes/followup/followup_operations.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"

namespace vantrel::nodes {
namespace {

// 30 × 24 × 60 × 60 × 1000 ms. kNothingDone tells the user "the last 30 days", so the two have to
// change together.
constexpr std::int64_t kTestLookBackMs = 2'592'000'000;  // 30 days

using FollowupOutputs = std::expected<std::vector<Json>, HttpError>;

// Shows the newest open task with its last counting comment and doesn't ask whether it has been
// quiet for long enough, so a test can answer before anything is quiet. The caller has already
// checked that context.account is set and not empty.
FollowupOutputs test_run_quiet(const FollowupSource& source, const RunContext& context, const Json& settings,
                   const std::optional<std::string>& own_user) {
  PipelineHost& host = *context.host;
  auto items = followup_items(source, host, *context.account, settings, own_user);
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) return std::unexpected(followup_problem(kNoOpenTask));
  const FollowupItem* newest = &items->front();
  for (const auto& item : *items) {
    // With >= a tie goes to the later item: creation times 5, 9, 9 pick the third. The pointer
    // leads into items, so items must stay unchanged until the output is built.
    if (item.created_at >= newest->created_at) newest = &item;
  }
  const auto own_list = own_comment_ids(host, source.service_id(), *context.account);
  auto comment = counting_last_comment(source, host, *context.account, *newest,
                                       std::set<std::string>(own_list.begin(), own_list.end()),
                                       bool_member(settings, "onlyAssignee") == true);
  if (!comment) return std::unexpected(std::move(comment.error()));
  return std::vector<Json>{quiet_output(*newest, *comment, static_cast<std::int64_t>(context.attempt_ms))};
}

FollowupOutputs test_run_past_due(const FollowupSource& source, const RunContext& context, const Json& settings,
                      const std::optional<std::string>& own_user) {
  auto items = followup_items(source, *context.host, *context.account, settings, own_user);
  if (!items) return std::unexpected(std::move(items.error()));
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  std::vector<Json> records;
  std::optional<std::pair<std::int64_t, std::size_t>> latest;  // due moment, index in records
  for (const auto& item : *items) {
    const auto due_at = due_moment(item.due, context.host->time_zone());
    // Only later moments are skipped, so an item due exactly now counts as past due; one with no
    // due moment never does.
    if (!due_at || *due_at > now) continue;
    // records.size() is read before the push, so it's the index this item's record is about to
    // get. With now at 250 and due moments 100, 300 and 200, the 300 is skipped and latest ends as
    // {200, 1}. An index stays good when the vector grows, where a pointer would not. On a tie the
    // first item stays.
    if (!latest || *due_at > latest->first) latest = {*due_at, records.size()};
    records.push_back(past_due_output(item, *due_at, now));
  }
  if (records.empty()) return std::unexpected(followup_problem(kNothingPastDue));
  if (delivers_list(settings)) return std::vector<Json>{followup_digest(records, "overdue")};
  return std::vector<Json>{std::move(records[latest->second])};
}

// Asks the source for the look-back window and filters the answer here: done_since isn't given the
// user's ID, as followup_items is, so the assignee check has to follow in the loop.
FollowupOutputs test_run_done(const FollowupSource& source, const RunContext& context, const Json& settings,
                  const std::optional<std::string>& own_user) {
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  auto items = source.done_since(*context.host, *context.account, settings, now - kTestLookBackMs);
  if (!items) return std::unexpected(std::move(items.error()));
  const bool leave_out_cancelled = bool_member(settings, "leaveOutCancelled") == true;
  std::vector<const FollowupItem*> done;
  for (const auto& item : *items) {
    // An item without done_at is dropped even when it's closed, as the sort below dereferences
    // that member. With leaveOutCancelled on, an item marked both done and cancelled is left out
    // as well.
    if ((!item.done && !item.cancelled) || !item.done_at || (item.cancelled && leave_out_cancelled)) continue;
    const bool mine = !own_user || assigned_to(item, *own_user);
    if (mine) done.push_back(&item);
  }
  // Newest first, so front() is the one to show when no list is wanted, and a digest gets its
  // records in the same order. Items done at the same moment keep the source's order.
  std::stable_sort(done.begin(), done.end(),
                   [](const FollowupItem* a, const FollowupItem* b) { return *a->done_at > *b->done_at; });
  if (done.empty()) return std::unexpected(followup_problem(kNothingDone));
  if (!delivers_list(settings)) return std::vector<Json>{done_output(*done.front())};
  std::vector<Json> records;
  for (const auto* item : done) records.push_back(done_output(*item));
  return std::vector<Json>{followup_digest(records, "done")};
}

std::string delivery_part(const Json& settings, std::size_t max_open) {
  // The doubled braces are plain text, not fmt escapes: this string is only an argument to the
  // format below, so {{count}} reaches the reader as written.
  const std::string delivery =
      delivers_list(settings)
          ? std::string("one run per check lists them all ({{count}}, {{tasks}}, {{summary}})")
          : fmt::format("at most {} runs a check, the oldest first; the rest come at the next check",
                        kFollowupPerCheck);
  return fmt::format("{}; a project, list or sprint with more than {} open ones fails the check and nothing starts",
                     delivery, max_open);
}

FieldDoc output_field(std::string name, std::string about, std::string example, FieldKind kind, bool may_be_empty = false) {
  return {.name = std::move(name),
          .about = std::move(about),
          .example = std::move(example),
          .kind = kind,
          .may_be_empty = may_be_empty};
}

constexpr const char* kSampleTitles[2] = {"Send the launch email", "Book the venue"};
constexpr const char* kSamplePeople[2] = {"Priya Shah", "Tom Baker"};

// The days fit the other samples: quiet's lies after its comment of 24 October plus 3 quiet days
// (the 27th), and done's is one day after its doneAt, also the 27th.
std::string_view sample_due(FollowupKind kind) {
  switch (kind) {
    case FollowupKind::quiet:
      return "2026-10-30";
    case FollowupKind::pastDue:
      return "2026-10-25";
    case FollowupKind::done:
      return "2026-10-28";
  }
  return "";
}

}  // namespace

std::expected<StepOutput, StepError> followup_test_run(const FollowupSource& source, FollowupKind kind,
                                                       const RunContext& context, const Json& settings,
                                                       const Json& input) {
  // Given input wins over everything, even a missing account: it's handed back as it came and the
  // service isn't asked. Only a null input leads to a live look.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) {
    return std::unexpected(
        step_problem(fmt::format("Connect this trigger to your {} account.", source.display_name())));
  }
  std::optional<std::string> own_user;
  // Watching one linked item leaves own_user empty, which saves the request for the current user
  // and gives the runs no person to filter by.
  if (bool_member(settings, "onlyMine") == true && !followup_target(settings).one) {
    auto user = source.current_user(*context.host, *context.account);
    if (!user) return std::unexpected(http_error_to_step_error(std::move(user.error())));
    own_user = std::move(*user);
  }
  FollowupOutputs outputs;
  switch (kind) {
    case FollowupKind::quiet:
      outputs = test_run_quiet(source, context, settings, own_user);
      break;
    case FollowupKind::pastDue:
      outputs = test_run_past_due(source, context, settings, own_user);
      break;
    case FollowupKind::done:
      outputs = test_run_done(source, context, settings, own_user);
      break;
  }
  // Each run answers either an error or a vector with exactly one record (a digest counts as one),
  // which is what front() below needs.
  if (!outputs) return std::unexpected(http_error_to_step_error(std::move(outputs.error())));
  add_extra_members(*outputs, source.people_setting(settings));
  return StepOutput{StepOutput::Output{std::move(outputs->front())}};
}

std::optional<std::string> describe_followup(FollowupKind kind, std::size_t max_open, const std::vector<Node>& nodes,
                                             std::string_view node_id) {
  auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == node_id; });
  if (node == nodes.end()) return std::nullopt;
  const Json& settings = node->config;
  switch (kind) {
    case FollowupKind::quiet:
      // With a single link, the text on lists and on the limit of open ones is left out.
      return fmt::format(
          "starts once per quiet stretch: after a run, only a new comment that Vantrel didn't post starts a new "
          "stretch, so it doesn't repeat every check; done ones are skipped; {}",
          followup_target(settings).one ? std::string("watches the one in its link")
                                        : delivery_part(settings, max_open));
    case FollowupKind::pastDue:
      return fmt::format(
          "starts once per open one and due date (a new due date counts again); a date with no time is past due "
          "from the start of the next day; Vantrel never changes due dates; {}",
          delivery_part(settings, max_open));
    case FollowupKind::done:
      return fmt::format("the first check starts from now: ones done before aren't reported; {}",
                         delivery_part(settings, max_open));
  }
  return std::nullopt;
}

// Puts the common fields first, then the kind's own, then the list fields. Examples are given as
// text whatever the field's kind, such as "3" for a number or "false" for a yes or no.
std::vector<FieldDoc> followup_output_fields(const FollowupSamples& samples, std::string_view noun,
                                             std::string_view scope_noun, FollowupKind kind) {
  std::vector<FieldDoc> fields;
  fields.push_back(output_field("id", fmt::format("The {}'s ID", noun), samples.ids[0], FieldKind::text));
  if (samples.keys[0]) fields.push_back(output_field("key", fmt::format("The {}'s key", noun), *samples.keys[0], FieldKind::text));
  fields.push_back(output_field("title", fmt::format("The {}'s name", noun), kSampleTitles[0], FieldKind::text));
  fields.push_back(output_field("link", fmt::format("Opens the {}", noun), samples.links[0], FieldKind::link));
  fields.push_back(output_field("project", fmt::format("Its {}", scope_noun), samples.project, FieldKind::text));
  fields.push_back(output_field("status", "Its status, list or section", samples.status, FieldKind::text));
  fields.push_back(output_field("assignee", "Who it's assigned to (the first person)", kSamplePeople[0], FieldKind::text, true));
  fields.push_back(output_field("assignees", "Everyone it's assigned to",
                         fmt::format("{}, {}", kSamplePeople[0], kSamplePeople[1]), FieldKind::list, true));
  fields.push_back(output_field("due", "When it's due: a day, or a time", std::string(sample_due(kind)), FieldKind::date, true));
  FieldDoc when = output_field("when", "When it's due, easy to read", "Tue 27 Oct, 14:30", FieldKind::text, true);
  when.derived_from = DerivedTime{DerivedTimeKind::easy, "due", ""};
  fields.push_back(std::move(when));
  fields.push_back(output_field("change", "Why it came: quiet, pastDue or done", std::string(kind_word(kind)), FieldKind::text));
  switch (kind) {
    case FollowupKind::quiet:
      fields.push_back(output_field("lastCommentAt", "When the last comment that counts was written (empty: none)",
                             "2026-10-24T09:00:00Z", FieldKind::time, true));
      fields.push_back(output_field("lastCommentBy", "Who wrote it", kSamplePeople[1], FieldKind::text, true));
      fields.push_back(output_field("quietDays", "Whole days without a new comment", "3", FieldKind::number));
      // Quiet stops here: its test run doesn't make a digest, so count, tasks and summary aren't
      // documented for it.
      return fields;
    case FollowupKind::pastDue:
      fields.push_back(output_field("overdueDays", "Whole days past due", "2", FieldKind::number));
      break;
    case FollowupKind::done:
      fields.push_back(output_field("doneAt", "When it was done", "2026-10-27T11:30:00Z", FieldKind::time, true));
      fields.push_back(output_field("cancelled", "Closed as cancelled rather than done", "false", FieldKind::yesNo));
      break;
  }
  // The once-per-check list, summed up from two sample tasks.
  std::vector<Json> sample_tasks;
  for (int i = 0; i < 2; ++i) {
    FollowupItem item{.id = samples.ids[i], .key = samples.keys[i], .title = kSampleTitles[i],
                      .link = samples.links[i], .project = samples.project, .status = samples.status};
    item.assignees.push_back({.id = std::to_string(i + 1), .name = kSamplePeople[i]});
    item.due = DueDay{std::string(sample_due(kind))};
    // Past due goes through item_output, since past_due_output would also need a due moment and a
    // "now", which the samples don't have.
    sample_tasks.push_back(kind == FollowupKind::done ? done_output(item) : item_output(item, kind));
  }
  const std::string_view word = kind == FollowupKind::done ? "done" : "overdue";
  const Json digest = followup_digest(sample_tasks, word);
  fields.push_back(output_field("count", "How many tasks the list has (once per check)", "2", FieldKind::number));
  fields.push_back(output_field("tasks", "The tasks, each with the fields above", "2 tasks", FieldKind::list));
  // Taken from a digest made on the spot, so the example follows followup_digest's wording by
  // itself. The key has to be there and hold text: on a const Json, [] may not be used for a
  // missing key, and get throws for another type.
  fields.push_back(output_field("summary", "The list as ready-made text", digest["summary"].get<std::string>(),
                         FieldKind::longText));
  return fields;
}

}  // namespace vantrel::nodes
