/*
 * Serves the workspace cache epoch from an atomic counter, which each call of
 * fresh_workspace_caches raises by one from zero.
 */
#include "support/workspace_caches.hpp"

#include <atomic>
#include <cstdint>

#include "pipelines/nodes/azure/azure.hpp"

namespace vantrel {
namespace {

std::atomic<std::uint64_t> caches_epoch{0};

}  // namespace

namespace nodes {

std::uint64_t workspace_cache_epoch() { return caches_epoch.load(); }

}  // namespace nodes

void testing::fresh_workspace_caches() { caches_epoch.fetch_add(1); }

}  // namespace vantrel
