/*
 * Checks the catalogue of node kinds that pipelines are built from: that threads share one build
 * of it, which categories and kinds it holds and in what order, and how lookup by id behaves.
 * Further tests take single kinds through kind_of and compare their settings schema, ports,
 * suggestions and optional functions with expected tables. The long lists are exact, so adding,
 * removing or moving a kind or category means changing them here too. The first-build test needs a
 * process of its own, since the other tests build the catalogue as they use it.
 */
#include "pipelines/kinds/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/local/app_watch.hpp"

namespace vantrel::nodes {
namespace {

// Keeps the catalogue's own order, which is what the build order test compares.
std::vector<std::string> type_ids(const NodeCatalogue& catalogue) {
  std::vector<std::string> ids;
  for (const auto& kind : catalogue.types) ids.push_back(kind.type_id);
  return ids;
}

// A missing id fails the test but still returns a usable reference, to an empty spec, so the
// caller's further checks can run instead of dereferencing null. The reference is used after the
// handle from node_catalogue() is gone, so it counts on the catalogue staying alive.
const NodeSpec& kind_of(std::string_view type_id) {
  const NodeSpec* kind = node_catalogue()->find(type_id);
  EXPECT_NE(kind, nullptr) << type_id;
  static const NodeSpec none = build_node_spec("", "", NodeKind::empty);
  return kind ? *kind : none;
}

// Besides collecting the ids, this fails the test for a port that doesn't carry an account, so it
// suits account, provider and service boxes but not kinds with other port types.
std::vector<std::string> port_ids(const std::vector<Port>& ports) {
  std::vector<std::string> ids;
  for (const auto& port : ports) {
    EXPECT_EQ(port.data_type, PortType::account) << port.id;
    ids.push_back(port.id);
  }
  return ids;
}

// Eight threads ask at once in a process that has not built the catalogue
// yet; each must get the same one, complete.
[[noreturn]] void first_use_from_eight_threads() {
  constexpr int kThreads = 8;
  // The latch holds the threads until the eighth has arrived. Without it the first thread could
  // finish the build before the others start, and the race would go untested.
  std::latch start(kThreads);
  std::vector<const NodeCatalogue*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes to its own slot of a vector that was sized beforehand, so no lock is
      // needed; the slots are read after the joins.
      seen[i] = node_catalogue().get();
    });
  }
  for (auto& t : threads) t.join();
  const bool shared = std::all_of(seen.begin(), seen.end(), [&](const auto* c) { return c == seen[0]; });
  // The exit code carries the result to the parent process, as a failed expectation in here would
  // not be enough. It is 0 when the eight pointers are equal and the shared catalogue has as many
  // kinds as one built separately, which would catch a thread being handed a half-filled one.
  std::exit(shared && seen[0]->types.size() == build_node_catalogue().types.size() ? 0 : 1);
}

TEST(NodeCatalogue, ThreadsArrivingTogetherShareOneBuild) {
  // The threadsafe style runs the test in a fresh process, where no earlier
  // test has built the catalogue.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call has to end the process itself: returning normally would count as a failure, as would
  // an exit code other than 0.
  EXPECT_EXIT(first_use_from_eight_threads(), ::testing::ExitedWithCode(0), "");
}

// Compares ids and labels as pairs in sequence, so a swapped order fails as surely as a changed
// label. Jira has no category here although the next test expects its kinds in the catalogue, so
// having kinds doesn't by itself put a service among the categories.
TEST(NodeCatalogue, CategoriesInPickerOrderWithoutJira) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"local", "This computer"},
      {"logic", "Logic"},
      {"ai", "AI"},
      {"google", "Google"},
      {"microsoft", "Microsoft"},
      {"mail", "Email accounts"},
      {"asana", "Asana"},
      {"slack", "Slack"},
      {"telegram", "Telegram"},
      {"discord", "Discord"},
      {"github", "GitHub"},
      {"notion", "Notion"},
      {"todoist", "Todoist"},
      {"trello", "Trello"},
      {"linear", "Linear"},
      {"instagram", "Instagram"},
      {"whatsapp", "WhatsApp"},
      {"x", "X (Twitter)"},
      {"monitoring", "Cloud monitoring"},
      {"containers", "Containers"},
      {"websites", "Websites"},
      {"mcp", "MCP servers"},
      {"canvas", "Canvas"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& category : node_catalogue()->categories) {
    got.emplace_back(category.id, category.label);
    // No listed category may be flagged as coming or carry a note.
    EXPECT_FALSE(category.coming || category.note) << category.id;
  }
  EXPECT_EQ(got, expected);
}

