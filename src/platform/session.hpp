// When this process and the user's login session began, for telling a start
// at login from one the user asked for.
#pragma once

#include <cstdint>
#include <optional>

namespace vantrel::platform {

// This process's start, whole seconds since 1970 (from /proc).
std::optional<std::uint64_t> process_start_seconds();

// The start of the login session this process runs in, or else of the
// user's graphical session, as logind reports it; whole seconds since 1970.
// None without logind on the system bus.
std::optional<std::uint64_t> session_start_seconds();

}  // namespace vantrel::platform
