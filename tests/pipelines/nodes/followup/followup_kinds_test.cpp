// The follow-up and set-status kinds as records: golden files of the six
// services' kinds and the two set-status kinds, what the catalogue's final
// pass adds, their schemas under a general validator, and the poll interval.
#include "pipelines/nodes/followup/followup_kinds.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/final_pass.hpp"
#include "pipelines/nodes/followup/followup_services.hpp"
#include "pipelines/nodes/set_status/set_status_kinds.hpp"
#include "support/ajv.hpp"
#include "support/golden.hpp"
#include "support/task_services.hpp"

namespace vantrel::nodes {
namespace {

using testing::ScriptedFollowupSource;
using testing::UseFollowupSource;

// The records of the kinds, as the registry writes them. When they change on
// purpose, rewrite the file with
//   VANTREL_REWRITE_GOLDEN=1 build/tests/vantrel_tests --gtest_filter='FollowupKinds.*'
// and read the difference before committing it.
const std::filesystem::path kFollowupGolden =
    std::filesystem::path(VANTREL_TESTS_DIR) / "pipelines" / "nodes" / "followup" / "followup_kinds.golden.json";

// Stands in for the settings check the kind builders ask for. It finds nothing wrong, so the tests
// below look at what the builders themselves put in a record.
std::vector<std::string> no_followup_problems(const Json&) { return {}; }

// The six services' sources, with their limits, for as long as a test runs.
struct SixSources {
  // The last two numbers are the most open items a service may have and its shortest poll interval
  // in minutes. Both end up in the kinds' texts and choices, so this object has to exist before a
  // test calls all_kinds.
  SixSources() {
    const std::vector<std::tuple<const char*, const char*, std::size_t, std::uint32_t>> rows = {
        {"jira", "Jira", 150, 30},       {"asana", "Asana", 150, 30},     {"linear", "Linear", 150, 30},
        {"notion", "Notion", 150, 30},   {"trello", "Trello", 500, 15},   {"todoist", "Todoist", 150, 60},
    };
    for (const auto& [id, display, max_open, min_poll] : rows) {
      // Held by pointer so that a source keeps its address when the vector grows, because the
      // UseFollowupSource made at the end of the loop refers to it.
      auto& source = sources.emplace_back(std::make_unique<ScriptedFollowupSource>());
      source->id = id;
      source->display = display;
      source->max_open = max_open;
      source->min_poll = min_poll;
      uses.push_back(std::make_unique<UseFollowupSource>(*source));
    }
  }
  std::vector<std::unique_ptr<ScriptedFollowupSource>> sources;
  // Declared after sources so that it is destroyed first: the uses end while the sources they
  // refer to still exist.
  std::vector<std::unique_ptr<UseFollowupSource>> uses;
};

// The order here is the order of the records in the golden file, so moving a service changes that
// file even when no kind has changed. Notion's builder takes three checks where the others take
// one.
NodeSpecs all_kinds() {
  NodeSpecs kinds;
  for (NodeSpecs part : {jira_followup_kinds(no_followup_problems), asana_followup_kinds(no_followup_problems),
                         linear_followup_kinds(no_followup_problems),
                         notion_followup_kinds(no_followup_problems, no_followup_problems, no_followup_problems),
                         trello_followup_kinds(no_followup_problems), todoist_followup_kinds(no_followup_problems)}) {
    kinds.insert(kinds.end(), part.begin(), part.end());
  }
  kinds.push_back(todoist_set_status_kind());
  kinds.push_back(jira_set_status_kind());
  return kinds;
}

// Returns a reference into the list it is given, so the list must outlive the result; callers keep
// it in a variable. An unknown id records a failure and yields an empty record, which lets the
// caller's remaining expectations run.
const NodeSpec& built_kind(const NodeSpecs& kinds, std::string_view type_id) {
  for (const auto& kind : kinds) {
    if (kind.type_id == type_id) return kind;
  }
  ADD_FAILURE() << type_id << " was not built";
  static const NodeSpec none;
  return none;
}

std::vector<std::string> built_type_ids(const NodeSpecs& kinds) {
  std::vector<std::string> ids;
  for (const auto& kind : kinds) ids.push_back(kind.type_id);
  return ids;
}

TEST(FollowupKinds, RecordsMatchTheGoldenFile) {
  SixSources sources;
  OrderedJson records = OrderedJson::array();
  for (const auto& kind : all_kinds()) records.push_back(node_spec_json(kind));
  // The closing newline is part of the comparison.
  const std::string text = write_json_pretty(records) + "\n";
  // A run that rewrites the file has compared nothing, so it is reported as skipped and not as
  // passed.
  if (testing::rewrite_or_expect_golden(kFollowupGolden, text)) GTEST_SKIP() << "rewrote " << kFollowupGolden;
}

TEST(FollowupKinds, EachServiceGetsItsKindsWordsAndLimits) {
  SixSources sources;
  const NodeSpecs kinds = all_kinds();
  // Asana has no done kind, so two kinds are the complete list.
  EXPECT_EQ(built_type_ids(asana_followup_kinds(no_followup_problems)),
            (std::vector<std::string>{"asana.trigger.quiet", "asana.trigger.past_due"}));
  EXPECT_EQ(built_kind(kinds, "trello.trigger.done").name, "Card done (Trello)");
  EXPECT_EQ(built_kind(kinds, "jira.trigger.done").name, "Issue done (Jira)");
  EXPECT_NE(built_kind(kinds, "jira.trigger.quiet").description.find("Watches one issue, or every open one in a project "
                                                                  "(up to 150)"),
            std::string::npos);
  EXPECT_NE(built_kind(kinds, "trello.trigger.quiet").description.find("(up to 500)"), std::string::npos);
  EXPECT_NE(built_kind(kinds, "linear.trigger.done").description.find("Starts the pipeline when an issue in a team"),
            std::string::npos);

  auto every = [&](std::string_view id) { return built_kind(kinds, id).config_schema["properties"]["every"]["enum"]; };
  EXPECT_EQ(every("trello.trigger.quiet").front(), "15");
  EXPECT_EQ(every("todoist.trigger.done").front(), "60");
  EXPECT_EQ(every("jira.trigger.past_due").front(), "30");
  EXPECT_EQ(every("todoist.trigger.done").size(), 5u);
  for (const auto& kind : kinds) {
    if (kind.kind != NodeKind::trigger) continue;
    EXPECT_EQ(kind.default_config["every"], "60") << kind.type_id;
    EXPECT_EQ(kind.config_schema["required"], Json::array({"every"})) << kind.type_id;
    // Settings that a service adds have to go before these two, which close the form for each
    // trigger.
    const Json& order = kind.config_schema["order"];
    EXPECT_EQ(order[order.size() - 2], "every") << kind.type_id;
    EXPECT_EQ(order.back(), "privateText") << kind.type_id;
  }

  EXPECT_EQ(built_kind(kinds, "jira.trigger.quiet").default_config["sprint"], "none");
  EXPECT_EQ(built_kind(kinds, "linear.trigger.quiet").default_config["project"], "");
  // The quiet kind needs more rights than the past-due kind, which gets by with reading tasks.
  EXPECT_EQ(built_kind(kinds, "asana.trigger.quiet").scopes,
            (std::vector<std::string>{"tasks:read", "stories:read", "users:read"}));
  EXPECT_EQ(built_kind(kinds, "asana.trigger.past_due").scopes, std::vector<std::string>{"tasks:read"});
  // The quiet kind costs one more request per item, since it has to ask for comments; the done
  // kind has no such cost.
  EXPECT_EQ(built_kind(kinds, "notion.trigger.quiet").poll_cost->per_item, 1u);
  EXPECT_EQ(built_kind(kinds, "notion.trigger.done").poll_cost->per_item, 0u);
  EXPECT_EQ(built_kind(kinds, "notion.trigger.past_due").output_fields.back().name, "peopleProperty");
  EXPECT_EQ(built_kind(kinds, "notion.trigger.past_due").summary, "");
  EXPECT_EQ(built_kind(kinds, "todoist.trigger.quiet").summary, "{projectName}");

  // A scope setting's own condition stays beside the quiet kind's.
  const Json& trello_quiet = built_kind(kinds, "trello.trigger.quiet").config_schema["properties"];
  // Both conditions must hold: the setting shows only when a list marks an item as done and the
  // trigger watches a scope. If one replaced the other, the setting would appear where it means
  // nothing.
  EXPECT_EQ(trello_quiet["doneList"]["x-showIf"], (Json{{"doneWhen", "list"}, {"target", "scope"}}));
  EXPECT_EQ(trello_quiet["list"]["x-showIf"], (Json{{"target", "scope"}}));
  const NodeSpec& trello_done = built_kind(kinds, "trello.trigger.done");
  // A setting that is left out has to go from the properties, the defaults and the order alike, or
  // the order would name a setting that doesn't exist. doneList stays, because the done kind still
  // needs it.
  EXPECT_FALSE(trello_done.config_schema["properties"].contains("list"));
  EXPECT_FALSE(trello_done.default_config.contains("list"));
  EXPECT_EQ(std::count(trello_done.config_schema["order"].begin(), trello_done.config_schema["order"].end(), "list"),
            0);
  EXPECT_TRUE(trello_done.config_schema["properties"].contains("doneList"));
}

TEST(FollowupKinds, WordsTakeTheirArticleAndCapital) {
  EXPECT_EQ(with_article("issue"), "an issue");
  EXPECT_EQ(with_article("task"), "a task");
  // Only a small vowel brings "an"; a capital one doesn't count. The words are expected in small
  // letters, with the capital added separately.
  EXPECT_EQ(with_article("Issue"), "a Issue");
  EXPECT_EQ(with_article(""), "a ");
  EXPECT_EQ(capitalized("card"), "Card");
  // The escape takes exactly four hex digits, so the text is the sharp s followed by "eite".
  EXPECT_EQ(capitalized("\u00dfeite"), "SSeite");  // full mapping: one letter may become two
  EXPECT_EQ(capitalized(""), "");
}

TEST(FollowupKinds, TheFinalPassAddsThePhoneTheFeedAndSendsAs) {
  SixSources sources;
  NodeCatalogue catalogue;
  // Only two categories are listed, though the types of all six services go through the pass.
  catalogue.categories = {{"todoist", "Todoist", std::nullopt, std::nullopt}, {"jira", "Jira", std::nullopt, std::nullopt}};
  catalogue.types = all_kinds();
  finish_catalogue(catalogue);
  for (const auto& kind : catalogue.types) {
    if (kind.kind != NodeKind::trigger) continue;
    EXPECT_EQ(kind.suggest_next, (std::vector<std::string>{"local.notify.desktop", "telegram.action.notify_phone",
                                                           "local.notify.feed", "logic.if"}))
        << kind.type_id;
  }
  const NodeSpec& todoist = built_kind(catalogue.types, "todoist.action.set_status");
  // An ASSERT, because the next lines read the second input and would go past the end without it.
  ASSERT_EQ(todoist.inputs.size(), 2u);
  EXPECT_EQ(todoist.inputs[1].id, "via");
  EXPECT_EQ(todoist.inputs[1].label, "Sends as");
  EXPECT_EQ(todoist.links_from, "todoist.account");
  EXPECT_EQ(todoist.suggest_next, (std::vector<std::string>{"local.notify.desktop", "telegram.action.notify_phone"}));
  const NodeSpec& jira = built_kind(catalogue.types, "jira.action.set_status");
  // Jira's action keeps its single input: the "Sends as" input isn't given to every set-status
  // kind.
  EXPECT_EQ(jira.inputs.size(), 1u);
  // Of all the services here, only the kinds of Jira come out hidden.
  for (const auto& kind : catalogue.types) EXPECT_EQ(kind.hidden, kind.category == "jira") << kind.type_id;
}

TEST(FollowupKinds, EverySettingsSchemaAcceptsItsDefaults) {
  SixSources sources;
  Json cases = Json::array();
  const NodeSpecs kinds = all_kinds();
  for (const auto& kind : kinds) cases.push_back({{"schema", kind.config_schema}, {"settings", kind.default_config}});
  const std::vector<bool> verdicts = testing::ajv_verdicts(cases);
  ASSERT_EQ(verdicts.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_TRUE(verdicts[i]) << kinds[i].type_id;
}

TEST(FollowupKinds, PollIntervalIsEveryHeldToTheServicesRange) {
  // Columns are the setting in minutes, the service's minimum and the expected milliseconds. "15"
  // with a minimum of 30 is raised to 1,800,000, and "2880" is lowered to one day, 86,400,000.
  // Spaces and a single plus are accepted. What can't be read as whole minutes, including a number
  // too large and a JSON number instead of text, gives no interval at all rather than the nearest
  // limit.
  const std::vector<std::tuple<Json, std::uint32_t, std::optional<std::uint64_t>>> cases = {
      {"60", 30, 3'600'000},     {" 120 ", 30, 7'200'000}, {"+30", 30, 1'800'000}, {"15", 30, 1'800'000},
      {"15", 15, 900'000},       {"30", 60, 3'600'000},    {"2880", 30, 86'400'000}, {"", 30, std::nullopt},
      {"abc", 30, std::nullopt}, {"1.5", 30, std::nullopt}, {"-5", 30, std::nullopt}, {"+", 30, std::nullopt},
      {"++5", 30, std::nullopt}, {"99999999999", 30, std::nullopt}, {60, 30, std::nullopt},
  };
  for (const auto& [every, min, ms] : cases) {
    EXPECT_EQ(followup_poll_interval({{"every", every}}, min), ms) << every << " " << min;
  }
  EXPECT_EQ(followup_poll_interval(Json::object(), 30), std::nullopt);
  EXPECT_EQ(followup_poll_interval(Json::array(), 30), std::nullopt);

  SixSources sources;
  const NodeSpecs kinds = all_kinds();
  EXPECT_EQ(built_kind(kinds, "todoist.trigger.quiet").poll_interval({{"every", "30"}}), 3'600'000u);
  EXPECT_EQ(built_kind(kinds, "trello.trigger.quiet").poll_interval({{"every", "15"}}), 900'000u);
}

TEST(FollowupKinds, TheQuietKindsOwnCheckWantsALinkForOneTask) {
  // A text of spaces counts as empty. Anything else is accepted here without a look at its form,
  // and watching a scope needs no link.
  EXPECT_EQ(followup_validate({{"target", "one"}, {"task", " "}}), std::vector<std::string>{kWatchOneEmpty});
  EXPECT_EQ(followup_validate({{"target", "one"}, {"task", "https://x"}}), std::vector<std::string>{});
  EXPECT_EQ(followup_validate({{"target", "scope"}}), std::vector<std::string>{});
}

TEST(SetStatusKinds, ValidatesAskForAProjectAndAStatus) {
  const NodeSpec todoist = todoist_set_status_kind();
  // The defaults are incomplete on purpose of the check: both problems are reported together, the
  // project before the status.
  EXPECT_EQ(todoist.validate(todoist.default_config), (std::vector<std::string>{"Choose a project", "Choose the status"}));
  EXPECT_EQ(todoist.validate({{"project", "123"}, {"status", "s1"}}), std::vector<std::string>{});
  const struct {
    // A key begins with a letter and may go on with digits and underscores, in either case and
    // with spaces around it. "kan-1" looks like an issue's key and is refused. The status is
    // filled in for each row, so a problem can only come from the project.
    const char* project;
    bool good;
  } jira_projects[] = {{"KAN", true}, {"kan_2", true}, {" KAN ", true}, {"kan-1", false}, {"1KAN", false}, {"", false}};
  for (const auto& row : jira_projects) {
    const auto problems = jira_set_status_validate({{"project", row.project}, {"status", "3"}});
    EXPECT_EQ(problems.empty(), row.good) << row.project;
  }
  const NodeSpec jira = jira_set_status_kind();
  EXPECT_EQ(jira.config_schema["order"],
            Json::array({"task", "project", "status", "onlyForward", "confirm", "practice"}));
  // The statuses depend on the project, so their choices name it as the setting that has to come
  // first.
  EXPECT_EQ(jira.config_schema["properties"]["status"]["x-choices"],
            (Json{{"source", "jira"}, {"what", "statuses"}, {"after", {"project"}}}));
  EXPECT_NE(jira.description.find("Moves an issue"), std::string::npos);
  EXPECT_NE(todoist.description.find("Moves a task"), std::string::npos);
}

TEST(SetStatusKinds, ChoicesComeFromTheFirstSettingThatHasThem) {
  // "plain" is needed but has no choices, so it isn't listed. "nosource" has choices without a
  // source: it is listed as needed but can't supply the source.
  const Json properties = {
      {"plain", {{"type", "string"}, {"needed", true}}},
      {"nosource", {{"x-choices", {{"what", "x"}}}, {"needed", true}}},
      {"board", {{"x-choices", {{"source", "trello"}}}, {"needed", false}}},
      {"list", {{"x-choices", {{"source", "other"}}}, {"needed", true}}},
  };
  // The given order decides, not the properties. "board" is the first with a source and wins over
  // "list"; "missing" has no property and is passed over.
  const auto found = choices_source_and_needed({"plain", "nosource", "board", "list", "missing"}, properties);
  EXPECT_EQ(found.source, "trello");
  EXPECT_EQ(found.needed, (std::vector<std::string>{"nosource", "list"}));
  // Properties that aren't an object give a null source instead of failing.
  EXPECT_TRUE(choices_source_and_needed({"plain"}, Json::array()).source.is_null());
}

}  // namespace
}  // namespace vantrel::nodes
