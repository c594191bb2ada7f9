// Messages we write, byte for byte, and read back by an independent reader
// (python3's email package with its default policy).
#include "pipelines/nodes/mail/outgoing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/mail/raw_message.hpp"
#include "pipelines/nodes/mail/replies.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

// Builds outgoing messages and compares them with exact expected text, covering headers, encoding,
// ids, dates and the wording of failures. A second group writes built messages to a temporary
// folder, has a python3 script parse them and print JSON, and compares that with what went in, so
// python3 must be installed. The reader for received mail then parses the same messages. The last
// test covers the step before building, where a received record becomes the fields of a reply.
// This constant ends with the blank line after the part's headers, so expected texts append just
// the base64 lines.
constexpr char kPlainPart[] = "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";

std::string recipients(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::string("p") + std::to_string(i) + "@x.io";
  return out;
}

// Each row gives just the fields it is about, and the rest keep their defaults. Designated
// initializers must follow the order in which OutgoingEmail declares its fields, so reordering
// that struct breaks these tables at compile time.
TEST(OutgoingMessage, GoldenTexts) {
  struct Case {
    const char* what;
    OutgoingEmail email;
    std::string expected;
  };
  // Thirty letters of two bytes make 60 bytes, too many for one encoded word, which RFC 2047
  // limits to 75 characters. The first word takes 44 bytes, or 22 letters, and the second the
  // other 16. 45 bytes would need the same 60 base64 characters but would cut a letter in half.
  const std::string ae30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\u00e4";
    return s;
  }();
  // The undisclosed-recipients line appears when there is only Bcc; with Cc alone no To line is
  // written. Body lines hold 57 bytes, which is 76 base64 characters, so byte 58 starts a second
  // line, "eA==". In-Reply-To is trimmed and appended to References. Without In-Reply-To,
  // References is left out, and the line break in that row's value raises no error.
  const std::vector<Case> cases = {
      {"bcc only", {.bcc = "Hidden <h@x.io>", .subject = "Hi", .body = "Hello"},
       "To: undisclosed-recipients:;\r\nBcc: h@x.io\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n" + std::string(kPlainPart) +
           "SGVsbG8=\r\n"},
      {"cc only, empty subject and body", {.cc = "c@x.io"},
       "Cc: c@x.io\r\nSubject: \r\nMIME-Version: 1.0\r\n" + std::string(kPlainPart) + "\r\n"},
      {"44 and 16 bytes", {.to = "\"Doe, Jane\" <jane@x.io>; b@x.io", .subject = ae30},
       "To: jane@x.io, b@x.io\r\nSubject: =?UTF-8?B?w6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6Q=?=\r\n"
       " =?UTF-8?B?w6TDpMOkw6TDpMOkw6TDpA==?=\r\nMIME-Version: 1.0\r\n" +
           std::string(kPlainPart) + "\r\n"},
      {"57 bytes", {.to = "a@x.io", .subject = "Gr\u00fc\u00dfe", .body = std::string(57, 'x')},
       "To: a@x.io\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\nMIME-Version: 1.0\r\n" + std::string(kPlainPart) +
           "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\n"},
      {"58 bytes", {.to = "a@x.io", .body = std::string(58, 'x')},
       "To: a@x.io\r\nSubject: \r\nMIME-Version: 1.0\r\n" + std::string(kPlainPart) +
           "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\neA==\r\n"},
      {"reply with references",
       {.to = "a@x.io", .subject = "Re: Plan", .in_reply_to = " <m2@x.io> ", .references = "<m1@x.io>",
        .from = "Me <me@x.io>"},
       "To: a@x.io\r\nSubject: Re: Plan\r\nIn-Reply-To: <m2@x.io>\r\nReferences: <m1@x.io> <m2@x.io>\r\n"
       "From: me@x.io\r\nMIME-Version: 1.0\r\n" +
           std::string(kPlainPart) + "\r\n"},
      {"references repeat in-reply-to", {.to = "a@x.io", .in_reply_to = "<m2@x.io>"},
       "To: a@x.io\r\nSubject: \r\nIn-Reply-To: <m2@x.io>\r\nReferences: <m2@x.io>\r\nMIME-Version: 1.0\r\n" +
           std::string(kPlainPart) + "\r\n"},
      {"references need in-reply-to", {.to = "a@x.io", .references = "<m1@x.io>\nbroken"},
       "To: a@x.io\r\nSubject: \r\nMIME-Version: 1.0\r\n" + std::string(kPlainPart) + "\r\n"},
      {"automatic reply", {.to = "a@x.io", .subject = "Away", .automatic_reply = true},
       "To: a@x.io\r\nSubject: Away\r\nAuto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\n"
       "MIME-Version: 1.0\r\n" +
           std::string(kPlainPart) + "\r\n"},
      {"long ascii subject", {.to = "a@x.io", .subject = std::string(200, 's')},
       "To: a@x.io\r\nSubject: " + std::string(200, 's') + "\r\nMIME-Version: 1.0\r\n" + std::string(kPlainPart) +
           "\r\n"},
      {"fifty recipients", {.to = recipients(50)},
       "To: " + recipients(50) + "\r\nSubject: \r\nMIME-Version: 1.0\r\n" + std::string(kPlainPart) + "\r\n"},
  };
  // The label names the failing row, as the texts themselves are long and much alike.
  for (const auto& c : cases) EXPECT_EQ(build_plain_message(c.email), c.expected) << c.what;
}

