// The Notion status move through the shared engine against the loopback
// Notion: Status properties go by their groups, Select ones only from the
// options marked as before, and a page of another database stays.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/notion/notion_operations.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "notion_fake.hpp"

namespace vantrel::nodes {
namespace {

using namespace notion_test;

// Runs the Notion status step against a fake Notion and checks the step's output, the PATCH
// requests it sent and the page as the fake then holds it. The constructor approves each approval
// the step asks for and adds two databases. A test makes a page with page_at, runs the step with
// run and reads the outcome through status_of. The fake and its host last for a whole test, so
// requests, approvals and page changes add up from one run to the next.
class NotionStatusTest : public ::testing::Test {
 protected:
  NotionStatusTest() {
    host_->approval_answer = ApprovalApproved{};
    fake_.add_database(
        db_, ds_, "Launch tasks",
        {{"Name", schema_property("title", "Name", "title")},
         {"Status",
          status_schema(
              "st", "Status",
              {status_group("g0", "To-do", {"todo", "next"}), status_group("g1", "In progress", {"doing"}),
               status_group("g2", "Complete", {"done"})},
              {option("todo", "To do"), option("next", "Next"), option("doing", "Doing"), option("done", "Done")})},
         {"Stage", schema_property("sel", "Stage", "select",
                                   {{"options", {option("a", "Idea"), option("b", "Draft"), option("c", "Final")}}})}});
    fake_.add_database(nid(9, 'd'), other_ds_, "Elsewhere", {{"Name", schema_property("title", "Name", "title")}});
  }
  // An empty source means the "Launch tasks" data source. Any property other than "Status" is
  // written with the id "sel", so it has to be the Stage select.
  std::string page_at(const std::string& property, const std::string& type, const Json& chosen,
                      const std::string& source = "") {
    return fake_.add_page(
        source.empty() ? ds_ : source,
        {{"Name", title_value("Launch")}, {property, value(property == "Status" ? "st" : "sel", type, chosen)}},
        kCreated);
  }
  // update replaces whole top-level keys, so a test's settings win over the defaults: passing
  // statusProperty "Stage" drops "st". The property can thus be given by id or by name.
  std::expected<StepOutput, StepError> run(const std::string& page, Json settings, Json input = Json::object()) {
    RunContext c;
    c.account = kAccount;
    c.host = host_;
    c.node_id = "n1";
    Json s = {{"task", page}, {"database", db_}, {"statusProperty", "st"}};
    s.update(settings);
    return set_status_run_operation("notion")(c, s, input);
  }
  // A failed step yields its message as a JSON string, so one comparison covers both outcomes and
  // a surprise failure shows its text.
  static Json status_of(const std::expected<StepOutput, StepError>& out) {
    return out ? std::get<StepOutput::Output>(out->result).value["status"] : Json(out.error().message);
  }
  // Counts the writes of the whole test so far, not of the last run alone.
  std::size_t patches() const {
    std::size_t n = 0;
    for (const auto& call : fake_.calls()) n += call.starts_with("PATCH") ? 1 : 0;
    return n;
  }

