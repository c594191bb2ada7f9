/*
 * Turns the cloud triggers' positions into JSON text and back, keeps their time maps bounded, and
 * reduces log messages to signatures. Reading parses the whole text first and then takes the
 * record field by field, stopping at the first error, so a caller gets a complete position or
 * none. A log position is also nested inside a health position, and both use the same reader and
 * writer for it. Pruning is a separate step from writing, and the caller runs it.
 */
#include "pipelines/nodes/cloud/positions.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::int64_t kSeenSpanMs = 360'000;
constexpr std::int64_t kKindsSpanMs = 2'592'000'000;
constexpr std::size_t kMaxEntries = 5000;
constexpr std::size_t kMaxSignatureChars = 300;

// A record read from a whole text: the value, then only white space.
template <class Record, class Read>
std::expected<Record, std::string> from_text(std::string_view text, Read read) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read(*value);
}

// A member that may be left out: its default when absent.
template <class T, class Read>
std::expected<T, std::string> or_default(const RecordReader& reader, std::size_t field, T fallback, Read read) {
  // Only an absent member gets the fallback. One that is present but unreadable still fails the
  // whole record.
  if (!reader.find(field)) return fallback;
  return read(field);
}

std::expected<AlertPos, std::string> read_alert_pos(const Json& value) {
  auto reader = RecordReader::open(value, "AlertPos", {"at", "open", "closed"}, 2, true);
  if (!reader) return std::unexpected(std::move(reader.error()));
  AlertPos pos;
  auto at = reader->i64(0);
  if (!at) return std::unexpected(std::move(at.error()));
  auto open = reader->i64_map(1);
  if (!open) return std::unexpected(std::move(open.error()));
  auto closed = or_default(*reader, 2, std::map<std::string, std::int64_t>(),
                           [&](std::size_t f) { return reader->i64_map(f); });
  if (!closed) return std::unexpected(std::move(closed.error()));
  return AlertPos{*at, std::move(*open), std::move(*closed)};
}

std::expected<HealthPos, std::string> read_health_pos(const Json& value) {
  auto reader = RecordReader::open(value, "HealthPos", {"healthy", "logs"}, 2, true);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto healthy = reader->bool_map(0);
  if (!healthy) return std::unexpected(std::move(healthy.error()));
  auto logs = read_log_pos(*reader->find(1));
  if (!logs) return std::unexpected(std::move(logs.error()));
  return HealthPos{std::move(*healthy), std::move(*logs)};
}

// Keys go through the JSON writer so that quotes, backslashes and control characters in them are
// escaped.
void write_text(std::string& out, std::string_view text) { out += write_json(Json(text)); }

template <class T>
void write_map(std::string& out, const std::map<std::string, T>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    write_text(out, key);
    out += ':';
    // std::to_string would turn a bool into 1 or 0, which is a JSON number and not the true or
    // false that the bool map stands for.
    if constexpr (std::is_same_v<T, bool>) {
      out += value ? "true" : "false";
    } else {
      out += std::to_string(value);
    }
  }
  out += '}';
}

// Compares before subtracting, because signed overflow is undefined: a value 5 above the minimum
// with a span of 10 gives the minimum itself. The span must not be negative, or the comparison
// could overflow.
std::int64_t minus_saturating(std::int64_t value, std::int64_t span) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  return value < kMin + span ? kMin : value - span;
}

// Entries older than `hw` - `span` go; of the rest, the `kMaxEntries` latest
// stay, ties kept in key order.
void prune_times(std::map<std::string, std::int64_t>& map, std::int64_t hw, std::int64_t span) {
  const std::int64_t limit = minus_saturating(hw, span);
  // The limit itself stays: with `hw` 1000000 and a span of 360000, an entry at 640000 is kept and
  // one at 639999 goes. Entries later than `hw` are kept too.
  std::erase_if(map, [limit](const auto& entry) { return entry.second < limit; });
  if (map.size() <= kMaxEntries) return;
  std::vector<std::pair<std::string, std::int64_t>> entries(map.begin(), map.end());
  // The entries come out of the map in key order, and only a stable sort keeps that order among
  // equal times. Latest first lets the resize below cut off the oldest.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  entries.resize(kMaxEntries);
  map = std::map<std::string, std::int64_t>(std::make_move_iterator(entries.begin()),
                                            std::make_move_iterator(entries.end()));
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\'' || c == U'`'; }

// Hyphens, dots, colons and underscores join a word, so a timestamp, version or dotted name counts
// as one word and shrinks to a single "#". It also means that "TypeError:" keeps its colon.
bool is_word_char(char32_t c) {
  if (c == U'-' || c == U'.' || c == U':' || c == U'_') return true;
  const auto point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(point);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A word with an ASCII digit stands for an identifier or a number.
void flush_word(std::u32string& word, std::string& out) {
  if (word.empty()) return;
  // One digit is enough to replace the whole word: "pod-7f3a" becomes "#", while "Timeout" becomes
  // "timeout". Digits of other scripts don't count here.
  if (std::any_of(word.begin(), word.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; })) {
    out += '#';
  } else {
    out += unicode_lower(scalars_utf8(word));
  }
  word.clear();
}

}  // namespace