TEST(OutgoingMessage, FailuresInCheckOrder) {
  // Rows with several faults fix the order of checks: 51 recipients are reported before the bad
  // subject, and the subject before the two From addresses. A NUL gets the line break message; its
  // string needs the explicit length 3, or it would end after "x". A trailing \r in In-Reply-To is
  // refused, although spaces around it are trimmed. References is checked here because In-Reply-To
  // is set.
  const std::vector<std::pair<OutgoingEmail, std::string>> cases = {
      {{}, "The email has no recipient. Fill in To."},
      {{.to = "a@x.io\r\nBcc: all@x.io"}, "To can't contain line breaks."},
      {{.to = "nobody"}, "To: \u201cnobody\u201d isn't an email address."},
      {{.to = "a@x.io", .cc = "Bad <b@x>"}, "Cc: \u201cb@x\u201d isn't an email address."},
      {{.to = "a@x.io", .bcc = std::string("x\0y", 3)}, "Bcc can't contain line breaks."},
      {{.to = recipients(51), .subject = "a\nb", .from = "a@x.io, b@x.io"},
       "The email has 51 recipients; Vantrel sends to at most 50."},
      {{.to = "a@x.io", .subject = "a\nb", .from = "a@x.io, b@x.io"}, "Subject can't contain line breaks."},
      {{.to = "a@x.io", .in_reply_to = "<a@x.io>\r"}, "In-Reply-To can't contain line breaks."},
      {{.to = "a@x.io", .in_reply_to = "<a@x.io>", .references = "<b>\n"}, "References can't contain line breaks."},
      {{.to = "a@x.io", .from = "a@x.io, b@x.io"}, "From can have only one address."},
      {{.to = "a@x.io", .from = "me"}, "From: \u201cme\u201d isn't an email address."},
  };
  for (const auto& [email, message] : cases) {
    const auto built = build_plain_message(email);
    // error() may be read only from a failed result, so a message that was built after all ends
    // the test here.
    ASSERT_FALSE(built.has_value()) << message;
    EXPECT_EQ(built.error(), message);
  }
  // The recipient limit is an argument here: 500 pass under the list limit, while
  // build_plain_message stops at 50.
  EXPECT_TRUE(mail_header_block({.to = recipients(500)}, kMaxListRecipients).has_value());
}

