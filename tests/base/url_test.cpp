/*
 * Tests the URL parser and the reader and writer of form-encoded pairs. The broadest test sends
 * one table of inputs through whatwg-url in node and through Url, then compares the resulting JSON
 * objects part by part, with null on either side meaning a refusal. The other tests pin single
 * behaviours with literal values and need no outside program.
 */
#include "base/url.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

// Data files are found beside this source through the path given at compile time, so the source
// tree must still be there when the test runs.
std::filesystem::path here() { return std::filesystem::path(__FILE__).parent_path(); }

// A case is an array of an input, or of an input and its base. Key names and value types must
// match what the node script prints, since whole objects are compared.
Json our_parts(const Json& c) {
  const std::string input = c[0].get<std::string>();
  std::optional<Url> url;
  if (c.size() == 1) {
    url = Url::parse(input);
  } else {
    url = Url::parse(input, c[1].get<std::string>());
  }
  if (!url) return nullptr;
  return Json{{"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
              {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
              {"hostname", url->hostname()}, {"port", url->port() ? std::to_string(*url->port()) : ""},
              {"pathname", url->pathname()}, {"search", url->search()},     {"hash", url->hash()}};
}

// The inputs in url_cases.json read by whatwg-url 17.3.0 and by us: every part
// the same, or both refuse.
TEST(Url, AgreesWithWhatwgUrl) {
  const auto reference = here() / "url_reference";
  if (!std::filesystem::exists(reference / "node_modules" / "whatwg-url")) {
    FAIL() << "whatwg-url is missing from " << reference << "; run scripts/bootstrap";
  }
  const auto cases_file = here() / "url_cases.json";
  // An unreadable file, or one over 1 MiB, becomes an empty array, so the size check below reports
  // it.
  const Json cases = Json::parse(read_file(cases_file, 1 << 20).value_or("[]"));
  ASSERT_GT(cases.size(), 300u);
  const auto out = testing::run_command("node '" + (reference / "parse_with_whatwg_url.js").string() + "' < '" +
                                        cases_file.string() + "'");
  ASSERT_TRUE(out) << "node failed";
  const Json theirs = Json::parse(*out);
  ASSERT_EQ(theirs.size(), cases.size());

  // libidn2 checks names by IDNA2008 after the UTS #46 mapping, and IDNA2008
  // allows no symbols or emoji in names: these three we refuse.
  const std::map<std::string, Json> differences = {
      {"https://\u2603.com", nullptr},
      {"https://\U0001F600.com", nullptr},
      {"https://x.\u2665.com/", nullptr},
  };
  std::size_t refused = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json ours = our_parts(cases[i]);
    const std::string input = cases[i][0].get<std::string>();
    // The exceptions hold only for an input without a base; the same text with a base is compared
    // as usual.
    if (auto d = differences.find(input); d != differences.end() && cases[i].size() == 1) {
      EXPECT_EQ(ours, d->second) << "case " << i << ": " << cases[i].dump();
      continue;
    }
    if (theirs[i].is_null()) ++refused;
    EXPECT_EQ(ours, theirs[i]) << "case " << i << ": " << cases[i].dump();
  }
  EXPECT_GT(refused, 40u);  // the table tries the refusals too
}

// "next" replaces the last segment, "items", and drops the base's query, while a leading double
// slash keeps only the base's scheme. An opaque path isn't split or lowercased, and its origin is
// the text "null". A relative input fails without a base or with one that doesn't parse.
TEST(Url, ResolvesAgainstABaseAndKeepsOpaquePaths) {
  const auto base = Url::parse("https://api.example.com/v1/items?page=2");
  ASSERT_TRUE(base);
  EXPECT_EQ(Url::parse("/v1/items?page=3", &*base)->href(), "https://api.example.com/v1/items?page=3");
  EXPECT_EQ(Url::parse("next", &*base)->href(), "https://api.example.com/v1/next");
  EXPECT_EQ(Url::parse("//evil.example/x", &*base)->origin(), "https://evil.example");
  const auto mail = Url::parse("mailto:Ann@Example.com?subject=Hi there");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->pathname(), "Ann@Example.com");
  EXPECT_EQ(mail->origin(), "null");
  EXPECT_EQ(Url::parse("tg://resolve?domain=vantrel_bot")->hostname(), "resolve");
  EXPECT_FALSE(Url::parse("next"));
  EXPECT_FALSE(Url::parse("next", "not a url"));
}

// Empty pieces between ampersands are skipped, a missing "=" gives an empty value, a broken escape
// such as "%zz" stays as written, and repeated names keep their order.
TEST(FormUrlencoded, ReadsAndWritesPairs) {
  const UrlPairs pairs = parse_form_urlencoded("a=1&&b=x+y%20z&c&=e&d=%zz&f=%C3%BC&a=2");
  const UrlPairs expected = {{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "e"}, {"d", "%zz"}, {"f", "\u00fc"}, {"a", "2"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(write_form_urlencoded({{"q", "a b&c=d"}, {"\u00fc", "~*-._!"}}), "q=a+b%26c%3Dd&%C3%BC=%7E*-._%21");
  // The round trip holds for "%zz" too, because its percent sign is escaped on writing.
  EXPECT_EQ(parse_form_urlencoded(write_form_urlencoded(expected)), expected);
}

}  // namespace
}  // namespace vantrel
