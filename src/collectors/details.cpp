/*
 * Builds JSON records for process rows, loaded models and the per-app network state, and reads
 * that last one back. Process details are built from the single-row writer, while the model writer
 * fills a member of an object the caller already owns. The network state is a variant whose
 * "state" text names the alternative, so its writer and reader must agree on those texts and on
 * which member carries the explanation.
 */
#include "collectors/details.hpp"

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace vantrel::collectors {
namespace {

constexpr char kState[] = "state";

// Gathers the call operators of several lambdas in one object, so std::visit picks the lambda by
// the alternative's type. An alternative added to the variant without a matching lambda then fails
// to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Clang before 17 deduces no aggregate's arguments without it.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

OrderedJson process_row_json(const ProcessRow& row) {
  OrderedJson out = OrderedJson::object();
  out["pid"] = row.pid;
  out["parentPid"] = or_null(row.parent_pid);
  out["name"] = row.name;
  out["exe"] = or_null(row.exe);
  out["responsiblePid"] = or_null(row.responsible_pid);
  out["cpuPercent"] = f32_json(row.cpu_percent);
  out["memoryBytes"] = row.memory_bytes;
  out["diskReadBps"] = row.disk_read_bps;
  out["diskWriteBps"] = row.disk_write_bps;
  out["netRxBps"] = row.net_rx_bps;
  out["netTxBps"] = row.net_tx_bps;
  out["critical"] = row.critical;
  out["aiRuntime"] = row.ai_runtime;
  // An absent signature is written as null, so the member is there in each row.
  out["signature"] = row.signature ? signature_json(*row.signature) : OrderedJson(nullptr);
  return out;
}

OrderedJson process_details_json(const ProcessDetails& details) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [app, rows] : details) {
    // The array is created before the loop, so an app without rows still appears, as an empty
    // list.
    auto& list = out[app] = OrderedJson::array();
    for (const auto& row : rows) list.push_back(process_row_json(row));
  }
  return out;
}

void write_loaded_models(std::string_view member, const std::vector<LoadedModel>& models, OrderedJson& object) {
  // Assigning replaces a member of the same name that the caller's object already had.
  auto& list = object[std::string(member)] = OrderedJson::array();
  for (const auto& m : models) {
    OrderedJson model = OrderedJson::object();
    model["name"] = m.name;
    model["size"] = m.size;
    model["sizeVram"] = m.size_vram;
    model["expiresAt"] = m.expires_at;
    model["contextLength"] = m.context_length;
    list.push_back(std::move(model));
  }
}

OrderedJson per_app_net_status_json(const PerAppNetStatus& status) {
  OrderedJson out = OrderedJson::object();
  std::visit(Overloaded{
                 [&](const NetStatusOk&) { out[kState] = "ok"; },
                 [&](const NetStatusUnsupported& s) {
                   out[kState] = "unsupported";
                   out["reason"] = s.reason;
                 },
                 [&](const NetStatusHelperRequired& s) {
                   out[kState] = "helperRequired";
                   out["reason"] = s.reason;
                 },
                 [&](const NetStatusError& s) {
                   out[kState] = "error";
                   out["message"] = s.message;
                 },
             },
             status);
  return out;
}

std::expected<PerAppNetStatus, std::string> read_per_app_net_status(const Json& value) {
  // The later calls name fields by their position in this list: 0 is the state, 1 the reason, 2
  // the message.
  auto r = RecordReader::open(value, "PerAppNetStatus", {kState, "reason", "message"}, 1, false);
  if (!r) return std::unexpected(r.error());
  auto state = r->text(0);
  if (!state) return std::unexpected(state.error());
  if (*state == "ok") return NetStatusOk{};
  const bool error = *state == "error";
  // The state is checked before its text, so an unknown state is reported as such even when the
  // text is missing too.
  if (!error && *state != "unsupported" && *state != "helperRequired") {
    return std::unexpected("unknown variant `" + *state + "`, expected one of `ok`, `unsupported`, "
                           "`helperRequired`, `error`");
  }
  // Only "error" explains itself in "message"; the two other states that get here use "reason".
  // The field that doesn't belong to the state isn't looked at.
  const std::size_t field = error ? 2 : 1;
  if (r->absent(field)) return std::unexpected(r->missing(field));
  auto text = r->text(field);
  if (!text) return std::unexpected(text.error());
  if (error) return NetStatusError{*text};
  if (*state == "unsupported") return NetStatusUnsupported{*text};
  return NetStatusHelperRequired{*text};
}

}  // namespace vantrel::collectors
