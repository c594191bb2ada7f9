/*
 * Checks how sample values written as text in field docs become JSON, with their dates moved by as
 * many days as the given time lies from the reference day, 27 October 2026. The helper example_of
 * wraps one sample in a one-field doc and passes a made-up noon as the present, so results don't
 * depend on when the tests run. Later tests cover nested names, exact JSON samples, notes, the
 * filling of blanks and the dry-run summary of a step's settings.
 */
#include "pipelines/kinds/examples.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/time_helpers.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::uint64_t kDayMs = 86'400'000;

// Noon UTC of the reference day plus `days`: the same local date in any
// zone within eleven hours of UTC.
std::uint64_t noon(std::int64_t days) {
  // The product stays signed until the cast, so noon(-3) can step back three days before the value
  // becomes unsigned.
  return static_cast<std::uint64_t>((days_from_civil(2026, 10, 27) + days) * static_cast<std::int64_t>(kDayMs)) +
         kDayMs / 2;
}

FieldDoc doc(std::string name, FieldKind kind, std::string example) {
  FieldDoc d;
  d.name = std::move(name);
  d.kind = kind;
  d.example = std::move(example);
  return d;
}

Json example_of(FieldKind kind, std::string example, std::int64_t days = 0) {
  return example_values_text({doc("v", kind, std::move(example))}, noon(days))["v"];
}

TEST(StepExamples, DatesKeepTheirDistanceFromToday) {
  EXPECT_EQ(example_of(FieldKind::time, "2026-10-27T11:30:00Z"), "2026-10-27T11:30:00Z");
  EXPECT_EQ(example_of(FieldKind::time, "2026-10-27T11:30:00Z", 1), "2026-10-28T11:30:00Z");
  EXPECT_EQ(example_of(FieldKind::time, "1793100600000", 1), 1793100600000 + 86'400'000);
  // Ten digits count as seconds, so a day adds 86,400 where the 13-digit value above gains
  // 86,400,000. The shift is the distance from the reference day, however far the sample itself
  // lies from it.
  EXPECT_EQ(example_of(FieldKind::date, "1700000000", 1), 1700000000 + 86'400);
  // Five days after Tuesday 27 October is Sunday 1 November: weekday, day and month change
  // together, while the clock time and +0300 stay.
  EXPECT_EQ(example_of(FieldKind::text, "Tue, 27 Oct 2026 14:30:00 +0300", 5), "Sun, 1 Nov 2026 14:30:00 +0300");
  EXPECT_EQ(example_of(FieldKind::text, "Tuesday, soon", 5), "Tuesday, soon");
  EXPECT_EQ(example_of(FieldKind::time, "11:29:12", 5), "11:29:12");
  EXPECT_EQ(example_day_offset(noon(-3), nullptr), -3);
  EXPECT_EQ(shift_example_date("2026-10-30 14:00", 3), "2026-11-02 14:00");
  EXPECT_EQ(shift_example_date("soon", 3), std::nullopt);
}

TEST(StepExamples, ValuesByKind) {
  EXPECT_EQ(example_of(FieldKind::list, "a, b, , c"), Json::array({"a", "b", "c"}));
  // A comma starts a new member only where a key and a colon follow. "blue" has neither, so it
  // stays in the text of tags.
  EXPECT_EQ(example_of(FieldKind::object, "name: Report, tags: red, blue, done: true, count: 12"),
            (Json{{"name", "Report"}, {"tags", "red, blue"}, {"done", true}, {"count", 12}}));
  // JSON numbers can't start with a zero, so 012 stays text and keeps its digits.
  EXPECT_EQ(example_of(FieldKind::object, "count: 012")["count"], "012");
  EXPECT_EQ(example_of(FieldKind::yesNo, "True"), false);
  EXPECT_EQ(example_of(FieldKind::yesNo, "true"), true);
  EXPECT_EQ(example_of(FieldKind::number, "n/a"), 0);
  EXPECT_EQ(example_of(FieldKind::number, "1.5"), 1.5);
}

TEST(StepExamples, PathsAndExactValues) {
  FieldDoc exact = doc("records", FieldKind::list, "one record");
  exact.example_json = R"([{"due":"2026-10-28"}])";
  FieldDoc broken = doc("broken", FieldKind::text, "fallback");
  broken.example_json = "{not json";
  // Dotted names build nested objects, so both "from" fields share one. The name with an index
  // adds nothing, not even an empty "items". Valid example_json wins over the text sample and has
  // its dates moved too, here from 28 to 30 October.
  const Json out = example_values_text({doc("from.name", FieldKind::text, "Ann"),
                                        doc("from.address", FieldKind::email, "ann@example.com"),
                                        doc("items.0.title", FieldKind::text, "skipped"), exact, broken},
                                       noon(2));
  EXPECT_EQ(out, (Json{{"from", {{"name", "Ann"}, {"address", "ann@example.com"}}},
                       {"records", Json::array({{{"due", "2026-10-30"}}})},
                       {"broken", "fallback"}}));
}

TEST(StepExamples, NotesAndFilling) {
  EXPECT_EQ(example_note(std::nullopt, Json{{"note", "nothing new"}}), "nothing new");
  EXPECT_EQ(example_note(std::nullopt, Json{{"note", "x"}, {"more", 1}}), std::nullopt);
  EXPECT_EQ(example_note(std::string("failed"), Json{{"note", "x"}}), "failed");

  // Zero and the empty string count as blank and are replaced; false and an empty list count as
  // answers and stay.
  Json target{{"zero", 0}, {"empty", ""}, {"off", false}, {"list", Json::array()}};
  fill_empty_members(target, Json{{"zero", 7}, {"empty", "x"}, {"off", true}, {"list", {1}}, {"new", "n"}});
  EXPECT_EQ(target, (Json{{"zero", 7}, {"empty", "x"}, {"off", false}, {"list", Json::array()}, {"new", "n"}}));
}

TEST(StepExamples, SettingsInWords) {
  NodeSpec kind = build_node_spec("s.post", "Post", NodeKind::action);
  kind.config_schema = {{"order", {"text", "channel"}},
                        {"properties",
                         {{"channel", {{"title", "Channel"}, {"format", "hidden"}}},
                          {"text", {{"title", "Message"}}},
                          {"mode", {{"enum", {"a", "b"}}}},
                          {"secret", {{"format", "hidden"}}},
                          {"blank", {{"title", "Blank"}}}}}};
  // "channel" has no value here, but its title is in the second argument, and it comes out as not
  // chosen. "mode" and "secret", which have no title, and "blank", which holds only a space, are
  // left out.
  const Json words = settings_in_words(kind, {"Channel"},
                                       {{"text", "Hi {{name}}"}, {"mode", "a"}, {"secret", "s"}, {"blank", " "}},
                                       {{"name", "Ann"}}, false);
  EXPECT_EQ(words, (Json{{"dryRun", true},
                         {"wouldDo", {{"Channel", "(not chosen)"}, {"Message", "Hi Ann"}}},
                         {"account", "(account not chosen)"}}));
}

}  // namespace
}  // namespace vantrel::nodes
