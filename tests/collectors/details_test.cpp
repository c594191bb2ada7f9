/*
 * Checks the exact JSON written for process rows, loaded models and the per-app network status,
 * and that the status can be read back. Results are compared as whole strings, so key order, nulls
 * and number formatting all count as part of the format. A sparse row and a filled one cover both
 * states of most optional fields. The second test sends each status through write_json, parse_json
 * and the reader, then tries inputs that the reader must refuse.
 */
#include "collectors/details.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel::collectors {
namespace {

// Only three fields are set, so the expected text also pins the defaults: missing optionals are
// written as null, and counters as 0, instead of being left out. The value 0.1f must print as 0.1,
// without the extra digits that appear when a float is widened to double.
ProcessRow bare_row() {
  ProcessRow row;
  row.pid = 7;
  row.name = "sh";
  row.cpu_percent = 0.1f;
  return row;
}

TEST(DetailRecords, WriteTheirJson) {
  auto bare = bare_row();
  auto full = bare_row();
  full.parent_pid = 1;
  full.exe = "/usr/bin/\"sh\"";
  // JSON has no NaN, so the writer must turn this into null to keep the output parseable.
  full.cpu_percent = std::numeric_limits<float>::quiet_NaN();
  full.memory_bytes = 4096;
  full.disk_read_bps = 1;
  full.disk_write_bps = 2;
  full.net_rx_bps = 3;
  full.net_tx_bps = 4;
  full.critical = true;
  full.ai_runtime = true;
  full.signature = Signature{Signature::Status::invalid, "checksum differs"};

  struct Case {
    OrderedJson value;
    const char* json;
  };
  // The writer adds an array under the given key to an object that already exists, so the caller
  // creates the object first. The empty list further down must still produce "loaded":[], which
  // lets a reader tell no models from a missing key.
  OrderedJson models = OrderedJson::object();
  write_loaded_models("models", {{"llama3:8b", 4'700'000'000, 4'000'000'000, "2025-01-01T00:00:00Z", 8192}}, models);
  OrderedJson none = OrderedJson::object();
  write_loaded_models("loaded", {}, none);
  const Case cases[] = {
      {process_row_json(bare),
       R"({"pid":7,"parentPid":null,"name":"sh","exe":null,"responsiblePid":null,"cpuPercent":0.1,"memoryBytes":0,)"
       R"("diskReadBps":0,"diskWriteBps":0,"netRxBps":0,"netTxBps":0,"critical":false,"aiRuntime":false,"signature":null})"},
      {process_row_json(full),
       R"({"pid":7,"parentPid":1,"name":"sh","exe":"/usr/bin/\"sh\"","responsiblePid":null,"cpuPercent":null,)"
       R"("memoryBytes":4096,"diskReadBps":1,"diskWriteBps":2,"netRxBps":3,"netTxBps":4,"critical":true,)"
       R"("aiRuntime":true,"signature":{"status":"invalid","reason":"checksum differs"}})"},
      {process_details_json({}), "{}"},
      {process_details_json({{"say \"hi\"", {bare}}}),
       R"({"say \"hi\"":[{"pid":7,"parentPid":null,"name":"sh","exe":null,"responsiblePid":null,"cpuPercent":0.1,)"
       R"("memoryBytes":0,"diskReadBps":0,"diskWriteBps":0,"netRxBps":0,"netTxBps":0,"critical":false,)"
       R"("aiRuntime":false,"signature":null}]})"},
      {models,
       R"({"models":[{"name":"llama3:8b","size":4700000000,"sizeVram":4000000000,)"
       R"("expiresAt":"2025-01-01T00:00:00Z","contextLength":8192}]})"},
      {none, R"({"loaded":[]})"},
      {per_app_net_status_json(NetStatusOk{}), R"({"state":"ok"})"},
      {per_app_net_status_json(NetStatusUnsupported{"nettop is not available on this system"}),
       R"({"state":"unsupported","reason":"nettop is not available on this system"})"},
      {per_app_net_status_json(NetStatusHelperRequired{"install the helper"}),
       R"({"state":"helperRequired","reason":"install the helper"})"},
      {per_app_net_status_json(NetStatusError{"per-app network is temporarily unavailable"}),
       R"({"state":"error","message":"per-app network is temporarily unavailable"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.json);
}

TEST(DetailRecords, NetworkStatusReadsBack) {
  // Each alternative is wrapped in PerAppNetStatus explicitly because a braced list in a range-for
  // needs a single element type.
  for (PerAppNetStatus status : {PerAppNetStatus(NetStatusOk{}), PerAppNetStatus(NetStatusUnsupported{"r"}),
                                 PerAppNetStatus(NetStatusHelperRequired{"h"}), PerAppNetStatus(NetStatusError{"m"})}) {
    auto text = write_json(per_app_net_status_json(status));
    // The parse result is dereferenced unchecked, which relies on write_json having just produced
    // valid text. The status reader's own optional is asserted before it is used.
    auto back = read_per_app_net_status(*parse_json(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, status) << text;
  }
  // These are valid JSON but not valid statuses: an unknown state, an error with "reason" where
  // "message" is required, a plain string instead of an object, and an object without a state.
  for (const char* bad : {R"({"state":"sideways"})", R"({"state":"error","reason":"r"})", R"("ok")", R"({})"}) {
    EXPECT_FALSE(read_per_app_net_status(*parse_json(bad))) << bad;
  }
}

}  // namespace
}  // namespace vantrel::collectors
