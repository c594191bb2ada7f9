// The three Docs steps against the loopback Docs and Drive: what each sends,
// what the doc holds afterwards and what the step hands on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "pipelines/engine/step_attempts.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/nodes/docs/client.hpp"
#include "pipelines/nodes/docs/docs_kinds.hpp"
#include "pipelines/store/run_store.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/google_files_fake.hpp"
#include "support/sleepless_host.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::nodes {
namespace {

using testing::GoogleFilesFake;

// The files setting with one chosen doc. The name is stored with the choice and needn't match the
// doc's real title, which one test uses to see where an error message takes its name from.
Json picked_doc(const std::string& id, const std::string& name) {
  return Json::array({Json{{"id", id},
                           {"name", name},
                           {"url", "https://docs.google.com/document/d/" + id + "/edit"},
                           {"mimeType", "application/vnd.google-apps.document"}}});
}

std::size_t docs_sent_to(const testing::FakePipelineHost& host, std::string_view part) {
  return static_cast<std::size_t>(std::ranges::count_if(
      host.sent, [&](const auto& sent) { return sent.request.url.find(part) != std::string::npos; }));
}

class DocsSteps : public ::testing::Test {
 protected:
  DocsSteps() {
    // Requests are passed on to the loopback fake, while host_->sent keeps them with their public
    // Google addresses. Tests can therefore check both what was sent and what the doc holds
    // afterwards.
    host_->forward_requests();
    context_.account = "g";
    context_.host = host_;
    context_.run_id = "run-1";
    context_.pipeline_id = "p";
    context_.node_id = "step";
    // Three spellings of one placeholder, and {{price}}, which the default settings don't fill, so
    // each run has both filled and unfilled names to report.
    google_.put_doc("tmpl", "Contract template", {"Dear {{ name }},", "{{name}} and {{NAME}} agree on {{price}}."});
  }

  // update() replaces keys that are already there and adds new ones, so a test names only the
  // settings it changes.
  Json template_settings(Json extra = Json::object()) {
    Json settings{{"files", picked_doc("tmpl", "Contract template")},
                  {"name", "Contract \u2013 {{who}}"},
                  {"fill", "name: {{who}}"}};
    settings.update(extra);
    return settings;
  }
  // Unwraps a step that has to end with an output. An error or another kind of result, such as a
  // rejection, is recorded as a failure and gives null, so the checks that follow fail without a
  // crash.
  Json output_of(const std::expected<StepOutput, StepError>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (!result) return Json();
    const auto* out = std::get_if<StepOutput::Output>(&result->result);
    EXPECT_NE(out, nullptr);
    return out ? out->value : Json();
  }

  GoogleFilesFake google_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  RunContext context_;
};

TEST_F(DocsSteps, TheCopyGetsEveryRawFormReplacedInOneBatchUpdate) {
  // With who = "Ada" the fill line becomes "name: Ada", and that one line serves all three
  // spellings.
  const Json out = output_of(docs_from_template_run(context_, template_settings(), Json{{"who", "Ada"}}));
  EXPECT_EQ(out["created"], true);
  EXPECT_EQ(out["docId"], "copy1");
  EXPECT_EQ(out["name"], "Contract \u2013 Ada");
  EXPECT_EQ(out["url"], "https://docs.google.com/document/d/copy1/edit?usp=drivesdk");
  // One entry for each raw form in the doc, in order. "name" is there twice because "{{ name }}"
  // and "{{name}}" are different texts to replace.
  EXPECT_EQ(out["filled"], (Json{"name", "name", "NAME"}));
  EXPECT_EQ(out["unfilled"], Json{"price"});
  EXPECT_EQ(google_.calls("documents.batchUpdate"), 1u);
  EXPECT_EQ(google_.doc_text("copy1"), "Dear Ada,\nAda and Ada agree on {{price}}.\n");
  EXPECT_EQ(google_.title("copy1"), "Contract \u2013 Ada");
  // The replacements go to the copy's id; the template has to keep its placeholders for the next
  // run.
  EXPECT_EQ(google_.doc_text("tmpl"), "Dear {{ name }},\n{{name}} and {{NAME}} agree on {{price}}.\n");

  const auto copy = std::ranges::find_if(host_->sent, [](const auto& s) { return s.request.url.ends_with("/copy"); });
  ASSERT_NE(copy, host_->sent.end());
  EXPECT_EQ(copy->request.url, "https://www.googleapis.com/drive/v3/files/tmpl/copy");
  EXPECT_EQ(copy->request.query, (TextPairs{{"fields", "id,name,mimeType,webViewLink"}}));
  EXPECT_EQ(std::get<JsonBody>(copy->request.body).value, (Json{{"name", "Contract \u2013 Ada"}}));
}

TEST_F(DocsSteps, NothingFilledMakesTheCopyWithoutABatchUpdate) {
  // With nothing to replace there is no update to send, but the copy is still made and all the
  // placeholders are reported as unfilled.
  const Json out = output_of(docs_from_template_run(context_, template_settings({{"fill", ""}}), Json{{"who", "Ada"}}));
  EXPECT_EQ(out["filled"], Json::array());
  EXPECT_EQ(out["unfilled"], (Json{"name", "name", "NAME", "price"}));
  EXPECT_EQ(google_.calls("files.copy"), 1u);
  EXPECT_EQ(google_.calls("documents.batchUpdate"), 0u);
}

TEST_F(DocsSteps, AnEmptyNameStopsBeforeAnyRequest) {
  // The input has no subject, so the name is empty only once it is filled in. Validation can't see
  // that beforehand, and the run has to stop before it makes a copy without a name.
  const auto result = docs_from_template_run(context_, template_settings({{"name", "{{subject}}"}}), Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), step_problem("The new doc's name came out empty."));
  EXPECT_TRUE(host_->sent.empty());
  EXPECT_EQ(docs_from_template_validate(template_settings({{"name", "   "}})),
            std::vector<std::string>{"The new doc needs a name"});
  EXPECT_EQ(docs_from_template_validate(Json{{"name", "x"}}), std::vector<std::string>{"Choose at least one file"});
}

