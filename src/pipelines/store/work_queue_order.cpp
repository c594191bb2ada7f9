/*
 * Writes the order of queued runs to the database from a thread of its own. The starter makes a
 * channel, gives the receiving end to a detached thread and returns the sending end. The thread
 * sleeps on the channel, skips to the newest order, takes the store's lock and replaces the rows
 * in one transaction. It ends once the senders are gone.
 */
#include "pipelines/store/work_queue_order.hpp"

#include <system_error>
#include <thread>

#include "base/diag.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {

sql::Status write_work_queue_order(sql::Database& db, const WorkQueueOrder& order) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto cleared = db.exec("DELETE FROM ai_queue_order"); !cleared) return cleared;
  // Position is the index in the list, so gaps can appear: for a, x, b, a with no run x, a is
  // stored at 0 and b at 2.
  auto insert = db.cached("INSERT OR IGNORE INTO ai_queue_order SELECT id, ?2 FROM runs WHERE id = ?1");
  if (!insert) return std::unexpected(insert.error());
  for (std::size_t i = 0; i < order.size(); ++i) {
    (*insert)->reset().bind(1, order[i]).bind(2, static_cast<std::int64_t>(i));
    if (auto done = (*insert)->run(); !done) return done;
  }
  return tx->commit();
}

void keep_work_queue_order(ChannelReceiver<WorkQueueOrder> orders, std::shared_ptr<PipelinesStore> store) {
  while (auto order = orders.receive()) {
    // A burst of reorderings costs one write, of the newest order.
    while (auto newer = orders.try_receive()) order = std::move(newer);
    // Taken anew for each order and released at the end of the pass, so the lock isn't held while
    // the thread sleeps in receive.
    auto access = store->access();
    if (!access) continue;  // the next order makes up for it
    if (auto written = write_work_queue_order(access->db(), *order); !written) {
      diag("pipelines", "can't keep the Work Queue's order: " + written.error());
    }
  }
}

std::expected<WorkQueueOrderSender, std::string> start_work_queue_order_writer(std::shared_ptr<PipelinesStore> store) {
  auto [sender, receiver] = make_channel<WorkQueueOrder>();
  auto box = std::make_shared<std::optional<ChannelReceiver<WorkQueueOrder>>>(std::move(receiver));
  try {
    std::thread([box, store = std::move(store)]() mutable {
      auto orders = std::move(**box);
      box.reset();
      keep_work_queue_order(std::move(orders), std::move(store));
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started, so the caller gets the system's reason instead of a sender.
    return std::unexpected(std::string(e.what()));
  }
  return std::move(sender);
}

}  // namespace vantrel
