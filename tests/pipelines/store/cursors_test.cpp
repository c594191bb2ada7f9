/*
 * Exercises the cursor table, whose slash-separated keys tie a stored value to a pipeline and
 * step, and the switch that turns a looping pipeline off. CursorsTest writes rows through put and
 * reads the whole table back as text, so a test sees both what changed and what had to stay. The
 * deletion tests plant near-miss keys beside the real ones. LoopSwitchOff builds on the same
 * fixture and records its hooks in one list, which makes their order visible.
 */
#include "pipelines/store/cursors.hpp"

#include <gtest/gtest.h>

#include "base/diag.hpp"
#include "pipelines/store/store.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

class CursorsTest : public ::testing::Test {
 protected:
  testing::StoreFixture fx;

  // Access is taken per call and released on return. Tests close their own access before calling a
  // helper that opens another.
  void put(const std::string& key, const std::string& value, std::uint64_t at = 1) {
    auto a = fx.access();
    ASSERT_TRUE(put_cursor(a.db(), key, value, at));
  }
  // Renders each row as key=value@time in key order, so one comparison covers contents, times and
  // stray rows.
  std::vector<std::string> keys() {
    auto a = fx.access();
    auto stmt = a.db().prepare("SELECT key || '=' || value || '@' || updated_ms FROM cursors ORDER BY key");
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(stmt->text(0));
    return out;
  }
};

TEST_F(CursorsTest, PutReplacesRemovesAndClampsTime) {
  put("sounds.muted", "");
  {
    auto a = fx.access();
    // An empty value is a stored value, distinct from the absent key checked next.
    EXPECT_EQ(*get_cursor(a.db(), "sounds.muted"), std::optional<std::string>(""));
    EXPECT_EQ(*get_cursor(a.db(), "never"), std::optional<std::string>());
  }
  put("gmail/p/t", "41", 5);
  // SQLite integers are signed 64-bit, so the largest unsigned time is clamped to
  // 9223372036854775807 instead of wrapping to a negative number.
  put("gmail/p/t", "42", UINT64_MAX);
  EXPECT_EQ(keys(), (std::vector<std::string>{"gmail/p/t=42@9223372036854775807", "sounds.muted=@1"}));
  auto a = fx.access();
  ASSERT_TRUE(put_cursor(a.db(), "gmail/p/t", std::nullopt, 9));
  // Removing a key that isn't there succeeds, so callers needn't look first.
  ASSERT_TRUE(put_cursor(a.db(), "not/there", std::nullopt, 9));
  EXPECT_EQ(*get_cursor(a.db(), "gmail/p/t"), std::optional<std::string>());
}

TEST_F(CursorsTest, DeletingAPipelineTouchesOnlyItsOwnSegments) {
  // The id has to fill the whole second segment: "gmail/P12/t" and "gmail/xP1/t" only contain P1,
  // and "gmail/Q/P1" has it in third place. The a*b family shows that ids are compared literally;
  // as a pattern, a*b would also take a?b and aXb.
  for (const char* key : {"gmail/P1/t", "gmail/P1/t/sig", "looped/P1/why", "gmail/P12/t", "gmail/xP1/t", "gmail/Q/P1",
                          "gmail/a*b/t", "gmail/a?b/t", "gmail/a[b]c/t", "gmail/aXb/t"}) {
    put(key, "v");
  }
  auto a = fx.access();
  ASSERT_TRUE(delete_pipeline_cursors(a.db(), "P1"));
  ASSERT_TRUE(delete_pipeline_cursors(a.db(), "a*b"));  // an imported id with pattern characters
  ASSERT_TRUE(delete_pipeline_cursors(a.db(), "a[b]c"));
  auto stmt = a.db().prepare("SELECT group_concat(key, ' ') FROM (SELECT key FROM cursors ORDER BY key)");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "gmail/P12/t gmail/Q/P1 gmail/a?b/t gmail/aXb/t gmail/xP1/t");
}

