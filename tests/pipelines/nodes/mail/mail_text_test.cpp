// Address lists, automated-mail reasons, HTML to text, the record's cut and
// snippet, and the trigger filter: pure text rules, checked as tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/automated.hpp"
#include "pipelines/nodes/mail/email_filter.hpp"
#include "pipelines/nodes/mail/email_record.hpp"
#include "pipelines/nodes/mail/html_text.hpp"

namespace vantrel::nodes {
namespace {

using Strings = std::vector<std::string>;

TEST(MailAddresses, ListsSplitOutsideQuotesAndBrackets) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {R"("Doe, Jane" <jane@example.com>; bob@example.org)", {"jane@example.com", "bob@example.org"}},
      {"Ann <ann@x.io>, <b@x.io>,c@x.io", {"ann@x.io", "b@x.io", "c@x.io"}},
      {"Empty <>, d@x.io", {"d@x.io"}},
      {",,,", {}},
      {"", {}},
      {"Odd <one@x.io", {"Odd <one@x.io"}},
      {R"("a;b" <q@x.io>;"c,d" <r@x.io>)", {"q@x.io", "r@x.io"}},
      {"<weird,inside@x.io>", {"weird,inside@x.io"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_address_list(text), expected) << text;
}

TEST(MailAddresses, DisplayNamesComeApart) {
  struct Case {
    const char* entry;
    const char* name;
    const char* address;
  };
  const std::vector<Case> cases = {
      {R"(  "Jane Doe" <jane@example.com> )", "Jane Doe", "jane@example.com"},
      {"plain@example.com", "", "plain@example.com"},
      {"Ann <ann@x.io> trailing", "Ann", "ann@x.io"},
      {"a@x.io, Bob <bob@x.io>", "a@x.io, Bob", "bob@x.io"},
      {"> backwards <", "", "> backwards <"},
      {R"(""Quoted"" < q@x.io >)", "Quoted", "q@x.io"},
  };
  for (const auto& c : cases) {
    const auto split = split_display_address(c.entry);
    EXPECT_EQ(split.name, c.name) << c.entry;
    EXPECT_EQ(split.address, c.address) << c.entry;
  }
}

TEST(MailAddresses, PlainAddressRule) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a@b.c", true},         {"@b.c", false},           {"a@bc", false},
      {"a b@c.d", false},      {"a@b.c\u00a0", false},    {"jos\u00e9@x.io", true},
      {"a@b@c.d", true},       {"a@b.", true},            {"<a@b.c>", false},
      {"a,b@c.d", false},      {"\"a\"@b.c", false},      {"a@b.c;", false},
      {"", false},             {"a@b.c\t", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_plain_address(text), expected) << text;
}

// Builds an array of name and value objects rather than one object keyed by name, so repeated
// headers and their order survive. No fields gives an empty array, not null.
Json headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Json list = Json::array();
  for (const auto& [name, value] : fields) list.push_back({{"name", name}, {"value", value}});
  return list;
}

// The order of the rules decides, not the order of the headers: List-ID stands before
// Auto-Submitted in one row, yet the answer is "sent automatically". Header names match in any
// case and values are trimmed, so "  NO " counts as no.
TEST(AutomatedMail, ReasonsInRuleOrder) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {headers({}), ""},
      {headers({{"Auto-Submitted", "  NO "}}), ""},
      {headers({{"auto-submitted", "auto-replied"}}), "sent automatically"},
      {headers({{"Auto-Submitted", "no"}, {"AUTO-SUBMITTED", "auto-generated"}}), ""},
      {headers({{"Precedence", "Bulk"}}), "bulk mail"},
      {headers({{"Precedence", "first-class"}}), ""},
      {headers({{"List-ID", "  "}}), ""},
      {headers({{"List-Unsubscribe", "<mailto:u@x.io>"}}), "a mailing list"},
      {headers({{"X-Auto-Response-Suppress", "DR, OOF"}}), "asks for no automatic replies"},
      {headers({{"X-Auto-Response-Suppress", "DR, RN"}}), ""},
      {headers({{"Return-Path", " <> "}}), "a delivery report"},
      {headers({{"Return-Path", "<bounce@x.io>"}}), ""},
      {headers({{"X-Autoreply", "yes"}}), "an automatic reply"},
      {headers({{"X-Autorespond", "1"}}), "an automatic reply"},
      {headers({{"List-ID", "<l.x.io>"}, {"Auto-Submitted", "auto-replied"}}), "sent automatically"},
      {Json::array({1, {{"name", 2}}, {{"name", "Precedence"}, {"value", 3}}, {{"name", "Precedence"}, {"value", "bulk"}}}),
       ""},
  };
  for (const auto& [list, reason] : cases) EXPECT_EQ(automated_mail_reason(list), reason) << list.dump();
}

