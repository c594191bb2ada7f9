#include "pipelines/exchange/drafts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/pipelines.hpp"
#include "support/exchange_kinds.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

PendingDraft template_draft(std::optional<std::string> template_id) {
  PendingDraft d;
  d.id = "d1";
  d.workflow.name = "Mail digest";
  d.template_id = std::move(template_id);
  return d;
}

// "label current | option,option*" with * marking needsOwnClient; "" for no choice.
std::string choice_text(const DraftView& view) {
  if (!view.choice) return "";
  std::string out = view.choice->label + " " + view.choice->current + " |";
  for (const auto& o : view.choice->options) out += " " + o.label + (o.needs_own_client ? "*" : "");
  return out;
}

TEST(DraftChoices, TemplateIdsGiveTheirServiceChoice) {
  Pipelines pipelines;
  pipelines.engine.catalogue = testing::exchange_kinds();
  struct Case {
    std::string id;
    std::string choice;
  };
  const std::vector<Case> cases = {
      {"email-summary-to-phone",
       "Email email-summary-to-phone:gmail | Gmail* Outlook Email account (app password) Fastmail"},
      {"starred-email-to-notion:fastmail",
       "Email starred-email-to-notion:fastmail | Gmail* Email account (app password) Fastmail"},
      {"starred-email-to-asana:outlook", ""},
      {"github-pushes-to-task", "Task tool github-pushes-to-task:asana | Asana Todoist Trello Notion Linear"},
      {"done-daily-list:linear", "Task tool done-daily-list:linear | Asana Todoist Trello Notion Linear"},
      {"task-quiet-nudge:jira", ""},
      {"github-pushes-to-task:jira", ""},
      {"task-quiet-nudge:asana:x", ""},
      {"weather-to-phone", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choice_text(build_draft(pipelines, template_draft(c.id))), c.choice) << c.id;
  }
  EXPECT_EQ(choice_text(build_draft(pipelines, template_draft(std::nullopt))), "");
  EXPECT_EQ(build_draft(pipelines, template_draft("email-summary-to-phone")).choice->options[1].id,
            "email-summary-to-phone:outlook");
}

TEST(DraftChoices, OwnGoogleClientClearsTheFlag) {
  testing::StoreFixture store;
  Pipelines pipelines;
  pipelines.store = store.shared();
  pipelines.engine.catalogue = testing::exchange_kinds();
  EXPECT_EQ(choice_text(build_draft(pipelines, template_draft("email-summary-to-phone"))).find('*') != std::string::npos,
            true);
  ASSERT_TRUE(store.access().db().exec("INSERT INTO oauth_clients VALUES ('google', 'cid.apps.googleusercontent.com', 1);"));
  EXPECT_EQ(choice_text(build_draft(pipelines, template_draft("email-summary-to-phone"))),
            "Email email-summary-to-phone:gmail | Gmail Outlook Email account (app password) Fastmail");
}

Node kind_node(std::string id, std::string type, NodeKind kind = NodeKind::action) {
  Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  return n;
}

TEST(DraftView, DesktopOnlyWhereEveryTelegramStepIsAPhoneNotice) {
  const auto& kinds = *testing::exchange_kinds();
  const Slot telegram{"tg", Need{Need::Account{"telegram"}}, {"box"}, 1};
  const Slot slack{"sl", Need{Need::Account{"slack"}}, {"box"}, 1};
  const Node phone = kind_node("n", "telegram.action.notify_phone");
  const Node box = kind_node("box", "telegram.account", NodeKind::account);
  const Node trigger = kind_node("t", "telegram.trigger.message", NodeKind::trigger);
  const Node unknown = kind_node("u", "acme.step");
  EXPECT_TRUE(slot_allows_desktop({box, phone, unknown}, telegram, kinds));
  EXPECT_FALSE(slot_allows_desktop({box, phone, trigger}, telegram, kinds));
  EXPECT_FALSE(slot_allows_desktop({box}, telegram, kinds));
  EXPECT_FALSE(slot_allows_desktop({box, phone}, slack, kinds));
}

TEST(DraftView, JsonHasItsMembersInOrderAndOnlyWhenPresent) {
  DraftView view;
  view.id = "d";
  view.name = "N";
  view.node_count = 3;
  view.slots = {{Slot{"s", Need{Need::Account{"telegram"}}, {"a"}, 2}, true}};
  view.notes = {"one"};
  EXPECT_EQ(write_json(draft_json(view)),
            R"({"id":"d","name":"N","nodeCount":3,"slots":[{"id":"s","kind":"account","provider":"telegram","nodes":["a"],"steps":2,"desktop":true}],"notes":["one"]})");
  view.choice = TemplateChoice{"Email", "t:gmail", {{"t:gmail", "Gmail", true}, {"t:mail", "Mail", false}}};
  view.from_app = "Claude";
  view.graph = DraftGraph{{}, {}, true};
  EXPECT_EQ(write_json(draft_json(view)).substr(write_json(draft_json(view)).find("\"choice\"")),
            R"("choice":{"label":"Email","current":"t:gmail","options":[{"id":"t:gmail","label":"Gmail","needsOwnClient":true},{"id":"t:mail","label":"Mail"}]},"fromApp":"Claude","graph":{"nodes":[],"edges":[],"layout":true}})");
}

TEST(RecentDrafts, KeepsTheLastFourAndEveryCopyOfAnId) {
  Pipelines pipelines;
  for (const char* id : {"a", "b", "c", "c", "e"}) {
    PendingDraft draft = template_draft(std::nullopt);
    draft.id = id;
    keep_recent_draft(pipelines, std::move(draft));
  }
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : *pipelines.drafts->list.lock()) out.push_back(d.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "c", "e"}));
  EXPECT_EQ(copy_draft(pipelines, "a").error(), kDraftGone);
  remove_draft(pipelines, "c");
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "e"}));
  EXPECT_EQ(copy_draft(pipelines, "e")->id, "e");
}

}  // namespace
}  // namespace vantrel
