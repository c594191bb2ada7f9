/*
 * Turns the example texts in field descriptions into typed JSON for trying out a step, and
 * supplies the host such a trial runs against. Dates in the examples are moved by one day offset,
 * the distance from a fixed example day to today, so they look current and keep their distances
 * from each other. example_values_text drives this field by field, while settings_in_words
 * describes what a step would do from its settings. TestHost forwards most calls to a real host,
 * answers some itself, and refuses requests for an account that was never chosen.
 */
#include "pipelines/kinds/examples.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_validation.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/time_helpers.hpp"

namespace vantrel::nodes {
namespace {

// Starts on Monday; the weekday arithmetic in shift_mail_date depends on that order.
constexpr std::array<std::string_view, 7> kWeekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Tells milliseconds from seconds by size: read as seconds this is past the year 5000, read as
// milliseconds it is in 1973. Timestamps near today therefore fall clearly on one side.
constexpr std::int64_t kMsSince1970Threshold = 100'000'000'000;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts one optional sign and digits, nothing else; a value too large for 64 bits gives none.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t value = 0;
  // std::from_chars reads a minus but not a plus, so a leading plus is stepped over.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first ten characters as YYYY-MM-DD.
std::optional<CivilDate> leading_date(std::string_view text) {
  // Checks the shape only, not whether month and day are in range. Whatever follows the tenth
  // character is left to the callers.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
    return std::nullopt;
  }
  CivilDate date;
  date.year = std::stoll(std::string(text.substr(0, 4)));
  date.month = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(5, 2))));
  date.day = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(8, 2))));
  return date;
}

// Goes through a day count so that month and year ends carry over: 2026-10-30 moved by 3 gives
// 2026-11-02. `rest`, usually a time, is appended unchanged.
std::string moved_date_text(const CivilDate& date, std::int64_t offset, std::string_view rest) {
  const CivilDate moved = civil_from_days(days_from_civil(date.year, date.month, date.day) + offset);
  return fmt::format("{:04}-{:02}-{:02}{}", moved.year, moved.month, moved.day, rest);
}

// "Tue, 27 Oct 2026 14:30:00 +0300" moved by whole days; none for any other text.
std::optional<std::string> shift_mail_date(std::string_view text, std::int64_t offset) {
  if (text.size() < 5 || text.substr(3, 2) != ", ") return std::nullopt;
  // The weekday must be a known one but is not compared with the date; the result gets a freshly
  // computed one.
  if (std::find(kWeekdays.begin(), kWeekdays.end(), text.substr(0, 3)) == kWeekdays.end()) return std::nullopt;
  std::string_view rest = text.substr(5);
  // Cuts the next word off `rest` and also tells whether a blank followed it, which separates
  // "more to come" from "end of text".
  auto take_word = [&]() {
    const std::size_t blank = rest.find(' ');
    std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return std::pair{word, blank != std::string_view::npos};
  };
  auto [day_text, more1] = take_word();
  if (!all_digits(day_text) || !more1) return std::nullopt;
  auto [month_text, more2] = take_word();
  auto month = std::find(kMonths.begin(), kMonths.end(), month_text);
  if (month == kMonths.end() || !more2) return std::nullopt;
  auto [year_text, more3] = take_word();
  // The year may be the last word, so unlike day and month it needs no blank after it.
  if (!all_digits(year_text)) return std::nullopt;
  const std::int64_t year = std::stoll(std::string(year_text));
  const auto month_number = static_cast<std::uint32_t>(month - kMonths.begin() + 1);
  const auto day = static_cast<std::uint32_t>(std::stoul(std::string(day_text)));
  const std::int64_t days = days_from_civil(year, month_number, day) + offset;
  const CivilDate moved = civil_from_days(days);
  // Day 0, 1 January 1970, was a Thursday, index 3 in kWeekdays, hence the 3. The second modulo
  // keeps earlier dates in range: day -4 gives -1, then 6, a Sunday.
  const std::string_view weekday = kWeekdays[static_cast<std::size_t>(((days + 3) % 7 + 7) % 7)];
  std::string out = fmt::format("{}, {} {} {:04}", weekday, moved.day, kMonths[moved.month - 1], moved.year);
  // Time and zone are carried over as text. The sample above moved by 5 days becomes "Sun, 1 Nov
  // 2026 14:30:00 +0300".
  if (more3) out += fmt::format(" {}", rest);
  return out;
}