// Whatever lies between "<" and the next ">" goes as a tag, so "1 < 2 and 3 > 2" keeps "1 " and "
// 2", hence the two spaces. Skipped elements match by full name: <scripts> and <header> keep their
// text. Entities are decoded once, turning &amp;lt; into &lt; and no further. Line breaks come
// from closing block tags, which is why "a<h1>T</h1>b" has none before the T.
TEST(HtmlToText, ScannerRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"<DIV>Keep <B>Case</B></DIV>", "Keep Case"},
      {"a<SCRIPT>x()</SCRIPT>b", "ab"},
      {"a<script>never closed", "a"},
      {"a<script>1</script><style>p{}</style>b", "ab"},
      {"x<scripts>y</scripts><header>z</header>", "xyz"},
      {"1 < 2 and 3 > 2", "1  2"},
      {"1 < 2", "1"},
      {"a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"<div>a</div>b", "a\nb"},
      {"a<h1>T</h1>b", "aT\nb"},
      {"&amp;lt; &#38; &#39; &apos; &quot; &nbsp;x", "&lt; &#38; ' ' \"  x"},
      {"a&nbsp;b", "a b"},
      {"<p>a</p>\n\n\n\n<p>b</p>", "a\n\nb"},
      {"  \n\n  a  \r\n\n  ", "a"},
      {"", ""},
      {"<head><title>t</title></head><script></script>", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(EmailRecordText, CutAtTwentyThousandCharacters) {
  const std::string exact(20'000, 'a');
  EXPECT_EQ(cut_message_text(exact), exact);
  std::string wide;
  // One character over the limit, at two bytes each: 20,001 characters in 40,002 bytes, which
  // tells a count of characters from a count of bytes.
  for (int i = 0; i < 20'001; ++i) wide += "\u00e9";
  const std::string cut = cut_message_text(wide);
  // 20,000 characters of two bytes are the first 40,000 bytes; the notice comes on top of the
  // limit. The snippet's 200 characters are likewise 400 bytes.
  EXPECT_EQ(cut, wide.substr(0, 40'000) + "\n[\u2026 cut: the message is longer]");
  EXPECT_EQ(message_snippet(wide).size(), 400u);
  EXPECT_EQ(message_snippet("  a \n\t b\u00a0 c  "), "a b c");
}

// The snippet's 200 characters never end on a space, whether the text's start
// fills them or they need more of it than the first look reads.
TEST(EmailRecordText, SnippetAtItsBounds) {
  std::string pairs;
  for (int i = 0; i < 5'000; ++i) pairs += "a ";
  std::string hundred_a;
  // The first 200 characters of the pairs end on a space, so the expected snippet is 199 long: 99
  // pairs and a final "a".
  for (int i = 0; i < 99; ++i) hundred_a += "a ";
  hundred_a += "a";
  // 6,000 blanks come before the first letter, so a snippet taken from the start alone would be
  // empty.
  const std::string far_start = std::string(6'000, ' ') + std::string(300, 'b');
  const std::string spaced_far = std::string(6'000, '\n') + "c " + std::string(250, 'd');
  // The rows step across the limit. After 199 x's the 200th character is the space, which is
  // dropped; after 198 x's, " y" fills the 200 exactly and stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pairs, hundred_a},
      {std::string(199, 'x') + " y", std::string(199, 'x')},
      {std::string(200, 'x') + " y", std::string(200, 'x')},
      {std::string(198, 'x') + " y z", std::string(198, 'x') + " y"},
      {far_start, std::string(200, 'b')},
      {spaced_far, "c " + std::string(198, 'd')},
  };
  for (const auto& [text, snippet] : cases) EXPECT_EQ(message_snippet(text), snippet) << text.substr(0, 40);
}

TEST(EmailFilterTest, SendersSubjectAndUnread) {
  // The mixed case in the address and subject makes lower-case settings match only if case is
  // ignored.
  const Json ana = {{"from", "Ana Lima <ana@mail.shop.com>"}, {"fromAddress", "Ana@Mail.Shop.com"},
                    {"subject", "Your INVOICE"}, {"unread", true}};
  struct Case {
    Json settings;
    bool passes;
  };
  // "@shop.com" also takes subdomains but has to start at a whole label, so "@op.com" fails. A
  // pattern with * must cover the whole address, so "*@shop.com" misses mail.shop.com. Other text
  // may sit anywhere in the sender, one matching entry of a list is enough, and ignore wins over
  // from. Settings that aren't an object filter nothing.
  const std::vector<Case> cases = {
      {Json::object(), true},
      {"not an object", true},
      {{{"from", "@shop.com"}}, true},
      {{{"from", "@op.com"}}, false},
      {{{"from", "shop.com"}}, true},
      {{{"from", "*@shop.com"}}, false},
      {{{"from", "*@mail.shop.com"}}, true},
      {{{"from", "ana lima"}}, true},
      {{{"from", "lima ana"}}, false},
      {{{"from", "ANA@mail.shop.com"}}, true},
      {{{"from", "ana@shop.com"}}, false},
      {{{"from", "x@y.z; ana"}}, true},
      {{{"from", "ana"}, {"ignore", "*@mail.*"}}, false},
      {{{"ignore", "no-reply*"}}, true},
      {{{"subject", " invoice "}}, true},
      {{{"subject", "receipt"}}, false},
      {{{"unreadOnly", true}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(email_matches_filter(email_filter_from_settings(c.settings), ana), c.passes) << c.settings.dump();
  }
  // A missing field fails the condition that asks for it: no unread flag counts as not unread, and
  // no subject can't contain "x".
  Json missing = ana;
  missing.erase("unread");
  missing.erase("subject");
  EXPECT_FALSE(email_matches_filter(email_filter_from_settings(Json{{"unreadOnly", true}}), missing));
  EXPECT_FALSE(email_matches_filter(email_filter_from_settings(Json{{"subject", "x"}}), missing));
  EXPECT_FALSE(sender_passes("", "no-reply*", Json{{"fromAddress", "no-reply@x.io"}}));
}

}  // namespace
}  // namespace vantrel::nodes