// Builders of services that are not built yet add nothing, so these are
// the kinds so far, in build order.
TEST(NodeCatalogue, KindsInBuildOrder) {
  const std::vector<std::string> expected = {
      "core.empty",          "local.schedule.every", "local.schedule.daily", "local.folder.watch",
      "local.clipboard.changed", "local.file.move",  "local.file.read",      "local.file.write",
      "local.clipboard.set", "local.notify.desktop", "local.notify.feed", "local.notify.speak", "local.notify.sound",
      "local.cpu.high",     "local.machine.use",    "local.app.opened",   "local.connections.new", "logic.if",          "logic.approval",     "logic.delay",
      "logic.merge",       "google.provider",    "google.account",
      "google.gmail",      "google.drive",       "google.calendar",
      "gmail.trigger.new_email", "gmail.trigger.starred", "gmail.action.send", "gmail.action.reply",
      "gmail.action.forward", "gmail.action.draft", "gmail.action.label", "gmail.action.archive",
      "gmail.action.mark_read", "gmail.action.star", "gmail.action.attachments", "gmail.trigger.auto_reply",
      "drive.trigger.comment_docs", "drive.trigger.comment_sheets", "drive.trigger.comment",
      "drive.trigger.file_changed", "drive.action.reply_comment", "drive.action.resolve_comment",
      "drive.action.upload", "sheets.trigger.row", "sheets.action.append", "sheets.action.update", "sheets.action.find",
      "sheets.action.read", "docs.action.from_template", "docs.action.append", "docs.action.read",
      "calendar.trigger.event_changed", "calendar.trigger.starting_soon", "calendar.action.create_event",
      "calendar.action.find_free_time", "google.cloud",
      "gcloud.trigger.log_errors", "gcloud.trigger.new_error_kind", "gcloud.trigger.alert", "gcloud.trigger.health",
      "gcloud.action.read_logs",   "microsoft.azure", "azure.trigger.log_errors", "azure.trigger.new_error_kind",
      "azure.trigger.alert", "azure.trigger.health", "azure.action.read_logs", "aws.provider", "aws.account",
      "aws.trigger.log_errors", "aws.trigger.new_error_kind", "aws.trigger.alarm", "aws.trigger.health",
      "aws.action.read_logs", "dockerhub.provider", "dockerhub.account", "dockerhub.trigger.new_image",
      "dockerhub.trigger.tag_moved", "ghcr.provider", "ghcr.account", "ghcr.trigger.new_image",
      "ghcr.trigger.tag_moved", "gar.trigger.new_image", "gar.trigger.tag_moved", "acr.trigger.new_image",
      "acr.trigger.tag_moved", "ecr.trigger.new_image", "ecr.trigger.tag_moved", "oci.trigger.new_image",
      "oci.trigger.tag_moved", "cloudrun.trigger.deployed", "ecs.trigger.deployed", "aca.trigger.deployed",
      "microsoft.provider", "microsoft.account",
      "microsoft.outlook", "microsoft.calendar", "microsoft.onedrive",    "microsoft.todo",
      "outlook.trigger.new_email", "outlook.action.send", "outlook.action.reply", "outlook.action.forward",
      "outlook.action.draft", "outlook.action.move", "outlook.action.mark_read", "outlook.action.flag",
      "outlook.action.attachments", "outlook.trigger.auto_reply", "outlook.calendar.trigger.event_changed",
      "outlook.calendar.trigger.starting_soon", "outlook.calendar.action.create_event",
      "outlook.calendar.action.find_free_time", "mail.provider",
      "mail.account",      "mail.trigger.new_email", "mail.trigger.flagged", "mail.action.send", "mail.action.reply",
      "mail.action.forward", "mail.action.draft", "mail.action.mark_read", "mail.action.flag", "mail.action.move",
      "mail.action.archive", "mail.action.attachments", "fastmail.provider",  "fastmail.account",
      "fastmail.trigger.new_email", "fastmail.trigger.flagged", "fastmail.action.send", "fastmail.action.reply",
      "fastmail.action.forward", "fastmail.action.draft", "fastmail.action.mark_read", "fastmail.action.flag",
      "fastmail.action.move", "fastmail.action.archive", "fastmail.action.attachments",
      "onedrive.trigger.file", "onedrive.action.upload", "onedrive.action.download",
      "todo.trigger.task", "todo.action.create_task", "todo.action.complete_task",
      "asana.provider", "asana.account", "asana.tasks", "asana.trigger.new_task", "asana.trigger.task_completed",
      "asana.trigger.comment_added", "asana.trigger.assigned_to_me", "asana.trigger.due_soon",
      "asana.action.create_task", "asana.action.update_task", "asana.action.complete_task", "asana.action.add_comment",
      "asana.action.add_subtask", "asana.action.move_to_section", "asana.action.attach_file", "asana.trigger.quiet",
      "asana.trigger.past_due", "asana.action.set_status",
      "telegram.provider", "telegram.account", "telegram.messages", "telegram.trigger.message",
      "telegram.action.notify_phone", "telegram.action.send", "telegram.action.photo", "telegram.action.file",
      "telegram.action.download", "github.provider", "github.account", "github.trigger.new_issue",
      "github.trigger.new_pull_request", "github.trigger.new_release", "github.trigger.new_push",
      "github.action.create_issue", "github.action.comment", "github.action.add_labels", "github.action.close_issue",
      "notion.provider", "notion.account", "notion.trigger.new_item",
      "notion.action.create_item", "notion.action.append_text", "notion.action.update_item", "notion.action.comment",
      "notion.trigger.quiet", "notion.trigger.past_due", "notion.trigger.done", "notion.action.set_status",
      "todoist.provider", "todoist.account", "todoist.trigger.task",
      "todoist.action.create_task", "todoist.action.complete_task", "todoist.action.comment",
      "todoist.trigger.quiet", "todoist.trigger.past_due", "todoist.trigger.done", "todoist.action.set_status",
      "trello.provider",    "trello.account",
      "trello.trigger.card", "trello.trigger.moved", "trello.trigger.comment", "trello.action.create_card",
      "trello.action.comment", "trello.action.move_card", "trello.trigger.quiet", "trello.trigger.past_due",
      "trello.trigger.done", "trello.action.set_status", "jira.provider", "jira.account", "jira.action.comment",
      "jira.trigger.quiet", "jira.trigger.past_due", "jira.trigger.done", "jira.action.set_status",
      "linear.provider", "linear.account",
      "linear.action.comment", "linear.trigger.quiet", "linear.trigger.past_due", "linear.trigger.done",
      "linear.action.set_status", "instagram.provider", "instagram.account", "instagram.trigger.message",
      "instagram.trigger.comment", "instagram.action.reply", "instagram.action.reply_comment",
      "instagram.action.private_reply", "whatsapp.provider", "whatsapp.account", "whatsapp.action.template",
      "whatsapp.action.text", "x.provider", "x.account", "x.trigger.mention", "x.trigger.posts", "x.action.post",
      "x.action.reply", "web.http.request", "web.feed.new_item", "web.page.changed",
      "mcp.tool", "ai.summarize", "ai.draft_reply",
      "ai.classify",       "ai.extract_task",    "ai.extract_event",      "ai.ask",             "ai.translate",
      "ai.cloud",          "custom.script",     "core.note",          "core.group",
  };
  // Vector equality covers count, spelling and position together, so one kind inserted early makes
  // the two lists differ from there on.
  EXPECT_EQ(type_ids(*node_catalogue()), expected);
}

