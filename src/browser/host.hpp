// `vantrel chrome-extension://<id>/`: the program as Chrome's native-messaging
// host. It relays the companion extension's messages, one line each, to the
// running desktop program's tabs.sock, and that program's lines back as
// native-messaging frames, telling the extension whether Vantrel is reachable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::browser {

inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kRelayQueueMessages = 256;
inline constexpr std::size_t kRelayQueueBytes = 16 * 1024 * 1024;
// Chrome ends a host that sends it a message over 1 MB.
inline constexpr std::size_t kMaxFrameToBrowser = 1024 * 1024;

// One JSON object written compactly with every object's members in byte
// order of their names; none for anything else.
std::optional<std::string> json_object_line(std::string_view bytes);

std::string status_message(bool connected);

// The first line of every connection to tabs.sock, without its line feed.
std::string host_hello(std::uint32_t browser_pid, std::string_view origin);

// Runs until standard input ends; answers the exit status.
int run_browser_host_mode(std::string_view origin);

// `vantrel <origin>`: this process becomes the host helper beside the
// program, or runs the host mode itself when that can't be started.
int hand_over_to_browser_host(std::string_view origin);

}  // namespace vantrel::browser
