/*
 * Checks which paths a robots.txt lets the program fetch, and holds the verdicts against a second
 * parser, robots-parser, run through node. One table gives file text, path and expected verdict;
 * each row is parsed and judged here, and the same pairs go to the other parser. Rows named in
 * kIntended must differ from it and the rest must agree. Further tests cover files that are
 * missing or can't be reached, and the path spelling that comparison rests on.
 */
#include "pipelines/web/robots.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/web_peers.hpp"

namespace vantrel {
namespace {

struct Case {
  // Shown when a row fails, and also the key that marks a row as an intended difference in
  // kIntended.
  std::string name;
  std::string txt;
  std::string path;
  bool allowed;
};

// The cases worth knowing by heart, and the ones robots-parser is compared on.
std::vector<Case> robots_cases() {
  const std::string star_all = "User-agent: *\nDisallow: /\n";
  // The longest matching pattern decides, and a tie goes to allow: for "/p/public/x", "/p/public"
  // with 9 characters beats "/p" with 2. Wildcards count by their written length, so "/a*b" beats
  // "/a". A group naming vantrel replaces the * group entirely: in the first row no rule of that
  // group matches "/x", so it is allowed although * forbids everything. Several groups for the
  // same agent are joined. Lines before the first agent, or without a colon, have no effect.
  return {
      {"own group wins over *", "User-agent: *\nDisallow: /\n\nUser-agent: vantrel\nAllow: /private\n", "/x", true},
      {"versioned agent names the program", "User-agent: Vantrel/3.1\nDisallow: /a\n", "/a/b", false},
      {"end anchor", "User-agent: *\nDisallow: /*.pdf$\n", "/x/file.pdf", false},
      {"end anchor with a query", "User-agent: *\nDisallow: /*.pdf$\n", "/x/file.pdf?download=1", true},
      {"tie goes to allow", "User-agent: *\nAllow: /p\nDisallow: /p\n", "/p/q", true},
      {"longer allow wins", "User-agent: *\nDisallow: /p\nAllow: /p/public\n", "/p/public/x", true},
      {"shorter disallow still holds", "User-agent: *\nDisallow: /p\nAllow: /p/public\n", "/p/private", false},
      {"escaped slash is not a slash", "User-agent: *\nDisallow: /a%2fb\n", "/a%2Fb", false},
      {"escaped slash leaves the path", "User-agent: *\nDisallow: /a%2fb\n", "/a/b", true},
      {"empty disallow", "User-agent: *\nDisallow:\n", "/anything", true},
      {"rules before any agent", "Disallow: /\nUser-agent: *\nAllow: /x\n", "/y", true},
      {"no file content", "", "/a", true},
      {"comments and blank lines", "# hi\nUser-agent: * # all\n\nDisallow: /a # no\n", "/a/b", false},
      {"case-insensitive keys", "USER-AGENT: *\nDISALLOW: /Secret\n", "/Secret/x", false},
      {"paths are case-sensitive", "User-agent: *\nDisallow: /Secret\n", "/secret/x", true},
      {"CRLF lines", "User-agent: *\r\nDisallow: /a\r\n", "/a", false},
      {"other agents only", "User-agent: googlebot\nDisallow: /\n", "/a", true},
      {"star group", star_all, "/a", false},
      {"wildcard in the middle", "User-agent: *\nDisallow: /a*/c\n", "/a/b/c", false},
      {"wildcard not matching", "User-agent: *\nDisallow: /a*/c\n", "/a/b/d", true},
      {"leading wildcard", "User-agent: *\nDisallow: *.json\n", "/api/x.json", false},
      {"query pattern", "User-agent: *\nDisallow: /*?session=\n", "/page?session=1", false},
      {"query pattern elsewhere", "User-agent: *\nDisallow: /*?session=\n", "/page?x=1", true},
      {"lone $ pattern", "User-agent: *\nDisallow: /$\n", "/", false},
      {"lone $ pattern, deeper path", "User-agent: *\nDisallow: /$\n", "/a", true},
      {"two agents share a group", "User-agent: a\nUser-agent: vantrel\nDisallow: /x\n", "/x", false},
      {"program groups merge", "User-agent: vantrel\nDisallow: /a\n\nUser-agent: b\nDisallow: /\n\nUser-agent: vantrel\n"
                               "Disallow: /c\n",
       "/c", false},
      {"program groups merge, other group ignored",
       "User-agent: vantrel\nDisallow: /a\n\nUser-agent: b\nDisallow: /\n\nUser-agent: vantrel\nDisallow: /c\n", "/b",
       true},
      {"empty own group allows all", "User-agent: *\nDisallow: /\nUser-agent: other\nDisallow: /\n\n"
                                     "User-agent: vantrel\nDisallow:\n",
       "/a", true},
      {"similar names are others", "User-agent: vantrelbot\nDisallow: /\n", "/a", true},
      {"encoded non-ASCII path", "User-agent: *\nDisallow: /caf%C3%A9\n", "/caf%c3%a9/menu", false},
      {"raw non-ASCII pattern", "User-agent: *\nDisallow: /café\n", "/caf%C3%A9", false},
      {"sitemap lines are ignored", "User-agent: *\nSitemap: https://example.com/s.xml\nDisallow: /a\n", "/a", false},
      {"allow all then one path", "User-agent: *\nAllow: /\nDisallow: /admin\n", "/admin/x", false},
      {"allow all, other path", "User-agent: *\nAllow: /\nDisallow: /admin\n", "/home", true},
      {"longer pattern by wildcard", "User-agent: *\nDisallow: /a\nAllow: /a*b\n", "/axb", true},
      {"space around values", "User-agent:    *   \nDisallow:    /a   \n", "/a", false},
      {"no colon line skipped", "User-agent *\nDisallow /\n", "/a", true},
      {"percent that isn't an escape", "User-agent: *\nDisallow: /100%\n", "/100%25", false},
  };
}

// Where we follow RFC 9309 and robots-parser 3.0.1 does not.
const std::map<std::string, std::string> kIntended = {
    // robots-parser compares the whole agent value ("vantrel 1") to the agent.
    {"the product token is the leading word", "User-agent: VANTREL 1\nDisallow: /a\n"},
    // It keeps %7E as an escape; RFC 9309 reads unreserved escapes as the character.
    {"unreserved escapes are decoded", "User-agent: *\nDisallow: /%7euser\n"},
    // It splits lines at a lone CR too; the file format is lines ended by LF.
    {"a lone CR is not a line break", "User-agent: *\rDisallow: /a\r"},
    // It obeys a rule over robots.txt itself; reading the rules is always allowed.
    {"robots.txt itself", "User-agent: *\nDisallow: /\n"},
};

TEST(Robots, VerdictsAgreeWithRobotsParser) {
  ASSERT_TRUE(testing::web_peers_installed()) << "tests/web/node_modules is missing; run scripts/bootstrap";
  auto cases = robots_cases();
  // The row's name must be spelled exactly like the key, because the loop below looks it up again;
  // at() throws if the key isn't there.
  cases.push_back({"the product token is the leading word", kIntended.at("the product token is the leading word"), "/a/b",
                   false});
  cases.push_back({"unreserved escapes are decoded", kIntended.at("unreserved escapes are decoded"), "/~user/page", false});
  // With no LF the whole text is one line, so the Disallow never becomes a rule and "/a" is
  // allowed.
  cases.push_back({"a lone CR is not a line break", kIntended.at("a lone CR is not a line break"), "/a", true});
  cases.push_back({"robots.txt itself", kIntended.at("robots.txt itself"), "/robots.txt", true});
  std::vector<std::pair<std::string, std::string>> asked;
  // Everything is asked in one call and the answers come back by position, which is why their
  // number is checked before they are indexed.
  for (const auto& c : cases) asked.emplace_back(c.txt, c.path);
  auto theirs = testing::robots_parser_allows(asked);
  ASSERT_TRUE(theirs) << "node failed";
  ASSERT_EQ(theirs->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const bool ours = robots_allows(parse_robots_txt(c.txt), c.path);
    EXPECT_EQ(ours, c.allowed) << c.name;
    if (kIntended.count(c.name)) {
      // A difference that has gone fails too, so kIntended can't keep rows that no longer differ,
      // for example after an update of robots-parser.
      EXPECT_NE(ours, (*theirs)[i]) << c.name << " no longer differs from robots-parser";
    } else {
      EXPECT_EQ(ours, (*theirs)[i]) << c.name;
    }
  }
}

// A missing file allows everything, while one that couldn't be reached forbids everything but
// robots.txt itself. That exception is for the exact path: "/robots.txt?x=1" is refused.
TEST(Robots, MissingAndUnreachableFiles) {
  EXPECT_TRUE(robots_allows(RobotsRules::missing(), "/private"));
  EXPECT_FALSE(robots_allows(RobotsRules::unreachable(), "/"));
  EXPECT_TRUE(robots_allows(RobotsRules::unreachable(), "/robots.txt"));
  EXPECT_FALSE(robots_allows(RobotsRules::unreachable(), "/robots.txt?x=1"));
}

// Patterns and paths are brought to one spelling so they can be compared as plain text. Escapes of
// unreserved characters are decoded (%7e to ~), others stay with upper-case digits (%2f to %2F),
// and a % without two hex digits after it becomes %25. Other bytes are escaped singly, so é, two
// bytes in UTF-8, becomes %C3%A9.
TEST(Robots, PathsAreNormalizedByteByByte) {
  struct Norm {
    std::string in;
    // True for a pattern, where * and $ keep their meaning; false for a path, where they are
    // ordinary characters and come out as %2A and %24.
    bool wildcards;
    std::string out;
  };
  const std::vector<Norm> cases = {
      {"/%7euser", false, "/~user"},   {"/a%2fb", true, "/a%2Fb"},      {"/100%", false, "/100%25"},
      {"/%zz", false, "/%25zz"},       {"/a*b$", true, "/a*b$"},        {"/a*b$", false, "/a%2Ab%24"},
      {"/a b", false, "/a%20b"},       {"/é", false, "/%C3%A9"},        {"/\x7f", false, "/%7F"},
      {"/%41%2D", false, "/A-"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_robots_path(c.in, c.wildcards), c.out) << c.in;
}

}  // namespace
}  // namespace vantrel