// Guesses the JSON type of one value inside an object example. Anything that is not true, false or
// a plain whole number stays text, so "1.5" is a string.
Json typed_piece(std::string_view text) {
  if (text.empty()) return "";
  if (text == "true") return true;
  if (text == "false") return false;
  std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  // Up to 15 digits fit a 64-bit integer and are also exact as a double. A leading zero keeps the
  // piece as text, so a code like "007" does not lose its zeros.
  if (all_digits(digits) && digits.size() <= 15 && (digits == "0" || digits.front() != '0')) {
    return std::stoll(std::string(text));
  }
  return std::string(text);
}

// Splits on a comma followed by a blank only, so "a, b,c" gives "a" and "b,c". Empty text gives
// one empty piece, and the views point into `text`.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(", ");
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 2);
  }
}

// Reads "name: value" pairs separated by commas. "city: Paris, France, zip: 75001" becomes city
// "Paris, France" and zip 75001.
Json object_from_example(std::string_view example) {
  std::vector<std::pair<std::string, std::string>> members;
  for (std::string_view piece : split_pieces(example)) {
    const std::size_t colon = piece.find(": ");
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view() : trim_unicode_space(piece.substr(0, colon));
    if (colon != std::string_view::npos && !name.empty()) {
      members.emplace_back(std::string(name), std::string(piece.substr(colon + 2)));
    } else if (!members.empty()) {
      // A piece without a name belongs to the value before it, whose comma was part of the text.
      // With no member yet there is nothing to join, and the piece is dropped.
      members.back().second += fmt::format(", {}", piece);
    }
  }
  Json out = Json::object();
  // Types are settled only after the pieces are joined, so "size: 12, 5" stays the text "12, 5". A
  // repeated name keeps its last value.
  for (const auto& [name, value] : members) out[name] = typed_piece(trim_unicode_space(value));
  return out;
}

// Gives the example the JSON type its field kind promises. Text kinds return the example as
// written, blanks included; the other kinds work on the trimmed text.
Json value_from_example(const FieldDoc& doc, std::int64_t offset) {
  const std::string& written = doc.example;
  const std::string_view example = trim_unicode_space(written);
  switch (doc.kind) {
    case FieldKind::text:
      if (auto moved = shift_mail_date(example, offset)) return *moved;
      return written;
    case FieldKind::longText:
    case FieldKind::link:
    case FieldKind::email: return written;
    case FieldKind::time:
    case FieldKind::date:
      if (auto number = whole_number(example)) {
        const bool ms = *number >= kMsSince1970Threshold || *number <= -kMsSince1970Threshold;
        // Moves a numeric timestamp in its own unit: with an offset of 2, 1793100000 gains 172800
        // seconds, and 1793100000000 gains 172800000 milliseconds.
        return *number + offset * (ms ? 86'400'000 : 86'400);
      }
      if (auto moved = shift_iso_date_text(example, offset)) return *moved;
      return std::string(example);
    case FieldKind::number: {
      // Tried before strtod so that whole numbers stay integers in the JSON instead of becoming
      // doubles.
      if (auto number = whole_number(example)) return *number;
      const std::string text(example);
      char* end = nullptr;
      const double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
      // Empty text is tested first because `end` is still null then. Text with anything left over
      // after the number gives 0.
      if (text.empty() || end != text.c_str() + text.size()) return 0;
      // strtod also accepts "inf" and "nan" and overflows to infinity, none of which JSON can
      // write.
      if (!std::isfinite(value)) return nullptr;
      return value;
    }
    case FieldKind::yesNo: return example == "true";
    case FieldKind::list: {
      // With exceptions off, a failed parse yields a discarded value, which is not an array
      // either, so the one test below covers bad JSON and the wrong type.
      Json parsed = Json::parse(example, nullptr, false);
      if (parsed.is_array()) return parsed;
      Json out = Json::array();
      for (std::string_view piece : split_pieces(example)) {
        const std::string_view trimmed = trim_unicode_space(piece);
        // Split items are always strings: "1, 2" gives two texts, while the JSON form [1, 2] keeps
        // its numbers.
        if (!trimmed.empty()) out.push_back(std::string(trimmed));
      }
      return out;
    }
    case FieldKind::object: {
      Json parsed = Json::parse(example, nullptr, false);
      if (parsed.is_object()) return parsed;
      return object_from_example(example);
    }
  }
  return written;
}

// True when some dotted part is a number, as in "items.0.name"; a plus before the digits makes no
// difference.
bool names_a_list_item(std::string_view name) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (all_digits(part)) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Stores a value under a dotted name, creating the objects on the way: "file.name" ends up as
// `name` inside `file`.
void put_at_path(Json& object, std::string_view name, Json value) {
  Json* at = &object;
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string part(name.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*at)[part] = std::move(value);
      return;
    }
    Json& next = (*at)[part];
    // A value already in the way is replaced, because indexing text or a number by key would
    // throw. If `file` was text, storing "file.name" afterwards discards that text.
    if (!next.is_object()) next = Json::object();
    at = &next;
    name.remove_prefix(dot + 1);
  }
}

