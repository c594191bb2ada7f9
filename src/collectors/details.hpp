// The JSON records the monitor snapshot and a few commands share: process
// rows of the apps opened in detail, the local AI's loaded models, and
// whether per-app network numbers are available.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "collectors/apps.hpp"

namespace vantrel::collectors {

// App id to that app's rows, in list order.
using ProcessDetails = std::map<std::string, std::vector<ProcessRow>>;

// A model the local AI server holds in memory.
struct LoadedModel {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t size_vram = 0;
  std::string expires_at;
  std::uint64_t context_length = 0;
};

// Whether per-app network numbers are available.
struct NetStatusOk {
  friend bool operator==(const NetStatusOk&, const NetStatusOk&) = default;
};
struct NetStatusUnsupported {
  std::string reason;
  friend bool operator==(const NetStatusUnsupported&, const NetStatusUnsupported&) = default;
};
struct NetStatusHelperRequired {
  std::string reason;
  friend bool operator==(const NetStatusHelperRequired&, const NetStatusHelperRequired&) = default;
};
struct NetStatusError {
  std::string message;
  friend bool operator==(const NetStatusError&, const NetStatusError&) = default;
};
using PerAppNetStatus = std::variant<NetStatusOk, NetStatusUnsupported, NetStatusHelperRequired, NetStatusError>;

OrderedJson process_row_json(const ProcessRow& row);
// {"<app id>":[rows…],…}; "{}" when empty.
OrderedJson process_details_json(const ProcessDetails& details);
// The member `member` (the snapshot says "models", the AI status "loaded").
void write_loaded_models(std::string_view member, const std::vector<LoadedModel>& models, OrderedJson& object);
// {"state":"ok"}, {"state":"unsupported","reason":…}, {"state":"helperRequired","reason":…},
// {"state":"error","message":…}.
OrderedJson per_app_net_status_json(const PerAppNetStatus& status);
// The same form read back; anything that doesn't read is an error with the reason.
std::expected<PerAppNetStatus, std::string> read_per_app_net_status(const Json& value);

}  // namespace vantrel::collectors
