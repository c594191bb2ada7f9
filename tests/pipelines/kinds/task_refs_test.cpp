/*
 * Checks the helpers that carry news of pushed commits into a comment on a task: reading an issue
 * key, finding the linked task in a step's input, writing the comment text and putting mentions in
 * front. The last test covers the ids of own comments, which are kept as JSON lists in the host's
 * memory. Input that doesn't fit gives no value or a shorter text here, not an exception.
 */
#include "pipelines/kinds/task_refs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

TEST(ParseIssueKey, ProjectPrefixDashAndNumber) {
  // The whole text must be the key, with no space around it, and the result is in capitals. The
  // prefix starts with an ASCII letter and has at most 255 characters; the number has no leading
  // zero and at most 18 digits. Any 18-digit number fits a signed 64-bit integer, while 19 nines
  // don't.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ENG-42", "ENG-42"},
      {"eng-42", "ENG-42"},
      {"A_1-7", "A_1-7"},
      {"abc-12", "ABC-12"},
      {std::string(255, 'a') + "-1", std::string(255, 'A') + "-1"},
      {std::string(256, 'a') + "-1", std::nullopt},
      {"ENG-" + std::string(18, '9'), "ENG-" + std::string(18, '9')},
      {"ENG-" + std::string(19, '9'), std::nullopt},
      {"ENG-042", std::nullopt},
      {"ENG-0", std::nullopt},
      {"ENG-", std::nullopt},
      {"1ENG-42", std::nullopt},
      {"_ENG-42", std::nullopt},
      {"-42", std::nullopt},
      {"ENG-4a", std::nullopt},
      {"ENG 42", std::nullopt},
      {"ENG-42-1", std::nullopt},
      {"ENG-42 ", std::nullopt},
      {" ENG-42", std::nullopt},
      {"ÉNG-42", std::nullopt},
      {"ENG-４２", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_issue_key(text), expected) << text;
}

// The same task is found under service github but not under service jira, and an id of 7 is
// refused because it isn't text.
TEST(FindTaskInInput, OnlyTheServicesTaskOfAPush) {
  const Json push = Json::parse(R"({"service":"github","task":{"tool":"jira","id":"ENG-1","link":"https://x"}})");
  EXPECT_EQ(find_task_in_input(push, "jira"), "ENG-1");
  EXPECT_EQ(find_task_in_input(push, "linear"), std::nullopt);
  EXPECT_EQ(find_task_in_input(Json::parse(R"({"service":"jira","task":{"tool":"jira","id":"ENG-1"}})"), "jira"),
            std::nullopt);
  EXPECT_EQ(find_task_in_input(Json::parse(R"({"service":"github","task":{"tool":"jira","id":7}})"), "jira"),
            std::nullopt);
  EXPECT_EQ(find_task_in_input(Json::parse(R"({"service":"github","task":"ENG-1"})"), "jira"), std::nullopt);
  EXPECT_EQ(find_task_in_input(Json::array(), "jira"), std::nullopt);
}

// Numbered from 1 with the oldest first. The first line ends in \r\n, so a summary that cut at \n
// alone would keep a stray \r.
Json commits(int count) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) {
    list.push_back({{"message", "Change " + std::to_string(i) + "\r\nDetails"}, {"author", "dev" + std::to_string(i)}});
  }
  return list;
}

TEST(PushCommentText, SummarisesTheLatestCommits) {
  Json twelve = {{"service", "github"}, {"pushes", 1},    {"repo", "shop/site"},
                 {"branch", "main"},    {"commitCount", 12}, {"commits", commits(12)},
                 {"task", {{"tool", "jira"}, {"id", "ENG-1"}, {"link", "https://acme.atlassian.net/browse/ENG-1"}}}};
  std::string expected =
      "From 12 commits on shop/site (main) that link https://acme.atlassian.net/browse/ENG-1:\n"
      "\u20262 earlier, then:";
  // Just the last ten commits are listed: 12 minus 10 leaves 2 earlier ones, so the bullets start
  // at Change 3.
  for (int i = 3; i <= 12; ++i) expected += "\n\u2022 Change " + std::to_string(i) + " (dev" + std::to_string(i) + ")";
  EXPECT_EQ(push_comment_text(twelve), expected);

  const Json one = Json::parse(R"({"service":"github","pushes":[],"repo":"shop/site","branch":"main",
      "commitCount":1,"commits":[{"message":"  Fix checkout  \nMore","author":"ana"}],"unlinked":true,
      "compareError":"GitHub couldn't compare these revisions."})");
  // The message is trimmed and cut to its first line, a count of 1 takes the singular, and the
  // compare error goes last on a line of its own. The empty pushes list is enough for the input to
  // be taken as a push.
  EXPECT_EQ(push_comment_text(one),
            "From 1 commit on shop/site (main) that link no task:\n"
            "\u2022 Fix checkout (ana)\n"
            "GitHub couldn't compare these revisions.");
}

