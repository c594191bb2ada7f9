// The Gmail steps that change an email's labels: add or remove labels by
// name, archive (INBOX off), mark read or unread (UNREAD) and star (STARRED).
// Each changes only the labels it names and hands the email on as it now is.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_kinds.hpp"
#include "pipelines/nodes/gmail/gmail_trigger.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"

namespace vantrel::nodes {
namespace {

// Gmail's label ids, not the names people see. Either list may be empty, and modify_gmail_labels
// then leaves it out of the request.
struct LabelIds {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};

// Compares without regard to ASCII case, so "Inbox" and "INBOX" are one label when the handed-on
// record is worked out.
bool same_label(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The names in a comma-separated text, trimmed, blanks left out.
std::vector<std::string> label_names(std::string_view text) {
  std::vector<std::string> names;
  // The end of the text acts as a last comma. In "a,,b" the pieces start at 0, 2 and 3: "a", a
  // blank that is skipped, and "b"; then `at` becomes 5, past the size of 4, and the loop ends.
  // `at` may equal the size after a trailing comma, which substr still accepts.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view name = trim_unicode_space(text.substr(at, comma - at));
    if (!name.empty()) names.emplace_back(name);
    at = comma + 1;
  }
  return names;
}

// The record's label names once `added` are on (at the end, when missing)
// and `removed` are off.
Json labels_after(const Json& input, const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  Json labels = Json::array();
  const Json* had = find_member(input, "labels");
  // A "labels" member that is missing or isn't an array counts as no labels.
  for (const Json& label : had != nullptr && had->is_array() ? *had : Json::array()) {
    // Dropping everything but strings here is what lets the loop over `added` call get_ref on each
    // label without a check.
    if (!label.is_string()) continue;
    const auto& name = label.get_ref<const std::string&>();
    if (std::ranges::none_of(removed, [&](const std::string& r) { return same_label(r, name); })) labels.push_back(name);
  }
  for (const auto& name : added) {
    // Tested against the list as it grows, so a name given twice goes on once. With ["INBOX",
    // "Work"], "work" added and "inbox" removed, the result is ["Work"]: the existing spelling
    // stays. Removal has already run, so a name in both lists ends up on.
    if (std::ranges::none_of(labels, [&](const Json& l) { return same_label(l.get_ref<const std::string&>(), name); })) {
      labels.push_back(name);
    }
  }
  return labels;
}

// A label change as the email handed on shows it: its labels, and its read
// and star marks when the change names Gmail's labels for them.
Json label_change(const Json& input, const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  Json change{{"labels", labels_after(input, added, removed)}};
  for (const auto& [label, member] : {std::pair{"UNREAD", "unread"}, std::pair{"STARRED", "starred"}}) {
    const auto names = [&](const std::vector<std::string>& list) {
      return std::ranges::any_of(list, [&](const std::string& name) { return same_label(name, label); });
    };
    // Removed before added, so a label named in both lists ends as true, in line with
    // labels_after, which leaves it on.
    if (names(removed)) change[member] = false;
    if (names(added)) change[member] = true;
  }
  return change;
}

// Setting labels twice leaves them as setting them once, so an attempt that
// may have reached Gmail can go again.
HttpError harmless_to_repeat(HttpError error) {
  error.may_have_acted = false;
  return error;
}

// Expects at least one id in `ids`; gmail_label_run skips the call when it has none. A failure is
// marked as repeatable before it becomes a step error.
std::expected<void, StepError> modify_gmail_labels(PipelineHost& host, std::string_view account, std::string_view id,
                                                   const LabelIds& ids) {
  auto path = gmail_message_path(id);
  if (!path) return std::unexpected(std::move(path.error()));
  Json body = Json::object();
  if (!ids.add.empty()) body["addLabelIds"] = ids.add;
  if (!ids.remove.empty()) body["removeLabelIds"] = ids.remove;
  HttpRequest request = gmail_request("POST", *path + "/modify");
  request.body = JsonBody{std::move(body)};
  auto changed = request_json(host, account, std::move(request));
  if (!changed) return std::unexpected(gmail_email_error(harmless_to_repeat(std::move(changed.error()))));
  return {};
}

// Returns the label as Gmail answers it, because the caller needs the new id to put it on the
// email. Errors skip gmail_email_error, since no email is involved and a 404 here wouldn't mean
// one is gone.
std::expected<GmailLabel, StepError> create_gmail_label(PipelineHost& host, std::string_view account,
                                                        const std::string& name) {
  HttpRequest request = gmail_request("POST", "/labels");
  request.body = JsonBody{Json{{"name", name}}};
  // A label made by an attempt that went unanswered is found by the next one's list.
  auto made = request_json(host, account, std::move(request));
  if (!made) return std::unexpected(http_error_to_step_error(harmless_to_repeat(std::move(made.error()))));
  auto label = gmail_label_entry(*made);
  if (!label) return std::unexpected(http_error_to_step_error(unexpected_answer("Gmail")));
  return std::move(*label);
}

// Null when no label matches. The pointer goes into `labels`, so it is good only until that vector
// next grows.
const GmailLabel* find_label(const std::vector<GmailLabel>& labels, std::string_view text) {
  auto id = gmail_label_id(labels, text);
  if (!id) return nullptr;
  // The id was picked from this same list, so the search is expected to end on an entry and the
  // result is dereferenced directly.
  return &*std::ranges::find(labels, *id, &GmailLabel::id);
}

// The email keeps its other members, "id" and "link" among them, so a further Gmail step can find
// it again. The change is laid over them and also repeated whole under "changed".
StepOutput passed_on(const Json& input, const Json& change) {
  Json output = input;
  for (const auto& [key, value] : change.items()) output[key] = value;
  output["changed"] = change;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

// A failed lookup doesn't fail a test run: the preview still shows the change and gives the reason
// under "notLookedUp".
StepOutput change_preview(const Json& change, const std::expected<Json, StepError>& found) {
  Json output{{"dryRun", true}, {"wouldChange", change}};
  if (!found) output["notLookedUp"] = found.error().message;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

// Archive, read and star: Gmail's own labels, whose ids are their names.
std::expected<StepOutput, StepError> change_system_label(RunContext& context, const Json& input,
                                                         std::string_view label, bool on, Json change) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(kGmailActionNoAccount));
  auto id = gmail_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::vector<std::string> named{std::string(label)};
  const std::vector<std::string> none;
  // `on` decides which side the one label goes to. For archiving, "INBOX" with `on` false gives
  // nothing to add and INBOX to remove, and the ids sent to Gmail below are split the same way.
  change["labels"] = labels_after(input, on ? named : none, on ? none : named);
  const auto found = gmail_locate(*context.host, *context.account, *id);
  // A test run has to leave here, after the lookup and before the request that changes the email.
  if (context.dry_run) return change_preview(change, found);
  if (!found) return std::unexpected(found.error());
  const LabelIds ids{on ? named : none, on ? none : named};
  if (auto done = modify_gmail_labels(*context.host, *context.account, *id, ids); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return passed_on(input, change);
}

}  // namespace

std::expected<StepOutput, StepError> gmail_label_run(RunContext& context, const Json& settings, const Json& input) {
  if (!has_mail_account(context)) return std::unexpected(step_problem(kGmailActionNoAccount));
  const auto adds = label_names(render_template(member_text(settings, "add"), input));
  const auto removes = label_names(render_template(member_text(settings, "remove"), input));
  // Checked after the templates are filled in, since a template can come out blank for this email.
  if (adds.empty() && removes.empty()) return std::unexpected(step_problem(kGmailNoLabelsNamed));
  auto id = gmail_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  const auto found = gmail_locate(host, account, *id);
  // The preview shows the names as typed. The account's labels aren't fetched in a test run, so it
  // can't tell that a name is unknown or would be created.
  if (context.dry_run) return change_preview(label_change(input, adds, removes), found);
  if (!found) return std::unexpected(found.error());

  // The names are looked up once for the whole step.
  auto labels = gmail_labels(host, account);
  if (!labels) return std::unexpected(http_error_to_step_error(std::move(labels.error())));
  LabelIds ids;
  // `ids` is for the request, while these two lists keep the names as Gmail spells them, for the
  // record handed on.
  std::vector<std::string> added;
  std::vector<std::string> removed;
  for (const auto& name : adds) {
    const GmailLabel* label = find_label(*labels, name);
    if (label == nullptr) {
      // Only a "create" of false stops at an unknown name. The email is still untouched at this
      // point, as its labels change only after both loops.
      if (bool_member(settings, "create") == false) return std::unexpected(step_problem(fmt::format(kGmailNoLabel, name)));
      auto made = create_gmail_label(host, account, name);
      if (!made) return std::unexpected(std::move(made.error()));
      // Joining the list lets the same name later in `adds` find this label instead of creating it
      // again. The pointer is taken after the push, which may move the entries.
      labels->push_back(std::move(*made));
      label = &labels->back();
    }
    ids.add.push_back(label->id);
    added.push_back(label->name);
  }
  for (const auto& name : removes) {
    // A label that isn't there is on no email.
    if (const GmailLabel* label = find_label(*labels, name)) {
      ids.remove.push_back(label->id);
      removed.push_back(label->name);
    }
  }
  // When the only names were unknown ones to remove, there is nothing to ask of Gmail, and the
  // email is handed on with its labels as they were.
  if (!ids.add.empty() || !ids.remove.empty()) {
    if (auto done = modify_gmail_labels(host, account, *id, ids); !done) return std::unexpected(std::move(done.error()));
  }
  return passed_on(input, label_change(input, added, removed));
}

// Archiving touches neither the read mark nor the star, so the change starts empty and gets only
// the new labels.
std::expected<StepOutput, StepError> gmail_archive_run(RunContext& context, const Json&, const Json& input) {
  return change_system_label(context, input, "INBOX", false, Json::object());
}

std::expected<StepOutput, StepError> gmail_mark_read_run(RunContext& context, const Json& settings,
                                                         const Json& input) {
  // Anything but "unread", a missing setting included, marks the email read. The flag also serves
  // as `on`, because an unread email is one that has the UNREAD label.
  const bool unread = member_text(settings, "as") == "unread";
  return change_system_label(context, input, "UNREAD", unread, Json{{"unread", unread}});
}

std::expected<StepOutput, StepError> gmail_star_run(RunContext& context, const Json& settings, const Json& input) {
  // Only "remove" takes the star off; any other value, or none, puts it on.
  const bool star = member_text(settings, "star") != "remove";
  return change_system_label(context, input, "STARRED", star, Json{{"starred", star}});
}

}  // namespace vantrel::nodes