TEST(OutgoingMessage, ForwardAsAttachmentKeepsTheBytes) {
  // The byte \xff is not valid in UTF-8, so decoding and re-encoding the forwarded message would
  // change it. The space after it also ends the hex escape.
  const std::string forwarded = "From: a@x.io\r\nSubject: Old\r\n\r\nBody \xff raw\r\n";
  // The caller supplies the boundary, which lets the test pass a fixed one and predict the whole
  // text.
  const auto built = forward_as_attachment({.to = "b@x.io", .subject = "Fwd: Old", .body = "See below."}, forwarded,
                                           "vantrel-0123456789abcdef01234567");
  ASSERT_TRUE(built.has_value());
  // The forwarded bytes already end in \r\n, and one more follows before the closing boundary.
  // That second break belongs to the boundary, not to the message, so both must stay.
  EXPECT_EQ(*built,
            "To: b@x.io\r\nSubject: Fwd: Old\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"vantrel-0123456789abcdef01234567\"\r\n\r\n"
            "--vantrel-0123456789abcdef01234567\r\n" +
                std::string(kPlainPart) +
                "U2VlIGJlbG93Lg==\r\n--vantrel-0123456789abcdef01234567\r\n"
                "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"forwarded.eml\"\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                forwarded + "\r\n--vantrel-0123456789abcdef01234567--\r\n");
  EXPECT_EQ(forward_as_attachment({}, forwarded, "b").error(), "The email has no recipient. Fill in To.");
}

TEST(OutgoingMessage, IdsBoundariesAndOrigin) {
  // The sender's domain is used as written, case included, once spaces around it are trimmed. An
  // underscore, a non-ASCII letter, an empty domain, a missing @ or a sender with a display name
  // leads to the fallback domain.
  const std::vector<std::pair<const char*, std::string>> domains = {
      {"me@Mail.Example.com", "Mail.Example.com"}, {"me@ex_ample.com", kFallbackMessageIdDomain},
      {"me@b\u00fccher.de", kFallbackMessageIdDomain}, {"Me <me@x.io>", kFallbackMessageIdDomain},
      {"nobody", kFallbackMessageIdDomain},         {"me@ x.io ", "x.io"},
      {"me@", kFallbackMessageIdDomain},
  };
  for (const auto& [sender, domain] : domains) {
    const std::string id = new_message_id(sender);
    // The id is "<", 32 hex digits, "@", the domain and ">", so the @ is at index 33 and the
    // domain starts at 34. The size is asserted first because substr(34) throws on a shorter
    // string.
    ASSERT_EQ(id.size(), 1 + 32 + 1 + domain.size() + 1) << id;
    EXPECT_EQ(id.substr(34), domain + ">") << sender;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), 33u) << id;
  }
  // The same sender must get a new id on each call, so the hex part can't be derived from the
  // address.
  EXPECT_NE(new_message_id("a@x.io"), new_message_id("a@x.io"));
  const std::string boundary = random_mime_boundary();
  EXPECT_EQ(boundary.size(), 8u + 24u);
  EXPECT_TRUE(boundary.starts_with("vantrel-"));
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 8), std::string::npos);

  // The time is in milliseconds since 1970, and the new headers go in front of the existing ones.
  EXPECT_EQ(origin_headers("Subject: x\r\n\r\nbody", "me@x.io", 0, "<i@x.io>"),
            "From: me@x.io\r\nDate: Thu, 01 Jan 1970 00:00:00 +0000\r\nMessage-ID: <i@x.io>\r\nSubject: x\r\n\r\nbody");
  // FROM in capitals counts as present, so no second From is added, and the "From:" in the body
  // plays no part. The last 999 milliseconds are dropped, not rounded up.
  EXPECT_EQ(origin_headers("To: a@x.io\r\nFROM: other@x.io\r\n\r\nFrom: in body", "me@x.io", 1'766'000'123'999,
                           "<i@x.io>"),
            "Date: Wed, 17 Dec 2025 19:35:23 +0000\r\nMessage-ID: <i@x.io>\r\n"
            "To: a@x.io\r\nFROM: other@x.io\r\n\r\nFrom: in body");
  // The search for From stops at the blank line: here the only one is in the body, so the header
  // is still added.
  EXPECT_TRUE(origin_headers("To: a\r\n\r\nFrom: late", "me@x.io", 0, "<i>").starts_with("From: me@x.io\r\n"));
  // 2000 is a leap year although it ends a century, since it divides by 400.
  EXPECT_EQ(rfc5322_date(951'782'400'000), "Tue, 29 Feb 2000 00:00:00 +0000");
  // Times before 1970 round down: -1 ms belongs to the last second of 1969, where cutting toward
  // zero would give 1970.
  EXPECT_EQ(rfc5322_date(-1), "Wed, 31 Dec 1969 23:59:59 +0000");
}

// Writes each message to a file and answers what python3's email package
// reads from it: defects, subject, addresses, body and attached bytes.
Json read_with_python(const std::vector<std::string>& messages) {
  testing::TempDir temp;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Binary mode keeps the \r\n pairs as they are on every platform. The stream is a temporary,
    // so the file is flushed and closed at the end of the statement, before python3 opens it.
    std::ofstream(temp.path() / (std::to_string(i) + ".eml"), std::ios::binary) << messages[i];
  }
  // The forwarded bytes are sliced from the raw file, as writing out the parsed message again
  // could alter them. The slice starts 35 bytes after the match, the length of the 8bit header
  // line with its blank line, and ends at the last closing boundary. If the builder words that
  // header differently, index() raises and the script prints no JSON.
  std::ofstream(temp.path() / "read.py") << R"PY(
import json, sys, os
from email import policy
from email.parser import BytesParser
out = []
folder = sys.argv[1]
for i in range(int(sys.argv[2])):
    with open(os.path.join(folder, f"{i}.eml"), "rb") as f:
        raw = f.read()
    m = BytesParser(policy=policy.default).parsebytes(raw)
    defects = [type(d).__name__ for part in m.walk() for d in part.defects]
    body = m.get_body(preferencelist=("plain",))
    attached = []
    for part in m.iter_attachments():
        attached.append({"filename": part.get_filename(), "type": part.get_content_type()})
    rec = {"defects": defects, "subject": str(m["subject"] or ""),
           "to": [a.addr_spec for a in m["to"].addresses] if m["to"] is not None else [],
           "cc": [a.addr_spec for a in m["cc"].addresses] if m["cc"] is not None else [],
           "bcc": [a.addr_spec for a in m["bcc"].addresses] if m["bcc"] is not None else [],
           "body": body.get_content() if body is not None else None,
           "attachments": attached,
           "autoSubmitted": str(m["auto-submitted"] or "")}
    # The forwarded message's bytes: between its part headers and the closing boundary.
    if m.get_content_type() == "multipart/mixed":
        boundary = m.get_boundary().encode()
        start = raw.index(b"Content-Transfer-Encoding: 8bit\r\n\r\n") + 35
        end = raw.rindex(b"\r\n--" + boundary + b"--")
        rec["forwardedHex"] = raw[start:end].hex()
        inner = m.get_payload()[1].get_payload()[0]
        rec["forwardedSubject"] = str(inner["subject"])
    out.append(rec)
print(json.dumps(out))
)PY";
  // The script gets the folder and the number of messages, and opens 0.eml, 1.eml and so on.
  // Single quotes let the paths contain spaces, but not a single quote.
  const auto printed = testing::run_command("python3 '" + (temp.path() / "read.py").string() + "' '" +
                                            temp.path().string() + "' " + std::to_string(messages.size()));
  // A failed run becomes a JSON null, which the caller's is_array check turns into a readable
  // failure.
  if (!printed) return nullptr;
  return Json::parse(*printed);
}

