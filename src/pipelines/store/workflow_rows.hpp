// A pipeline's rows beside its graph: its place in the sidebar, the
// permissions the user accepted for it, and deleting it with all it left.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/store/sqlite.hpp"

namespace vantrel {

class PipelinesStore;

// The caller holds the store lock. The listed ids in order take positions 0,
// 1, 2...; an id that names no pipeline is skipped (its position unused), a
// repeated one keeps its first. One transaction: a failure keeps the old order.
sql::Status rewrite_workflow_order(sql::Database& db, const std::vector<std::string>& ids);
// The same rows inside a transaction the caller already began.
sql::Status replace_workflow_order(sql::Database& db, const std::vector<std::string>& ids);

// The caller holds the store lock. No row, or a keys text that isn't a JSON
// list of texts, reads as none accepted.
std::expected<std::vector<std::string>, std::string> read_accepted_keys(sql::Database& db,
                                                                        std::string_view workflow_id);
// The same under the store lock, with the lock's sentences.
std::expected<std::vector<std::string>, std::string> accepted_keys_for(PipelinesStore& store,
                                                                       std::string_view workflow_id);
// Replaces the pipeline's accepted keys with `keys`, written as a compact JSON list.
std::expected<void, std::string> store_accepted_keys(PipelinesStore& store, std::string_view workflow_id,
                                                     const std::vector<std::string>& keys, std::uint64_t now_ms);

// The caller holds the store lock. Its runs (and with them their steps, parked
// states and queue places), its steps' trigger memory, its accepted keys, its
// sidebar place and the pipeline itself, all or none. An unknown id succeeds.
sql::Status delete_workflow(sql::Database& db, std::string_view workflow_id);

}  // namespace vantrel
