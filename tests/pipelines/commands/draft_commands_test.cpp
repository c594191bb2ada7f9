#include "pipelines/commands/draft_commands.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "commands/dispatcher.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/exchange/export.hpp"
#include "pipelines/exchange/import.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/database.hpp"
#include "platform/ipc.hpp"
#include "platform/keychain.hpp"
#include "support/exchange_kinds.hpp"
#include "support/fake_app.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/page_commands.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

Node draft_node(std::string id, std::string type, Json config = Json::object(), NodeKind kind = NodeKind::action) {
  Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.config = std::move(config);
  return n;
}

Slot account_slot(std::string id, std::string provider, std::vector<std::string> nodes) {
  return Slot{std::move(id), Need{Need::Account{std::move(provider)}}, std::move(nodes), 0};
}

class DraftCommands : public ::testing::Test {
 protected:
  DraftCommands() {
    state_->store = store_.shared();
    state_->engine.catalogue = testing::exchange_kinds();
    state_->accounts = std::make_shared<AccountService>(
        store_.shared(), SecretStore(std::make_shared<Keychain>(backend_)), find_provider,
        [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; }, http_client(true));
    app_.manage(state_);
    for (const char* id : {"acc-slack", "acc-google", "acc-telegram"}) {
      std::string provider = std::string(id).substr(4);
      EXPECT_TRUE(store_.access().db().exec(fmt::format(
          "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, "
          "created_ms, updated_ms) VALUES ('{0}', '{1}', 'sub-{0}', 'Ann', 'ann@example.com', '', 'connected', "
          "'', 1, 1)",
          id, provider)));
    }
    EXPECT_TRUE(store_.access().db().exec(
        "INSERT INTO email_lists VALUES ('l1', 'Friends', '[]', '', 1, 1);"
        "INSERT INTO web_credentials VALUES ('cred-1', 'Intranet', 'https://intranet.example.com', 'basic', "
        "'Intranet', 'ana', 1, 1);"));
  }

  commands::Answer call(std::string name, const Json& args) {
    return testing::call_page_command(app_, std::move(name), args);
  }

  // The draft waits in the list, as a draft command leaves it.
  std::string keep(std::vector<Node> nodes, std::vector<Slot> slots, std::vector<Edge> edges = {}) {
    PendingDraft draft;
    draft.id = new_id();
    draft.workflow.id = new_id();
    draft.workflow.name = "Draft";
    draft.workflow.nodes = std::move(nodes);
    draft.workflow.edges = std::move(edges);
    draft.slots = std::move(slots);
    keep_recent_draft(*state_, draft);
    return draft.id;
  }

  commands::Answer finish(const std::string& draft_id, Json bindings = Json::object(), Json into = nullptr,
                          Json positions = nullptr) {
    return call("pipelines_draft_finish",
                {{"draftId", draft_id}, {"bindings", std::move(bindings)}, {"into", into}, {"positions", positions}});
  }

  Workflow stored(std::string_view id) {
    auto w = load_workflow(*store_.shared(), id);
    EXPECT_TRUE(w) << id;
    return w ? *w : Workflow{};
  }

  std::string sqlite(const std::string& statements) {
    const auto db = (store_.dir() / kPipelinesDatabaseFile).string();
    auto out = testing::run_command("sqlite3 '" + db + "' \"" + statements + "\"");
    EXPECT_TRUE(out) << statements;
    return out.value_or("");
  }