// Lower-case digits match what Python's bytes.hex() prints. The casts matter for bytes from 0x80
// up: where char is signed, 0xff would shift to a negative index, while as unsigned it gives 15
// and 15, "ff".
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

TEST(OutgoingMessage, AnIndependentReaderReadsThemBack) {
  std::string ae30;
  for (int i = 0; i < 30; ++i) ae30 += "\u00e4";
  // Non-ASCII letters, \r\n line ends and a line longer than 76 characters put the encoding and
  // its wrapping to the test together.
  const std::string body = "Zeile eins \u2014 gr\u00fc\u00dfe\r\nline two " + std::string(90, 'y') + "\r\n";
  const std::string forwarded = "From: Old <old@x.io>\r\nSubject: Quarterly\r\nMessage-ID: <q@x.io>\r\n\r\nNumbers.\r\n";
  // The results are dereferenced without a check, so new entries must be emails that build. The
  // assertions below go by position: 0 is Bcc only, 1 a reply, 2 a forward.
  std::vector<std::string> messages = {
      *build_plain_message({.bcc = "h@x.io", .subject = ae30, .body = body}),
      *build_plain_message({.to = "\"Doe, Jane\" <jane@x.io>", .cc = "c@x.io; d@x.io", .subject = "Plain",
                            .body = std::string(58, 'x'), .in_reply_to = "<m2@x.io>", .references = "<m1@x.io>",
                            .from = "me@x.io", .automatic_reply = true}),
      *forward_as_attachment({.to = "b@x.io", .subject = forward_subject("Quarterly"), .body = "See below."},
                             forwarded, random_mime_boundary()),
  };
  // Message 3 is message 1 with origin headers. It already has a From, so just Date and Message-ID
  // are added.
  messages.push_back(origin_headers(messages[1], "me@x.io", 1'766'000'000'000, new_message_id("me@x.io")));
  const Json read = read_with_python(messages);
  ASSERT_TRUE(read.is_array()) << "python3 could not read the messages";
  ASSERT_EQ(read.size(), 4u);
  for (const auto& message : read) EXPECT_EQ(message["defects"], Json::array()) << message.dump();
  EXPECT_EQ(read[0]["subject"], ae30);
  // "undisclosed-recipients:;" is a group with no members, so a reader finds the To header but no
  // address in it.
  EXPECT_EQ(read[0]["to"], Json::array());
  EXPECT_EQ(read[0]["bcc"], Json::array({"h@x.io"}));
  EXPECT_EQ(read[0]["body"], body) << "the body round-trips byte for byte";
  EXPECT_EQ(read[1]["to"], Json::array({"jane@x.io"}));
  EXPECT_EQ(read[1]["cc"], Json::array({"c@x.io", "d@x.io"}));
  EXPECT_EQ(read[1]["body"], std::string(58, 'x'));
  EXPECT_EQ(read[1]["autoSubmitted"], "auto-replied");
  EXPECT_EQ(read[2]["subject"], "Fwd: Quarterly");
  EXPECT_EQ(read[2]["body"], "See below.");
  EXPECT_EQ(read[2]["attachments"], Json::parse(R"([{"filename":"forwarded.eml","type":"message/rfc822"}])"));
  // Compared as hex because JSON strings can't carry arbitrary bytes.
  EXPECT_EQ(read[2]["forwardedHex"], hex_of(forwarded));
  EXPECT_EQ(read[2]["forwardedSubject"], "Quarterly");
  EXPECT_EQ(read[3]["subject"], "Plain");

  // GMime reads them back the same way.
  const Json first = parse_raw_email(messages[0], {});
  EXPECT_EQ(first["subject"], ae30);
  EXPECT_EQ(first["text"], body);
  // Message 3 is used here because it has a Date, and its Auto-Submitted header must lead to the
  // same reason that received mail gets.
  const Json reply = parse_raw_email(messages[3], {});
  EXPECT_EQ(reply["to"], "jane@x.io");
  EXPECT_EQ(reply["cc"], "c@x.io, d@x.io");
  EXPECT_EQ(reply["from"], "me@x.io");
  EXPECT_EQ(reply["references"], "<m1@x.io> <m2@x.io>");
  EXPECT_EQ(reply["automated"], "sent automatically");
  EXPECT_EQ(reply["date"], "Wed, 17 Dec 2025 19:33:20 +0000");
  const auto attached = raw_attachments(messages[2]);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].name, "forwarded.eml");
  EXPECT_EQ(attached[0].contents, forwarded);
}