TEST_F(DocsSteps, DryRunAndPracticeReadTheTemplateAndCopyNothing) {
  // Taken before both runs, so the last check shows that neither left a file behind.
  const std::size_t files = google_.file_count();
  context_.dry_run = true;
  const Json dry = output_of(docs_from_template_run(context_, template_settings(), Json{{"who", "Ada"}}));
  const Json expected = Json::parse(R"({"dryRun": true, "practice": false, "wouldCreate": "Contract \u2013 Ada",
    "fill": [{"placeholder": "name", "value": "Ada"}, {"placeholder": "name", "value": "Ada"},
             {"placeholder": "NAME", "value": "Ada"}], "unfilled": ["price"]})");
  EXPECT_EQ(dry, expected);
  context_.dry_run = false;
  const Json practice =
      output_of(docs_from_template_run(context_, template_settings({{"practice", true}}), Json{{"who", "Ada"}}));
  EXPECT_EQ(practice["dryRun"], false);
  EXPECT_EQ(practice["practice"], true);
  EXPECT_EQ(google_.calls("files.copy"), 0u);
  // One read for each run, and of the template itself, as there is no copy to read.
  EXPECT_EQ(google_.calls("documents.get"), 2u);
  EXPECT_EQ(google_.file_count(), files);
}

TEST_F(DocsSteps, FailuresNameTheChosenFile) {
  google_.remove_file("tmpl");
  auto gone = docs_from_template_run(context_, template_settings(), Json{{"who", "Ada"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), step_problem("Can't open \u201cContract template\u201d any more: it was deleted, or its access "
                                       "was removed. Choose it again."));

  google_.put_doc("tmpl", "Contract template", {"{{name}}"});
  // The id goes into the next addresses: one that isn't a Drive id is no copy.
  for (const char* answer : {R"({"name": "x"})", R"({"id": ""})", R"({"id": 5})", R"({"id": "../../drive/v3/files/tmpl"})",
                             R"({"id": "c1?fields=*"})", R"({"id": "c1/../tmpl"})"}) {
    SCOPED_TRACE(answer);
    // The status is 200, so only the body shows that the copy can't be used.
    google_.fail_next("files.copy", testing::ServerReply{200, {{"Content-Type", "application/json"}}, answer});
    // A new run id makes each answer count for a run of its own, without anything carried over
    // from the one before.
    context_.run_id = new_id();
    auto no_id = docs_from_template_run(context_, template_settings(), Json{{"who", "Ada"}});
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error(), step_problem("Google Drive didn't return the copy."));
  }
  // No document was asked for, so none of the bad ids got as far as an address.
  EXPECT_EQ(google_.calls("documents.get"), 0u);

  // A server error may pass, so it is retryable, unlike the missing file and the bad ids above.
  google_.fail_next("files.copy", testing::google_error_reply(500, "Backend Error"));
  auto busy = docs_from_template_run(context_, template_settings(), Json{{"who", "Ada"}});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().retryable);

  auto unpicked = docs_append_run(context_, Json{{"text", "x"}}, Json::object());
  EXPECT_EQ(unpicked.error(), step_problem("Choose the doc in this step's settings."));
  context_.account.reset();
  EXPECT_EQ(docs_read_run(context_, Json::object(), Json::object()).error(),
            step_problem("Choose an account in this step's settings, or put it after a Google trigger."));
}