// Guards against loose matching: "core.not" is a prefix of a real id, "core.note " has a trailing
// space, and both must return null just as an empty or unknown id does.
TEST(NodeCatalogue, LookupIsByExactTypeId) {
  const auto& catalogue = *node_catalogue();
  EXPECT_EQ(catalogue.find(""), nullptr);
  EXPECT_EQ(catalogue.find("core.not_a_kind"), nullptr);
  EXPECT_EQ(catalogue.find("core.note "), nullptr);
  EXPECT_EQ(catalogue.find("core.not"), nullptr);
  // This has to stop the test on failure, because the next line dereferences the same lookup.
  ASSERT_NE(catalogue.find("core.note"), nullptr);
  EXPECT_EQ(catalogue.find("core.note")->name, "Note");
}

// These three kinds share the canvas category but have no function to run, validate, poll or
// trigger, so a pipeline has nothing to execute for them. Two of them stay hidden, and none
// suggests a next step.
TEST(CanvasKinds, OnlyTheNoteIsOfferedAndNoneRuns) {
  for (const char* id : {"core.empty", "core.note", "core.group"}) {
    const NodeSpec& kind = kind_of(id);
    EXPECT_EQ(kind.category, "canvas") << id;
    // The string_view makes this compare text; two plain char pointers would be compared by
    // address.
    EXPECT_EQ(kind.hidden, std::string_view(id) != "core.note") << id;
    EXPECT_FALSE(kind.run || kind.validate || kind.poll_interval || kind.make_trigger) << id;
    EXPECT_TRUE(kind.suggest_next.empty()) << id;
  }
  EXPECT_EQ(kind_of("core.note").config_schema.at("properties").at("text").at("maxLength"), 4000);
  EXPECT_EQ(kind_of("core.group").default_config, Json::parse(R"({"title":"Group","width":400.0,"height":240.0})"));
}