TEST(ReplyFields, RecipientsAndSubjects) {
  // The account and bob appear in differing case, and ann is both sender and Cc, so the reply has
  // duplicates and its own address to remove. The empty replyTo must fall back to From.
  const Json record = {{"account", "Me@X.io"},
                       {"from", "Ann <ann@x.io>"},
                       {"replyTo", ""},
                       {"to", "ME@x.io, Bob <bob@x.io>"},
                       {"cc", "bob@X.io; ann@x.io, Cy <cy@x.io>"},
                       {"subject", "  Plan "},
                       {"messageId", "<m2@x.io>"},
                       {"references", "<m1@x.io>"}};
  EXPECT_EQ(reply_recipients(record, false).to, "ann@x.io");
  EXPECT_EQ(reply_recipients(record, false).cc, "");
  // To is read before Cc: ME is the account itself, bob is kept once in his first spelling, ann
  // already gets the reply as its To, and cy remains.
  EXPECT_EQ(reply_recipients(record, true).cc, "bob@x.io, cy@x.io");
  Json with_reply_to = record;
  with_reply_to["replyTo"] = "list@x.io";
  EXPECT_EQ(reply_recipients(with_reply_to, true).to, "list@x.io");
  // With Reply-To set, ann is no longer the one replied to, so she stays in Cc.
  EXPECT_EQ(reply_recipients(with_reply_to, true).cc, "bob@x.io, ann@x.io, cy@x.io");

  const std::vector<std::pair<const char*, const char*>> replies = {
      {" RE: x ", "RE: x"}, {"Fw: x", "Re: Fw: x"}, {"", "Re: "}, {"re:x", "re:x"},
      {"r\u00e9: x", "Re: r\u00e9: x"}, {"\u20ac", "Re: \u20ac"}};
  for (const auto& [subject, expected] : replies) EXPECT_EQ(reply_subject(subject), expected) << subject;
  // Both "fw:" and "fwd:" count as forwarded, while "Re:" gets a new prefix in front.
  const std::vector<std::pair<const char*, const char*>> forwards = {
      {"FW: x", "FW: x"}, {"fwd: x", "fwd: x"}, {"Re: x", "Fwd: Re: x"}, {" x ", "Fwd: x"}};
  for (const auto& [subject, expected] : forwards) EXPECT_EQ(forward_subject(subject), expected) << subject;

  // The text "yes" doesn't switch replyAll on, so the expected email has no Cc. Names the record
  // lacks, such as fromName, become empty text.
  const OutgoingEmail reply =
      reply_email_from_input(record, Json{{"replyAll", "yes"}, {"body", "Hi {{fromName}}, re {{subject}}{{missing}}"}});
  // The body takes the subject as stored, spaces included, while the Subject field is trimmed.
  // References holds only the record's value; the builder appends In-Reply-To when it writes the
  // headers. The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(reply, (OutgoingEmail{.to = "ann@x.io", .subject = "Re: Plan", .body = "Hi , re   Plan ",
                                  .in_reply_to = "<m2@x.io>", .references = "<m1@x.io>"}));
}

}  // namespace
}  // namespace vantrel::nodes