  std::string db_ = nid(1, 'd');
  std::string ds_ = nid(2, 'c');
  std::string other_ds_ = nid(3, 'c');
  NotionFake fake_;
  // Made from fake_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<testing::FakePipelineHost> host_ = fake_.host();
};

TEST_F(NotionStatusTest, AStatusGoesForwardByItsGroupsAndSetsTheOptionById) {
  const std::string page = page_at("Status", "status", option("todo", "To do"));
  EXPECT_EQ(status_of(run(page, {{"status", "doing"}})), (Json{{"from", "To do"}, {"to", "Doing"}, {"moved", true}}));
  ASSERT_EQ(patches(), 1u);
  const auto requests = fake_.requests();
  // The settings gave the property's id "st", but the body names it "Status"; the option goes by
  // its id.
  EXPECT_EQ(parse_json(requests.back().body).value(),
            (Json{{"properties", {{"Status", {{"status", {{"id", "doing"}}}}}}}}));
  EXPECT_EQ(fake_.find_page(page)->at("properties")["Status"]["status"]["name"], "Doing");
  EXPECT_EQ(host_->approvals.at(0).title, "Move " + page + " from To do to Doing?");

  const std::string next = page_at("Status", "status", option("todo", "To do"));
  EXPECT_EQ(status_of(run(next, {{"status", "next"}}))["moved"], true);  // order within a group
  // The first run left this page at Doing, so To do would be a step back. The step still succeeds,
  // with moved false and a reason, instead of failing.
  EXPECT_EQ(status_of(run(page, {{"status", "todo"}})),
            (Json{{"from", "Doing"},
                  {"to", "To do"},
                  {"moved", false},
                  {"why", "It's already Doing, which is past To do, so Vantrel left it there."}}));
}

TEST_F(NotionStatusTest, AnEmptyPropertyMovesAnywhereAndASelectOnlyFromMarkedOptions) {
  const std::string empty = page_at("Status", "status", nullptr);
  EXPECT_EQ(status_of(run(empty, {{"status", "done"}})),
            (Json{{"from", "no Status"}, {"to", "Done"}, {"moved", true}}));
  const std::string empty_select = page_at("Stage", "select", nullptr);
  EXPECT_EQ(status_of(run(empty_select, {{"statusProperty", "Stage"}, {"status", "b"}}))["moved"], true);

  // The page carries option id "a" under a name the schema doesn't have; the message takes "Idea"
  // from the schema.
  const std::string idea = page_at("Stage", "select", option("a", "Renamed idea"));
  EXPECT_EQ(status_of(run(idea, {{"statusProperty", "Stage"}, {"status", "c"}}))["why"],
            "Vantrel can't tell whether Idea comes before Final, so it left it. Mark Idea as before Final in this "
            "step's settings to allow the move.");  // matched by id despite the new name
  // The refused run changed nothing, so the page is still at "a". Listing that id in before is
  // what lets the same move through.
  EXPECT_EQ(status_of(run(idea, {{"statusProperty", "Stage"}, {"status", "c"}, {"before", {"a"}}}))["moved"], true);
}

TEST_F(NotionStatusTest, APageOfAnotherDatabaseStaysWithoutAWrite) {
  const std::string stray = fake_.add_page(other_ds_, {{"Name", title_value("Stray")}}, kCreated);
  // Turning onlyForward off lifts the order rule only; the check on the page's database holds
  // either way.
  for (bool forward : {true, false}) {
    EXPECT_EQ(status_of(run(stray, {{"status", "doing"}, {"onlyForward", forward}}))["why"],
              "This page is in another database, so Vantrel left it.");
  }
  EXPECT_EQ(patches(), 0u);
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(NotionStatusTest, ARoutedPushTaskWinsAndOnlyALinkToThePageIsShown) {
  const std::string routed = page_at("Status", "status", option("todo", "To do"));
  const std::string named = page_at("Status", "status", option("todo", "To do"));
  // The input's task id names one page while its link and the task setting name the other, so the
  // two sources can be told apart: only the routed page may move.
  const Json input = {{"service", "github"},
                      {"task", {{"tool", "notion"}, {"id", routed}, {"link", page_url(named, "Launch")}}}};
  ASSERT_TRUE(run(named, {{"status", "doing"}}, input));
  EXPECT_EQ(fake_.find_page(routed)->at("properties")["Status"]["status"]["id"], "doing");
  EXPECT_EQ(fake_.find_page(named)->at("properties")["Status"]["status"]["id"], "todo");
  // Neither the task setting nor the input's link names the routed page.
  EXPECT_EQ(notion_status_target()->item_link(routed, {{"task", named}}, input), std::nullopt);
  EXPECT_EQ(notion_status_target()->item_link(named, {{"task", page_url(named, "Launch")}}, Json::object()),
            page_url(named, "Launch"));
}

TEST_F(NotionStatusTest, NoPageOrADeletedOptionIsSaidPlainly) {
  EXPECT_EQ(status_of(run("", {{"status", "doing"}})),
            "There's no Notion page here. Paste its address in the settings, or connect this after a Notion step.");
  const std::string page = page_at("Status", "status", option("todo", "To do"));
  // "gone" isn't among the schema's options, so the message can only take its wording from
  // statusName.
  EXPECT_EQ(status_of(run(page, {{"status", "gone"}, {"statusName", "Archived"}})),
            "\u201cArchived\u201d isn't one of the statuses here any more. Choose the status again.");
  EXPECT_EQ(patches(), 0u);
}

}  // namespace
}  // namespace vantrel::nodes
