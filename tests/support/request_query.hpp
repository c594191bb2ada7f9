// The query of a request a loopback service received, decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::testing {

// The pairs of a request target's query, decoded, in order.
inline UrlPairs query_pairs(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? UrlPairs() : parse_form_urlencoded(target.substr(mark + 1));
}

// The first value of `name` in the target's query; none when it isn't there.
inline std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  for (auto& [key, value] : query_pairs(target)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}
inline std::optional<std::string> query_param(const ReceivedRequest& request, std::string_view name) {
  return query_param(request.target, name);
}

// The target without its query.
inline std::string path_of(const ReceivedRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

}  // namespace vantrel::testing