TEST_F(DocsSteps, AnAnswerThatIsNoDocIsAFailureNotAnEmptyDoc) {
  google_.put_doc("d1", "Meeting log", {"27 Oct: launch moved."});
  // Well-formed JSON with 100,000 arrays inside each other. It has to end as an unreadable answer
  // and not exhaust the stack.
  const std::string too_deep = "{\"body\": {\"content\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  // All of these come with status 200: a web page, JSON nested too deeply, an array where an
  // object belongs, and an empty body. Only a look at the content tells them from a doc.
  const std::vector<testing::ServerReply> replies = {
      {200, {{"Content-Type", "text/html"}}, "<html><body>Sign in to the proxy</body></html>"},
      {200, {{"Content-Type", "application/json"}}, too_deep},
      {200, {{"Content-Type", "application/json"}}, "[]"},
      {200, {{"Content-Type", "application/json"}}, ""},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body.substr(0, 40));
    // This covers just the next read, which is why the same reply is queued again for the template
    // step below.
    google_.fail_next("documents.get", reply);
    const auto read = docs_read_run(context_, Json{{"files", picked_doc("d1", "Meeting log")}}, Json::object());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Google Docs sent an answer Vantrel couldn't read.");
    EXPECT_TRUE(read.error().retryable);

    // Read as a doc without placeholders, the copy was reported made and filled.
    google_.fail_next("documents.get", reply);
    context_.run_id = new_id();
    const auto made = docs_from_template_run(context_, template_settings(), Json{{"who", "Ada"}});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().retryable);
  }
  // A copy that couldn't be read must not be filled, so no update may have gone out in any round.
  EXPECT_EQ(google_.calls("documents.batchUpdate"), 0u);
}

TEST_F(DocsSteps, ReadingGivesTitleAndTextOverTheInput) {
  google_.put_doc_content("tbl", "Table doc", Json::parse(R"([
    {"paragraph": {"elements": [{"textRun": {"content": "Before\n"}}, {"inlineObjectElement": {}}]}},
    {"table": {"tableRows": [
      {"tableCells": [{"content": [{"paragraph": {"elements": [{"textRun": {"content": "a\n"}}]}}]},
                      {"content": [{"paragraph": {"elements": [{"textRun": {"content": "b\n"}}]}}]}]},
      {"tableCells": [{"content": [{"paragraph": {"elements": [{"textRun": {"content": "c\n"}}]}}]}, 7]},
      {"tableCells": []}]}},
    {"tableOfContents": {"content": [{"paragraph": {"elements": [{"textRun": {"content": "Contents\n"}}]}}]}}
  ])"));
  // The step's own three keys replace those of the input, and other keys such as "from" are kept.
  const Json input{{"docTitle", "old"}, {"docText", "old"}, {"docId", "old"}, {"from", "ann@example.com"}};
  const Json out = output_of(docs_read_run(context_, Json{{"files", picked_doc("tbl", "Table doc")}}, input));
  // Each cell ends with a tab and each row with a line feed, so the first row gives
  // "a\n\tb\n\t\n". The 7 among the cells counts as an empty cell and adds one more tab after "c",
  // and the row without cells gives a line feed alone. The inline object adds nothing.
  EXPECT_EQ(out, (Json{{"docTitle", "Table doc"},
                       {"docText", "Before\na\n\tb\n\t\nc\n\t\t\n\nContents\n"},
                       {"docId", "tbl"},
                       {"from", "ann@example.com"}}));
}