HttpError no_account_error() {
  HttpError error;
  error.message = kNoAccountChosen;
  error.refused_locally = true;
  return error;
}

}  // namespace

// Whole days from the example day to today's date in `zone`: 0 on that day, negative before it. It
// changes at local midnight, not at midnight UTC.
std::int64_t example_day_offset(std::uint64_t now_ms, const date::time_zone* zone) {
  const auto today = local_time_parts(static_cast<std::int64_t>(now_ms), zone);
  return days_from_civil(today.year, today.month, today.day) - days_from_civil(kExampleYear, kExampleMonth, kExampleDay);
}

std::int64_t example_day_offset(std::uint64_t now_ms) { return example_day_offset(now_ms, local_time_zone()); }

// Moves the first ten characters if they look like a date and keeps the rest, whatever it says:
// "2026-10-27 at noon" moved by 1 gives "2026-10-28 at noon".
std::optional<std::string> shift_example_date(std::string_view text, std::int64_t offset) {
  const auto date = leading_date(text);
  if (!date) return std::nullopt;
  return moved_date_text(*date, offset, text.substr(10));
}

std::optional<std::string> shift_iso_date_text(std::string_view text, std::int64_t offset) {
  const auto date = leading_date(text);
  // Stricter than shift_example_date: parse_date_time must accept the entire text, so a sentence
  // or identifier is not moved merely for its first ten characters.
  if (!date || !parse_date_time(text)) return std::nullopt;
  return moved_date_text(*date, offset, text.substr(10));
}

// Walks arrays and objects to the bottom and changes matching strings in place. Keys and numbers
// stay, so a numeric timestamp inside an example is not moved.
void shift_example_dates(Json& value, std::int64_t offset) {
  if (value.is_string()) {
    if (auto moved = shift_iso_date_text(value.get_ref<const std::string&>(), offset)) value = std::move(*moved);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) shift_example_dates(item, offset);
  }
}

Json example_values_text(const std::vector<FieldDoc>& fields, std::uint64_t now_ms) {
  // Taken once for all fields, so two related dates cannot drift apart.
  const std::int64_t offset = example_day_offset(now_ms);
  Json out = Json::object();
  for (const auto& doc : fields) {
    // A numbered part cannot be stored here: put_at_path makes only objects and would create a
    // member called "0" instead of a list item.
    if (doc.derived_from || names_a_list_item(doc.name)) continue;
    Json value;
    // Needed because the JSON text "null" is a valid example and looks the same as a `value` that
    // was not set.
    bool found = false;
    if (doc.example_json) {
      Json parsed = Json::parse(*doc.example_json, nullptr, false);
      if (!parsed.is_discarded()) {
        shift_example_dates(parsed, offset);
        value = std::move(parsed);
        found = true;
      }
    }
    // Also the way out when `example_json` does not parse.
    if (!found) value = value_from_example(doc, offset);
    put_at_path(out, doc.name, std::move(value));
  }
  // Runs last, as it is handed the output with the other fields' values already in place.
  easy_time_fields(fields, out);
  return out;
}

// A note that was given wins, even an empty one. Otherwise the output counts as a note only if a
// text `note` is its sole member.
std::optional<std::string> example_note(const std::optional<std::string>& note, const Json& output) {
  if (note) return note;
  if (output.is_object() && output.size() == 1 && output.contains("note") && output["note"].is_string()) {
    return output["note"].get<std::string>();
  }
  return std::nullopt;
}

