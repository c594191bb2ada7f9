// The Notion page actions against the loopback Notion: "Name: value" lines
// and the values they become, long texts cut into Notion's pieces and
// requests, pages named by settings or inputs that can't be used, and
// comments with their mentions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"
#include "notion_fake.hpp"

namespace vantrel::nodes {
namespace {

using namespace notion_test;

// A line without a name of its own continues the value before it, and blank lines inside a value
// are kept.
TEST(NotionPropertyLines, LinesAndTheirContinuations) {
  EXPECT_EQ(parse_property_lines("Status: Done\nTags: a, , b\nNotes: first line\nsecond line\n"),
            (std::vector<PropertyLine>{{"Status", "Done"}, {"Tags", "a, , b"}, {"Notes", "first line\nsecond line"}}));
  // The second address contains a colon but still belongs to Link instead of starting a property
  // called https. The carriage return is dropped from the line end.
  EXPECT_EQ(parse_property_lines("Link: https://example.com/a\r\nhttps://example.com/b\n\nlast"),
            (std::vector<PropertyLine>{{"Link", "https://example.com/a\nhttps://example.com/b\n\nlast"}}));
  // Text before the first named line has nothing to continue and is dropped, as is a line with an
  // empty name. No blank is needed after the colon.
  EXPECT_EQ(parse_property_lines("orphan\n: no name\nA:1"), (std::vector<PropertyLine>{{"A", "1"}}));
  // Pairs in a list, unlike members of an object, keep both the order and a name that occurs
  // twice.
  EXPECT_EQ(property_lines_json({{"A", "1"}, {"A", "2"}}),
            Json::array({Json::array({"A", "1"}), Json::array({"A", "2"})}));
}

TEST(NotionPropertyLines, ValuesByPropertyType) {
  // Two names differ only in case. The line "status: done" goes to Status, which is listed
  // earlier, although the later entry is spelled exactly that way.
  const PropertyList list = {{"Done?", "checkbox"},     {"Estimate", "number"}, {"Status", "status"},
                             {"Tags", "multi_select"},  {"When", "date"},       {"Assignee", "people"},
                             {"Made by", "created_by"}, {"status", "select"},   {"Notes", "rich_text"}};
  const struct {
    std::string line;
    // An object stands for success and a string for the error sentence, so one field can hold
    // either outcome.
    Json sent;  // the value under its property, or the sentence
  } cases[] = {
      {"done?: Yes", {{"Done?", {{"checkbox", true}}}}},
      {"Done?:  X ", {{"Done?", {{"checkbox", true}}}}},
      {"Done?: on", {{"Done?", {{"checkbox", true}}}}},
      {"Done?: off", {{"Done?", {{"checkbox", false}}}}},
      {"Done?:", {{"Done?", {{"checkbox", false}}}}},
      {"Estimate: 1e3", {{"Estimate", {{"number", 1000.0}}}}},
      {"Estimate: inf", {{"Estimate", {{"number", nullptr}}}}},
      {"Estimate: 1,5", "Estimate needs a number, not \u201c1,5\u201d."},
      {"status: done", {{"Status", {{"status", {{"name", "done"}}}}}}},
      {"Tags: a, , b", {{"Tags", {{"multi_select", {{{"name", "a"}}, {{"name", "b"}}}}}}}},
      {"When: 2026-10-20", {{"When", {{"date", {{"start", "2026-10-20"}}}}}}},
      {"When: 2026-10-20 09:30", {{"When", {{"date", {{"start", "2026-10-20T09:30"}}}}}}},
      {"When: 20 Oct", "When needs a date such as 2026-10-20, not \u201c20 Oct\u201d."},
      {"Assignee: Mia", "Vantrel can't fill Assignee (a people property) yet."},
      {"made by: Mia", "Vantrel can't fill Made by (a created by property) yet."},
      {"Owner: Mia", "This database has no property called \u201cOwner\u201d."},
  };
  for (const auto& c : cases) {
    auto got = build_property_values(parse_property_lines(c.line), list);
    // The result is folded into one Json the same way, so a sentence where a value was expected
    // fails the comparison and is printed, instead of an empty result being read.
    EXPECT_EQ(got ? *got : Json(got.error()), c.sent) << c.line;
  }
  // When two lines name the same property, the later one replaces the earlier; the texts aren't
  // joined.
  auto twice = build_property_values(parse_property_lines("Notes: one\nNotes: two"), list);
  EXPECT_EQ((*twice)["Notes"]["rich_text"][0]["text"]["content"], "two");
}

// Each test starts with one database, its data source and one page in it. The page has two people
// properties, so the comment test can tell the default choice, Owner, from one picked by the
// input.
class NotionActionsTest : public ::testing::Test {
 protected:
  NotionActionsTest() {
    fake_.add_database(db_, ds_, "Launch tasks",
                       {{"Name", schema_property("title", "Name", "title")},
                        {"Status", status_schema("st", "Status", {status_group("g0", "To-do", {"todo"})},
                                                 {option("todo", "To do"), option("done", "Done")})},
                        {"Owner", schema_property("own", "Owner", "people")},
                        {"Reviewer", schema_property("rev", "Reviewer", "people")}});
    page_ = fake_.add_page(
        ds_,
        {{"Name", title_value("Launch plan")},
         {"Status", status_value("st", option("todo", "To do"))},
         {"Owner", people_value("own", Json::array({person(nid(40, 'a'), "Bo Berg")}))},
         {"Reviewer", people_value("rev", {person(nid(41, 'a'), "Cy Dee"), partial_user(nid(42, 'a'))})}},
        kCreated);
    // The page holds this reviewer only as a partial user. The full entry here is where the name
    // comes from that the comment test expects under "mentioned".
    fake_.users[nid(42, 'a')] = person(nid(42, 'a'), "Di Eve");
  }
  std::expected<StepOutput, StepError> run(RunOperation operation, Json settings, Json input = Json::object(),
                                           bool dry = false) {
    RunContext c;
    c.account = kAccount;
    c.host = host_;
    c.node_id = "n1";
    c.dry_run = dry;
    return operation(c, settings, input);
  }
  // Folds the outcomes into one Json: the message of a failure, the value of an output, or
  // "stopped" for any other result. A test can therefore compare a failure directly with its
  // sentence.
  static Json output(const std::expected<StepOutput, StepError>& out) {
    if (!out) return out.error().message;
    if (const auto* value = std::get_if<StepOutput::Output>(&out->result)) return value->value;
    return "stopped";
  }
  // Everything but a GET counts as a write, so a POST that only reads would show up here too.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& call : fake_.calls()) {
      if (!call.starts_with("GET")) out.push_back(call);
    }
    return out;
  }
  // Each line's text is its own index, so a block's text tells which line it came from and a gap
  // or a swap between requests shows.
  std::string lines(int n) const {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? "\n" : "") + std::to_string(i);
    return text;
  }

  std::string db_ = nid(1, 'd');
  std::string ds_ = nid(2, 'c');
  NotionFake fake_;
  // Members are initialised in the order they are declared, so fake_ has to stay above host_,
  // which is made from it.
  std::shared_ptr<testing::FakePipelineHost> host_ = fake_.host();
  std::string page_;
};

