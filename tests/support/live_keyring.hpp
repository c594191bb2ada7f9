// For tests under scripts/with-keyring: the private session's GNOME Keyring
// daemon, stopped and started again, and what another program sees in it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::testing {

// The process that owns the Secret Service name on the session bus.
std::optional<pid_t> secret_service_pid();
// Ends that daemon (this session's own) and waits until the name is free.
void stop_secret_service();
// The same keyring again, unlocked with the password the session set.
void restart_secret_service();
// What secret-tool finds under these attributes; none when nothing.
std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view account);

}  // namespace vantrel::testing
