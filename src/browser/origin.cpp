/*
 * Builds the companion's origin with its closing slash and accepts a caller's origin only when
 * nothing but slashes follows the id.
 */
#include "browser/origin.hpp"

namespace vantrel::browser {

std::string companion_origin() {
  return std::string(kOriginPrefix) + std::string(kCompanionExtensionId) + "/";
}

bool is_allowed_origin(std::string_view origin) {
  if (!origin.starts_with(kOriginPrefix)) return false;
  std::string_view rest = origin.substr(kOriginPrefix.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest == kCompanionExtensionId;
}

}  // namespace vantrel::browser