  std::filesystem::path write_file(const std::string& name, const std::string& text) {
    auto path = files_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Opens the file through the dialog: the answer's JSON, or the error text.
  std::expected<Json, std::string> import_path(const std::filesystem::path& path) {
    app_.file_dialogs_.answer = path;
    auto answer = call("pipelines_import_open", Json::object());
    if (!answer) return std::unexpected(answer.error());
    return *parse_json(platform::answer_text(*answer));
  }

  std::size_t waiting() { return state_->drafts->list.lock()->size(); }

  testing::StoreFixture store_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  std::shared_ptr<Pipelines> state_ = std::make_shared<Pipelines>();
  testing::FakeApp app_;
  testing::TempDir files_;
};

std::string small_file(std::string name = "Digest") {
  return write_json(Json{{"format", "vantrel.pipeline"},
                         {"version", 1},
                         {"name", std::move(name)},
                         {"nodes", Json::array({{{"id", "f"},
                                                 {"kind", "action"},
                                                 {"typeId", "local.notify.feed"},
                                                 {"position", {{"x", 0}, {"y", 0}}},
                                                 {"config", {{"title", "Hi"}}}}})},
                         {"edges", Json::array()},
                         {"feedLabels", {{"f", {{"feed", "news"}, {"tags", {{{"name", "Work"}, {"colour", "red"}}}}}}}}});
}

TEST_F(DraftCommands, ImportAnswersTheDraftAndKeepsIt) {
  ASSERT_TRUE(store_.access().db().exec("INSERT INTO feeds VALUES ('feed-1', 'News', 1);"));
  auto draft = import_path(write_file("digest.json", small_file()));
  ASSERT_TRUE(draft) << draft.error();
  ASSERT_EQ(app_.file_dialogs_.asked_to_open.size(), 1u);
  EXPECT_EQ(app_.file_dialogs_.asked_to_open[0].title, "Import pipeline");
  EXPECT_EQ(app_.file_dialogs_.asked_to_open[0].filter_name, "Vantrel pipeline");
  EXPECT_EQ(app_.file_dialogs_.asked_to_open[0].extensions, std::vector<std::string>{"json"});
  EXPECT_EQ((*draft)["name"], "Digest");
  EXPECT_EQ((*draft)["nodeCount"], 1);
  // An existing feed News: only the tag is new.
  EXPECT_EQ((*draft)["notes"], Json::array({"Makes a tag “Work” (red)."}));
  for (const char* absent : {"choice", "fromApp", "graph"}) EXPECT_FALSE(draft->contains(absent)) << absent;
  EXPECT_EQ(waiting(), 1u);
  // Nothing is stored before the draft is finished.
  EXPECT_EQ(sqlite("SELECT count(*) FROM workflows; SELECT count(*) FROM feed_tags;"), "0\n0\n");
}

TEST_F(DraftCommands, CancelledDialogAnswersNullAndKeepsTheList) {
  ASSERT_TRUE(import_path(write_file("a.json", small_file())));
  app_.file_dialogs_.answer.reset();
  auto answer = call("pipelines_import_open", Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(platform::answer_text(*answer), "null");
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(DraftCommands, HostileFilesAnswerAtOnceAndKeepNothing) {
  const auto fifo = files_.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = files_.path() / "big.json";
  { std::ofstream(big) << std::string(kMaxPipelineFileBytes + 1, ' '); }
  struct Case {
    std::filesystem::path path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {write_file("deep.json", std::string(10'000, '[') + std::string(10'000, ']')), kImportNotJson},
      {fifo, "Couldn't read " + fifo.string() + ": it isn't a regular file"},
      {"/dev/zero", "Couldn't read /dev/zero: it isn't a regular file"},
      {files_.path(), "Couldn't read " + files_.path().string() + ": it isn't a regular file"},
      {write_file("latin1.json", "{\"format\":\"vantrel.pipeline\",\"name\":\"Caf\xe9\"}"), kImportNotText},
      {big, kImportTooBig},
      {files_.path() / "gone.json", "Couldn't read " + (files_.path() / "gone.json").string() +
                                        ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = import_path(c.path);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
  }
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(DraftCommands, FifthDraftPushesTheOldestOut) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto draft = import_path(write_file("d" + std::to_string(i) + ".json", small_file("P" + std::to_string(i))));
    ASSERT_TRUE(draft) << draft.error();
    ids.push_back((*draft)["id"].get<std::string>());
  }
  EXPECT_EQ(waiting(), 4u);
  EXPECT_EQ(finish(ids[0]).error(), kDraftGone);
  ASSERT_TRUE(finish(ids[1]));
  auto discard = call("pipelines_draft_discard", {{"draftId", ids[2]}});
  ASSERT_TRUE(discard);
  EXPECT_EQ(platform::answer_text(*discard), "null");
  EXPECT_EQ(finish(ids[2]).error(), kDraftGone);
  EXPECT_EQ(waiting(), 2u);
}

TEST_F(DraftCommands, FinishedImportHoldsNoneOfTheSendersValues) {
  // The sender's account, channel, list, server and feed ids, and a value
  // that isn't in the kind's settings.
  const Json file = {
      {"format", "vantrel.pipeline"},
      {"version", 1},
      {"name", "Shared"},
      {"nodes",
       Json::array({{{"id", "s"}, {"kind", "action"}, {"typeId", "slack.action.post"},
                     {"position", {{"x", 0}, {"y", 0}}}, {"accountRef", "acc-of-sender"},
                     {"config", {{"channel", "C-SENDER"}, {"channelName", "sender-team"}, {"text", "Hi"},
                                 {"token", "xoxb-sender-secret"}}}},
                    {{"id", "l"}, {"kind", "action"}, {"typeId", "mail.action.send_list"},
                     {"position", {{"x", 0}, {"y", 0}}},
                     {"config", {{"sendTo", "list"}, {"list", "L-SENDER"}, {"listName", "Sender friends"}}}},
                    {{"id", "m"}, {"kind", "action"}, {"typeId", "mcp.tool"}, {"position", {{"x", 0}, {"y", 0}}},
                     {"config", {{"server", "srv-sender"}, {"serverName", "Files"}, {"tool", "read"}}}},
                    {{"id", "f"}, {"kind", "action"}, {"typeId", "local.notify.feed"},
                     {"position", {{"x", 0}, {"y", 0}}}, {"config", {{"feed", "feed-sender"}, {"tags", {"t-sender"}}}}}})},
      {"edges", Json::array()},
      {"slots", Json::array({{{"id", "team"}, {"kind", "account"}, {"provider", "slack"}, {"nodes", {"s"}}}})}};
  auto draft = import_path(write_file("shared.json", write_json(file)));
  ASSERT_TRUE(draft) << draft.error();
  auto done = finish((*draft)["id"].get<std::string>(),
                     {{"team", {{"kind", "account"}, {"id", "acc-slack"}}},
                      {"new-list", {{"kind", "emailList"}, {"id", "l1"}}}});
  ASSERT_TRUE(done) << done.error();
  const std::string rows = sqlite("SELECT id || '|' || enabled || '|' || graph FROM workflows;");
  for (const char* sender : {"acc-of-sender", "C-SENDER", "sender-team", "xoxb-sender-secret", "L-SENDER",
                             "Sender friends", "srv-sender", "feed-sender", "t-sender", "\"s\"", "\"l\""}) {
    EXPECT_EQ(rows.find(sender), std::string::npos) << sender;
  }
  EXPECT_NE(rows.find("|0|"), std::string::npos);
  EXPECT_NE(rows.find("\"accountRef\":\"acc-slack\""), std::string::npos);
  EXPECT_NE(rows.find("\"listName\":\"Friends\""), std::string::npos);
}

TEST_F(DraftCommands, BindingsAreCheckedAndWritten) {
  const std::string long_title(200, 't');
  struct Case {
    std::string what;
    std::vector<Node> nodes;
    std::vector<Slot> slots;
    Json bindings;
    std::string error;  // empty: it is stored
  };
  const Slot repo_slot{"repo", Need{Need::Setting{"repo", "Repository", "", "", false}}, {"r"}, 0};
  const Node post = draft_node("p", "slack.action.post");
  const Node phone = draft_node("n", "telegram.action.notify_phone", {{"title", "  " + long_title}, {"text", "Body"}});
  const std::vector<Case> cases = {
      {"deleted account", {post}, {account_slot("a", "slack", {"p"})},
       {{"a", {{"kind", "account"}, {"id", "acc-gone"}}}}, kChoiceGone},
      {"account of another provider", {post}, {account_slot("a", "slack", {"p"})},
       {{"a", {{"kind", "account"}, {"id", "acc-google"}}}}, kChoiceMisfit},
      {"credential for an account slot", {post}, {account_slot("a", "slack", {"p"})},
       {{"a", {{"kind", "webCredential"}, {"id", "cred-1"}}}}, kChoiceMisfit},
      {"checked even without its slot", {post}, {}, {{"other", {{"kind", "emailList"}, {"id", "l-gone"}}}},
       kChoiceGone},
      {"untrusted or missing server", {post}, {}, {{"x", {{"kind", "mcpServer"}, {"id", "srv-1"}}}}, kChoiceGone},
      {"2000 characters", {draft_node("r", "test.repo")}, {repo_slot},
       {{"repo", {{"kind", "value"}, {"id", std::string(2000, 'a')}}}}, ""},
      {"2001 characters", {draft_node("r", "test.repo")}, {repo_slot},
       {{"repo", {{"kind", "value"}, {"id", std::string(2001, 'a')}}}}, kChoiceGone},
      {"spaces only", {draft_node("r", "test.repo")}, {repo_slot}, {{"repo", {{"kind", "value"}, {"id", "   "}}}},
       "Repository: Repository is empty"},
      {"value for an account slot", {post}, {account_slot("a", "slack", {"p"})},
       {{"a", {{"kind", "value"}, {"id", "x"}}}}, kChoiceMisfit},
      {"desktop beside another Telegram step",
       {phone, draft_node("tt", "telegram.trigger.message", Json::object(), NodeKind::trigger)},
       {account_slot("tg", "telegram", {"n"})}, {{"tg", {{"kind", "desktop"}}}}, kChoiceMisfit},
      {"later anywhere", {post}, {account_slot("a", "slack", {"p"})}, {{"a", {{"kind", "later"}}}}, ""},
  };
  for (const auto& c : cases) {
    const std::string id = keep(c.nodes, c.slots);
    auto answer = finish(id, c.bindings);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.what << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), c.error) << c.what;
      EXPECT_TRUE(copy_draft(*state_, id)) << c.what << ": a failed finish leaves the draft waiting";
    }
  }
  EXPECT_EQ(sqlite("SELECT count(*) FROM workflows;"), "2\n");
}

TEST_F(DraftCommands, DesktopBindingReplacesTelegramBoxesAndPhoneSteps) {
  std::vector<Node> nodes = {draft_node("prov", "telegram.provider", Json::object(), NodeKind::provider),
                             draft_node("box", "telegram.account", Json::object(), NodeKind::account),
                             draft_node("msgs", "telegram.messages", Json::object(), NodeKind::service),
                             draft_node("t", "test.trigger", Json::object(), NodeKind::trigger),
                             draft_node("n", "telegram.action.notify_phone",
                                        {{"title", "  " + std::string(200, 't')}, {"text", "Body"}})};
  nodes[4].account_ref = "acc-telegram";
  std::vector<Edge> edges = {{"e1", "prov", "out", "box", "in"}, {"e2", "box", "out", "n", "account"},
                             {"e3", "t", "out", "n", "in"}};
  auto answer = finish(keep(nodes, {account_slot("tg", "telegram", {"box"})}, edges), {{"tg", {{"kind", "desktop"}}}});
  ASSERT_TRUE(answer) << answer.error();
  auto summary = *parse_json(platform::answer_text(*answer));
  Workflow w = stored(summary["id"].get<std::string>());
  ASSERT_EQ(w.nodes.size(), 2u);
  EXPECT_EQ(w.nodes[1].type_id, "local.notify.desktop");
  EXPECT_EQ(w.nodes[1].config, (Json{{"title", std::string(120, 't')}, {"body", "Body"}}));
  EXPECT_EQ(w.nodes[1].account_ref, "acc-telegram");
  ASSERT_EQ(w.edges.size(), 1u);
  EXPECT_EQ(w.edges[0].id, "e3");
}

TEST_F(DraftCommands, IntoAnEmptySwitchedOffPipelineKeepsItsIdAndBirth) {
  Workflow empty{"wf-empty", "Untitled pipeline", false, {}, {}, 77, 78};
  Workflow busy{"wf-busy", "Busy", false, {draft_node("x", "test.trigger", {}, NodeKind::trigger)}, {}, 5, 6};
  ASSERT_TRUE(save_workflow(store_.access().db(), empty));
  ASSERT_TRUE(save_workflow(store_.access().db(), busy));
  auto into_empty = finish(keep({draft_node("t", "test.trigger", {}, NodeKind::trigger)}, {}), Json::object(),
                           "wf-empty");
  ASSERT_TRUE(into_empty) << into_empty.error();
  Workflow replaced = stored("wf-empty");
  EXPECT_EQ(replaced.name, "Draft");
  EXPECT_EQ(replaced.created_at, 77u);
  EXPECT_EQ(replaced.nodes.size(), 1u);
  auto into_busy = finish(keep({draft_node("t", "test.trigger", {}, NodeKind::trigger)}, {}), Json::object(),
                          "wf-busy");
  ASSERT_TRUE(into_busy) << into_busy.error();
  EXPECT_EQ(stored("wf-busy").name, "Busy");
  EXPECT_EQ(sqlite("SELECT count(*) FROM workflows;"), "3\n");
}

TEST_F(DraftCommands, PositionsCountOnlyForProposalsAndAreClamped) {
  const Json positions = {{"a", {{"x", 5'000'000}, {"y", -7}}}, {"ghost", {{"x", 1}, {"y", 1}}}};
  Node a = draft_node("a", "test.trigger", {}, NodeKind::trigger);
  a.position = {3, 4};
  const std::string file_draft = keep({a}, {});
  auto from_file = finish(file_draft, Json::object(), nullptr, positions);
  ASSERT_TRUE(from_file) << from_file.error();
  auto file_summary = *parse_json(platform::answer_text(*from_file));
  EXPECT_EQ(stored(file_summary["id"].get<std::string>()).nodes[0].position.x, 3);

  std::vector<std::pair<std::string, std::string>> marked;
  ASSERT_TRUE(state_->drafts->proposal_added.set(
      [&](std::string_view id, std::string_view name) { marked.emplace_back(id, name); }));
  PendingDraft proposal;
  proposal.id = "draft-p";
  proposal.workflow = {"wf-p", "Proposed", true, {a}, {}, 0, 0};
  proposal.from_app = "Claude";
  keep_recent_draft(*state_, proposal);
  auto done = finish("draft-p", Json::object(), nullptr, positions);
  ASSERT_TRUE(done) << done.error();
  Workflow w = stored("wf-p");
  EXPECT_EQ(w.nodes[0].position.x, 1'000'000);
  EXPECT_EQ(w.nodes[0].position.y, -7);
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(marked, (std::vector<std::pair<std::string, std::string>>{{"draft-p", "Proposed"}}));
  EXPECT_EQ(finish("draft-p").error(), kDraftGone);
  EXPECT_EQ(marked.size(), 1u);

  std::vector<Node> nodes = {a};
  apply_positions(nodes, {{"a", Position{std::nan(""), 9}}});
  EXPECT_EQ(nodes[0].position.x, 3);
}

TEST_F(DraftCommands, FeedLabelsReuseFeedsAndTagsByNameInAnyCase) {
  ASSERT_TRUE(store_.access().db().exec(
      "INSERT INTO feeds VALUES ('feed-a', 'ALERTS', 1); INSERT INTO feed_tags VALUES ('tag-u', 'Urgent', 'blue', 1);"));
  PendingDraft draft;
  draft.id = "d1";
  draft.workflow = {"wf-f", "Feeds", false,
                    {draft_node("f1", "local.notify.feed"), draft_node("f2", "local.notify.feed"),
                     draft_node("f3", "local.notify.feed")},
                    {}, 0, 0};
  draft.feed_labels = {{"f1", NodeLabels{"News", {{"urgent", "red"}}}},
                       {"f2", NodeLabels{"news", {}}},
                       {"f3", NodeLabels{"Alerts", {}}}};
  keep_recent_draft(*state_, draft);
  ASSERT_TRUE(finish("d1"));
  EXPECT_EQ(sqlite("SELECT name FROM feeds ORDER BY name; SELECT name || ' ' || colour FROM feed_tags;"),
            "ALERTS\nNews\nUrgent blue\n");
  Workflow w = stored("wf-f");
  const std::string news = sqlite("SELECT id FROM feeds WHERE name = 'News';");
  EXPECT_EQ(w.nodes[0].config["feed"].get<std::string>() + "\n", news);
  EXPECT_EQ(w.nodes[1].config["feed"], w.nodes[0].config["feed"]);
  EXPECT_EQ(w.nodes[2].config["feed"], "feed-a");
  EXPECT_EQ(w.nodes[0].config["tags"], Json::array({"tag-u"}));
}

TEST_F(DraftCommands, AFailedThirdTagLeavesNoFeedTagOrPipeline) {
  sqlite("CREATE TRIGGER full_tags BEFORE INSERT ON feed_tags WHEN (SELECT count(*) FROM feed_tags) >= 2 "
         "BEGIN SELECT RAISE(ABORT, 'no room for tags'); END;");
  PendingDraft draft;
  draft.id = "d-tags";
  draft.workflow = {"wf-t", "Tags", false, {draft_node("f", "local.notify.feed")}, {}, 0, 0};
  draft.feed_labels = {{"f", NodeLabels{"News", {{"a", "red"}, {"b", "blue"}, {"c", "green"}}}}};
  keep_recent_draft(*state_, draft);
  auto answer = finish("d-tags");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("no room for tags"), std::string::npos) << answer.error();
  EXPECT_EQ(sqlite("SELECT count(*) FROM feeds; SELECT count(*) FROM feed_tags; SELECT count(*) FROM workflows;"),
            "0\n0\n0\n");
  // The draft still waits; with room again it finishes.
  sqlite("DROP TRIGGER full_tags;");
  ASSERT_TRUE(finish("d-tags"));
  EXPECT_EQ(sqlite("SELECT count(*) FROM feeds; SELECT count(*) FROM feed_tags; SELECT count(*) FROM workflows;"),
            "1\n3\n1\n");
}

