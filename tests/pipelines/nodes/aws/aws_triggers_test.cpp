// The AWS triggers and steps with the host's memory and clock as the engine
// hands them over: the two log-error triggers and the read-logs step, the
// alarm trigger, the health trigger, and throttled checks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/aws/aws.hpp"
#include "pipelines/nodes/cloud/positions.hpp"
#include "aws_fake_host.hpp"

namespace vantrel::nodes {
namespace {

using testing::AwsFakeHost;
using testing::aws_http_error;

// Drives the AWS triggers and run steps against an in-memory host whose routes answer requests
// from lists that the tests fill. A test adds log lines, alarm changes or database states, moves
// the clock, calls check, and compares the returned items, the requests sent and the position text
// left in the host's memory. The order matters: a trigger's first check hands out nothing and only
// sets the baseline, so what a test wants reported is added or changed after it. The alarm and
// health fixtures extend the log fixture with one route of their own and share its clock, memory
// and captured diagnostic lines.
const Json kLogSettings{{"region", "eu-west-1"}, {"logGroup", "/aws/lambda/orders"}, {"severity", "ERROR"},
                        {"contains", ""}, {"every", "5"}};

// Holds the host and the log events that back the FilterLogEvents route. Triggers and run contexts
// made here share the one host, so a later trigger sees the memory an earlier one wrote.
class AwsTriggers : public ::testing::Test {
 protected:
  // Moves the clock far from zero first, so that times such as now() minus 31 days stay positive.
  // The diagnostic sink and the route both capture this, which ties them to the life of the
  // fixture.
  AwsTriggers() {
    host_->advance(1'700'000'000'000);
    set_diag_sink([this](std::string_view line) { lines_.emplace_back(line); });
    // FilterLogEvents over `events_`: from startTime on, pages of `limit`,
    // the token the index of the next event.
    host_->routes["FilterLogEvents"] = [this](const Json& body) -> std::expected<Json, HttpError> {
      std::vector<Json> matching;
      // Only startTime narrows the events. The route ignores filterPattern and contains no
      // severity logic, so when an info line is missing from a result, the code under test dropped
      // it. An event without a numeric timestamp passes whatever the start.
      for (const auto& e : events_) {
        if (!e.contains("timestamp") || !e["timestamp"].is_number() ||
            e["timestamp"].get<std::int64_t>() >= body["startTime"].get<std::int64_t>()) {
          matching.push_back(e);
        }
      }
      // The token is a plain index: with a limit of 1000, the first page covers events 0 to 999
      // and hands out the token 1000, where the next page begins.
      const std::size_t from = body.contains("nextToken") ? std::stoul(body["nextToken"].get<std::string>()) : 0;
      const std::size_t limit = body["limit"];
      Json page = Json::array();
      for (std::size_t i = from; i < matching.size() && i < from + limit; ++i) page.push_back(matching[i]);
      Json out{{"events", page}};
      // With endless_ set, a token is handed out even past the last event, where pages are empty.
      // A reader then stops only by its own page cap.
      if (from + limit < matching.size() || endless_) out["nextToken"] = std::to_string(from + limit);
      return out;
    };
  }
  // The sink is global and captures this, so it is replaced here; otherwise a diagnostic line
  // written after the test would reach a destroyed fixture.
  ~AwsTriggers() override { set_diag_sink({}); }

  std::int64_t now() { return host_->now(); }
  void later(std::int64_t ms) { host_->advance(ms); }
  // The node id is fixed, so two triggers of one kind with the same account use the same memory
  // key, for example aws-logs/pipe-1/node-1/acct-1. Passing nullopt as the account stands for a
  // trigger with no account connected.
  std::unique_ptr<NodeTrigger> trigger(MakeTriggerOperation make, Json settings,
                                       std::optional<std::string> account = "acct-1") {
    return make(settings, TriggerContext{"pipe-1/node-1", std::move(account), host_});
  }
  // For checks that must succeed. A failure is recorded with its message and returned as an empty
  // list, so it can't pass for a quiet check. Tests that expect an error call t->check directly.
  std::vector<Json> check(NodeTrigger& t) {
    auto items = t.check(static_cast<std::uint64_t>(now()));
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<Json>{};
  }
  // Without an id the event has no eventId, which makes the trigger recognise it by time and text
  // instead. The stream name holds slashes, brackets and a dollar sign so that the console link
  // has something to escape.
  void line(std::string message, std::int64_t at, std::optional<std::string> id = std::nullopt) {
    Json e{{"timestamp", at}, {"message", message}, {"logStreamName", "2026/10/27/[$LATEST]a1"}};
    if (id) e["eventId"] = *id;
    events_.push_back(std::move(e));
  }
  // attempt_ms is read from the clock once, so a context made before later() keeps the older time.
  RunContext run_context(std::optional<std::string> account = "acct-1") {
    RunContext context;
    context.account = std::move(account);
    context.host = host_;
    context.attempt_ms = static_cast<std::uint64_t>(now());
    return context;
  }
  // Unwraps a step that must have produced an output; a failed step is recorded and gives a null
  // Json, which the comparisons that follow then reject.
  Json output(const std::expected<StepOutput, StepError>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? std::get<StepOutput::Output>(result->result).value : Json();
  }

