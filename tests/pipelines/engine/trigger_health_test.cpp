/*
 * Feeds check results of triggers into a TriggerHealthTable and looks at its list, its JSON and
 * its announcements. Each update stores the time of the check, but the table's callback is called
 * only when the error or the retry time changes; pruning calls it only when a row goes.
 */
#include "pipelines/engine/trigger_health.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

class TriggerHealthTest : public ::testing::Test {
 protected:
  // One entry for each call of the table's callback, holding the whole list it was given.
  std::vector<std::vector<TriggerHealth>> announced;
  TriggerHealthTable table{[this](const std::vector<TriggerHealth>& list) { announced.push_back(list); }};
};

TEST_F(TriggerHealthTest, AnnouncesOnlyWhatTheUserWouldSeeChange) {
  struct Check {
    std::optional<std::string> error;
    std::optional<std::uint64_t> wait;
    std::uint64_t now;
    std::optional<std::uint64_t> failing_since;
    std::optional<std::uint64_t> retry_at;
    bool announced;
  };
  const std::string down = "Service down";
  // The rows build on each other, as all go to the same trigger. failing_since is set by the first
  // failure, at 30, and stays through a new error text until a success clears it. The wait until
  // 80 is checked at 80, so it counts as over, and that is announced because the retry time shown
  // before was 100.
  const Check checks[] = {
      {std::nullopt, std::nullopt, 10, std::nullopt, std::nullopt, true},  // first check
      {std::nullopt, std::nullopt, 20, std::nullopt, std::nullopt, false},
      {down, std::nullopt, 30, 30, std::nullopt, true},
      {down, std::nullopt, 40, 30, std::nullopt, false},  // same error again
      {"Service still down", std::nullopt, 50, 30, std::nullopt, true},
      {"Service still down", 100, 60, 30, 100, true},  // the service asked to wait
      {"Service still down", 100, 70, 30, 100, false},
      {"Service still down", 80, 80, 30, std::nullopt, true},  // a wait already over is none
      {std::nullopt, std::nullopt, 90, std::nullopt, std::nullopt, true},
  };
  for (const Check& c : checks) {
    const std::size_t before = announced.size();
    update_trigger_health(table, "p", "n", c.error, c.wait.has_value(), c.wait.value_or(0), c.now);
    const auto list = trigger_health_list(table);
    ASSERT_EQ(list.size(), 1u);
    // The check time moves on even in the rows that announce nothing.
    EXPECT_EQ(list[0], (TriggerHealth{c.failing_since, c.retry_at, "p", "n", c.error, c.now})) << c.now;
    EXPECT_EQ(announced.size() - before, c.announced ? 1u : 0u) << c.now;
  }
}

TEST_F(TriggerHealthTest, ListedByPipelineThenStepAndPrunedToWhatIsKept) {
  for (const char* node : {"abcd", "abc", "b"}) update_trigger_health(table, "q", node, std::nullopt, false, 0, 1);
  update_trigger_health(table, "p", "z", std::string("Down"), false, 0, 2);
  std::vector<std::string> keys;
  for (const auto& h : trigger_health_list(table)) keys.push_back(h.workflow_id + "/" + h.node_id);
  // Added in another order on purpose: "p" comes first though it was added last, and "abc" sorts
  // before the longer "abcd".
  EXPECT_EQ(keys, (std::vector<std::string>{"p/z", "q/abc", "q/abcd", "q/b"}));
  EXPECT_EQ(trigger_health_json(trigger_health_list(table))[0].dump(),
            R"({"workflowId":"p","nodeId":"z","error":"Down","checkedAt":2,"failingSince":2,"retryAt":null})");

  announced.clear();
  prune_trigger_health(table, [](const TriggerKeyPair&) { return true; });
  EXPECT_TRUE(announced.empty());
  // Three rows go at once, yet there is a single announcement, and it carries what is left.
  prune_trigger_health(table, [](const TriggerKeyPair& key) { return key == TriggerKeyPair{"q", "b"}; });
  ASSERT_EQ(announced.size(), 1u);
  ASSERT_EQ(announced[0].size(), 1u);
  EXPECT_EQ(announced[0][0].node_id, "b");
}

}  // namespace
}  // namespace vantrel