// A watcher without an app name must not be polled at all, so poll_interval returns no value
// rather than a default. A usable name gives 5,000 ms for opened apps and 10,000 ms for
// connections.
TEST(AppWatchKinds, CheckedOnlyOnceAnAppIsNamed) {
  struct Case {
    const char* settings;
    std::optional<std::uint64_t> app_ms;
    std::optional<std::uint64_t> connections_ms;
  };
  // The raw strings leave the escapes to the JSON parser, so the blank case really holds a space,
  // a tab and a wide ideographic space. It counts as empty, while " Zoom " still names an app. A
  // number, a missing key and null settings must be handled as "no name" without throwing.
  const std::vector<Case> cases = {
      {R"({"app":"zoom"})", 5'000, 10'000},          {R"({"app":" Zoom "})", 5'000, 10'000},
      {R"({"app":""})", std::nullopt, std::nullopt}, {R"({"app":" \t\u3000"})", std::nullopt, std::nullopt},
      {R"({"app":5})", std::nullopt, std::nullopt},  {R"({})", std::nullopt, std::nullopt},
      {R"(null)", std::nullopt, std::nullopt},
  };
  const NodeSpec& opened = kind_of("local.app.opened");
  const NodeSpec& connections = kind_of("local.connections.new");
  for (const auto& c : cases) {
    const Json settings = Json::parse(c.settings);
    EXPECT_EQ(opened.poll_interval(settings), c.app_ms) << c.settings;
    EXPECT_EQ(connections.poll_interval(settings), c.connections_ms) << c.settings;
    // Validation and polling have to agree: the one problem is reported exactly in the rows where
    // there is no interval. Testing app_ms is enough for both kinds, since each row has either
    // both intervals or neither.
    const std::vector<std::string> problems =
        c.app_ms ? std::vector<std::string>{} : std::vector<std::string>{kNameTheApp};
    EXPECT_EQ(opened.validate(settings), problems) << c.settings;
    EXPECT_EQ(connections.validate(settings), problems) << c.settings;
  }
  // The rows above compare against the constant, so they would still pass if its wording changed;
  // this line pins the text itself.
  EXPECT_EQ(std::string(kNameTheApp), "Name the app to watch.");
}

// What the final pass adds to the two watchers.
TEST(AppWatchKinds, FinishedByTheFinalPass) {
  const std::vector<std::string> next = {"local.notify.desktop", "telegram.action.notify_phone", "local.notify.feed",
                                         "local.notify.sound", "logic.if"};
  for (const char* id : {"local.app.opened", "local.connections.new"}) {
    const NodeSpec& kind = kind_of(id);
    EXPECT_EQ(kind.suggest_next, next) << id;
    const Json& app = kind.config_schema.at("properties").at("app");
    EXPECT_EQ(app.at("x-required"), true) << id;
    EXPECT_FALSE(app.contains("x-example")) << id;
    EXPECT_FALSE(kind.checks_service) << id;
    EXPECT_EQ(kind.listens, false) << id;
  }
  // Each output field of the connections watcher has to carry the private mark, so a field added
  // without one fails here. The app watcher's fields must have none.
  for (const auto& field : kind_of("local.connections.new").output_fields) {
    EXPECT_EQ(field.mark, PrivateKind::connections) << field.name;
  }
  for (const auto& field : kind_of("local.app.opened").output_fields) EXPECT_FALSE(field.mark) << field.name;
  // The derived field has to come last in the list. It is a readable form of the time in "at", and
  // it records that source so the two can be linked.
  const auto& when = kind_of("local.app.opened").output_fields.back();
  EXPECT_EQ(when.name, "when");
  // Checked with an assertion because the following lines read through the optional.
  ASSERT_TRUE(when.derived_from);
  EXPECT_EQ(when.derived_from->kind, DerivedTimeKind::easy);
  EXPECT_EQ(when.derived_from->from, "at");
}

