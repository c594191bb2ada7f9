// The query of a request a loopback service received, decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::testing {

// The first value of `name` in the request's query; none when it isn't there.
inline std::optional<std::string> query_param(const ReceivedRequest& request, std::string_view name) {
  const auto mark = request.target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  for (auto& [key, value] : parse_form_urlencoded(std::string_view(request.target).substr(mark + 1))) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace vantrel::testing