// The first request carries 100 of the 150 paragraphs, and the other 50 follow in a PATCH to the
// new page. The title's 4500 characters are cut at Notion's limit of 2000 per piece, which makes
// three: 2000, 2000 and 500. Of the two status lines the later one, To do, wins.
TEST_F(NotionActionsTest, CreateItemMakesThePageThenAppendsWhatDoesntFit) {
  auto made = run(notion_create_item, {{"database", "https://www.notion.so/" + db_ + "?v=1"},
                                       {"title", std::string(4500, 'T')},
                                       {"properties", "status: Done\nstatus: To do"},
                                       {"text", lines(150)}});
  ASSERT_TRUE(made) << made.error().message;
  const Json record = output(made);
  EXPECT_EQ(record["change"], "new");
  EXPECT_EQ(record["service"], "notion");
  EXPECT_EQ(record["properties"]["Status"], "To do");
  EXPECT_EQ(record["title"].get<std::string>().size(), 4500u);
  const std::string id = record["id"];
  EXPECT_EQ(writes(), (std::vector<std::string>{"POST /v1/pages", "PATCH /v1/blocks/" + id + "/children"}));
  EXPECT_EQ(fake_.blocks[id].size(), 150u);
  // Index 100 is the first paragraph of the second request, so its text shows that the PATCH goes
  // on exactly where the creation stopped.
  EXPECT_EQ(fake_.blocks[id][100]["paragraph"]["rich_text"][0]["plain_text"], "100");
  const auto requests = fake_.requests();
  for (const auto& r : requests) {
    if (r.method != "POST") continue;
    const Json body = parse_json(r.body).value();
    // The setting names the database, but the page is created under its data source, so the id has
    // to be looked up first.
    EXPECT_EQ(body["parent"], (Json{{"type", "data_source_id"}, {"data_source_id", ds_}}));
    EXPECT_EQ(body["children"].size(), 100u);
    EXPECT_EQ(body["properties"]["Name"]["title"].size(), 3u);
  }

  // Text of blanks only leaves the children out altogether instead of sending an empty paragraph.
  // With nothing to append, the creation is the last request, which the check of back() relies on.
  auto blank = run(notion_create_item, {{"database", db_}, {"title", "Quiet"}, {"text", "  "}});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(parse_json(fake_.requests().back().body).value().contains("children"));
}