TEST_F(CursorsTest, ClearingAStepSparesMailRepliesAndConnections) {
  // Whatever the first segment, P/N and anything below it goes, except under "autoreply" and
  // "conn".
  for (const char* key : {"gmail/P/N", "gmail/P/N/sig", "feed/P/N", "autoreply/P/N", "conn/P/N", "gmail/P/NN",
                          "gmail/P/N2/x", "gmail/QP/N"}) {
    put(key, "v");
  }
  auto a = fx.access();
  ASSERT_TRUE(clear_node_cursors(a.db(), "P", "N"));
  auto stmt = a.db().prepare("SELECT group_concat(key, ' ') FROM (SELECT key FROM cursors ORDER BY key)");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "autoreply/P/N conn/P/N gmail/P/N2/x gmail/P/NN gmail/QP/N");
}

TEST_F(CursorsTest, CarryOverCopiesExactSuffixesWithoutOverwriting) {
  put("gmail/P/T/a", "place-a", 7);
  put("gmail/P/T/A", "other-case", 7);
  put("feed/P/T/a", "feed-a", 8);
  put("feed/P/T/b", "already", 9);
  put("gmail/P/T/xa", "not a segment", 7);
  // Both "a" rows are copied to "b" and keep their originals. The gmail copy takes over value and
  // time 7; the feed one finds "b" in place and leaves it at 9. "A" and "xa" show that the suffix
  // must match in case and as a full segment.
  carry_trigger_state(fx.store(), "P/T", "a", "b");
  EXPECT_EQ(keys(), (std::vector<std::string>{"feed/P/T/a=feed-a@8", "feed/P/T/b=already@9", "gmail/P/T/A=other-case@7",
                                              "gmail/P/T/a=place-a@7", "gmail/P/T/b=place-a@7",
                                              "gmail/P/T/xa=not a segment@7"}));
}

TEST(CarryOver, ClosedStoreDoesNothingSilently) {
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  carry_trigger_state(*PipelinesStore::unavailable("no"), "P/T", "a", "b");
  // The sink holds a reference to the local vector, so it is taken out before the test ends.
  set_diag_sink({});
  EXPECT_TRUE(lines.empty());
}

class LoopSwitchOff : public CursorsTest {
 protected:
  std::vector<std::string> happened;
  LoopSwitchOffHooks hooks{
      [this] { happened.push_back("reschedule"); },
      [this](std::string_view payload) { happened.push_back("changed " + std::string(payload)); },
      [this](std::string_view title, std::string_view text) {
        happened.push_back(std::string(title) + " / " + std::string(text));
      },
  };

  void save(bool enabled) {
    Workflow w;
    w.id = "p";
    w.name = "Echo";
    w.enabled = enabled;
    // Starts at 1 so that the later 500 can only come from the switch-off.
    w.updated_at = 1;
    auto a = fx.access();
    ASSERT_TRUE(save_workflow(a.db(), w));
  }
};

TEST_F(LoopSwitchOff, SwitchesOffOnceAndSaysWhy) {
  save(true);
  switch_off_looping_pipeline(fx.store(), "p", "It posts to the channel it watches.", 500, hooks);
  // The order matters too: reschedule, then the change event, then the notice to the user.
  EXPECT_EQ(happened, (std::vector<std::string>{
                          "reschedule", "changed loop",
                          "Vantrel switched a pipeline off / “Echo” kept starting itself. Open it to see why."}));
  {
    auto a = fx.access();
    auto w = get_workflow(a.db(), "p");
    EXPECT_FALSE((*w)->enabled);
    EXPECT_EQ((*w)->updated_at, 500u);
    EXPECT_EQ(*get_cursor(a.db(), "looped/p/why"), std::optional<std::string>("It posts to the channel it watches."));
  }
  happened.clear();
  // A pipeline already off and an unknown id both end without any hook, so the user isn't told
  // twice.
  switch_off_looping_pipeline(fx.store(), "p", "again", 600, hooks);
  switch_off_looping_pipeline(fx.store(), "missing", "again", 600, hooks);
  EXPECT_TRUE(happened.empty());
}

}  // namespace
}  // namespace vantrel