TEST(PushCommentText, FallsBackOnWhatTheInputLacks) {
  // A count that isn't a whole number counts the commits; missing texts are empty.
  const Json odd = Json::parse(R"({"service":"github","pushes":1,"commitCount":-3,"repo":5,
      "commits":[{"message":7},{"author":"bo"}]})");
  // The count of -3 is set aside for the two commits listed. The double space and the empty
  // brackets are where repo and branch would stand; without a task the "that link" part is left
  // out.
  EXPECT_EQ(push_comment_text(odd), "From 2 commits on  ():\n\u2022  ()\n\u2022  (bo)");
  EXPECT_EQ(push_comment_text(Json::parse(R"({"service":"github","pushes":1,"commitCount":2.0})")),
            "From 0 commits on  ():");
  // More commits counted than listed.
  EXPECT_EQ(push_comment_text(Json::parse(R"({"service":"github","pushes":1,"commitCount":3})")),
            "From 3 commits on  ():\n\u20263 earlier, then:");
  // Without a "pushes" member the input isn't taken as a push, even from github.
  EXPECT_EQ(push_comment_text(Json::parse(R"({"service":"github","commits":[]})")), std::nullopt);
  EXPECT_EQ(push_comment_text(Json::parse(R"({"service":"gitlab","pushes":1})")), std::nullopt);

  const std::string long_line(120, 'x');
  // The outermost braces around the commit make a list of one; without them "commits" would be the
  // commit object itself.
  const Json long_message = {{"service", "github"}, {"pushes", 1}, {"commits", {{{"message", long_line}, {"author", "a"}}}}};
  EXPECT_EQ(push_comment_text(long_message), "From 1 commit on  ():\n\u2022 " + std::string(100, 'x') + "\u2026 (a)");
}

TEST(Mentions, SettingPickingAndPrefixing) {
  const Json setting = mention_setting();
  EXPECT_EQ(setting, Json::parse(R"({"type":"string","title":"Mention the assignee",
      "description":"Starts the comment with a mention, so they get a notification. With no one assigned, the comment goes out without one.",
      "enum":["none","first","everyone"],"enumLabels":["No","Yes, the first person","Yes, everyone on it"]})"));
  EXPECT_FALSE(setting.contains("default"));

  // The third field is the text that mentions the person, and Bo has none. Picking still returns
  // him, but prefix_mentions leaves him out, as it does with an empty text.
  const std::vector<Assignee> two = {{"1", "Ana", "u1"}, {"2", "Bo", std::nullopt}};
  EXPECT_EQ(pick_mentions("everyone", two), two);
  EXPECT_EQ(pick_mentions("first", two), (std::vector<Assignee>{two[0]}));
  EXPECT_TRUE(pick_mentions("first", {}).empty());
  EXPECT_TRUE(pick_mentions("none", two).empty());
  EXPECT_TRUE(pick_mentions("Everyone", two).empty());

  EXPECT_EQ(prefix_mentions("Done", two), "u1 Done");
  EXPECT_EQ(prefix_mentions("Done", {{"1", "A", "@a"}, {"2", "B", ""}, {"3", "C", "@c"}}), "@a @c Done");
  EXPECT_EQ(prefix_mentions("Done", {}), "Done");
}

// Each id goes into two lists, one for the item and one for the whole service. A new id therefore
// costs two writes: c1 and c2 make four, and the repeated c1 adds none.
TEST(RememberOwnComment, KeepsEachIdOnceAndTheNewest2000) {
  testing::FakePipelineHost host;
  remember_own_comment(host, "trello", "card1", "c1");
  remember_own_comment(host, "trello", "card1", "c1");
  remember_own_comment(host, "trello", "card2", "c2");
  EXPECT_EQ(host.memory["followup-own/trello/card1"], R"(["c1"])");
  EXPECT_EQ(host.memory["followup-own/trello/card2"], R"(["c2"])");
  EXPECT_EQ(host.memory["own-comments/trello"], R"(["c1","c2"])");
  // The second "c1" found it in both lists and wrote nothing.
  EXPECT_EQ(host.memory_writes.size(), 4u);

  Json full = Json::array();
  for (int i = 0; i < 2000; ++i) full.push_back("id" + std::to_string(i));
  host.memory["own-comments/drive"] = full.dump();
  host.memory["followup-own/drive/doc"] = R"(["a",5])";  // not a list of texts: starts afresh
  // The service list already holds id0 to id1999, so the new id would make 2001, and the oldest,
  // id0, drops off the front.
  remember_own_comment(host, "drive", "doc", "new");
  const Json kept = Json::parse(host.memory["own-comments/drive"]);
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_EQ(kept.front(), "id1");
  EXPECT_EQ(kept.back(), "new");
  EXPECT_EQ(host.memory["followup-own/drive/doc"], R"(["new"])");
}

}  // namespace
}  // namespace vantrel::nodes