// Provider boxes take nothing in; accounts hang below a provider; services
// below an account. Every port carries an account.
TEST(AccountTrees, BoxesConnectThroughAccountPorts) {
  struct Case {
    const char* type_id;
    NodeKind kind;
    const char* category;
    // Set for provider and account boxes and empty for the service rows. It can differ from the
    // category: Fastmail sits in the mail category but has "fastmail" as its provider.
    std::optional<std::string> provider;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {"google.provider", NodeKind::provider, "google", "google", {}, {"accounts"}},
      {"google.account", NodeKind::account, "google", "google", {"provider"}, {"services"}},
      {"google.gmail", NodeKind::service, "google", std::nullopt, {"account"}, {"gmail"}},
      {"google.drive", NodeKind::service, "google", std::nullopt, {"account"}, {"drive"}},
      {"google.calendar", NodeKind::service, "google", std::nullopt, {"account"}, {"calendar"}},
      {"microsoft.provider", NodeKind::provider, "microsoft", "microsoft", {}, {"accounts"}},
      {"microsoft.account", NodeKind::account, "microsoft", "microsoft", {"provider"}, {"services"}},
      {"microsoft.outlook", NodeKind::service, "microsoft", std::nullopt, {"account"}, {"service"}},
      {"microsoft.calendar", NodeKind::service, "microsoft", std::nullopt, {"account"}, {"service"}},
      {"microsoft.onedrive", NodeKind::service, "microsoft", std::nullopt, {"account"}, {"service"}},
      {"microsoft.todo", NodeKind::service, "microsoft", std::nullopt, {"account"}, {"service"}},
      {"mail.provider", NodeKind::provider, "mail", "mail", {}, {"accounts"}},
      {"mail.account", NodeKind::account, "mail", "mail", {"provider"}, {"account"}},
      {"fastmail.provider", NodeKind::provider, "mail", "fastmail", {}, {"accounts"}},
      {"fastmail.account", NodeKind::account, "mail", "fastmail", {"provider"}, {"account"}},
  };
  for (const auto& c : cases) {
    const NodeSpec& kind = kind_of(c.type_id);
    EXPECT_EQ(kind.kind, c.kind) << c.type_id;
    EXPECT_EQ(kind.category, c.category) << c.type_id;
    EXPECT_EQ(kind.provider, c.provider) << c.type_id;
    EXPECT_EQ(port_ids(kind.inputs), c.inputs) << c.type_id;
    EXPECT_EQ(port_ids(kind.outputs), c.outputs) << c.type_id;
    // These boxes have nothing to configure, so both the schema and the default settings must be
    // empty objects, not null or missing.
    EXPECT_EQ(kind.config_schema, Json::parse(R"({"type":"object","properties":{}})")) << c.type_id;
    EXPECT_EQ(kind.default_config, Json::object()) << c.type_id;
    // The boxes carry no scopes, costs or client needs of their own.
    EXPECT_TRUE(kind.scopes.empty() && !kind.poll_cost && !kind.cost && !kind.needs_own_client) << c.type_id;
    EXPECT_FALSE(kind.run || kind.validate || kind.poll_interval || kind.make_trigger) << c.type_id;
  }
  // Kinds defined by the cloud builders, not by the account trees.
  EXPECT_EQ(kind_of("google.account").suggest_next.back(), "google.cloud");
  EXPECT_EQ(kind_of("microsoft.account").suggest_next.back(), "microsoft.azure");
}

}  // namespace
}  // namespace vantrel::nodes
