/*
 * Answers the page's commands on recorded history: its extent and size, its retention, a timeline
 * and a single sample. They all go through the one connection in `history.reader`, holding its
 * lock while they query, so they take turns. Failures come back as the command's error, except in
 * read_history_info, which puts them in the `error` field of an otherwise complete answer.
 * set_retention ends with that same answer, so the page sees the new state at once.
 */
#include "history/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/history.hpp"
#include "history/reads.hpp"

namespace vantrel::history {
namespace {

using commands::Answer;
using commands::CommandInput;

// Picks the spans that overlap the range, ends included: for 100 to 200, a span 50 to 120 counts
// and one from 201 doesn't.
constexpr char kSpans[] =
    "SELECT from_ms, to_ms FROM background_spans\n"
    "  WHERE to_ms >= ?1 AND from_ms <= ?2 ORDER BY from_ms";
constexpr char kSetRetention[] =
    "INSERT INTO meta (key, value) VALUES ('retention_days', ?1)\n"
    "  ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The two times are set together or not at all; `error` may stand beside good numbers.
struct InfoRead {
  std::optional<std::string> error;
  std::optional<std::uint64_t> start_ms, end_ms;
  std::uint64_t size_bytes = 0;
};

// A statement that gives no row is an error here, not a zero.
std::expected<std::int64_t, std::string> single_integer(sql::Database& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(fmt::format("{} gave no row", sql));
  return stmt->integer(0);
}

std::expected<InfoRead, std::string> read_range_and_size(sql::Database& db) {
  InfoRead read;
  auto range = db.prepare("SELECT MIN(ts), MAX(ts) FROM samples");
  if (!range) return std::unexpected(range.error());
  auto row = range->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto low = range->optional_integer(0);
    if (!low) return std::unexpected(low.error());
    auto high = range->optional_integer(1);
    if (!high) return std::unexpected(high.error());
    // MIN and MAX give a row even over an empty table, with NULL in both columns; the times then
    // stay unset instead of reading as 0.
    if (*low && *high) {
      read.start_ms = sql::from_sql_time(**low);
      read.end_ms = sql::from_sql_time(**high);
    }
  }
  auto pages = single_integer(db, "PRAGMA page_count");
  if (!pages) return std::unexpected(pages.error());
  auto page_size = single_integer(db, "PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  // 1,000 pages of 4,096 bytes make 4,096,000. Pages emptied by deletes but still in the file
  // count too.
  read.size_bytes = sql::from_sql_time(*pages * *page_size);
  return read;
}

// A float as its shortest decimal, as f32_json writes it.
void append_f32(std::string& out, float value) {
  const OrderedJson number = f32_json(value);
  out += number.is_null() ? std::string("null") : format_double(number.get<double>());
}

// The lock on the read connection, or the sentence that stands for it.
std::expected<Guarded<std::optional<sql::Database>>::Lock, std::string> lock_reader(History& history) {
  // The connection stays locked for as long as the caller keeps the returned value, and pointers
  // into it are good only that long.
  auto lock = history.reader.lock();
  if (lock.poisoned()) return std::unexpected(std::string(kPoisonedLock));
  if (!lock->has_value()) return std::unexpected(history.reason.value_or(kHistoryUnavailable));
  return lock;
}

Answer set_retention(History& history, std::uint64_t asked) {
  // Clamped while still 64 bits wide: 0 becomes 1, and 4,294,967,296 becomes the maximum, where
  // narrowing first would have made it 0.
  const auto days = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(asked, 1, kMaxRetentionDays));
  {
    // This block gives the lock back before read_history_info below takes the same one.
    auto reader = lock_reader(history);
    if (!reader) return std::unexpected(reader.error());
    auto stmt = (**reader)->prepare(kSetRetention);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind(1, std::to_string(days)).run(); !ok) return std::unexpected(ok.error());
  }
  // Reached only once the database has taken the value, so a failed write leaves the number in
  // memory as it was. It is stored before the prune message goes out, so the new limit is in place
  // by then.
  history.retention->store(days);
  // The writer prunes at once; a writer that is gone changes nothing.
  if (history.sender) (void)history.sender->send(HistoryMessage{HistoryMessage::Prune{}});
  return read_history_info(history);
}

