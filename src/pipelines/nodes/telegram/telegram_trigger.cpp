/*
 * Polls a Telegram bot's queued updates and turns new messages that pass the filters into flat
 * records; it also holds number and name helpers for Telegram data. Each check subscribes through
 * the host, reads the watermark from host memory, walks the batch and stores the watermark again.
 * An event must be past the watermark and absent from recent_ids_, which lives only in the trigger
 * object. What passes the filters goes through a DeliveryCap, which bounds how many a check hands
 * on.
 */
#include "pipelines/nodes/telegram/telegram_trigger.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"

namespace vantrel::nodes {
namespace {
namespace tg_trigger {

// How far check has read. Dates are whole seconds, so the update id decides between messages of
// the same second. It is stored as "seconds:update_id", for example "1700000000:42".
struct Watermark {
  std::uint64_t seconds = 0;
  std::int64_t update_id = 0;
};

// A member that is an integer JSON number within signed 64 bits.
std::optional<std::int64_t> json_i64(const Json* value) {
  return value ? vantrel::json_i64(*value) : std::nullopt;
}

// Seconds since 1970; 0 when "date" isn't a whole number from 0 on.
std::uint64_t message_date(const Json& message) {
  const auto date = json_i64(find_member(message, "date"));
  // The upper bound keeps the later multiplication by 1000 in telegram_message within range.
  return date && *date >= 0 && *date < std::numeric_limits<std::int64_t>::max() / 1000 ? static_cast<std::uint64_t>(*date) : 0;
}

// Malformed text counts as no mark at all, and check then starts over from its current time.
std::optional<Watermark> parse_watermark(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const auto colon = stored->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto seconds = parse_decimal_u64(std::string_view(*stored).substr(0, colon));
  auto id = telegram_integer(std::string_view(*stored).substr(colon + 1));
  if (!seconds || !id) return std::nullopt;
  return Watermark{*seconds, *id};
}

std::string watermark_text(const Watermark& mark) { return fmt::format("{}:{}", mark.seconds, mark.update_id); }

// The result refers into update or to the shared null value, so update must outlive it. A
// "channel_post" is returned whatever its JSON type, which is why check tests is_object()
// afterwards.
const Json& message_of(const Json& update) {
  static const Json kNone;
  const Json* message = find_member(update, "message");
  if (message && message->is_object()) return *message;
  const Json* post = find_member(update, "channel_post");
  return post ? *post : kNone;
}

std::optional<std::string> decimal_id(const Json* object) {
  if (!object) return std::nullopt;
  if (auto id = json_i64(find_member(*object, "id"))) return std::to_string(*id);
  return std::nullopt;
}

std::string lowered_trimmed(std::string_view text) { return unicode_lower(trim_unicode_space(text)); }

bool starts_with_prefix(const Json& message, std::string_view setting) {
  const std::string prefix = lowered_trimmed(setting);
  if (prefix.empty()) return true;
  std::string text = member_text(message, "text");
  if (text.empty()) text = member_text(message, "caption");
  const std::string lowered = lowered_trimmed(text);
  if (lowered.starts_with(prefix)) return true;
  if (!prefix.starts_with('/')) return false;
  std::string_view word = lowered;
  word = word.substr(0, word.find_first_of(" \t\n\r"));
  word = word.substr(0, word.find('@'));
  return word == prefix;
}

std::string strip_at(std::string text) {
  text.erase(0, text.find_first_not_of('@') == std::string::npos ? text.size() : text.find_first_not_of('@'));
  return text;
}

// Only a channel or supergroup with a username gets a link to the message itself: name "news" and
// id 12 give "news/12" after the link host. Otherwise the link opens the bot's chat, and without a
// bot name it is empty.
std::string message_link(const Json& message, const Json& chat, std::string_view bot_username) {
  const std::string type = member_text(chat, "type");
  if (type == "channel" || type == "supergroup") {
    const std::string name = strip_at(member_text(chat, "username"));
    const auto id = json_i64(find_member(message, "message_id"));
    if (!name.empty() && id && *id >= 1) return fmt::format("{}{}/{}", kTelegramLinkHost, name, *id);
  }
  const std::string bot = strip_at(std::string(bot_username));
  if (!bot.empty()) return "tg://resolve?domain=" + bot;
  return {};
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value ? *value : Json();
}

}  // namespace tg_trigger
}  // namespace

// After at most one sign the text must be all digits, with no spaces: "+-5" and "12a" give no
// value.
std::optional<std::int64_t> telegram_integer(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parsed unsigned because the smallest signed 64-bit value has a magnitude one above the
  // largest, 9223372036854775808 against 9223372036854775807.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // That magnitude has no positive signed form, so the minimum is returned directly instead of
    // being negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string telegram_chat_name(const Json& object) {
  const std::string joined = member_text(object, "first_name") + " " + member_text(object, "last_name");
  const std::string_view name = trim_unicode_space(joined);
  if (!name.empty()) return std::string(name);
  if (const Json* title = find_member(object, "title"); title && title->is_string()) return title->get<std::string>();
  if (const Json* user = find_member(object, "username"); user && user->is_string()) {
    return "@" + user->get<std::string>();
  }
  return {};
}

// Every record has the same keys, with null or empty text where the update has no value. A channel
// post without "from" therefore gives empty "from" and "fromName" and a null "username".
Json telegram_message(const Json& update, std::string_view bot_username) {
  using namespace tg_trigger;
  const Json& message = message_of(update);
  const Json chat = member_or_null(message, "chat");
  const Json* sender = find_member(message, "from");
  Json file_id, file_name, file_size;
  const Json* document = find_member(message, "document");
  const Json* photo = find_member(message, "photo");
  if (document && document->is_object()) {
    file_id = member_or_null(*document, "file_id");
    file_name = member_or_null(*document, "file_name");
    file_size = member_or_null(*document, "file_size");
  } else if (photo && photo->is_array() && !photo->empty()) {
    // Telegram lists a photo's sizes from small to large, so the last is the biggest. Photos carry
    // no file name, so one is made from the message id, such as "photo-42.jpg".
    file_id = member_or_null(photo->back(), "file_id");
    file_size = member_or_null(photo->back(), "file_size");
    file_name = "photo-" + member_or_null(message, "message_id").dump() + ".jpg";
  }
  std::string text = member_text(message, "text");
  if (text.empty()) text = member_text(message, "caption");
  const std::uint64_t date_ms = message_date(message) * 1000;
  const Json* chat_type = find_member(chat, "type");
  return Json{{"chat", decimal_id(&chat).value_or("")},
              {"chatTitle", telegram_chat_name(chat)},
              {"chatType", chat_type ? *chat_type : Json()},
              {"from", decimal_id(sender).value_or("")},
              {"fromName", sender ? telegram_chat_name(*sender) : std::string()},
              {"username", sender ? member_or_null(*sender, "username") : Json()},
              {"text", std::move(text)},
              {"messageId", member_or_null(message, "message_id")},
              {"link", message_link(message, chat, bot_username)},
              {"date", date_ms},
              {"fileId", std::move(file_id)},
              {"fileName", std::move(file_name)},
              {"fileSize", std::move(file_size)},
              {"change", "message"}};
}

// The memory key includes the account, so a trigger moved to another bot gets its own watermark.
TelegramMessageTrigger::TelegramMessageTrigger(const Json& settings, const TriggerContext& context)
    : key_(context.key),
      memory_key_("telegram/" + context.key + "/" + context.account.value_or("")),
      account_(context.account),
      settings_(settings),
      host_(context.host) {}

TelegramMessageTrigger::~TelegramMessageTrigger() {
  if (host_) host_->live_events_unsubscribe(key_);
}

std::expected<std::vector<Json>, StepError> TelegramMessageTrigger::check(std::uint64_t at_ms) {
  using namespace tg_trigger;
  if (!account_) return std::unexpected(step_problem(kTelegramNoAccount));
  auto batch = host_->live_events_subscribe(*account_, key_);
  if (!batch) return std::unexpected(step_problem(std::move(batch.error())));
  auto mark = parse_watermark(host_->memory_get(memory_key_));
  // Without a stored mark, reading starts at this check: at_ms 1700000000500 gives second
  // 1700000000, and messages from earlier seconds are passed over. The mark is stored at once
  // because the early return below skips the final write.
  const auto start_here = [&] {
    if (mark) return;
    mark = Watermark{at_ms / 1000, 0};
    host_->memory_put(memory_key_, watermark_text(*mark));
  };
  // The connection learns the bot before it reads any message: until then
  // there is nothing to pass on, and no way yet to know the user's own chat.
  if (batch->bot_identity.is_null()) {
    start_here();
    return std::vector<Json>{};
  }
  const std::string me_chat = member_text(batch->bot_identity, "meChat");
  const std::string bot_username = member_text(batch->bot_identity, "botUsername");
  const bool anyone = member_text(settings_, "from") == "anyone";
  // Returning before start_here means this path stores no first mark. It also guarantees a
  // non-empty me_chat for the sender test below, so a message without any id cannot match.
  if (!anyone && me_chat.empty()) return std::unexpected(step_problem(kTelegramLinkPhoneFirst));
  start_here();

  const std::string chats = member_text(settings_, "chats");
  const std::string starts_with = member_text(settings_, "startsWith");
  std::vector<Json> fresh;
  for (const Json& event : batch->events) {
    if (member_text(event, "envelopeType") != "telegram") continue;
    const std::int64_t update_id = json_i64(find_member(event, "update_id")).value_or(0);
    // Saved first, because the mark's id is overwritten for every Telegram event, including those
    // skipped below.
    const std::int64_t previous_id = mark->update_id;
    mark->update_id = update_id;
    const Json& message = message_of(event);
    const std::uint64_t date = message_date(message);
    // With the mark at 100:7, date 101 passes with any id, date 100 passes from id 8 on, and date
    // 99 does not pass.
    if (!(date > mark->seconds || (date == mark->seconds && update_id > previous_id))) continue;
    // Catches repeats that the mark lets by: for ids 5, 6, 5, 6 in one second, the repeated 5 sets
    // the mark's id back to 5, and the second 6 would pass again.
    if (std::find(recent_ids_.begin(), recent_ids_.end(), update_id) != recent_ids_.end()) continue;
    recent_ids_.push_back(update_id);
    if (recent_ids_.size() > kTelegramRecentIds) recent_ids_.pop_front();
    mark->seconds = date;
    if (!message.is_object()) continue;
    const Json* sender = find_member(message, "from");
    if (sender && bool_member(*sender, "is_bot") == true) continue;
    const std::string chat_type = member_text(member_or_null(message, "chat"), "type");
    // Channels pass as groups here, since only private chats are dropped. A setting other than
    // these two values keeps all chats.
    if (chats == "groups" && chat_type == "private") continue;
    if (chats == "private" && chat_type != "private") continue;
    if (!anyone) {
      // Channel posts may have no sender, so the chat's id stands in. Telegram gives a private
      // chat the user's own id, which is why meChat can be compared with a sender.
      auto sender_id = decimal_id(sender);
      if (!sender_id) {
        const Json chat = member_or_null(message, "chat");
        sender_id = decimal_id(&chat);
      }
      if (sender_id.value_or("") != me_chat) continue;
    }
    if (!starts_with_prefix(message, starts_with)) continue;
    fresh.push_back(telegram_message(event, bot_username));
  }
  // More than a check hands on wait for the next one.
  static const DeliveryCap cap("Telegram", kTelegramPerCheck);
  std::vector<Json> items = cap.take(*host_, memory_key_, std::move(fresh));
  // Stored after cap.take because the mark already covers everything in fresh; the other order
  // would mark messages as read before they were handed over. It is written even when nothing
  // passed the filters.
  host_->memory_put(memory_key_, watermark_text(*mark));
  return items;
}

std::unique_ptr<NodeTrigger> make_telegram_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<TelegramMessageTrigger>(settings, context);
}

// A real event passes through unchanged. With null input the step answers a made-up message marked
// "sample", so later steps still get a record to work on.
std::expected<StepOutput, StepError> telegram_message_trigger_run(RunContext& context, const Json&,
                                                                  const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  Json sample = {{"sample", true},         {"chat", ""},
                 {"chatTitle", ""},        {"chatType", "private"},
                 {"from", ""},             {"fromName", "You"},
                 {"text", "Remember to call the dentist"},
                 {"messageId", 0},         {"date", context.attempt_ms},
                 {"change", "message"}};
  return StepOutput{StepOutput::Output{std::move(sample)}};
}

}  // namespace vantrel::nodes
