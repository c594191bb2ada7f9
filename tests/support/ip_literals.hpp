// Addresses written as text in tests, and the GeoIP fixtures the build writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/net_address.hpp"

namespace vantrel::testing {

inline net::IpAddress ip(std::string_view text) { return *net::parse_ip(text); }

#ifdef VANTREL_GEOIP_FIXTURES
inline const std::filesystem::path kGeoFixtures = VANTREL_GEOIP_FIXTURES;
#endif

}  // namespace vantrel::testing