TEST_F(NotionActionsTest, APartFailureAfterTheFirstWriteSaysHowFarItGot) {
  // The last argument lets one PATCH succeed before the error is served. Of 250 lines the first
  // 100 are stored, the second request fails and the third isn't sent.
  fake_.then("PATCH", "/v1/blocks/", notion_error(500, "internal_server_error", "Something went wrong."), 1);
  auto made = run(notion_append_text, {{"page", page_}, {"text", lines(250)}, {"confirm", false}});
  ASSERT_FALSE(made);
  // A 500 might pass on a second try, but repeating the step would add the first 100 paragraphs
  // again, so the error must not be retryable once something was written.
  EXPECT_FALSE(made.error().retryable);
  EXPECT_NE(made.error().message.find("100 of 250 paragraphs were added, then Notion failed: "), std::string::npos)
      << made.error().message;
  EXPECT_EQ(fake_.blocks[page_].size(), 100u);

  // Here the very first request fails. Nothing was written, so the message must not speak of added
  // paragraphs.
  fake_.then("PATCH", "/v1/blocks/", notion_error(503, "service_unavailable", "Notion is unavailable."));
  auto first = run(notion_append_text, {{"page", page_}, {"text", "one"}, {"confirm", false}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message.find("paragraphs were added"), std::string::npos);
}

TEST_F(NotionActionsTest, AppendTextAddsEveryLineInRequestsOf100) {
  // Without a page setting the input's own id names the page. The output is the input with
  // appended and pageId added, so unrelated fields such as x survive. The empty line counts as a
  // paragraph, which makes three.
  auto added = run(notion_append_text, {{"text", "one\n\nthree"}}, {{"service", "notion"}, {"id", page_}, {"x", 1}});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(output(added), (Json{{"service", "notion"}, {"id", page_}, {"x", 1}, {"appended", 3}, {"pageId", page_}}));
  EXPECT_TRUE(host_->approvals.empty());  // asks only when "confirm" says so

  host_->approval_answer = ApprovalApproved{Json{{"text", lines(150)}}};
  auto long_text =
      run(notion_append_text, {{"page", page_url(page_, "Launch plan")}, {"text", lines(150)}, {"confirm", true}});
  ASSERT_TRUE(long_text) << long_text.error().message;
  EXPECT_EQ(output(long_text)["appended"], 150);
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Add this text to the Notion page?");
  ASSERT_TRUE(host_->approvals[0].link);
  // The approval's link is a function; here it gives the page's address even for a null argument.
  EXPECT_EQ((*host_->approvals[0].link)(Json()), page_url(page_, "Launch plan"));
  const auto all = writes();
  // One request from the first run and two from the second, for 100 and 50 paragraphs. The page
  // then holds 3 + 150 = 153 blocks.
  EXPECT_EQ(std::count(all.begin(), all.end(), "PATCH /v1/blocks/" + page_ + "/children"), 3);
  EXPECT_EQ(fake_.blocks[page_].size(), 153u);

  // A dry run gives back the text and the page it would have used, in place of the usual record.
  auto dry = run(notion_append_text, {{"page", page_}, {"text", "x"}}, Json::object(), true);
  EXPECT_EQ(output(dry), (Json{{"dryRun", true}, {"wouldAdd", "x"}, {"page", page_}}));
  // The placeholder has no value in the input and renders to nothing, so only blanks remain and
  // the step refuses before sending them.
  EXPECT_EQ(output(run(notion_append_text, {{"page", page_}, {"text", " {{nothing}} "}})), "There's no text to add.");
}

// The page id becomes part of a request path, so one with slashes or dots in it could lead to
// another address. The cases cover an item's own id, the id in an item's task and a page setting,
// and all must fail before a request or an approval.
TEST_F(NotionActionsTest, PagesThatWouldChangeTheAddressReachNoPath) {
  const std::size_t before = fake_.requests().size();
  const struct {
    RunOperation operation;
    Json settings, input;
    std::string failure;
  } cases[] = {
      {notion_append_text, {{"text", "x"}}, {{"service", "notion"}, {"id", "abc/../users/me"}}, kNotionNoPageHere},
      {notion_update_item,
       {{"properties", "Status: Done"}},
       {{"service", "notion"}, {"id", "abc/../users/me"}},
       kNotionNoPageHere},
      {notion_comment,
       {{"text", "x"}, {"confirm", false}},
       {{"service", "notion"}, {"id", "abc/../users/me"}},
       kNotionNoPageHere},
      {notion_append_text,
       {{"text", "x"}},
       {{"service", "github"}, {"task", {{"tool", "notion"}, {"id", "../x"}}}},
       kNotionNoPageHere},
      {notion_append_text,
       {{"page", "https://www.notion.so/" + page_ + "/x"}, {"text", "x"}},
       Json::object(),
       "\u201chttps://www.notion.so/" + page_ + "/x\u201d isn't a Notion page address or id."},
      {notion_comment,
       {{"page", "{{missing}}"}, {"text", "x"}},
       {{"service", "github"}, {"task", {{"tool", "notion"}, {"id", page_}}}},
       kNotionNoPageHere},
  };
  // In the last case the page setting renders to nothing while the item's task names a usable
  // page. The step must fail all the same: falling back to the task would write to a page the
  // setting didn't name.
  for (const auto& c : cases) EXPECT_EQ(output(run(c.operation, c.settings, c.input)), c.failure) << c.settings.dump();
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_TRUE(host_->approvals.empty());
}

TEST_F(NotionActionsTest, UpdateItemSetsOnlyTheNamedProperties) {
  // Blank lines name no property, so the step stops with a hint instead of sending an empty
  // update.
  EXPECT_EQ(output(run(notion_update_item, {{"page", page_}, {"properties", " \n"}})),
            "Name at least one property, such as Status: Done.");
  auto changed = run(notion_update_item, {{"properties", "Status: Done"}}, {{"service", "notion"}, {"id", page_}});
  ASSERT_TRUE(changed) << changed.error().message;
  const Json record = output(changed);
  EXPECT_EQ(record["change"], "edited");
  EXPECT_EQ(record["properties"]["Status"], "Done");
  // Owner wasn't named and keeps its value, and the record still lists it, so the output describes
  // the whole page and not just the change.
  EXPECT_EQ(record["properties"]["Owner"], (Json{"Bo Berg"}));
  EXPECT_EQ(writes(), std::vector<std::string>{"PATCH /v1/pages/" + page_});
  EXPECT_EQ(output(run(notion_update_item, {{"page", page_}, {"properties", "Owner: Mia"}})),
            "Vantrel can't fill Owner (a people property) yet.");
  EXPECT_EQ(writes().size(), 1u);  // nothing sent for a line that can't be used
}

TEST_F(NotionActionsTest, CommentsMentionThePagesPeople) {
  // The answer carries an edited text. What is posted must be that text, not the one from the
  // settings, while the approval request itself still shows the original.
  host_->approval_answer = ApprovalApproved{Json{{"text", "Ping, edited"}, {"page", page_}}};
  auto first = run(notion_comment, {{"page", page_}, {"text", "Ping"}, {"mention", "first"}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(output(first)["mentioned"], (Json{"Bo Berg"}));
  EXPECT_EQ(host_->approvals.at(0).title, "Add this comment to the Notion page?");  // asks unless told not to
  EXPECT_EQ(host_->approvals.at(0).data, (Json{{"text", "Ping"}, {"page", page_}}));
  // Piece 0 is the mention, so the text follows as piece 1 with a blank in front to keep it apart
  // from the name.
  EXPECT_EQ(fake_.comments.back()["rich_text"][1]["plain_text"], " Ping, edited");

  // peopleProperty holds the property's id, rev, not its name. It selects the reviewers; without
  // it the first run took Owner.
  auto everyone = run(notion_comment, {{"text", "Ping"}, {"mention", "everyone"}, {"confirm", false}},
                      {{"service", "notion"}, {"id", page_}, {"peopleProperty", "rev"}});
  ASSERT_TRUE(everyone) << everyone.error().message;
  EXPECT_EQ(output(everyone)["mentioned"], (Json{"Cy Dee", "Di Eve"}));
  const Json rich = fake_.comments.back()["rich_text"];
  // Two mentions and the text make four pieces, because the mentions need a blank of their own
  // between them: mention, " ", mention, " Ping".
  ASSERT_EQ(rich.size(), 4u);
  EXPECT_EQ(rich[0]["mention"]["user"]["id"], nid(41, 'a'));
  EXPECT_EQ(rich[1]["plain_text"], " ");
  EXPECT_EQ(rich[2]["mention"]["user"]["id"], nid(42, 'a'));
  EXPECT_EQ(rich[3]["plain_text"], " Ping");
  // Both comments posted so far are remembered as the connection's own, in posting order, so the
  // last id belongs to the newest one.
  const std::vector<std::string> own = own_comment_ids(*host_, "notion", kAccount);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own.back(), fake_.comments.back()["id"].get<std::string>());

  {
    // The guard holds the mutex only to the end of this block, so it is free again before the next
    // operation calls the fake.
    std::lock_guard lock(fake_.mutex);
    (*fake_.find_page(page_))["properties"]["Owner"] = people_value("own", Json::array());
  }
  // Finding no one to mention isn't a failure: the step succeeds with an empty list and a note
  // that says why. With "none" no mention was asked for, so the note is left out.
  auto nobody = run(notion_comment, {{"page", page_}, {"text", "Ping"}, {"mention", "first"}, {"confirm", false}});
  EXPECT_EQ(output(nobody)["mentioned"], Json::array());
  EXPECT_EQ(output(nobody)["mentionNote"], "No one is assigned, so no one was mentioned.");
  auto plain = run(notion_comment, {{"page", page_}, {"text", "Ping"}, {"mention", "none"}, {"confirm", false}});
  EXPECT_FALSE(output(plain).contains("mentionNote"));

  // A 403 on posting is turned into a sentence about the missing capability in place of Notion's
  // own message. It isn't retryable, since the same request would be refused until the
  // integration's settings change.
  fake_.then("POST", "/v1/comments", notion_error(403, "restricted_resource", "Insufficient permissions."));
  auto refused = run(notion_comment, {{"page", page_}, {"text", "Ping"}, {"confirm", false}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_EQ(refused.error().message,
            "This Notion connection can't add comments. In Notion, open the integration's Capabilities and turn on "
            "Insert comments.");
}

}  // namespace
}  // namespace vantrel::nodes
