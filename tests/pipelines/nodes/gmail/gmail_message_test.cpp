/*
 * Checks how a Gmail API message turns into the flat email record that the nodes pass on. Two
 * fixtures go through the whole conversion, one with a plain body and attachments, the other with
 * only HTML. Small messages built in place then test single rules: body decoding, the received
 * time, input that isn't an object, and the cut for long text. Label names and the account address
 * are passed in beside the message.
 */
#include "pipelines/nodes/gmail/gmail_message.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "pipelines/nodes/mail/html_text.hpp"

namespace vantrel::nodes {
namespace {

// Calls value() on both the read and the parse, so a missing or broken fixture fails at once and
// doesn't reach the conversion as an empty message.
Json gmail_fixture(const char* name) {
  const auto path = std::filesystem::path(VANTREL_TESTS_DIR) / "pipelines/nodes/gmail/fixtures" / name;
  return parse_json(read_file(path.string(), 1 << 20).value()).value();
}

// Pairs of id and name. Label_7 comes out as "Work", while Label_99, which isn't listed, stays in
// the record as its id.
const std::vector<GmailLabel> kAccountLabels = {{"INBOX", "INBOX"}, {"UNREAD", "UNREAD"}, {"Label_7", "Work"}};

TEST(GmailMessage, FullFormatBecomesTheRecord) {
  const EmailRecord record = gmail_message_to_record(gmail_fixture("mixed.json"), kAccountLabels, "ann@example.com");
  // The whole record is compared, so an extra member fails too. Spaces in the subject, the &amp;
  // in the snippet and the CRLF line ends are kept as they came. 1793100600000 is 11:30 UTC in
  // milliseconds, the same moment as 14:30 +0300 in the date.
  const Json expected = Json::parse(R"({
    "id": "18f2a9c4e1b7d3a0",
    "threadId": "18f2a9c4e1b7d300",
    "account": "ann@example.com",
    "from": "\"Ana Lima\" <ana@example.org>",
    "fromName": "Ana Lima",
    "fromAddress": "ana@example.org",
    "replyTo": "",
    "to": "Ann <ann@example.com>",
    "cc": "ben@example.org",
    "deliveredTo": "ann@example.com, ann+bills@example.com, billing@example.com",
    "automated": "",
    "subject": "  Invoice for October ",
    "date": "Tue, 27 Oct 2026 14:30:00 +0300",
    "receivedAt": 1793100600000,
    "snippet": "Hi Ann, the invoice is attached &amp; due Friday",
    "text": "Hi Ann,\r\nthe invoice is attached \u2014 due Friday.\r\n",
    "labels": ["UNREAD", "Work", "Label_99", "INBOX"],
    "unread": true,
    "starred": false,
    "hasAttachments": true,
    "attachments": [
      {"name": "invoice.pdf", "mimeType": "application/pdf", "size": 48213, "attachmentId": "ANGjdJ8-att1"},
      {"name": "noted.bin", "mimeType": "", "size": 0, "attachmentId": "ANGjdJ8-att3"}
    ],
    "messageId": "<CAF3x9Q@mail.example.org>",
    "references": "<a@x> <b@x>",
    "link": "https://mail.google.com/mail/?authuser=ann%40example.com#all/18f2a9c4e1b7d3a0"
  })");
  EXPECT_EQ(record, expected) << record.dump(2);
}

TEST(GmailMessage, HtmlStandsInForABlankPlainBody) {
  const EmailRecord record = gmail_message_to_record(gmail_fixture("html_only.json"), {}, "ann@example.com");
  // The first text/html body that decodes; "Text/HTML" and undecodable data don't count.
  EXPECT_EQ(record["text"], html_to_text("<p>Big <b>sale</b></p><p>today</p>"));
  EXPECT_EQ(record["automated"], "a mailing list");
  EXPECT_EQ(record["receivedAt"], 42);
  // No account labels were passed, so the id itself is the label.
  EXPECT_EQ(record["labels"], Json::array({"STARRED"}));
  EXPECT_EQ(record["starred"], true);
  EXPECT_EQ(record["unread"], false);
  // A bare address has no display name, so the name is empty and not a copy of the address.
  EXPECT_EQ(record["fromName"], "");
  EXPECT_EQ(record["fromAddress"], "shop@example.net");
  EXPECT_EQ(record["hasAttachments"], false);
  EXPECT_EQ(record["attachments"], Json::array());
}

TEST(GmailMessage, BodyDataWithOrWithoutPadding) {
  struct Case {
    Json body;
    std::optional<std::string> text;
  };
  // "hi" is two bytes, which take three base64 characters and one "=" of padding. None or exactly
  // one is accepted, two is not. "+" belongs to the standard alphabet, not the URL-safe one, so
  // "a+k" is refused.
  const std::vector<Case> cases = {
      {Json{{"data", "aGk"}}, "hi"},
      {Json{{"data", "aGk="}}, "hi"},
      {Json{{"data", " aGk=\n"}}, "hi"},
      {Json{{"data", "aGk=="}}, std::nullopt},
      {Json{{"data", "a+k"}}, std::nullopt},
      {Json{{"data", 5}}, std::nullopt},
      {Json{{"size", 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gmail_body_text(c.body), c.text) << c.body.dump();
  // Bytes FB FF are no UTF-8: they read as replacement characters.
  const auto replaced = gmail_body_text(Json{{"data", "-_8"}});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(is_valid_utf8(*replaced));
  EXPECT_NE(replaced->find("\uFFFD"), std::string::npos);
}

TEST(GmailMessage, InternalDateOnlyAsUnsignedDigits) {
  // A leading plus is accepted, but a sign, letter or gap that spoils the number gives 0, and so
  // does a real JSON number, since only strings are read.
  for (const auto& [value, expected] : std::vector<std::pair<Json, std::uint64_t>>{
           {"1793100600000", 1793100600000}, {"+7", 7}, {"-5", 0}, {"12a", 0}, {"", 0}, {1793100600000, 0}}) {
    const EmailRecord record = gmail_message_to_record(Json{{"id", "m"}, {"internalDate", value}}, {}, "a@b.c");
    EXPECT_EQ(record["receivedAt"], expected) << value.dump();
  }
}

TEST(GmailMessage, NotAnObjectStillHasEveryMember) {
  const EmailRecord record = gmail_message_to_record(Json::array({1, 2}), {}, "ann@example.com");
  // Readers can index any member without checking, because even unusable input yields all 24.
  EXPECT_EQ(record.size(), 24u);
  EXPECT_EQ(record["account"], "ann@example.com");
  // With no id the link just ends after "#all/", and the "@" of the account is still escaped as
  // %40.
  EXPECT_EQ(record["link"], "https://mail.google.com/mail/?authuser=ann%40example.com#all/");
  EXPECT_EQ(record["text"], "");
  EXPECT_EQ(record["labels"], Json::array());
  EXPECT_EQ(record["attachments"], Json::array());
}

TEST(GmailMessage, LongTextIsCut) {
  // One character over the limit: 20,000 are kept and the notice is added after them, so the
  // result is longer than 20,000.
  const std::string text(20'001, 'x');
  Json message{{"id", "m"},
               {"payload", {{"mimeType", "text/plain"}, {"body", {{"data", base64url_encode(text)}}}}}};
  const std::string cut = gmail_message_to_record(message, {}, "a@b.c")["text"];
  EXPECT_EQ(cut, std::string(20'000, 'x') + "\n[\u2026 cut: the message is longer]");
}

}  // namespace
}  // namespace vantrel::nodes