TEST_F(DocsSteps, WithoutAPickedDocItReadsTheDocsTriggersDoc) {
  // The spaces around the id are trimmed before use, as the docId below shows.
  Json input{{"mimeType", "application/vnd.google-apps.document"}, {"fileId", " tmpl "}, {"fileName", "From comment"}};
  const Json out = output_of(docs_read_run(context_, Json::object(), input));
  EXPECT_EQ(out["docId"], "tmpl");
  EXPECT_EQ(out["docTitle"], "Contract template");

  // The id is still there, but the type isn't a doc, so the input doesn't count as coming from a
  // Docs trigger.
  input["mimeType"] = "application/vnd.google-apps.spreadsheet";
  const std::string none = "Choose the doc in this step's settings, or put it after a Google Docs trigger.";
  EXPECT_EQ(docs_read_run(context_, Json::object(), input).error(), step_problem(none));
  input["mimeType"] = "application/vnd.google-apps.document";
  input["fileId"] = "not/an id";
  EXPECT_EQ(docs_read_run(context_, Json::object(), input).error(), step_problem(none));
  // An input that isn't an object at all has to give the same message and not throw on a key
  // lookup.
  EXPECT_EQ(docs_read_run(context_, Json::object(), Json("text")).error(), step_problem(none));
}

TEST_F(DocsSteps, LongDocsStopAtAnElementAndHandOnFiftyThousandCharacters) {
  const std::string block(1000, 'x');
  std::vector<std::string> paragraphs(250, block + "\u00e9");  // 1,003 bytes each with the line feed
  google_.put_doc("long", "Long", paragraphs);
  auto read = fetch_doc_text(*host_, "g", "long", "Long");
  ASSERT_TRUE(read);
  // An element is taken while the text so far is at most 200,000 bytes, so the one that passes it is the last.
  EXPECT_EQ(read->text.size(), 200u * 1003u);
  const Json out = output_of(docs_read_run(context_, Json{{"files", picked_doc("long", "Long")}}, Json()));
  const std::string doc_text = out["docText"].get<std::string>();
  EXPECT_EQ(doc_text, read->text.substr(0, doc_text.size()));
  std::size_t scalars = 0;
  for (unsigned char c : doc_text) scalars += (c & 0xC0) != 0x80;
  EXPECT_EQ(scalars, 50'000u);
}

TEST_F(DocsSteps, AppendingAsksThenAddsANewParagraphAtTheEnd) {
  const Json settings{{"files", picked_doc("tmpl", "Contract template")}, {"text", "Signed by {{who}}"}};
  // The approver changes the text before agreeing. What is written and handed on must be this
  // version, not the one from the settings.
  host_->approval_answer = ApprovalApproved{Json{{"doc", "Contract template"}, {"text", "Signed by Ada, today"}}};
  const Json out = output_of(docs_append_run(context_, settings, Json{{"who", "Ada"}}));
  EXPECT_EQ(out, (Json{{"added", true}, {"docId", "tmpl"}, {"doc", "Contract template"}, {"text", "Signed by Ada, today"}}));
  ASSERT_EQ(host_->approvals.size(), 1u);
  const ApprovalRequest& asked = host_->approvals[0];
  EXPECT_EQ(asked.title, "Add this to the doc?");
  EXPECT_EQ(asked.message, "At the end of \u201cContract template\u201d");
  // The request shows the text with {{who}} already filled in, so the approver sees what would
  // really be added.
  EXPECT_EQ(asked.data, (Json{{"doc", "Contract template"}, {"text", "Signed by Ada"}}));
  ASSERT_TRUE(asked.link);
  EXPECT_EQ((*asked.link)(asked.data), "https://docs.google.com/document/d/tmpl/edit");
  EXPECT_EQ(google_.doc_text("tmpl"),
            "Dear {{ name }},\n{{name}} and {{NAME}} agree on {{price}}.\nSigned by Ada, today\n");
}

TEST_F(DocsSteps, AppendingEndsWithoutWritingWhenThereIsNothingToAdd) {
  // The input has no summary, so the text comes out empty and the step fails before it asks
  // anyone.
  Json settings{{"files", picked_doc("tmpl", "Contract template")}, {"text", "{{summary}}"}};
  EXPECT_EQ(docs_append_run(context_, settings, Json::object()).error(), step_problem("The text to add is empty."));

  settings["text"] = "Note";
  host_->approval_answer = ApprovalApproved{Json{{"doc", "Contract template"}, {"text", "  \n "}}};
  const auto emptied = docs_append_run(context_, settings, Json::object());
  ASSERT_TRUE(emptied);
  // Clearing the text counts as a decision by the approver: the step ends as rejected, with a
  // message, and not as an error. Blanks and line feeds alone count as empty.
  const auto* stopped = std::get_if<StepOutput::Rejected>(&emptied->result);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->message, "The text was left empty; nothing was added");

  // The blank approval from above is still set, yet the result holds "Note", so practice doesn't
  // go by an approval.
  settings["practice"] = true;
  const Json practice = output_of(docs_append_run(context_, settings, Json::object()));
  EXPECT_EQ(practice, (Json{{"practice", true}, {"wouldDo", {{"doc", "Contract template"}, {"text", "Note"}}}}));
  EXPECT_EQ(google_.calls("documents.batchUpdate"), 0u);
  EXPECT_EQ(docs_sent_to(*host_, "docs.googleapis.com"), 0u);
}

