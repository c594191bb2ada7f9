/*
 * Watches the clipboard through the host's change counter, and reads or sets its text when a step
 * runs. The trigger compares counts and not texts, so copying the same text twice counts as two
 * changes. Its items and those of a run without input come from clipboard_item, so both are cut to
 * the same length. Setting the clipboard first notes the old text, so that the step can be undone.
 */
#include "pipelines/nodes/local/clipboard_steps.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "platform/clipboard.hpp"

namespace vantrel::nodes {
namespace {

class ClipboardTrigger final : public NodeTrigger {
 public:
  explicit ClipboardTrigger(std::shared_ptr<PipelineHost> host) : host_(std::move(host)) {
    // What is on the clipboard when the step is switched on doesn't count.
    last_count_ = host_ ? host_->clipboard_change_count() : 0;
    // A count of 0 is no starting point, so the first count that appears later is treated as a
    // change.
    seen_ = last_count_ != 0;
  }

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    std::vector<Json> items;
    if (!host_) return items;
    // 0: the host has no clipboard to count (no display yet).
    const std::int64_t count = host_->clipboard_change_count();
    // A count of 0 alone means waiting quietly, as a clipboard may still appear. It becomes an
    // error only when the host says it can't be watched.
    if (count == 0 && !host_->clipboard_watchable()) {
      return std::unexpected(step_problem(platform::kClipboardUnwatchable));
    }
    if (count == 0 || (seen_ && count == last_count_)) return items;
    // Saved before `last_count_` moves on, because it is the lower bound for the outside change
    // further down.
    const std::int64_t since = last_count_;
    seen_ = true;
    last_count_ = count;
    std::optional<std::string> text;
    if (host_->own_clipboard_write() != count) {
      // The host reads concealed and password-manager copies as no text.
      text = host_->clipboard_read();
      // The same count after reading proves that the text belongs to this change and not to a
      // later one.
      if (host_->clipboard_change_count() == count) {
        if (text) items.push_back(clipboard_item(*text, at_ms));
        return items;
      }
    }
    // Our own write (another pipeline's copy step, say) may have followed
    // another program's copy since the last check, or the clipboard changed
    // while it was read: what counts is the text heard with the newest
    // outside change up to this one.
    auto outside = host_->clipboard_outside_change();
    // With no outside change on record, the text read above is used. After our own write nothing
    // was read, so nothing is reported.
    if (!outside) {
      if (text) items.push_back(clipboard_item(*text, at_ms));
    } else if (outside->count > since && outside->count <= count && outside->text) {
      items.push_back(clipboard_item(*outside->text, at_ms));
    }
    return items;
  }

 private:
  std::shared_ptr<PipelineHost> host_;
  bool seen_ = false;
  std::int64_t last_count_ = 0;
};

}  // namespace

std::optional<std::uint64_t> seconds_poll_interval(const Json& settings) {
  const Json* every = find_member(settings, "every");
  // The sign is tested before the conversion, since a negative number would turn into a huge
  // unsigned one. So 5 gives 5000, while 0, -1, 2.5 and a value whose milliseconds would overflow
  // give no interval.
  if (!every || !every->is_number_integer() || *every < 0) return std::nullopt;
  const auto seconds = every->get<std::uint64_t>();
  if (seconds == 0 || seconds > UINT64_MAX / 1000) return std::nullopt;
  return seconds * 1000;
}

std::unique_ptr<NodeTrigger> clipboard_trigger(const Json&, const TriggerContext& context) {
  return std::make_unique<ClipboardTrigger>(context.host);
}

// Counts and cuts by Unicode scalar, so a cut can't split a UTF-8 sequence. "length" is that of
// the whole text, which shows when "text" was shortened.
Json clipboard_item(std::string_view text, std::uint64_t at_ms) {
  const std::u32string scalars = utf8_scalars(text);
  std::string kept = scalars.size() > kClipboardItemChars
                         ? scalars_utf8(std::u32string_view(scalars).substr(0, kClipboardItemChars))
                         : std::string(text);
  return Json{{"text", std::move(kept)}, {"length", scalars.size()}, {"changedAt", at_ms}};
}

std::expected<StepOutput, StepError> clipboard_changed_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  Json output = input;
  if (output.is_null()) {
    auto text = context.host ? context.host->clipboard_read() : std::nullopt;
    if (!text && context.host && !context.host->clipboard_watchable()) {
      return std::unexpected(step_problem(platform::kClipboardUnwatchable));
    }
    if (!text) return std::unexpected(step_problem("The clipboard has no text."));
    output = clipboard_item(*text, context.attempt_ms);
  }
  // A missing "logText" counts as off, so the text is marked private unless logging was chosen,
  // also when it came in from the trigger.
  if (bool_member(settings, "logText") != true && context.hidden) {
    if (const Json* text = find_member(output, "text"); text && text->is_string()) {
      mark_private(*context.hidden, text->get_ref<const std::string&>());
    }
  }
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::expected<StepOutput, StepError> clipboard_set_run(RunContext& context, const Json& settings, const Json& input) {
  const Json* setting = find_member(settings, "text");
  const std::string text = render_template(setting && setting->is_string() ? setting->get<std::string>() : "", input);
  // Blank text is refused, but other text is copied with its surrounding spaces kept.
  if (trim_unicode_space(text).empty()) {
    return std::unexpected(
        step_problem("Nothing to copy: the text came out empty (does the step before hand on that field?)."));
  }
  if (context.dry_run) return StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldCopy", text}}}};
  if (!context.host) return std::unexpected(StepError{std::nullopt, "The clipboard refused the text.", true});
  // Must come before the write, which replaces the old text.
  const auto previous = context.host->clipboard_read();
  if (auto written = context.host->clipboard_write(text); !written) {
    return std::unexpected(StepError{std::nullopt, std::move(written.error()), true});
  }
  // Recorded only after a successful write and only if there was text before; otherwise there is
  // nothing to put back.
  if (previous) context.host->record_undo(context.run_id, context.node_id, UndoClipboard{*previous});
  return StepOutput{StepOutput::Output{Json{{"copiedChars", scalar_count(text)}}}};
}

}  // namespace vantrel::nodes
