// The payload of a push run against the loopback GitHub: which comparison
// it asks for, what it keeps of the commits and files, and its texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../github/github_fake.hpp"
#include "pipelines/nodes/github_push/push_record.hpp"

namespace vantrel::nodes {
namespace {

using github_test::GitHubFake;
using github_test::github_json;
using testing::FakePipelineHost;

// The git name differs from the login, "ana (git)" against "ana", so the expected texts show that
// the login is used. Two parents make the commit a merge.
Json github_commit(std::string sha, std::string message, std::string login = "ana", int parents = 1) {
  Json parent_list = Json::array();
  for (int i = 0; i < parents; ++i) parent_list.push_back({{"sha", "p"}});
  return Json{{"sha", sha},
              {"commit", {{"message", message}, {"author", {{"name", login + " (git)"}, {"date", "2026-10-27T11:30:00Z"}}}}},
              {"author", {{"login", login}}},
              {"parents", parent_list},
              {"html_url", "https://github.com/acme/web/commit/" + sha}};
}

// Only the ends of the push and the pusher vary; time, `forced` and `kind` are fixed.
Json push_entry(std::string before, std::string after, std::string pusher = "ana") {
  return Json{{"pusher", pusher}, {"at", "2026-10-27T11:30:00Z"}, {"before", before}, {"after", after},
              {"forced", false}, {"kind", "push"}};
}

class PushRecordTest : public ::testing::Test {
 protected:
  PushRecordTest() { host_->forward_requests(); }
  // For tests that expect a record. A failure is reported with its message and a null JSON is
  // returned, so the test goes on instead of reading a missing result. Tests of the failure itself
  // call `build_push_record` directly.
  Json build(const std::vector<Json>& pushes, std::string branch = "main", Json settings = Json::object()) {
    auto record = build_push_record(*host_, "acct-1", settings, "acme/web", branch, pushes, nullptr, false);
    EXPECT_TRUE(record) << (record ? "" : record.error().message);
    return record ? *record : Json();
  }
  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  GitHubFake fake_;
};

TEST_F(PushRecordTest, ComparesBeforeWithAfterAndKeepsWhatTheSettingsKeep) {
  // Three pushes run a1 to b2, b2 to c3 and c3 to c3. One comparison covers them, from the first
  // `before` to the last `after`. Of its four commits, the bot's and the merge with two parents
  // are dropped, which leaves c1 and c4.
  fake_.service.on("GET", "/repos/acme/web/compare/a1...c3",
                   github_json({{"status", "diverged"},
                                {"behind_by", 2},
                                {"commits", {github_commit("c1", "Fix the login form\r\nLonger text"),
                                             github_commit("c2", "Bump deps", "dependabot[bot]"),
                                             github_commit("c3", "Merge branch 'x'", "ana", 2),
                                             github_commit("c4", std::string(1'200, 'm'), "bo")}},
                                {"files", {{{"filename", "src/login.ts"}, {"status", "modified"}, {"patch", "+a"}},
                                           {{"filename", "yarn.lock"}, {"status", "added"}},
                                           {{"filename", "img/logo.png"}, {"status", "removed"}}}}}));
  const Json record = build({push_entry("a1", "b2", "ana"), push_entry("b2", "c3", "bo"), push_entry("c3", "c3", "ana")}, "main",
                            Json{{"includeCode", true}});
  EXPECT_EQ(record["pushCount"], 3);
  // Ana pushed first and last but is listed once, in order of first appearance.
  EXPECT_EQ(record["pushers"], (Json{"ana", "bo"}));
  // Taken from `behind_by`: the branch had two commits that the pushes replaced.
  EXPECT_EQ(record["replaced"], 2);
  EXPECT_EQ(record["commitCount"], 2);
  EXPECT_EQ(record["commits"][0]["short"], "c1");
  // The message of 1,200 characters is cut to 1,000, with an ellipsis added after the cut.
  EXPECT_EQ(record["commits"][1]["message"], std::string(1'000, 'm') + "\u2026");
  // The file counts and names cover the whole comparison, including files whose code is left out
  // of the diff.
  EXPECT_EQ(record["files"], (Json{{"changed", 3}, {"added", 1}, {"removed", 1},
                                   {"names", {"src/login.ts", "yarn.lock", "img/logo.png"}}}));
  // Neither yarn.lock nor the image has a patch, yet they are counted apart: the lock file is
  // known by its name before the missing patch is looked at.
  EXPECT_EQ(record["diff"], "--- src/login.ts (modified)\n+a\n(Left out: 1 lock or generated file, 1 binary or very "
                            "large file.)");
  EXPECT_EQ(record["compareUrl"], "https://github.com/acme/web/compare/a1...c3");
  EXPECT_EQ(record["title"], "3 pushes to main in acme/web: 2 commits");
  // The list shows only the first line of a message, so "Longer text" after the line break is
  // gone.
  EXPECT_EQ(record["text"], "- Fix the login form (ana)\n- " + std::string(1'000, 'm') + "\u2026 (bo)");
  EXPECT_EQ(record["commitWords"], "2 commits");
}

TEST_F(PushRecordTest, ANewBranchIsComparedWithTheDefaultBranchAsOneSegment) {
  // An all-zero `before` means the branch was just created and has no earlier state. The
  // repository is read for its default branch, which becomes the base: main...f1.
  fake_.service.on("GET", "/repos/acme/web", github_json({{"default_branch", "main"}}));
  fake_.service.on("GET", "/repos/acme/web/compare/main...f1",
                   github_json({{"status", "diverged"}, {"behind_by", 4}, {"commits", {github_commit("f1", "Start")}}}));
  const Json record = build({push_entry(kZeroSha, "f1")}, "release/1.0");
  // `behind_by` is 4 in the reply, but for a new branch that only says how far main has moved on.
  // No commits were replaced, so the field is absent.
  EXPECT_FALSE(record.contains("replaced"));
  EXPECT_FALSE(record.contains("compareError"));
  EXPECT_EQ(record["commitCount"], 1);
  EXPECT_EQ(record["link"], "https://github.com/acme/web/compare/main...f1");
  EXPECT_EQ(record["branch"], "release/1.0");
}

TEST_F(PushRecordTest, ANewDefaultBranchListsItsCommitsOldestFirst) {
  fake_.service.on("GET", "/repos/acme/web", github_json({{"default_branch", "main"}}));
  // When the new branch is itself the default one, there is no base to compare with, so its
  // commits are listed instead. GitHub sends the newest first, n2 then n1, and the record turns
  // them round.
  fake_.service.on("GET", "/repos/acme/web/commits", github_json(Json::array({github_commit("n2", "Second"), github_commit("n1", "First")})));
  const Json record = build({push_entry(kZeroSha, "n2")}, "main");
  EXPECT_EQ(record["text"], "- First (ana)\n- Second (ana)");
  EXPECT_EQ(record["compareError"], kBranchStarted);
  EXPECT_EQ(record["link"], "https://github.com/acme/web/commits/n2");
  EXPECT_EQ(record["compareUrl"], record["link"]);
  // The commit list carries no files, but `files` is still there with a count of zero, so later
  // steps can read it.
  EXPECT_EQ(record["files"]["changed"], 0);
  const auto sent = fake_.service.requests();
  ASSERT_FALSE(sent.empty());
  // The list starts from the pushed commit, not the branch name, so commits pushed later can't
  // slip in.
  EXPECT_EQ(sent.back().target, "/repos/acme/web/commits?sha=n2&per_page=100");
}

TEST_F(PushRecordTest, ACompareGitHubRefusesStillMakesARecordButAnOutageDoesNot) {
  fake_.service.on("GET", "/repos/acme/web/compare/a1...b2", github_json({{"message", "No common ancestor"}}, 404));
  const Json record = build({push_entry("a1", "b2")});
  // A refused comparison is kept as a note with GitHub's own message. The run still has its
  // pushes, so it goes on with no commits.
  EXPECT_EQ(record["compareError"],
            "GitHub couldn't compare these pushes (No common ancestor). The compare page may still show them.");
  EXPECT_EQ(record["commitCount"], 0);
  EXPECT_EQ(record["title"], "1 push to main in acme/web: 0 commits");
  // The same path now answers 502 in place of 404. An outage may pass, so the error and its status
  // go back to the caller instead of a record without commits.
  fake_.service.on("GET", "/repos/acme/web/compare/a1...b2", github_json({{"message", "Bad gateway"}}, 502));
  auto failed = build_push_record(*host_, "acct-1", Json::object(), "acme/web", "main", {push_entry("a1", "b2")}, nullptr,
                                  false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 502);
}

TEST_F(PushRecordTest, AHundredAndFiftyCommitsKeepTheNewestHundred) {
  Json commits = Json::array();
  // Commits are numbered from s0, the oldest, to s149, the newest, in the oldest-first order of a
  // comparison.
  for (int i = 0; i < 150; ++i) commits.push_back(github_commit(fmt::format("s{}", i), fmt::format("Commit {}", i)));
  fake_.service.on("GET", "/repos/acme/web/compare/a1...b2", github_json({{"commits", commits}}));
  const Json record = build({push_entry("a1", "b2")});
  // The count stays at 150 although the list holds 100. Dropping the 50 oldest, s0 to s49, makes
  // s50 the first one kept.
  EXPECT_EQ(record["commitCount"], 150);
  ASSERT_EQ(record["commits"].size(), 100u);
  EXPECT_EQ(record["commits"][0]["sha"], "s50");
}

TEST(PushCodeChanges, CountsWhatIsLeftOutAndKeepsWithinTheLimit) {
  const std::string big(11'900, 'x');
  // The first two files are left out by folder and by ending. The text of a.txt fits, but b.txt
  // would bring the total to about 23,800 characters and is skipped whole. The small c.txt after
  // it still goes in, so a file that doesn't fit doesn't end the walk. A file without a patch,
  // d.bin, counts as binary or very large.
  const Json files = {
      {{"filename", "web/dist/app.js"}, {"patch", "+1"}},
      {{"filename", "api/client.pb.go"}, {"patch", "+1"}},
      {{"filename", "a.txt"}, {"status", "added"}, {"patch", big + "  \n"}},
      {{"filename", "b.txt"}, {"patch", big}},
      {{"filename", "c.txt"}, {"patch", "+ok"}},
      {{"filename", "d.bin"}},
      {{"filename", "vendorish/e.txt"}, {"patch", "+kept"}},
  };
  const std::string text = code_changes_text(files);
  // Blank space at the end of the patch of a.txt is trimmed, and c.txt, which has no status, is
  // shown as modified.
  EXPECT_TRUE(text.starts_with("--- a.txt (added)\n" + big + "\n--- c.txt (modified)\n+ok\n"));
  // A folder that merely begins like "vendor" isn't treated as generated code.
  EXPECT_NE(text.find("--- vendorish/e.txt (modified)\n+kept"), std::string::npos);
  EXPECT_TRUE(text.ends_with("(Left out: 2 lock or generated files, 1 file too long to include, 1 binary or very large "
                             "file.)"));
  // With no files there is no text at all, not even a line about what was left out.
  EXPECT_EQ(code_changes_text(Json::array()), "");
}

}  // namespace
}  // namespace vantrel::nodes