TEST_F(DraftCommands, ExportedPipelineComesBackTheSameApartFromIds) {
  ASSERT_TRUE(store_.access().db().exec(
      "INSERT INTO feeds VALUES ('feed-1', 'Morning', 1); INSERT INTO feed_tags VALUES ('t1', 'Work', 'blue', 1);"));
  Workflow original{"wf-o", "Round trip", true, {}, {}, 1, 2};
  auto add = [&](std::string id, std::string type, NodeKind kind, Json config, double x) {
    Node n = draft_node(std::move(id), std::move(type), std::move(config), kind);
    n.position = {x, 40};
    original.nodes.push_back(std::move(n));
  };
  add("t", "test.trigger", NodeKind::trigger, {{"count", 3}, {"flag", true}, {"data", Json::object()}, {"label", "x"}}, 0);
  add("prov", "slack.provider", NodeKind::provider, Json::object(), 200);
  add("box", "slack.account", NodeKind::account, Json::object(), 400);
  add("post", "slack.action.post", NodeKind::action, {{"channel", ""}, {"text", "Hello"}, {"confirm", true}}, 600);
  add("mcp", "mcp.tool", NodeKind::action, {{"server", "srv-1"}, {"serverName", "Files"}, {"tool", "read"}}, 800);
  add("feed", "local.notify.feed", NodeKind::action, {{"feed", "feed-1"}, {"tags", {"t1"}}, {"title", "N"}}, 1000);
  original.nodes[2].account_ref = "acc-slack";
  original.nodes[3].account_ref = "acc-slack";
  original.edges = {{"e1", "prov", "out", "box", "in"}, {"e2", "box", "out", "post", "account"},
                    {"e3", "t", "out", "post", "in"}, {"e4", "post", "out", "mcp", "in"},
                    {"e5", "mcp", "out", "feed", "in"}};
  auto exported = build_pipeline_file(
      original, ExportSources{*testing::exchange_kinds(), nullptr, std::nullopt, "0.1.1",
                              {NamedFeed{"feed-1", "Morning", 1}}, {FeedTag{"t1", "Work", "blue", 1}}});
  ASSERT_TRUE(exported) << exported.error();
  auto draft = import_path(write_file("round.json", pipeline_file_text(exported->file)));
  ASSERT_TRUE(draft) << draft.error();
  Json bindings = Json::object();
  for (const auto& slot : (*draft)["slots"]) {
    if (slot["kind"] == "account") bindings[slot["id"].get<std::string>()] = {{"kind", "account"}, {"id", "acc-slack"}};
  }
  ASSERT_FALSE(bindings.empty()) << (*draft)["slots"];
  auto done = finish((*draft)["id"].get<std::string>(), bindings);
  ASSERT_TRUE(done) << done.error();
  Workflow back = stored(parse_json(platform::answer_text(*done))->at("id").get<std::string>());
  EXPECT_NE(back.id, original.id);
  EXPECT_EQ(back.name, original.name);
  EXPECT_FALSE(back.enabled);
  // Compared by type, ids aside; the server pick is the one value export cleared.
  auto by_type = [](const Workflow& w) {
    std::map<std::string, Json> out;
    std::map<std::string, std::string> types;
    for (const auto& n : w.nodes) types[n.id] = n.type_id;
    for (const auto& n : w.nodes) {
      out[n.type_id] = {{"kind", node_kind_name(n.kind)}, {"x", n.position.x}, {"config", n.config},
                        {"account", n.account_ref.value_or("")}};
    }
    for (const auto& e : w.edges) out["edge " + types[e.from_node] + "." + e.from_port + ">" + types[e.to_node] + "." + e.to_port] = true;
    return out;
  };
  auto expected = by_type(original);
  expected["mcp.tool"]["config"]["server"] = "";
  EXPECT_EQ(by_type(back), expected);
}

}  // namespace
}  // namespace vantrel