  std::shared_ptr<AwsFakeHost> host_ = std::make_shared<AwsFakeHost>();
  // Served in the order they were added, not by time, so a test can hand the code unsorted lines.
  std::vector<Json> events_;
  bool endless_ = false;
  std::vector<std::string> lines_;
};

// With no stored position the trigger sends no request. It writes the current time as both hw and
// since, with nothing seen, and later checks start from there.
TEST_F(AwsTriggers, FirstLogCheckReadsNothingAndStoresWhereItStands) {
  auto t = trigger(aws_log_errors_factory, kLogSettings);
  EXPECT_TRUE(check(*t).empty());
  EXPECT_TRUE(host_->sent().empty());
  EXPECT_EQ(host_->memory.at("aws-logs/pipe-1/node-1/acct-1"),
            fmt::format(R"({{"hw":{0},"seen":{{}},"since":{0},"partial":false}})", now()));
}

TEST_F(AwsTriggers, LinesOfOneKindComeAsOneWithTheirCount) {
  auto t = trigger(aws_log_errors_factory, kLogSettings);
  const std::int64_t start = now();
  // This line is older than the first check but inside the five-minute overlap that the second
  // check reads. It must stay out of the result, which is why the count below is 2 and not 3.
  line("ERROR early, before the first check", start - 1000, "e0");
  check(*t);
  later(300'000);
  // The two timeout lines differ only in their numbers (30 and 7 against 45 and 9), so they fall
  // into one kind, and the earlier one supplies the text. The second has no id on purpose.
  line("Timeout after 30s for id 7 error", now() - 2000, "e1");
  line("Timeout after 45s for id 9 error", now() - 1000);
  line("just info", now() - 500, "e3");
  auto items = check(*t);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["count"], 2);
  EXPECT_EQ(items[0]["text"], "Timeout after 30s for id 7 error");
  EXPECT_EQ(items[0]["firstSeen"], items[0]["time"]);
  EXPECT_EQ(items[0]["resource"], "orders");
  // The group and stream names are percent-encoded twice and then each percent sign becomes a
  // dollar sign: a slash goes to %2F, to %252F, to $252F. In the same way an opening bracket ends
  // as $255B and the dollar sign as $2524.
  EXPECT_EQ(items[0]["link"],
            "https://eu-west-1.console.aws.amazon.com/cloudwatch/home?region=eu-west-1#logsV2:log-groups/log-group/"
            "$252Faws$252Flambda$252Forders/log-events/2026$252F10$252F27$252F$255B$2524LATEST$255Da1");
  const auto reads = host_->sent("FilterLogEvents");
  // The first check sent nothing, so reads[0] belongs to the second check. It starts 300'000 ms
  // before the first check's time, which lets lines that arrive late still be found.
  EXPECT_EQ(reads[0].body["startTime"], start - 300'000);
  EXPECT_EQ(reads[0].body["filterPattern"],
            "?CRITICAL ?Critical ?critical ?FATAL ?Fatal ?fatal ?panic ?ERROR ?Error ?error ?Exception ?exception "
            "?Traceback ?\"Task timed out\" ?\"Runtime exited\"");
  // The overlapping read meets both lines again, by id and by time and text.
  later(300'000);
  EXPECT_TRUE(check(*t).empty());
}

TEST_F(AwsTriggers, TwelveKindsHandTenAndTheRestGoFirstNextTime) {
  auto t = trigger(aws_log_errors_factory, kLogSettings);
  check(*t);
  later(60'000);
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                          "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  // Words tell the kinds apart because numbers would not: error 1 and error 2 would count as the
  // same kind. The times rise by one millisecond, which fixes the order in which kinds are handed
  // out.
  for (std::size_t i = 0; i < words.size(); ++i) line("error " + words[i], now() - 1000 + static_cast<int>(i), "k" + std::to_string(i));
  auto first = check(*t);
  ASSERT_EQ(first.size(), 10u);
  // Only the last item handed out carries moreKinds: 12 kinds less the 10 returned leaves 2.
  EXPECT_EQ(first[9]["moreKinds"], 2);
  EXPECT_FALSE(first[8].contains("moreKinds"));
  later(60'000);
  auto second = check(*t);
  ASSERT_EQ(second.size(), 2u);
  // kilo is the eleventh word, so the held-back kinds come out in their original order, and the
  // ten already reported don't return although the read overlaps them.
  EXPECT_EQ(second[0]["text"], "error kilo");
  EXPECT_FALSE(second[1].contains("moreKinds"));
}

// Unlike the log-error trigger, this one reads on its first check, going back a full day to learn
// which kinds are already known. It still reports none of them.
TEST_F(AwsTriggers, NewKindLearnsTheLastDayAndForgetsAfterThirtyDays) {
  const std::string group = "/aws/lambda/orders";
  const std::int64_t day = 86'400'000;
  line("ERROR disk 1 full", now() - 2 * 3'600'000, "a");
  line("ERROR disk 2 full", now() - 60'000, "b");
  line("ERROR other thing", now() - 120'000, "c");
  auto t = trigger(aws_new_error_kind_factory, kLogSettings);
  EXPECT_TRUE(check(*t).empty());
  auto pos = log_pos_from_json(host_->memory.at("aws-kinds/pipe-1/node-1/acct-1"));
  ASSERT_TRUE(pos);
  // Three lines give two kinds, since disk 1 and disk 2 differ only in a number. Only two lines
  // are kept as seen: the two-hour-old one counts towards the kinds but lies too far back for an
  // overlapping read to meet it again.
  EXPECT_EQ(pos->kinds.size(), 2u);
  EXPECT_EQ(pos->seen.size(), 2u);
  EXPECT_EQ(host_->sent("FilterLogEvents")[0].body["startTime"], now() - day);

  // Stored kinds 31 and 29 days old.
  events_.clear();
  // The position is edited and written back to the host's memory, which the next check reads in
  // place of anything the trigger object remembers.
  pos->kinds[error_kind_key(group, "Exception old one")] = now() - 31 * day;
  pos->kinds[error_kind_key(group, "Exception recent one")] = now() - 29 * day;
  std::string text;
  write_log_pos(text, *pos);
  host_->memory["aws-kinds/pipe-1/node-1/acct-1"] = text;
  later(60'000);
  line("Exception old one", now() - 1000, "o1");
  line("Exception old one", now() - 900, "o2");
  line("Exception recent one", now() - 800, "r1");
  auto items = check(*t);
  // The 31-day-old kind has been forgotten, so its two lines come as one new item with count 2.
  // The 29-day-old kind is still known and stays silent.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "Exception old one");
  EXPECT_EQ(items[0]["count"], 2);
  EXPECT_EQ(items[0]["kind"], error_kind_key(group, "Exception old one"));
  auto after = log_pos_from_json(host_->memory.at("aws-kinds/pipe-1/node-1/acct-1"));
  // Meeting a known kind moves its stored time forward to the newest line, here now() - 800, so a
  // kind that keeps occurring is not forgotten thirty days after it was first met.
  EXPECT_EQ(after->kinds.at(error_kind_key(group, "Exception recent one")), now() - 800);
}

TEST_F(AwsTriggers, FiveFullPagesLeaveTheReadPartialAndRestartExactly) {
  auto t = trigger(aws_log_errors_factory, kLogSettings);
  check(*t);
  later(60'000);
  // The route now offers a further token with every page, so the count of 5 requests below is the
  // trigger's own cap and not the end of the data.
  endless_ = true;
  for (int i = 0; i < 5000; ++i) line("error number " + std::to_string(i), now() - 50'000 + i, "p" + std::to_string(i));
  auto items = check(*t);
  EXPECT_EQ(host_->sent("FilterLogEvents").size(), 5u);
  auto pos = log_pos_from_json(host_->memory.at("aws-logs/pipe-1/node-1/acct-1"));
  ASSERT_TRUE(pos);
  EXPECT_TRUE(pos->partial);
  // A read that was cut short stores the time of the last line it reached, not the time of the
  // check; storing the check time would skip whatever came after the cut.
  EXPECT_EQ(pos->hw, now() - 50'000 + 4999);
  host_->forget_sent();
  endless_ = false;
  later(60'000);
  check(*t);
  // After a partial read the next one starts exactly at the stored time, without the usual five
  // minutes of overlap. Otherwise a busy group could fill the five pages with lines already read
  // and never get ahead.
  EXPECT_EQ(host_->sent("FilterLogEvents")[0].body["startTime"], pos->hw);
}

TEST_F(AwsTriggers, ThrottledChecksWaitWithoutAsking) {
  // Pairs of the wait the service asked for and the wait the trigger keeps. 500 ms is raised to
  // one second, two days are cut to one day, and no stated wait becomes 60 seconds.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> waits = {
      {500, 1'000}, {2 * 86'400'000ull, 86'400'000}, {std::nullopt, 60'000}};
  for (const auto& [asked, held] : waits) {
    auto t = trigger(aws_log_errors_factory, kLogSettings);
    // Clearing the memory makes the next check a first one, which sends no request. The queued 429
    // is therefore met by the check after it and not used up early.
    host_->memory.clear();
    check(*t);
    host_->failures.push_back(aws_http_error(429, "Rate exceeded", asked));
    auto failed = t->check(static_cast<std::uint64_t>(now()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "CloudWatch Logs asked Vantrel to slow down: Rate exceeded");
    host_->forget_sent();
    // The host's clock stands still here; only the time passed to check moves. For the 500 ms
    // case, now + 990 repeats the earlier error without a request, and now + 1000 reads again and
    // clears wait_until.
    auto again = t->check(static_cast<std::uint64_t>(now()) + held - 10);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, failed.error().message);
    EXPECT_TRUE(host_->sent().empty());
    EXPECT_TRUE(t->check(static_cast<std::uint64_t>(now()) + held));
    EXPECT_FALSE(t->wait_until());
  }
  EXPECT_EQ(lines_.back(), "pipelines: AWS log check failed: CloudWatch Logs asked Vantrel to slow down: Rate exceeded");
}

TEST_F(AwsTriggers, SettingsFailuresAreNotRetriedAndCostNoRequest) {
  // The first region is refused for its capitals. The second is accepted once its spaces are
  // trimmed, so that case gets as far as the log group and fails on the space in its name.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"region", "EU-west-1"}, {"logGroup", "/x"}}, "Choose a region in this step's settings."},
      {Json{{"region", " eu-west-1 "}, {"logGroup", "my group"}}, "Choose a log group in this step's settings."}};
  for (const auto& [settings, message] : cases) {
    auto t = trigger(aws_log_errors_factory, settings);
    auto failed = t->check(static_cast<std::uint64_t>(now()));
    ASSERT_FALSE(failed);
    // Compares the whole error and not just its text, so a change to its other fields fails here
    // too. The trigger and the read step must give the same error for the same settings.
    EXPECT_EQ(failed.error(), (StepError{std::nullopt, message, false}));
    auto context = run_context();
    auto run = aws_read_logs_run(context, settings, Json());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), (StepError{std::nullopt, message, false}));
  }
  EXPECT_TRUE(host_->sent().empty());
  auto none = trigger(aws_log_errors_factory, kLogSettings, std::nullopt)->check(0);
  EXPECT_EQ(none.error().message, "No AWS account is connected to this trigger.");
}

TEST_F(AwsTriggers, ReadLogsPatternsLimitsAndPages) {
  struct Case {
    Json settings;
    Json pattern;  // null: none sent
    std::size_t limit;
  };
  // The limit sent is one more than max, so that an extra line reveals truncation: the default 50
  // gives 51, a max of 0 is raised to 1 and gives 2, and 1000 is cut to 200 and gives 201.
  const std::vector<Case> cases = {
      {Json{{"severity", "DEBUG"}, {"contains", " Timeout "}}, "\"Timeout\"", 51},
      {Json{{"severity", "INFO"}, {"contains", "say \"hi\""}}, Json(), 51},
      {Json{{"severity", "WARNING"}, {"contains", "disk"}, {"max", 0}},
       "?CRITICAL ?Critical ?critical ?FATAL ?Fatal ?fatal ?panic ?ERROR ?Error ?error ?Exception ?exception "
       "?Traceback ?\"Task timed out\" ?\"Runtime exited\" ?WARN ?Warn ?warn ?WARNING ?Warning ?warning",
       2},
      {Json{{"max", 1000}}, Json(), 201},
  };
  for (const auto& c : cases) {
    host_->forget_sent();
    Json settings{{"region", "eu-west-1"}, {"logGroup", "/ecs/web"}};
    settings.update(c.settings);
    auto context = run_context();
    Json out = output(aws_read_logs_run(context, settings, Json()));
    const auto sent = host_->sent("FilterLogEvents");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.contains("filterPattern") ? sent[0].body["filterPattern"] : Json(), c.pattern);
    EXPECT_EQ(sent[0].body["limit"], c.limit);
    EXPECT_EQ(sent[0].body["startFromHead"], false);
    // The output reports an absent pattern as an empty string, while the request leaves the field
    // out altogether.
    EXPECT_EQ(out["filterPattern"], c.pattern.is_null() ? Json("") : c.pattern);
    EXPECT_EQ(out["resource"], "/ecs/web");
  }

  // 201 matching lines with max 200: the first 200 kept, then sorted by time.
  events_.clear();
  for (int i = 0; i < 201; ++i) line("line " + std::to_string(i), now() - 10'000 + (i % 2 ? -i : i));
  events_.push_back({{"message", "no time"}});
  auto context = run_context();
  Json out = output(aws_read_logs_run(context, Json{{"region", "eu-west-1"}, {"logGroup", "/ecs/web"}, {"max", 200}}, Json()));
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["count"], 200);
  EXPECT_EQ(out["entries"][0]["text"], "line 199");
  EXPECT_EQ(out["entries"][199]["text"], "line 198");

  // Three full pages that never reach max: not truncated, no fourth page.
  events_.clear();
  endless_ = true;
  // A max of 10 asks for 11 lines a page. The route ignores the search text and returns all 30
  // lines, so the zero count shows that the step applies contains to the lines itself.
  for (int i = 0; i < 30; ++i) line("ERROR " + std::to_string(i), now() - 1000, "x" + std::to_string(i));
  host_->forget_sent();
  context = run_context();
  out = output(aws_read_logs_run(context,
                                 Json{{"region", "eu-west-1"}, {"logGroup", "/ecs/web"}, {"max", 10}, {"contains", "nothing"}},
                                 Json()));
  EXPECT_EQ(host_->sent("FilterLogEvents").size(), 3u);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_EQ(out["count"], 0);
  EXPECT_EQ(out["text"], "");
}

TEST_F(AwsTriggers, SeverityOfLines) {
  // When several levels fit, the highest wins, as Critical error shows. Timeouts count as errors
  // even where the word error is absent, and a line with no known word is INFO.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Error: connection reset", "ERROR"}, {"WARN disk 90%", "WARNING"}, {"Task timed out after 3.00 seconds", "ERROR"},
      {"TRACE enter", "DEBUG"},             {"started", "INFO"},          {"Critical error", "CRITICAL"},
      {"REPORT Status: timeout", "ERROR"}};
  for (const auto& [text, severity] : cases) EXPECT_EQ(severity_of_line(text), severity) << text;
  EXPECT_EQ(resource_of_log_group("/aws/lambda/orders"), "orders");
  // Only the Lambda prefix is cut from a group name; another group keeps its full path.
  EXPECT_EQ(resource_of_log_group("/ecs/web"), "/ecs/web");
  EXPECT_FALSE(severity_filter_pattern("INFO"));
  // Severity names are matched with their exact capitals, so the lower-case form gets no pattern.
  EXPECT_FALSE(severity_filter_pattern("warning"));
}

TEST_F(AwsTriggers, SampleRunAndPassOn) {
  auto context = run_context();
  auto none = aws_log_trigger_run(context, kLogSettings, Json());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No log line in the last 24 hours matches these settings.");
  EXPECT_EQ(host_->sent("FilterLogEvents")[0].body["limit"], 100);
  line("just info", now() - 1000, "i");
  line("TypeError: boom   ", now() - 500, "t");
  Json out = output(aws_log_trigger_run(context, kLogSettings, Json()));
  // The info line is passed over, and the trailing spaces of the matching one are trimmed.
  EXPECT_EQ(out["text"], "TypeError: boom");
  EXPECT_EQ(out["count"], 1);
  // Given an input, the run hands it on unchanged; only a null input, as in the calls above, makes
  // it look for a sample line.
  EXPECT_EQ(output(aws_log_trigger_run(context, kLogSettings, Json{{"x", 1}})), (Json{{"x", 1}}));
}

// Alarm history as CloudWatch keeps it.
class AwsAlarms : public AwsTriggers {
 protected:
  AwsAlarms() {
    host_->routes["DescribeAlarmHistory"] = [this](const Json& body) -> std::expected<Json, HttpError> {
      Json items = Json::array();
      for (const auto& r : history_) {
        // Timestamps and both dates are in seconds, with milliseconds as the fraction. Both ends
        // of the range are included, and an entry without a Timestamp is returned for any range.
        const double at = r.contains("Timestamp") && r["Timestamp"].is_number() ? r["Timestamp"].get<double>() : 0;
        if (!r.contains("Timestamp") || (at >= body["StartDate"].get<double>() && at <= body["EndDate"].get<double>())) {
          items.push_back(r);
        }
      }
      return Json{{"AlarmHistoryItems", items}};
    };
  }
  // Takes milliseconds like the rest of the tests and stores seconds. HistoryData is JSON written
  // into a string, so the code under test has to parse it a second time.
  void change(std::string name, std::string from, std::string to, std::int64_t at, std::string reason = "") {
    history_.push_back({{"AlarmName", name},
                        {"Timestamp", static_cast<double>(at) / 1000.0},
                        {"HistoryData", write_json(Json{{"oldState", {{"stateValue", from}}},
                                                        {"newState", {{"stateValue", to}, {"stateReason", reason}}}})}});
  }
  std::vector<Json> history_;
};

TEST_F(AwsAlarms, ChangesSinceTheLastCheckWithOverlap) {
  change("cpu", "OK", "ALARM", now() - 60'000, "Threshold crossed");
  auto t = trigger(aws_alarm_trigger_factory, Json{{"region", "eu-west-1"}, {"when", "both"}});
  // The change a minute ago is inside the ten minutes that the first check reads, yet it is not
  // reported. It becomes part of the baseline and stays silent in the next check as well.
  EXPECT_TRUE(check(*t).empty());
  const auto first_body = host_->sent("DescribeAlarmHistory")[0].body;
  EXPECT_EQ(first_body["StartDate"], static_cast<double>(now() - 600'000) / 1000.0);
  EXPECT_EQ(first_body["ScanBy"], "TimestampAscending");
  const std::int64_t previous = now();
  later(120'000);
  // Dated before the previous check but added after it. The overlap reaches back far enough to
  // find it, and it is reported because it was not among the changes already seen.
  change("late", "OK", "ALARM", previous - 240'000, "late arrival");
  change("cpu", "ALARM", "OK", now() - 1000, "");
  // Neither flap entry is reported: a move to INSUFFICIENT_DATA is not firing, and a return to OK
  // from there is not a recovery, since the alarm had not been firing.
  change("flap", "OK", "INSUFFICIENT_DATA", now() - 900);
  change("flap", "INSUFFICIENT_DATA", "OK", now() - 800);
  history_.push_back({{"AlarmName", "undated"}, {"HistoryData", write_json(Json{{"newState", {{"stateValue", "ALARM"}}}})}});
  auto items = check(*t);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "late");
  EXPECT_EQ(items[0]["summary"], "late arrival");
  EXPECT_EQ(items[1]["state"], "resolved");
  EXPECT_EQ(items[1]["severity"], "info");
  // An alarm change without a reason uses the alarm's name as its summary.
  EXPECT_EQ(items[1]["summary"], "cpu");
  EXPECT_EQ(items[2]["startedAt"], "");
  const auto pos = alarm_pos_from_json(host_->memory.at("aws-alarms/pipe-1/node-1/acct-1"));
  ASSERT_TRUE(pos);
  // An undated change is keyed with 0 in place of its time and remembered under the time of the
  // check. Since the route returns it for any range, this entry is what keeps the next check
  // empty.
  EXPECT_EQ(pos->seen.at("undated|0"), now());
  EXPECT_EQ(pos->at, static_cast<std::uint64_t>(now()));
  later(60'000);
  EXPECT_TRUE(check(*t).empty());
}

TEST_F(AwsAlarms, FiringOnlyNameFilterAndLinks) {
  // The filter is trimmed and ignores case, so it fits both API-errors and my-api. The second is
  // dropped because it went to OK and only firing changes are wanted.
  auto t = trigger(aws_alarm_trigger_factory, Json{{"region", "eu-west-1"}, {"when", "firing"}, {"nameContains", "  Api "}});
  check(*t);
  later(60'000);
  change("API-errors", "OK", "ALARM", now() - 3000);
  change("my-api", "ALARM", "OK", now() - 2000);
  change("checkout", "OK", "ALARM", now() - 1000);
  auto items = check(*t);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "API-errors");
  EXPECT_EQ(alarm_item("eu-west-1", "High CPU/web", "ALARM", std::nullopt, "")["link"],
            "https://eu-west-1.console.aws.amazon.com/cloudwatch/home?region=eu-west-1#alarmsV2:alarm/High%20CPU%2Fweb");
}

TEST_F(AwsAlarms, TwentyFiveChangesHandTwentyNowAndFiveNext) {
  auto t = trigger(aws_alarm_trigger_factory, Json{{"region", "eu-west-1"}});
  check(*t);
  later(60'000);
  // Starting at 100 keeps the names equally long, and the rising times fix the order. The first 20
  // are a100 to a119, so the rest must begin with a120.
  for (int i = 0; i < 25; ++i) change("a" + std::to_string(100 + i), "OK", "ALARM", now() - 30'000 + i);
  EXPECT_EQ(check(*t).size(), 20u);
  later(60'000);
  auto rest = check(*t);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0]["name"], "a120");
}

TEST_F(AwsAlarms, StoredPositionsThatDontReadStartOver) {
  // An unknown extra key is tolerated, and a position written as an array in field order is read
  // too.
  for (std::string stored : {R"({"at":1,"seen":{},"x":2})", R"([1,{}])"}) EXPECT_TRUE(alarm_pos_from_json(stored)) << stored;
  // Refused in turn: a missing field, text after the closing brace, a repeated key and a negative
  // time.
  for (std::string stored : {R"({"at":1})", R"({"at":1,"seen":{}} x)", R"({"at":1,"at":2,"seen":{}})", R"({"at":-1,"seen":{}})"}) {
    EXPECT_FALSE(alarm_pos_from_json(stored)) << stored;
  }
  // The seen keys are written in sorted order whatever order they were given in, so equal
  // positions give equal text.
  EXPECT_EQ(alarm_pos_to_json(AlarmPos{5, {{"b|2", 2}, {"a|1", 1}}}), R"({"at":5,"seen":{"a|1":1,"b|2":2}})");
}

TEST_F(AwsAlarms, RunAndValidate) {
  host_->routes["DescribeAlarms"] = [](const Json&) -> std::expected<Json, HttpError> {
    return Json{{"MetricAlarms", {{{"AlarmName", "disk"}, {"StateReason", ""}}}}};
  };
  auto context = run_context();
  // An alarm that is firing now is used as the sample, and its empty reason falls back to the
  // name. The run trims the region.
  Json out = output(aws_alarm_run(context, Json{{"region", " eu-west-1 "}}, Json()));
  EXPECT_EQ(out["summary"], "disk");
  EXPECT_EQ(out["state"], "firing");
  // The name filter rules out the disk alarm, so the run turns to the history, newest first. That
  // list is empty here, which leads to the error.
  auto none = aws_alarm_run(context, Json{{"region", "eu-west-1"}, {"nameContains", "cpu"}}, Json());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No alarm changed state in the last 7 days.");
  EXPECT_EQ(host_->sent("DescribeAlarmHistory").back().body["ScanBy"], "TimestampDescending");
  EXPECT_EQ(aws_alarm_validate(Json{{"region", "Frankfurt"}}),
            std::vector<std::string>{"\u201cFrankfurt\u201d isn't an AWS region"});
  EXPECT_EQ(aws_alarm_validate(Json::object()), std::vector<std::string>{"Choose a region"});
  // Validation judges the region as typed: the leading space is refused here, although the run
  // above accepts a padded region.
  EXPECT_EQ(aws_alarm_validate(Json{{"region", " eu-west-1"}}),
            std::vector<std::string>{"\u201c eu-west-1\u201d isn't an AWS region"});
}

// Adds a database listing to the log fixture. The states sit in a map, so databases are listed by
// id and the order of the items is predictable.
class AwsHealth : public AwsTriggers {
 protected:
  AwsHealth() {
    host_->routes["DescribeDBInstances"] = [this](const Json&) -> std::expected<Json, HttpError> {
      Json list = Json::array();
      for (const auto& [id, status] : databases_) list.push_back({{"DBInstanceIdentifier", id}, {"DBInstanceStatus", status}});
      return Json{{"DescribeDBInstancesResponse", {{"DescribeDBInstancesResult", {{"DBInstances", {{"DBInstance", list}}}}}}}};
    };
  }
  std::map<std::string, std::string> databases_;
};

TEST_F(AwsHealth, TransitionsBetweenChecks) {
  const Json settings{{"region", "eu-west-1"}, {"service", "rds"}, {"resource", "*"}};
  // Two databases are already failing at the first check. That is the baseline, so neither is
  // reported.
  databases_ = {{"a", "failed"}, {"b", "available"}, {"c", "failed"}};
  auto t = trigger(aws_health_trigger_factory, settings);
  EXPECT_TRUE(check(*t).empty());
  auto quiet = trigger(aws_health_trigger_factory, Json{{"region", "eu-west-1"}, {"service", "rds"}, {"recovered", false}});
  later(60'000);
  // Covers the possible moves at once: a recovers, b breaks, c stays broken, d appears broken and
  // e appears healthy. Only a, b and d give an item.
  databases_ = {{"a", "available"}, {"b", "storage-full"}, {"c", "failed"}, {"d", "failed"}, {"e", "available"}};
  auto items = check(*t);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "database a recovered");
  EXPECT_EQ(items[0]["summary"], "database a is available again");
  EXPECT_EQ(items[0]["state"], "resolved");
  EXPECT_EQ(items[1]["name"], "database b is unhealthy");
  EXPECT_EQ(items[1]["summary"], "database b is storage-full");
  EXPECT_EQ(items[1]["link"], "https://eu-west-1.console.aws.amazon.com/rds/home?region=eu-west-1#database:id=b");
  EXPECT_EQ(items[2]["resourceId"], "d");
  auto pos = health_pos_from_json(host_->memory.at("aws-health/pipe-1/node-1/acct-1"));
  EXPECT_EQ(pos->healthy, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", false}, {"d", false}, {"e", true}}));

  later(60'000);
  // b recovers, but this trigger has recoveries switched off, so nothing is handed out. The
  // position is still updated, and the databases that are gone are dropped from it.
  databases_ = {{"b", "available"}};
  EXPECT_TRUE(check(*quiet).empty());
  EXPECT_EQ(health_pos_from_json(host_->memory.at("aws-health/pipe-1/node-1/acct-1"))->healthy,
            (std::map<std::string, bool>{{"b", true}}));

  // An unreadable position counts as none, so this is a first check again and z is not reported,
  // whereas d, new and failed beside a valid position, was.
  host_->memory["aws-health/pipe-1/node-1/acct-1"] = "not json";
  databases_ = {{"z", "failed"}};
  EXPECT_TRUE(check(*t).empty());
}

TEST_F(AwsHealth, UnknownServiceAndThrottling) {
  auto t = trigger(aws_health_trigger_factory, Json{{"region", "eu-west-1"}, {"service", "EC2"}});
  auto failed = t->check(static_cast<std::uint64_t>(now()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Vantrel doesn't know the service \u201cEC2\u201d.");
  EXPECT_EQ(lines_.back(), "pipelines: AWS health check failed: Vantrel doesn't know the service \u201cEC2\u201d.");
  auto rds = trigger(aws_health_trigger_factory, Json{{"region", "eu-west-1"}, {"service", "rds"}});
  // The first health check already sends a request, so the 429 meets it at once. The 30 seconds
  // asked for are kept as they are.
  host_->failures.push_back(aws_http_error(429, "Rate exceeded", 30'000));
  auto slow = rds->check(static_cast<std::uint64_t>(now()));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "AWS asked Vantrel to slow down: Rate exceeded");
  EXPECT_EQ(slow.error().wait, 30'000u);
}

TEST_F(AwsHealth, RunPicksTheFirstUnhealthyAndValidateNamesProblems) {
  databases_ = {{"a", "available"}, {"b", "failed"}};
  auto context = run_context();
  Json out = output(aws_health_run(context, Json{{"region", "eu-west-1"}, {"service", "rds"}}, Json()));
  EXPECT_EQ(out["resourceId"], "b");
  // With nothing unhealthy, the first resource serves as the sample; with no resource at all, the
  // run fails.
  databases_ = {{"a", "available"}, {"b", "available"}};
  out = output(aws_health_run(context, Json{{"region", "eu-west-1"}, {"service", "rds"}}, Json()));
  EXPECT_EQ(out["resourceId"], "a");
  databases_.clear();
  EXPECT_EQ(aws_health_run(context, Json{{"region", "eu-west-1"}, {"service", "rds"}}, Json()).error().message,
            "Nothing to watch here: is the resource still there?");
  host_->routes["ListFunctions"] = [](const Json&) -> std::expected<Json, HttpError> { return Json{{"Functions", Json::array()}}; };
  EXPECT_EQ(aws_health_run(context, Json{{"region", "eu-west-1"}, {"service", "lambda"}}, Json()).error(),
            (StepError{std::nullopt, "Nothing crashed or failed here in the last hour.", false}));
  EXPECT_EQ(aws_health_run(context, Json{{"region", "eu-west-1"}, {"service", "EC2"}}, Json()).error().message,
            "Choose a service in this step's settings.");
  host_->forget_sent();
  // An input is passed on before the settings are looked at: they are empty here, yet there is no
  // error and no request.
  EXPECT_EQ(output(aws_health_run(context, Json::object(), Json{{"in", 1}})), (Json{{"in", 1}}));
  EXPECT_TRUE(host_->sent().empty());

  EXPECT_EQ(aws_health_validate(Json{{"region", "eu-west-1"}, {"service", "EC2"}, {"resource", "*"}}),
            std::vector<std::string>{"Vantrel doesn't know the service \u201cEC2\u201d"});
  EXPECT_EQ(aws_health_validate(Json::object()),
            (std::vector<std::string>{"Choose a region", "Choose a service", "Choose a resource"}));
  // A region of spaces is reported twice, as not chosen and as not a region. Missing choices come
  // first in the list and malformed values after them.
  EXPECT_EQ(aws_health_validate(Json{{"region", "   "}, {"resource", "*"}}),
            (std::vector<std::string>{"Choose a region", "Choose a service", "\u201c   \u201d isn't an AWS region"}));
  EXPECT_EQ(aws_log_validate(Json{{"region", "us-east-1"}, {"logGroup", "   "}}),
            std::vector<std::string>{"Choose a log group"});
}

}  // namespace
}  // namespace vantrel::nodes
