// The local AI's Work Queue keeps its order in ai_queue_order so it survives
// a restart. The queue sends its whole order after every change; one writer
// thread replaces the table's rows with the newest order it has.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {

class PipelinesStore;

// Run ids, the front of the queue first.
using WorkQueueOrder = std::vector<std::string>;
using WorkQueueOrderSender = ChannelSender<WorkQueueOrder>;

// Replaces the stored order in one transaction; ids without a run are left
// out and a repeated id keeps its first place. On failure the table keeps
// what it had.
sql::Status write_work_queue_order(sql::Database& db, const WorkQueueOrder& order);

// Body of the writer thread: writes the newest order waiting, until every
// sender is gone.
void keep_work_queue_order(ChannelReceiver<WorkQueueOrder> orders, std::shared_ptr<PipelinesStore> store);

// Starts the writer on an unnamed thread; the sender is for the Work Queue.
std::expected<WorkQueueOrderSender, std::string> start_work_queue_order_writer(std::shared_ptr<PipelinesStore> store);

}  // namespace vantrel