TEST_F(DocsSteps, AppendingToAGoneDocNamesIt) {
  google_.remove_file("tmpl");
  // The chosen name differs from the title the doc had, so the message shows that it uses the name
  // from the settings. With confirm off, the failure comes without anyone being asked.
  const Json settings{{"files", picked_doc("tmpl", "Meeting log")}, {"text", "Note"}, {"confirm", false}};
  EXPECT_EQ(docs_append_run(context_, settings, Json::object()).error(),
            step_problem("Can't open \u201cMeeting log\u201d any more: it was deleted, or its access was removed. "
                         "Choose it again."));
}

// Through the executor with the real host: the copy is a change, so the
// retry must fill this run's copy rather than make a second one.
class DocsTemplateRetries : public ::testing::Test {
 protected:
  DocsTemplateRetries() { google_.put_doc("tmpl", "Offer", {"Hello {{name}}"}); }
  StepOutcome run(const std::string& run_id) {
    // kind is a reference into this list, so the list has to live until run_node_step returns.
    const NodeSpecs specs = docs_node_specs();
    const NodeSpec& kind = specs.front();
    Node node;
    node.id = "fill";
    node.kind = kind.kind;
    node.type_id = kind.type_id;
    // One retry allows two attempts, just enough for a single failed update.
    node.config = {{"files", picked_doc("tmpl", "Offer")}, {"name", "Offer for Ada"}, {"fill", "name: Ada"},
                   {"retries", 1}};
    Workflow workflow;
    workflow.id = "pipe";
    StepRunOptions options{run_id, nullptr, std::string("g"), false, 0};
    const StepEnvironment env{*testing::fake_kinds(), host_, *store_, clock_};
    return run_node_step(env, workflow, kind, node, Json::object(), options, nullptr);
  }

  // The host and the store are built from the fixture and the clock, and members are made in the
  // order they are declared, so these two have to stay above them.
  testing::StoreFixture fixture_;
  testing::FakeClock clock_;
  std::shared_ptr<testing::SleeplessHost> host_ = std::make_shared<testing::SleeplessHost>(fixture_.shared(), clock_);
  std::shared_ptr<PipelinesRunStore> store_ = std::make_shared<PipelinesRunStore>(fixture_.shared(), nullptr, clock_);
  GoogleFilesFake google_;
};

TEST_F(DocsTemplateRetries, ARetriedFillUsesThisRunsCopy) {
  // The first attempt gets as far as making the copy and fails when filling it, which is the point
  // where starting over would leave a second file.
  google_.fail_next("documents.batchUpdate", testing::google_error_reply(503, "The service is currently unavailable."));
  const StepOutcome outcome = run(new_id());
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.attempts, 2u);
  EXPECT_EQ(google_.calls("files.copy"), 1u);
  EXPECT_EQ(google_.calls("documents.batchUpdate"), 2u);
  // The template and one copy. A copy per attempt would make three files.
  EXPECT_EQ(google_.file_count(), 2u);
  EXPECT_EQ(google_.doc_text("copy1"), "Hello Ada\n");
  std::vector<std::string> filled;
  for (const auto& r : google_.requests()) {
    if (r.method == "POST" && r.target.find(":batchUpdate") != std::string::npos) filled.push_back(r.target);
  }
  // Both attempts address copy1, so the second one went on with the copy the first had made.
  EXPECT_EQ(filled, (std::vector<std::string>{"/v1/documents/copy1:batchUpdate", "/v1/documents/copy1:batchUpdate"}));

  // Another run makes its own copy.
  ASSERT_TRUE(run(new_id()).result);
  EXPECT_EQ(google_.calls("files.copy"), 2u);
  EXPECT_TRUE(google_.has_file("copy2"));
}

}  // namespace
}  // namespace vantrel::nodes
