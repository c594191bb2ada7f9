/*
 * Sends text through a Telegram bot once a confirmation step lets it go. The two run functions
 * render their settings as templates against the step's input and both end in
 * telegram_send_message. There the recipient and text go to confirm_or_practice, and what comes
 * back is split and posted piece by piece, in order. The validators look at the raw settings, so a
 * template that turns out blank at run time is caught at the send.
 */
#include "pipelines/nodes/telegram/telegram_send.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/kit/gated_action.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "pipelines/nodes/telegram/telegram_trigger.hpp"

namespace vantrel::nodes {
namespace {
namespace tg_send {

bool is_channel_name(std::string_view text) {
  if (text.size() < 2 || text.front() != '@') return false;
  for (char c : text.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string setting_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return render_template(setting_text(settings, key), input);
}

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// Only the first piece carries the reply and the bold title, so a message split in three quotes
// and headlines once.
Json send_body(const Json& recipient, const std::string& piece, const Json& settings, bool first,
               std::optional<std::int64_t> reply_to, const std::string& title) {
  Json body = {{"chat_id", recipient},
               {"text", piece},
               {"disable_notification", bool_member(settings, "silent").value_or(false)},
               {"link_preview_options", {{"is_disabled", bool_member(settings, "noPreview").value_or(false)}}}};
  if (first && reply_to) {
    body["reply_parameters"] = {{"message_id", *reply_to}, {"allow_sending_without_reply", true}};
  }
  // The confirmed text may differ from the one built with the title, so bold is added only when
  // the piece still begins with it. Telegram counts entity lengths in UTF-16 units, hence
  // utf16_length and not size().
  if (first && !title.empty() && piece.starts_with(title)) {
    body["entities"] = Json::array({{{"type", "bold"}, {"offset", 0}, {"length", utf16_length(title)}}});
  }
  return body;
}

}  // namespace tg_send
}  // namespace

// Empty text means the user's own chat, as does "me" in any letter case. Numbers are tried before
// channel names: "-1001234" becomes a JSON integer, "@news" stays a string, and other text is an
// error.
std::expected<Json, StepError> read_telegram_recipient(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty() || unicode_lower(trimmed) == "me") return Json("me");
  if (auto id = telegram_integer(trimmed)) return Json(*id);
  if (tg_send::is_channel_name(trimmed)) return Json(std::string(trimmed));
  return std::unexpected(step_problem(kTelegramBadRecipient));
}

std::string telegram_recipient_words(const Json& recipient) {
  if (recipient.is_string()) {
    const auto& text = recipient.get_ref<const std::string&>();
    return text == "me" ? std::string("you") : text;
  }
  return "chat " + recipient.dump();
}

std::optional<std::string> telegram_channel_link(const Json& would_do) {
  const Json* to = find_member(would_do, "to");
  if (!to || !to->is_string() || !tg_send::is_channel_name(to->get_ref<const std::string&>())) return std::nullopt;
  return kTelegramLinkHost + to->get<std::string>().substr(1);
}

// Counts Unicode scalars, not bytes, so a cut never lands inside a UTF-8 sequence. The limit must
// be at least 1, or the loop would not advance.
std::vector<std::string> split_message_text(std::string_view text, std::size_t limit) {
  std::u32string rest = utf8_scalars(text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (rest.size() - start > limit) {
    const std::u32string_view window(rest.data() + start, limit);
    const auto line_break = window.rfind(U'\n');
    // The line break stays at the end of its piece. With limit 10, a break at index 7 cuts after 8
    // characters, while one at index 5 is not past the half, so the cut falls at 10.
    const std::size_t length = line_break != std::u32string_view::npos && line_break > limit / 2 ? line_break + 1 : limit;
    pieces.push_back(scalars_utf8(window.substr(0, length)));
    start += length;
  }
  // Empty text still gives one empty piece, so the result is never empty.
  if (start < rest.size() || pieces.empty()) pieces.push_back(scalars_utf8(std::u32string_view(rest).substr(start)));
  return pieces;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  // Scalars from 0x10000 on take a surrogate pair: "a" and one emoji from that range make 3 units.
  for (char32_t c : utf8_scalars(text)) units += c >= 0x10000 ? 2 : 1;
  return units;
}

// The context's account must be set before this call, since it is dereferenced here. An answer
// without "result" gives JSON null, not an error.
std::expected<Json, HttpError> telegram_result_request(const RunContext& context, HttpRequest request) {
  auto answer = context.host->send_request(*context.account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* result = find_member(answer->json, "result");
  return result ? *result : Json();
}

std::expected<StepOutput, StepError> telegram_send_message(RunContext& context, const Json& settings,
                                                           const Json& input, Json recipient, std::string message,
                                                           std::string question, std::string title) {
  using namespace tg_send;
  // These two checks come before the gate, so nobody is asked to approve a message that cannot be
  // sent.
  if (!context.account) return std::unexpected(step_problem(kTelegramNoBot));
  if (blank(message)) return std::unexpected(step_problem(kTelegramEmptyMessage));
  const bool silent = bool_member(settings, "silent").value_or(false);
  Json would_do = {{"to", recipient}, {"text", message}, {"silent", silent}};
  std::string description = fmt::format("Telegram message to {}: “{}”", telegram_recipient_words(recipient),
                                        truncate_with_ellipsis(message, 200));
  auto gate = confirm_or_practice(context, settings, true, std::move(question), std::move(description),
                                  std::move(would_do), std::make_shared<const ApprovalLink>(telegram_channel_link));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  // This refers into gate, which must stay alive while it is read. The confirmed data wins over
  // the arguments; a missing "to", or a "text" that is no string, leaves the argument as it was.
  const Json& confirmed = std::get<ConfirmOutcome::GoAhead>(gate.value).data;
  if (const Json* text = find_member(confirmed, "text"); text && text->is_string()) message = text->get<std::string>();
  if (const Json* to = find_member(confirmed, "to")) recipient = *to;
  // The text may have changed at the gate, so the first blank test no longer covers it.
  if (blank(message)) return std::unexpected(step_problem(kTelegramEmptyMessage));

  // Text that is not a whole number gives no value, and the message then goes out without a reply.
  const auto reply_to = telegram_integer(trim_unicode_space(rendered(settings, "replyTo", input)));
  const std::vector<std::string> pieces = split_message_text(message, kTelegramMessageLimit);
  Json ids = Json::array();
  // The first failure ends the loop. If the second of three pieces fails, the error says 1 of 3
  // were sent and turns retries off; a failure of the first piece keeps the error's own retryable
  // value.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::string(kTelegramBotApiBase) + "sendMessage";
    request.body = JsonBody{send_body(recipient, pieces[i], settings, i == 0, reply_to, title)};
    auto sent = telegram_result_request(context, std::move(request));
    if (!sent) {
      StepError error = http_error_to_step_error(std::move(sent.error()));
      if (i > 0) {
        // The pieces before went out: another attempt would send them twice.
        error.message += fmt::format(kTelegramPartsSent, i, pieces.size());
        error.retryable = false;
      }
      return std::unexpected(std::move(error));
    }
    const Json* id = find_member(*sent, "message_id");
    // A missing id is recorded as null, so ids and pieces keep the same positions.
    ids.push_back(id ? *id : Json());
  }
  Json output = output_with_input(input);
  output["sent"] = {{"messageIds", std::move(ids)}, {"parts", pieces.size()}, {"text", message}};
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::expected<StepOutput, StepError> telegram_send_run(RunContext& context, const Json& settings, const Json& input) {
  auto recipient = read_telegram_recipient(tg_send::rendered(settings, "to", input));
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  return telegram_send_message(context, settings, input, std::move(*recipient),
                               tg_send::rendered(settings, "text", input), "Send a Telegram message?", "");
}

std::vector<std::string> telegram_send_validate(const Json& settings) {
  if (tg_send::blank(tg_send::setting_text(settings, "text"))) return {kTelegramWriteMessage};
  return {};
}

std::expected<StepOutput, StepError> telegram_notify_phone_run(RunContext& context, const Json& settings,
                                                               const Json& input) {
  using namespace tg_send;
  // The trimmed title goes first, where send_body looks for it: title "Build" and text "done"
  // become two lines with the first 5 units bold.
  const std::string title(trim_unicode_space(rendered(settings, "title", input)));
  const std::string text = rendered(settings, "text", input);
  std::string message;
  if (!title.empty() && !blank(text)) {
    message = title + "\n" + text;
  } else if (!title.empty()) {
    message = title;
  } else {
    message = text;
  }
  return telegram_send_message(context, settings, input, Json("me"), std::move(message), "Send to your phone?", title);
}

// Either field alone is enough, as the run function can send a title without text or text without
// a title.
std::vector<std::string> dm_me_validate(const Json& settings) {
  using namespace tg_send;
  if (blank(setting_text(settings, "text")) && blank(setting_text(settings, "title"))) return {kTelegramWriteMessage};
  return {};
}

std::optional<std::uint64_t> chat_trigger_interval(const Json&) { return kChatTriggerIntervalMs; }

}  // namespace vantrel::nodes