Answer timeline(History& history, std::uint64_t from_ms, std::uint64_t to_ms, std::uint64_t asked_points) {
  // Held to the end of the function, as `db` and the cached statement belong to the locked
  // connection.
  auto reader = lock_reader(history);
  if (!reader) return std::unexpected(reader.error());
  sql::Database& db = ***reader;
  // Only the upper end is capped; an asked 0 goes on to history_buckets unchanged.
  const auto points = static_cast<std::uint32_t>(std::min<std::uint64_t>(asked_points, kMaxTimelinePoints));
  auto buckets = history_buckets(db, from_ms, to_ms, points);
  if (!buckets) return std::unexpected(buckets.error());
  OrderedJson background = OrderedJson::array();
  auto spans = db.cached(kSpans);
  if (!spans) return std::unexpected(spans.error());
  (*spans)->bind(1, sql::to_sql_time(from_ms)).bind(2, sql::to_sql_time(to_ms));
  auto walked = (*spans)->each_row([&](sql::Statement& row) -> sql::Status {
    auto from = row.integer(0);
    if (!from) return std::unexpected(from.error());
    auto to = row.integer(1);
    if (!to) return std::unexpected(to.error());
    // Clipped to the range asked for: with 100 to 200, a span 50 to 120 is answered as [100, 120].
    background.push_back(OrderedJson::array(
        {std::max(sql::from_sql_time(*from), from_ms), std::min(sql::from_sql_time(*to), to_ms)}));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Written straight to text: up to 2,000 points, each not made a JSON
  // object first.
  std::string text = R"({"points":[)";
  // 96 bytes a point is an estimate that spares regrowing; longer text still fits, as the string
  // grows when needed.
  text.reserve(text.size() + buckets->size() * 96);
  for (std::size_t i = 0; i < buckets->size(); ++i) {
    const TimelinePoint& point = (*buckets)[i];
    text += i == 0 ? R"({"tsMs":)" : R"(,{"tsMs":)";
    text += std::to_string(point.t);
    text += R"(,"cpuPercent":)";
    append_f32(text, point.cpu);
    text += R"(,"memoryRatio":)";
    append_f32(text, point.mem);
    text += R"(,"netBps":)";
    text += std::to_string(point.net);
    text += '}';
  }
  text += R"(],"background":)";
  text += write_json(background);
  text += '}';
  return RawJson{std::move(text)};
}

Answer at(History& history, std::uint64_t ts_ms) {
  std::optional<collectors::MonitorSnapshot> found;
  {
    // The sample is moved out and the lock dropped before the JSON is built, so other history
    // commands don't wait for that.
    auto reader = lock_reader(history);
    if (!reader) return std::unexpected(reader.error());
    auto sample = sample_at(***reader, ts_ms, kNearestSampleMs);
    if (!sample) return std::unexpected(sample.error());
    found = std::move(*sample);
  }
  // Finding no sample is a successful answer of null; only a failed read is an error.
  if (!found) return RawJson{"null"};
  OrderedJson out = collectors::monitor_snapshot_json(*found);
  out["rest"] = collectors::snapshot_rest_json(found->rest);
  return raw_json(out);
}

}  // namespace

RawJson read_history_info(History& history) {
  InfoRead read;
  {
    auto lock = history.reader.lock();
    if (lock.poisoned()) {
      read.error = kPoisonedLock;
    } else if (!lock->has_value()) {
      read.error = history.reason.value_or(kHistoryUnavailable);
    } else if (auto got = read_range_and_size(**lock); !got) {
      read.error = got.error();
    } else {
      read = std::move(*got);
      // Set after the move, which replaces the whole struct: a readable history can still carry
      // the reason something else about it failed.
      read.error = history.reason;
    }
  }
  OrderedJson out = OrderedJson::object();
  // Tells whether there is a writer to send to, not whether the reads above worked, so times and a
  // size can come with `available` false.
  out["available"] = history.sender.has_value();
  out["error"] = or_null(read.error);
  out["path"] = history.path ? OrderedJson(history.path->string()) : OrderedJson(nullptr);
  out["startMs"] = or_null(read.start_ms);
  out["endMs"] = or_null(read.end_ms);
  out["retentionDays"] = history.retention->load();
  out["sizeBytes"] = read.size_bytes;
  out["rowIntervalMs"] = kRowIntervalMs;
  return raw_json(out);
}

void bind_history_commands(commands::CommandRegistry& registry) {
  const auto state = commands::state_param<History>("history");
  registry.bind("history_info", {{state}, [](CommandInput& input) -> Answer {
                  return read_history_info(input.state<History>(0));
                }});
  registry.bind("set_history_retention", {{state}, [](CommandInput& input) -> Answer {
                  return set_retention(input.state<History>(0), input.whole(0));
                }});
  // States and whole numbers are counted apart, each from 0: here the numbers 0, 1 and 2 are the
  // start, the end and the points asked for.
  registry.bind("history_timeline", {{state}, [](CommandInput& input) -> Answer {
                  return timeline(input.state<History>(0), input.whole(0), input.whole(1), input.whole(2));
                }});
  registry.bind("history_at", {{state}, [](CommandInput& input) -> Answer {
                  return at(input.state<History>(0), input.whole(0));
                }});
}

}  // namespace vantrel::history