// Fills gaps at the top level only. Missing, null, "" and 0 count as empty; false, empty lists and
// empty objects count as given and stay.
void fill_empty_members(Json& target, const Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [key, value] : source.items()) {
    auto it = target.find(key);
    const bool empty = it == target.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                       (it->is_number() && *it == 0);
    if (empty) target[key] = value;
  }
}

// Lists the schema's properties in display order. The pointers lead into `schema`, which must
// outlive the result and stay unchanged.
std::vector<std::pair<std::string, const Json*>> ordered_properties(const Json& schema) {
  std::vector<std::pair<std::string, const Json*>> out;
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return out;
  const Json& properties = schema["properties"];
  std::set<std::string, std::less<>> listed;
  if (auto order = schema.find("order"); order != schema.end() && order->is_array()) {
    for (const auto& key : *order) {
      if (!key.is_string()) continue;
      const auto& name = key.get_ref<const std::string&>();
      auto property = properties.find(name);
      // Unknown and repeated names in `order` are skipped: with properties a and b, the order b,
      // b, x gives b here, and the loop below adds a.
      if (property != properties.end() && listed.insert(name).second) out.emplace_back(name, &*property);
    }
  }
  for (const auto& [key, property] : properties.items()) {
    if (!listed.contains(key)) out.emplace_back(key, &property);
  }
  return out;
}

Json settings_in_words(const NodeSpec& kind, const std::vector<std::string>& not_chosen, const Json& settings,
                       const Json& input, bool has_account) {
  Json would_do = Json::object();
  const Json* properties = kind.config_schema.is_object() && kind.config_schema.contains("properties")
                               ? &kind.config_schema["properties"]
                               : nullptr;
  for (const auto& [key, property] : ordered_properties(kind.config_schema)) {
    const std::string label = property_title(properties, key);
    // Compares labels, not keys, and comes before the skip below, so a choice from a fixed list
    // that is still open gets reported too.
    if (std::find(not_chosen.begin(), not_chosen.end(), label) != not_chosen.end()) {
      would_do[label] = kNotChosen;
      continue;
    }
    // The type is tested first because value() throws on anything but an object.
    if (!property->is_object() || property->value("format", Json()) == Json("hidden") || property->contains("enum")) {
      continue;
    }
    if (!settings.is_object() || !settings.contains(key) || !settings[key].is_string()) continue;
    // Placeholders are filled from `input`, so the report shows final text; a setting that renders
    // to nothing but blanks is left out.
    std::string text = render_template(settings[key].get_ref<const std::string&>(), input);
    if (!trim_unicode_space(text).empty()) would_do[label] = std::move(text);
  }
  Json out = Json::object();
  out["dryRun"] = true;
  out["wouldDo"] = std::move(would_do);
  if (!has_account) out["account"] = kAccountNotChosen;
  return out;
}

// Wraps the real host for a trial. Forwarded calls have their real effect: clipboard, memory,
// trigger state and undo records are written for good.
TestHost::TestHost(std::shared_ptr<PipelineHost> real, std::shared_ptr<PipelinesStore> store, Clock& clock)
    : PipelineHost(std::move(store), clock), real_(std::move(real)) {}

