// The part the cloud log triggers' cursor services share: the log position
// kept as its JSON text, each record handed on as fetched.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/nodes/cloud/positions.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {

// The caller names the service and gives `start` and `fetch`. With
// `tell_more_kinds`, kinds past the cap wait for the next check and the last
// item handed on says how many ("moreKinds").
inline std::shared_ptr<CursorService<LogPos>> log_position_service(bool tell_more_kinds) {
  auto service = std::make_shared<CursorService<LogPos>>();
  service->read = [](std::string_view text) -> std::optional<LogPos> {
    auto pos = log_pos_from_json(text);
    if (!pos) return std::nullopt;
    return std::move(*pos);
  };
  service->write = [](const LogPos& pos) {
    std::string text;
    write_log_pos(text, pos);
    return text;
  };
  service->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
  if (tell_more_kinds) {
    service->handed = [](std::vector<Json>& handed, std::size_t waiting) {
      if (!handed.empty() && waiting > 0) handed.back()["moreKinds"] = waiting;
    };
  }
  return service;
}

}  // namespace vantrel::nodes
