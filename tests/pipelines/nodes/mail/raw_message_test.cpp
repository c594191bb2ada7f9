// Reading raw messages: messages made by a real mail library and read by a
// second reader (npm mailparser) give the same record members, and damaged or
// hostile input still gives a record.
#include "pipelines/nodes/mail/raw_message.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/mail/addresses.hpp"
#include "support/peer_waits.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

// Binary mode keeps every CR LF pair as it was written, which the message bytes need. A file that
// can't be opened gives an empty string, not an error, so a missing .json shows up later as a
// parse failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Line ends as LF and no white space at the end: the two readers differ there.
std::string normalized(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR stays
    // and still counts as a difference.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The fixed values come back in the record: uid_validity, uid and folder make the id "7:42:INBOX".
// expect_whole_record compares against these same values, so change them together.
const RawMessageContext kContext{.received_at = 1'700'000'000'000, .account = "me@x.io", .folder = "INBOX",
                                 .flags = {"\\Seen"}, .uid = 42, .uid_validity = 7, .size = 1234};

// A node script writes numbered pairs of files, N.eml with the message and N.json with
// mailparser's reading of it, and prints how many it made. Each .eml then goes through
// parse_raw_email and is compared member by member with its .json.
TEST(RawMessageReading, AgreesWithASecondReader) {
  testing::TempDir temp;
  const auto readers = std::filesystem::path(VANTREL_TESTS_DIR) / "mail_readers";
  ASSERT_EQ(testing::missing_install("the mail readers (tests/mail_readers)", {readers / "node_modules" / "mailparser"}),
            std::nullopt);
  // The single quotes keep a path with spaces in it as one argument.
  const auto made = testing::run_command("node '" + (readers / "make_messages.js").string() + "' '" +
                                         temp.path().string() + "'");
  ASSERT_TRUE(made.has_value()) << "node could not make the messages";
  // stoi stops at the first character after the digits, so a line end after the count does no
  // harm.
  const int count = std::stoi(*made);
  // Without a lower bound, a script that made nothing would let the loop below pass without
  // comparing anything.
  ASSERT_GE(count, 25);
  // Where the Parts read differently from mailparser: HTML turned into text by
  // our own rules, a blank text alternative giving way to the HTML, and the cut.
  const std::map<std::string, std::string> own_text = {
      {"attached message", "Forwarding."},
      {"attached message without name", "Forwarding."},
      {"html only", "One\nTwo & three"},
      {"whitespace text alternative", "Real words"},
      {"html entities", "a < b && c\n\nd e"},
  };
  for (int i = 0; i < count; ++i) {
    const Json theirs = Json::parse(read_file(temp.path() / (std::to_string(i) + ".json")));
    const std::string what = theirs["what"];
    SCOPED_TRACE(what);
    const Json ours = parse_raw_email(read_file(temp.path() / (std::to_string(i) + ".eml")), kContext);

    // Our record keeps an address header as one string, while mailparser gives a list of names and
    // addresses. The string is therefore split again with parse_address_list before the two are
    // compared.
    for (const char* field : {"from", "to", "cc"}) {
      std::vector<std::string> addresses;
      for (const auto& a : theirs[field]) addresses.push_back(a["address"]);
      EXPECT_EQ(parse_address_list(ours[field].get<std::string>()), addresses) << field;
      // split_display_address reads the string as a single mailbox, so names are compared only
      // when there is exactly one.
      if (theirs[field].size() == 1) {
        std::string name = theirs[field][0]["name"];
        // Our side writes double quotes inside a name as apostrophes, so their name gets the same
        // change before the comparison.
        std::ranges::replace(name, '"', '\'');
        EXPECT_EQ(split_display_address(ours[field].get<std::string>()).name, name) << field;
      }
    }
    if (!theirs["from"].empty()) {
      EXPECT_EQ(ours["fromAddress"], theirs["from"][0]["address"]);
    }
    EXPECT_EQ(ours["subject"], theirs["subject"]);
    EXPECT_EQ(ours["messageId"], theirs["messageId"]);
    // Messages listed in own_text must match to the last character. The others are compared after
    // normalized() has evened out line ends and trailing space.
    if (const auto own = own_text.find(what); own != own_text.end()) {
      EXPECT_EQ(ours["text"], own->second);
    } else if (what == "long text") {
      // substr counts bytes, while the reader's limit counts characters, as the euro sign case
      // further down shows. The two agree here only while the long text is made of one-byte
      // characters.
      EXPECT_EQ(ours["text"], normalized(theirs["text"]).substr(0, 20'000) + "\n[\u2026 cut: the message is longer]");
    } else {
      EXPECT_EQ(normalized(ours["text"]), normalized(theirs["text"]));
    }
    Json attachments = Json::array();
    // An inline image beside the text of a mixed message is part of the body
    // (RFC 8621 section 4.1.4), where mailparser lists it as an attachment.
    if (what == "inline image only") {
      // The expected list is still empty at this point. The continue also skips the hasAttachments
      // check at the end of the loop.
      EXPECT_EQ(ours["attachments"], attachments);
      continue;
    }
    // mailparser writes an attached message into the text; here it is an
    // attachment of its own bytes.
    if (what.starts_with("attached message")) {
      const std::string name = what == "attached message" ? "earlier.eml" : "message.eml";
      EXPECT_EQ(ours["attachments"],
                Json::array({{{"name", name}, {"mimeType", "message/rfc822"}, {"size", 99}, {"part", 0}}}));
      continue;
    }
    for (std::size_t a = 0; a < theirs["attachments"].size(); ++a) {
      const auto& attachment = theirs["attachments"][a];
      std::string name = attachment["name"];
      // An attachment without a name gets one from its type: message.eml for message/rfc822,
      // otherwise attachment.
      if (name.empty()) name = attachment["mimeType"] == "message/rfc822" ? "message.eml" : "attachment";
      // part is the attachment's position in the list, counted from 0.
      attachments.push_back(
          {{"name", name}, {"mimeType", attachment["mimeType"]}, {"size", attachment["size"]}, {"part", a}});
    }
    EXPECT_EQ(ours["attachments"], attachments);
    EXPECT_EQ(ours["hasAttachments"], !attachments.empty());
  }
}

// One crowded header block covers repeated, folded, quoted and encoded headers, and the context
// uses odd values on purpose: a negative time, a colon in the folder name and flags in unusual
// case.
TEST(RawMessageReading, RecordMembersFromHeadersAndContext) {
  const std::string raw =
      "From: first@x.io\r\nFrom: =?UTF-8?Q?Jos=C3=A9?= <jose@x.io>, \"Doe, Jane\" <jane@x.io>\r\n"
      "Delivered-To: one@x.io\r\nX-Original-To: three@x.io\r\nDelivered-To: two@x.io\r\n"
      "Reply-To: \"Ann \\\"A\\\" Lee\" <ann@x.io>\r\nDate: not a date\r\n"
      "References: <a@x.io>\r\n\t<b@x.io>\r\nIn-Reply-To: <b@x.io>\r\nSubject:   Spaced  \r\n"
      "Precedence: bulk\r\n\r\nBody\r\n";
  RawMessageContext context{.received_at = -5, .account = "me@x.io", .folder = "Work:Clients",
                            .flags = {"\\SEEN", "\\flagged"}, .uid = 9, .uid_validity = 3, .size = 77};
  const Json record = parse_raw_email(raw, context);
  EXPECT_EQ(record["from"], "Jos\u00e9 <jose@x.io>, \"Doe, Jane\" <jane@x.io>");
  EXPECT_EQ(record["fromName"], "Jos\u00e9 <jose@x.io>, \"Doe, Jane");
  EXPECT_EQ(record["fromAddress"], "jane@x.io");
  EXPECT_EQ(record["replyTo"], "\"Ann 'A' Lee\" <ann@x.io>");
  // Both Delivered-To values come first, in message order, and X-Original-To follows them even
  // though it stands between them in the header.
  EXPECT_EQ(record["deliveredTo"], "one@x.io, two@x.io, three@x.io");
  EXPECT_EQ(record["date"], "not a date");
  // The line break and tab of the folded header become a single space.
  EXPECT_EQ(record["references"], "<a@x.io> <b@x.io>");
  EXPECT_EQ(record["inReplyTo"], "<b@x.io>");
  EXPECT_EQ(record["subject"], "Spaced");
  EXPECT_EQ(record["messageId"], "");
  EXPECT_EQ(record["automated"], "bulk mail");
  // The folder goes last in the id, so the colon inside "Work:Clients" doesn't disturb the two
  // numbers before it.
  EXPECT_EQ(record["id"], "3:9:Work:Clients");
  EXPECT_EQ(record["labels"], Json::array({"Work:Clients"}));
  // A time before the epoch is raised to 0: -5 goes in and 0 comes out.
  EXPECT_EQ(record["receivedAt"], 0);
  // Flags match whatever their case: \SEEN makes the message read and \flagged stars it.
  EXPECT_EQ(record["unread"], false);
  EXPECT_EQ(record["starred"], true);
  EXPECT_EQ(record["text"], "Body\r\n");
  EXPECT_EQ(record["snippet"], "Body");

  // White space between neighbouring encoded words disappears, even across a folded line or a
  // change of charset. In the second row two words make one euro sign, so their bytes must be
  // joined before they are decoded. The third has a language tag, an underscore for a space and an
  // unknown charset whose text is kept. A broken word stays as written.
  const std::vector<std::pair<const char*, const char*>> subjects = {
      {"=?UTF-8?B?YQ==?= =?UTF-8?B?Yg==?=\r\n =?ISO-8859-1?Q?=E9t=E9?= x", "ab\u00e9t\u00e9 x"},
      {"=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?= euro", "\u20ac euro"},
      {"=?utf-8*en?q?a_b?= =?x-unknown?Q?c?=", "a bc"},
      {"plain =?bad encoded", "plain =?bad encoded"},
  };
  for (const auto& [subject, decoded] : subjects) {
    EXPECT_EQ(parse_raw_email("Subject: " + std::string(subject) + "\r\n\r\n", context)["subject"], decoded) << subject;
  }

  // A flag must match as a whole: \Seen2 merely begins like \Seen, so the message stays unread.
  context.flags = {"\\Seen2", "\\Flaggedx"};
  const Json unread = parse_raw_email("From: a@x.io\r\nFrom: ,,,\r\n\r\n", context);
  EXPECT_EQ(unread["unread"], true);
  EXPECT_EQ(unread["starred"], false);
  EXPECT_EQ(unread["from"], "");
}

TEST(RawMessageReading, BodyChoiceCutAndAttachedBytes) {
  // The 0xff byte is not valid UTF-8. It shows that an attached message is handed over and
  // measured as raw bytes, without being decoded.
  const std::string earlier = "From: old@x.io\r\nSubject: Old\r\n\r\nOld words \xff\r\n";
  const std::string raw =
      "From: a@x.io\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n   \r\n"
      "--b1\r\nContent-Type: message/rfc822\r\n\r\n" + earlier + "\r\n--b1\r\n"
      "Content-Disposition: attachment\r\n\r\nno type\r\n--b1--\r\n";
  const Json record = parse_raw_email(raw, kContext);
  EXPECT_EQ(record["text"], "") << "a blank text part reads as blank HTML";
  ASSERT_EQ(record["attachments"].size(), 2u);
  EXPECT_EQ(record["attachments"][0], (Json{{"name", "message.eml"}, {"mimeType", "message/rfc822"},
                                            {"size", earlier.size()}, {"part", 0}}));
  EXPECT_EQ(record["attachments"][1]["name"], "attachment");
  EXPECT_EQ(record["attachments"][1]["mimeType"], "application/octet-stream");
  // raw_attachments must give the files in the order of the record's attachments, since part is
  // the index that links them. The line break before a boundary belongs to the boundary: earlier
  // keeps its own final CR LF, and "no type" ends without one.
  const auto files = raw_attachments(raw);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].contents, earlier);
  EXPECT_EQ(files[1].contents, "no type");

  const std::string blank_plain = parse_raw_email("From: a@x.io\r\n\r\n \r\n\t\r\n", kContext)["text"];
  EXPECT_EQ(blank_plain, "");

  // 20,000 euro signs take 60,000 bytes, so a limit counted in bytes would cut this text. It must
  // come back whole, and one more character must bring the cut.
  std::string exact;
  for (int i = 0; i < 20'000; ++i) exact += "\u20ac";
  const auto body_of = [](const std::string& text) {
    return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text;
  };
  EXPECT_EQ(parse_raw_email(body_of(exact), kContext)["text"], exact);
  EXPECT_EQ(parse_raw_email(body_of(exact + "x"), kContext)["text"], exact + "\n[\u2026 cut: the message is longer]");
  // The snippet holds 200 characters: at three bytes for each euro sign that is 600 bytes.
  EXPECT_EQ(parse_raw_email(body_of(exact + "x"), kContext)["snippet"].get<std::string>().size(), 600u);
}

// A record that holds every member with its type, the context's members filled.
void expect_whole_record(const Json& record) {
  for (const char* text : {"id", "threadId", "account", "from", "fromName", "fromAddress", "replyTo", "to", "cc",
                           "deliveredTo", "automated", "subject", "date", "snippet", "text", "messageId",
                           "references", "inReplyTo", "link", "folder"}) {
    EXPECT_TRUE(record[text].is_string()) << text;
  }
  for (const char* number : {"receivedAt", "uid", "uidValidity", "size"}) EXPECT_TRUE(record[number].is_number());
  EXPECT_TRUE(record["attachments"].is_array());
  EXPECT_EQ(record["id"], "7:42:INBOX");
  EXPECT_EQ(record["receivedAt"], 1'700'000'000'000);
}

// Each round ends a header block and opens a part, whose own header is the next round's
// Content-Type. The first one lands in the message's header. With two levels, b0 encloses b1, so
// the closing lines run backwards: b1, then b0.
std::string deeply_nested(int levels) {
  std::string raw = "From: a@x.io\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < levels; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
           "\r\n";
  }
  raw += "Content-Type: text/plain\r\n\r\ndeep down\r\n";
  for (int i = levels - 1; i >= 0; --i) raw += "--b" + std::to_string(i) + "--\r\n";
  return raw;
}

TEST(RawMessageReading, HostileInputStillGivesRecords) {
  // Checks below pick cases by index, 2 for the truncated base64 and 4 for the invalid headers, so
  // new cases belong at the end. The binary case gives its length, 13, because the string would
  // otherwise end at its leading NUL.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nothing", ""},
      {"not a message", std::string("\x00\x01\x02 binary \xff\xfe", 13)},
      {"truncated base64",
       "From: a@x.io\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8gd29y"},
      {"unknown charset", "From: a@x.io\r\nSubject: =?x-no-such?Q?abc?=\r\nContent-Type: text/plain; charset=x-no-such\r\n\r\nabc\xe9\r\n"},
      {"invalid utf-8 headers", "From: \xc3\x28 <a@x.io>\r\nSubject: bad \xff\xfe\r\nDate: \xff\r\n\r\nx"},
      {"unclosed multipart", "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/html\r\n\r\n<p>cut"},
      {"only headers", "Subject: x"},
  };
  for (const auto& [what, raw] : cases) {
    SCOPED_TRACE(what);
    const Json record = parse_raw_email(raw, kContext);
    expect_whole_record(record);
    // dump() throws on a string that isn't valid UTF-8, so this proves that bad bytes were
    // replaced in every member.
    EXPECT_NO_THROW((void)record.dump());
    (void)raw_attachments(raw);
  }
  EXPECT_EQ(parse_raw_email("", kContext)["attachments"], Json::array());
  EXPECT_EQ(parse_raw_email("", kContext)["from"], "");
  EXPECT_EQ(parse_raw_email(cases[4].second, kContext)["date"], "\ufffd");
  EXPECT_EQ(parse_raw_email(cases[2].second, kContext)["text"], "Hello wor");

  // Thousands of nested parts on a thread with a small stack.
  const std::string deep = deeply_nested(2000);
  Json record;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  // A thread's start function takes one pointer, so input and result travel together. Both are
  // locals of this test and stay alive because the thread is joined before the test ends.
  struct Work {
    const std::string* raw;
    Json* record;
  } work{&deep, &record};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* w = static_cast<Work*>(arg);
                  *w->record = parse_raw_email(*w->raw, kContext);
                  (void)raw_attachments(*w->raw);
                  return nullptr;
                },
                &work),
            0);
  // The record may be read only after the join, as the other thread writes it until then.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  expect_whole_record(record);
  EXPECT_EQ(record["subject"], "deep");
}

}  // namespace
}  // namespace vantrel::nodes