std::expected<LogPos, std::string> read_log_pos(const Json& value) {
  // The numbers passed to the reader below are places in this list of names, and the array form is
  // read by the same places. Reordering the names would make stored arrays read into the wrong
  // fields.
  auto reader = RecordReader::open(value, "LogPos", {"hw", "seen", "since", "partial", "kinds"}, 2, true);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto hw = reader->i64(0);
  if (!hw) return std::unexpected(std::move(hw.error()));
  auto seen = reader->i64_map(1);
  if (!seen) return std::unexpected(std::move(seen.error()));
  auto since = or_default(*reader, 2, std::int64_t{0}, [&](std::size_t f) { return reader->i64(f); });
  if (!since) return std::unexpected(std::move(since.error()));
  auto partial = reader->flag(3);
  if (!partial) return std::unexpected(std::move(partial.error()));
  // "kinds" has to be optional, since the writer leaves it out when the map is empty.
  auto kinds = or_default(*reader, 4, std::map<std::string, std::int64_t>(),
                          [&](std::size_t f) { return reader->i64_map(f); });
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  return LogPos{*hw, std::move(*seen), *since, *partial, std::move(*kinds)};
}

std::expected<LogPos, std::string> log_pos_from_json(std::string_view text) {
  return from_text<LogPos>(text, read_log_pos);
}

std::expected<HealthPos, std::string> health_pos_from_json(std::string_view text) {
  return from_text<HealthPos>(text, read_health_pos);
}

std::expected<AlertPos, std::string> alert_pos_from_json(std::string_view text) {
  return from_text<AlertPos>(text, read_alert_pos);
}

// Appends to `out` and doesn't clear it, which lets a health position write its log position in
// the middle of its own text.
void write_log_pos(std::string& out, const LogPos& pos) {
  out += "{\"hw\":" + std::to_string(pos.hw) + ",\"seen\":";
  write_map(out, pos.seen);
  out += ",\"since\":" + std::to_string(pos.since) + ",\"partial\":" + (pos.partial ? "true" : "false");
  if (!pos.kinds.empty()) {
    out += ",\"kinds\":";
    write_map(out, pos.kinds);
  }
  out += '}';
}

std::string health_pos_to_json(const HealthPos& pos) {
  std::string out = "{\"healthy\":";
  write_map(out, pos.healthy);
  out += ",\"logs\":";
  write_log_pos(out, pos.logs);
  return out + "}";
}

std::string alert_pos_to_json(const AlertPos& pos) {
  std::string out = "{\"at\":" + std::to_string(pos.at) + ",\"open\":";
  write_map(out, pos.open);
  out += ",\"closed\":";
  write_map(out, pos.closed);
  return out + "}";
}

// Both limits are measured from `hw`, so move `hw` forward before calling this. Pruning against an
// old `hw` keeps more than needed.
void prune_log_pos(LogPos& pos) {
  prune_times(pos.seen, pos.hw, kSeenSpanMs);
  prune_times(pos.kinds, pos.hw, kKindsSpanMs);
}

// Writes the position as it stands, without pruning. A caller that wants the stored text bounded
// prunes first.
void save_log_pos(PipelineHost& host, std::string_view key, const LogPos& pos) {
  std::string text;
  write_log_pos(text, pos);
  host.memory_put(key, text);
}

// Walks the message once, collecting word characters and flushing the word at whatever ends it.
// For example, "User 'bob' not found (id=42)" gives "user <s> not found (id=#)".
std::string error_signature(std::string_view message) {
  const std::u32string chars = utf8_scalars(message);
  std::string out;
  std::u32string word;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (is_quote(c)) {
      flush_word(word, out);
      const auto close = chars.find(c, i + 1);
      // Jumps to the closing quote of the same kind, so other quote marks inside are skipped with
      // the text. Without a closing one, the rest of the message counts as quoted: "can't open"
      // gives "can<s>".
      i = close == std::u32string::npos ? chars.size() : close;
      out += "<s>";
    } else if (is_word_char(c)) {
      word.push_back(c);
    } else if (is_unicode_space(c)) {
      flush_word(word, out);
      // Drops leading white space and folds a run of it into one space, so messages that differ
      // only in spacing share a signature.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      flush_word(word, out);
      out += scalars_utf8(std::u32string(1, c));
    }
  }
  // The last word has nothing after it to flush it, so it is written here.
  flush_word(word, out);
  return truncate_with_ellipsis(trim_unicode_space(out), kMaxSignatureChars);
}

}  // namespace vantrel::nodes
