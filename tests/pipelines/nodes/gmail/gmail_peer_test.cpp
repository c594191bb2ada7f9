// Google's own Gmail client for Node.js walks the loopback Gmail the way the
// Gmail trigger does: the fake's answers must read as Gmail's, and the nodes
// must ask the same paths with the same query names as Google's client.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_trigger.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/temp_dir.hpp"

#include "gmail_fake.hpp"

namespace vantrel::nodes {
namespace {

// The names of a JSON body's members, those inside objects as "outer.inner".
void gmail_body_names(const Json& value, const std::string& prefix, std::set<std::string>& names) {
  // Recursion ends at any value that isn't an object. An array therefore gives only its own name,
  // and its elements are not looked into, so two bodies with different numbers of label ids still
  // give the same names.
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    names.insert(prefix + key);
    // The outer name goes in before the inner ones. A body {"message": {"raw": ..., "threadId":
    // ...}} gives "message", "message.raw" and "message.threadId".
    gmail_body_names(member, prefix + key + ".", names);
  }
}

// Method, path with message and attachment ids left out, the query names
// and the body's member names.
std::set<std::string> gmail_request_shapes(const std::vector<testing::ReceivedRequest>& requests, std::size_t from,
                                           std::size_t to = std::string::npos) {
  // A set drops both order and repeats, so the two sides may ask in a different order or ask the
  // same thing a different number of times. The range is half open: from is included, to is not,
  // and the end is capped at the number of requests.
  std::set<std::string> shapes;
  for (std::size_t i = from; i < requests.size() && i < to; ++i) {
    const auto& r = requests[i];
    std::string path = r.target.substr(0, r.target.find('?'));
    constexpr std::string_view kMessages = "/gmail/v1/users/me/messages/";
    // "send" stands where an id would, but it names a fixed path, so it is kept as it is. The
    // plain list path has no closing slash and doesn't match the prefix either.
    if (path.starts_with(kMessages) && path != std::string(kMessages) + "send") {
      std::string rest = path.substr(kMessages.size());
      // For "m1/attachments/m1-a0" the slash is at 2, rest becomes "/attachments/m1-a0" and then
      // "/attachments/{id}", and the path ends as ".../messages/{id}/attachments/{id}". For
      // "m1/modify" rest is "/modify", and for a bare "m1" it is empty.
      const auto slash = rest.find('/');
      rest = slash == std::string::npos ? "" : rest.substr(slash);
      if (rest.starts_with("/attachments/")) rest = "/attachments/{id}";
      path = std::string(kMessages) + "{id}" + rest;
    }
    std::set<std::string> names;
    const auto mark = r.target.find('?');
    if (mark != std::string::npos) {
      // Values are dropped because they may differ between the two sides; only which names were
      // asked with is compared.
      for (const auto& [name, value] : parse_form_urlencoded(r.target.substr(mark + 1))) names.insert(name);
    }
    std::set<std::string> members;
    // A body that doesn't parse as JSON, such as that of a plain GET, leaves members empty. The
    // shape then still has its separating spaces, which is why an expected string can end in two
    // blanks.
    if (auto body = parse_json(r.body)) gmail_body_names(*body, "", members);
    shapes.insert(fmt::format("{} {} {} {}", r.method, path, fmt::join(names, ","), fmt::join(members, ",")));
  }
  return shapes;
}

// Runs one of the Node scripts against the fake and hands back what run_peer returns. The argument
// is put between single quotes on a shell command line, so it must not contain a single quote
// itself.
std::expected<std::string, std::string> run_gmail_peer(const testing::GmailFake& fake, std::string_view script,
                                                        const std::string& argument) {
  testing::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Node reads it. dir lives until the function returns, which keeps the certificate on
  // disk while the script runs.
  std::ofstream(ca) << fake.gmail.ca_pem();
  const auto peer = std::filesystem::path(VANTREL_TESTS_DIR) / "mail_js" / script;
  return testing::run_peer(fmt::format("NODE_EXTRA_CA_CERTS='{}' node '{}' https://127.0.0.1:{}/ '{}'", ca.string(),
                                       peer.string(), fake.gmail.port(), argument));
}

TEST(GmailPeer, GooglesClientReadsTheFakeAsTheTriggerDoes) {
  testing::GmailFake fake;
  // Two entries a page makes the six messages added below fill three pages, so both sides have to
  // follow page tokens.
  fake.history_page = 2;
  fake.label("Label_7", "Work");
  auto host = std::make_shared<testing::FakePipelineHost>();
  host->forward_requests();
  const Json settings{{"label", "INBOX"}, {"query", "larger:5M"}, {"every", "5"}};
  auto trigger = gmail_new_email_trigger_factory(settings, TriggerContext{"pipe/step", "acct", host});
  ASSERT_TRUE(trigger->check(1));
  // Position noted by the first check. The script gets it as its argument, so it walks the same
  // stretch of history as the second check.
  const std::string start = host->memory["gmail/pipe/step/acct"];
  for (int i = 1; i <= 5; ++i) {
    fake.add(testing::gmail_plain_message(fmt::format("m{}", i), {"INBOX", "Label_7"},
                                          Json::array({{{"name", "Subject"}, {"value", fmt::format("S{}", i)}}}),
                                          "text"));
  }
  // This message enters the history and is then removed. It still shows among the added ids, but
  // reading it gives 404.
  fake.add(testing::gmail_plain_message("gone", {"INBOX"}, Json::array(), "text"));
  fake.remove("gone");
  fake.answer_search("larger:5M", {"m2", "m4", "m5"});
  // Requests of the first check lie before this mark and are left out of the comparison, since the
  // script has no such step.
  const std::size_t before = fake.gmail.requests().size();

  auto ours = trigger->check(2);
  ASSERT_TRUE(ours) << ours.error().message;
  std::vector<std::string> ids;
  for (const auto& record : *ours) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m4", "m5"}));
  ASSERT_TRUE(gmail_send_raw(*host, "acct", "To: a@b.c\r\n\r\nhi", "t-m1"));
  // This copy is also the boundary for later: requests from all.size() on were made by the script.
  const auto all = fake.gmail.requests();
  const auto mine = gmail_request_shapes(all, before);

  const auto printed = run_gmail_peer(fake, "walk_gmail.mjs", start);
  ASSERT_TRUE(printed) << printed.error();
  const Json read = parse_json(*printed).value();
  EXPECT_EQ(read["address"], "ann@example.com");
  // Both sides must end at the same history id, the one the trigger stored after its second check.
  EXPECT_EQ(read["historyId"], host->memory["gmail/pipe/step/acct"]);
  EXPECT_EQ(read["pages"], 3);
  EXPECT_EQ(read["labels"], (Json{"INBOX", "STARRED", "UNREAD", "Work"}));
  EXPECT_EQ(read["added"], (Json{"m1", "m2", "m3", "m4", "m5", "gone"}));
  EXPECT_EQ(read["searched"], (Json{"m2", "m4", "m5"}));
  ASSERT_EQ(read["read"].size(), 5u);
  EXPECT_EQ(read["read"][1], (Json{{"id", "m2"}, {"subject", "S2"}, {"labels", {"INBOX", "Label_7"}}}));
  EXPECT_EQ(read["goneStatus"], 404);
  EXPECT_EQ(read["sent"], (Json{"sent2", "t-m1"}));
  // The same send body from both sides.
  ASSERT_EQ(fake.sent().size(), 2u);
  EXPECT_EQ(fake.sent()[0], (Json{{"raw", "VG86IGFAYi5jDQoNCmhp"}, {"threadId", "t-m1"}}));
  EXPECT_EQ(fake.sent()[1], fake.sent()[0]);
  // Google's client asks what the trigger and the auto reply ask.
  EXPECT_EQ(gmail_request_shapes(fake.gmail.requests(), all.size()), mine);
}

TEST(GmailPeer, GooglesClientMakesTheActionsRequests) {
  testing::GmailFake fake;
  fake.label("Label_7", "Clients");
  const Json headers = Json::array({{{"name", "From"}, {"value", "Bo <bo@example.org>"}},
                                    {{"name", "To"}, {"value", "ann@example.com"}},
                                    {{"name", "Subject"}, {"value", "Invoice"}},
                                    {{"name", "Message-ID"}, {"value", "<inv@example.org>"}}});
  // One text part and one file, so that the attachments step has something to fetch and the script
  // finds two parts, the first without a file name.
  fake.add_with_files("m1", {"INBOX", "UNREAD"}, headers, "See the file.", {{"scan.pdf", "application/pdf", "%PDF"}});
  auto host = std::make_shared<testing::FakePipelineHost>();
  host->forward_requests();
  RunContext run;
  run.account = "acct";
  run.host = host;
  run.node_id = "step";
  testing::TempDir saved;
  const Json input = gmail_message_to_record(fake.message("m1"), {{"Label_7", "Clients"}}, "ann@example.com");
  // Uses EXPECT rather than ASSERT, so one failing step is reported and the remaining ones still
  // make their requests.
  auto done = [](const std::expected<StepOutput, StepError>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
  };
  done(gmail_send_run(run, Json{{"to", "cy@example.org"}, {"subject", "S"}, {"body", "B"}, {"confirm", false}},
                      Json::object()));
  done(gmail_reply_run(run, Json{{"body", "Thanks"}, {"confirm", false}}, input));
  done(gmail_forward_run(run, Json{{"to", "cy@example.org"}, {"confirm", false}}, input));
  done(gmail_draft_run(run, Json{{"mode", "reply"}, {"body", "Draft"}}, input));
  // The fake has no "Receipts" label yet, so this step has to create it, which is how label
  // creation gets into the recorded requests.
  done(gmail_label_run(run, Json{{"add", "Receipts"}, {"remove", "INBOX"}}, input));
  done(gmail_star_run(run, Json{{"star", "add"}}, input));
  done(gmail_attachments_run(run, Json{{"folder", saved.path().string()}}, input));
  const auto ours = fake.gmail.requests();

  // "Travel" is a label neither side has made, so the script has to create one too, as the label
  // step did with "Receipts".
  const Json given{{"id", "m1"}, {"attachmentId", "m1-a0"}, {"label", "Travel"}, {"raw", "VG86IGFAYi5jDQoNCmhp"},
                   {"threadId", "t-m1"}};
  const auto printed = run_gmail_peer(fake, "walk_gmail_actions.mjs", given.dump());
  ASSERT_TRUE(printed) << printed.error();
  const Json read = parse_json(*printed).value();
  EXPECT_EQ(read["parts"], (Json{"", "scan.pdf"}));
  EXPECT_EQ(read["file"], "%PDF");
  EXPECT_EQ(read["made"], "Travel");
  // "Receipts" is there because the label step made it. "Travel" is missing because this list was
  // read before the script created it.
  EXPECT_EQ(read["labels"], (Json{"INBOX", "STARRED", "UNREAD", "Clients", "Receipts"}));
  EXPECT_EQ(read["sent"], (Json{"t-m1", "t-new"}));
  EXPECT_EQ(read["draft"], "t-m1");
  // Google's client asks what the actions ask, with the same members.
  const auto mine = gmail_request_shapes(ours, 0);
  // The two blanks in a row are the empty place of the query names, between the path and the body
  // members.
  EXPECT_TRUE(mine.contains("POST /gmail/v1/users/me/drafts  message,message.raw,message.threadId"));
  EXPECT_TRUE(mine.contains("POST /gmail/v1/users/me/messages/{id}/modify  addLabelIds,removeLabelIds"));
  EXPECT_TRUE(mine.contains("GET /gmail/v1/users/me/messages/{id}/attachments/{id}  "));
  // Requests from ours.size() on are the script's. Sets are compared, so a shape that only one
  // side asks for fails the test in either direction.
  EXPECT_EQ(gmail_request_shapes(fake.gmail.requests(), ours.size()), mine);
}

}  // namespace
}  // namespace vantrel::nodes
