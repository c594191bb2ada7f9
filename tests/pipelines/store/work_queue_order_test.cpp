#include "pipelines/store/work_queue_order.hpp"

#include <gtest/gtest.h>

#include "base/diag.hpp"
#include "pipelines/store/store.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

class WorkQueueOrderTest : public ::testing::Test {
 protected:
  WorkQueueOrderTest() {
    auto access = fixture.access();
    for (const char* id : {"r1", "r2", "r3", "bad"}) {
      EXPECT_TRUE(access.db().exec(std::string("INSERT INTO runs VALUES ('") + id + "', 'p', 't', 1, NULL, 'waiting')"));
    }
    // Counts the writes that put a run at the front; a write naming "bad" fails.
    EXPECT_TRUE(access.db().exec(
        "CREATE TEMP TABLE fronts (run_id TEXT);"
        "CREATE TEMP TRIGGER count_fronts AFTER INSERT ON ai_queue_order WHEN NEW.position = 0 "
        "BEGIN INSERT INTO fronts VALUES (NEW.run_id); END;"
        "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON ai_queue_order WHEN NEW.run_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  std::vector<std::string> column(const char* sql) {
    auto access = fixture.access();
    std::vector<std::string> out;
    auto stmt = access.db().prepare(sql);
    EXPECT_TRUE(stmt);
    while (stmt->step().value_or(false)) out.push_back(stmt->text(0));
    return out;
  }
  // The writer's loop over orders already sent, ending once they are done.
  void write_in_order(std::vector<WorkQueueOrder> orders) {
    auto channel = make_channel<WorkQueueOrder>();
    {
      WorkQueueOrderSender sender = std::move(channel.first);
      for (auto& order : orders) sender.send(std::move(order));
    }
    keep_work_queue_order(std::move(channel.second), fixture.shared());
  }
  std::vector<std::string> stored() { return column("SELECT run_id || ':' || position FROM ai_queue_order ORDER BY position"); }

  testing::StoreFixture fixture;
};

TEST_F(WorkQueueOrderTest, WritesKnownRunsAtTheirPlaceInTheMessage) {
  struct Case {
    WorkQueueOrder order;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {{"r2", "gone", "r1", "r2"}, {"r2:0", "r1:2"}},  // the unknown id leaves its gap; a repeat keeps its first place
      {{}, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_work_queue_order(fixture.access().db(), c.order));
    EXPECT_EQ(stored(), c.rows);
  }
}

TEST_F(WorkQueueOrderTest, OrdersWaitingTogetherCostOneWriteAndAFailureKeepsTheOldOrder) {
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  // Sent while the writer was busy: all three wait in the channel.
  write_in_order({{"r1", "r2"}, {"r2", "r1"}, {"r3", "r1"}});
  EXPECT_EQ(column("SELECT run_id FROM fronts"), std::vector<std::string>{"r3"});
  EXPECT_EQ(stored(), (std::vector<std::string>{"r3:0", "r1:1"}));

  write_in_order({{"r1", "bad"}});
  set_diag_sink({});
  EXPECT_EQ(stored(), (std::vector<std::string>{"r3:0", "r1:1"}));
  EXPECT_EQ(lines, std::vector<std::string>{"pipelines: can't keep the Work Queue's order: disk full"});
}

}  // namespace
}  // namespace vantrel