std::expected<void, std::string> TestHost::notify_desktop(std::string_view title, std::string_view body) {
  return real_->notify_desktop(title, body);
}
// Answers with an error instead of forwarding, as `speak` does, so nothing appears in the feed
// during a trial.
std::expected<void, std::string> TestHost::show_in_feed(const FeedRunInfo&, std::string_view, const Json&,
                                                        const Json&, const Json&) {
  return std::unexpected(std::string(kNoFeedWindowsHere));
}
FeedNames TestHost::feed_state() { return {}; }
std::expected<void, std::string> TestHost::speak(std::string_view, std::string_view, std::string_view) {
  return std::unexpected(std::string(kNoReadingAloudHere));
}
std::expected<std::optional<std::string>, std::string> TestHost::play_sound(std::string_view name,
                                                                            std::string_view volume) {
  return real_->play_sound(name, volume);
}
void TestHost::sleep(std::chrono::milliseconds duration) { real_->sleep(duration); }
std::int64_t TestHost::clipboard_change_count() { return real_->clipboard_change_count(); }
std::optional<std::int64_t> TestHost::own_clipboard_write() { return real_->own_clipboard_write(); }
std::optional<std::string> TestHost::clipboard_read() { return real_->clipboard_read(); }
std::optional<platform::OutsideChange> TestHost::clipboard_outside_change() {
  return real_->clipboard_outside_change();
}
std::expected<void, std::string> TestHost::clipboard_write(std::string_view text) {
  return real_->clipboard_write(text);
}
ApprovalAnswer TestHost::request_approval(ApprovalRequest request) {
  return real_->request_approval(std::move(request));
}
// Does nothing, although request_approval is forwarded: an approval asked for in a trial gets no
// outcome or link through this host.
void TestHost::update_pending_entry(std::string_view, std::string_view, const PendingEntryUpdate&) {}
HttpAnswer TestHost::send_request(std::string_view account, HttpRequest request) {
  // kAccountNotChosen is a marker text, not an account, so the request stops here and never
  // reaches the real host. live_events_subscribe and mail_request make the same check.
  if (account == kAccountNotChosen) return std::unexpected(no_account_error());
  return real_->send_request(account, std::move(request));
}
std::optional<std::string> TestHost::memory_get(std::string_view key) { return real_->memory_get(key); }
void TestHost::memory_put(std::string_view key, std::string_view value) { real_->memory_put(key, value); }
const date::time_zone* TestHost::time_zone() { return real_->time_zone(); }
std::optional<MachineSample> TestHost::machine_sample() { return real_->machine_sample(); }
void TestHost::record_undo(std::string_view run_id, std::string_view node_id, UndoPayload payload) {
  real_->record_undo(run_id, node_id, std::move(payload));
}
std::expected<Json, std::string> TestHost::local_ai(const Json& request) { return real_->local_ai(request); }
std::expected<LiveEventBatch, std::string> TestHost::live_events_subscribe(std::string_view account,
                                                                           std::string_view key) {
  if (account == kAccountNotChosen) return std::unexpected(std::string(kNoAccountChosen));
  return real_->live_events_subscribe(account, key);
}
void TestHost::live_events_unsubscribe(std::string_view key) { real_->live_events_unsubscribe(key); }
WebFetchResult TestHost::web_fetch(WebRequest request) { return real_->web_fetch(std::move(request)); }
std::optional<ToolInfo> TestHost::mcp_tool_info(std::string_view server, std::string_view tool) {
  return real_->mcp_tool_info(server, tool);
}
McpAnswer TestHost::mcp_call(std::string_view server, std::string_view tool, Json arguments) {
  return real_->mcp_call(server, tool, std::move(arguments));
}
CloudSendOutcome TestHost::cloud_send(const CloudSendRequest& request) { return real_->cloud_send(request); }
void TestHost::watch_app(std::string_view key, std::string_view value) { real_->watch_app(key, value); }
void TestHost::unwatch_app(std::string_view key) { real_->unwatch_app(key); }
std::expected<std::vector<AppRemote>, std::string> TestHost::connections(std::string_view query) {
  return real_->connections(query);
}
SandboxOutcome TestHost::sandbox_run(const SandboxRequest& request) { return real_->sandbox_run(request); }
std::optional<std::string> TestHost::trigger_state_get(std::string_view key) { return real_->trigger_state_get(key); }
void TestHost::trigger_state_put(std::string_view key, const std::optional<std::string>& value) {
  real_->trigger_state_put(key, value);
}
std::optional<EmailList> TestHost::email_list(std::string_view id) { return real_->email_list(id); }
// No account is visible in a trial, whatever the id, and the list below is empty as well. Requests
// that name an account are still forwarded.
std::optional<AccountBrief> TestHost::account(std::string_view) { return std::nullopt; }
std::vector<AccountBrief> TestHost::accounts(std::string_view) { return {}; }
// Leaves stored trigger state where it is; trigger_state_get and trigger_state_put still reach the
// real one.
void TestHost::carry_trigger_state(std::string_view, std::string_view, std::string_view) {}
MailAnswer TestHost::mail_request(std::string_view account, Json operation) {
  if (account == kAccountNotChosen) return std::unexpected(MailFailure{kNoAccountChosen, false});
  return real_->mail_request(account, std::move(operation));
}
std::uint8_t TestHost::run_cancel_mark(std::string_view run_id) { return real_->run_cancel_mark(run_id); }
void TestHost::ai_queue_end(std::string_view run_id, bool drop_done) { real_->ai_queue_end(run_id, drop_done); }

}  // namespace vantrel::nodes
