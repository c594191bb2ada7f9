// Requests from outside to end the program: SIGTERM, SIGHUP and SIGINT, and
// logind's notice that the computer is shutting down. They are heard on a
// thread of their own, so a main thread stuck in a blocking call (a keyring
// prompt) can't keep them from being seen.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The reason is "SIGTERM", "SIGHUP", "SIGINT" or "shutdown".
using QuitRequestHandler = std::function<void(std::string_view reason)>;

// Starts the "quit-watch" thread, once per process; the handler runs on it.
// Without a system bus only the signals are watched.
std::expected<void, std::string> watch_quit_requests(QuitRequestHandler handler);

}  // namespace vantrel::platform
