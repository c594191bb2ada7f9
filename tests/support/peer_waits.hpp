// Waiting for a peer a test started (a node or python program, a server
// standing in for a service): every wait is bounded by the test's budget, and
// a peer that isn't there in time is told apart as not installed (looked for
// on disk: the one case that scripts/bootstrap mends), ended, or still busy
// when the budget ran out. On a loaded machine a slow start is just slow.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_budget.hpp"

namespace vantrel::mcp {
class ChildProcess;
class LineReader;
}  // namespace vantrel::mcp

namespace vantrel::testing {

class ChildProcess;

// The sentences, each with the peer's name first.
inline constexpr char kPeerMissing[] = "{} isn't installed: {} is missing; run scripts/bootstrap";
inline constexpr char kPeerNotStarted[] = "{} couldn't be started";
inline constexpr char kPeerEnded[] = "{} ended ({})";
inline constexpr char kPeerTimedOut[] = "{} timed out after {} s";
inline constexpr char kPeerUnreadable[] = "{} wrote what couldn't be read: {}";

// kPeerMissing for the first of `needed` (a program, a package's folder)
// that isn't there; none when all are.
std::optional<std::string> missing_install(std::string_view peer, const std::vector<std::filesystem::path>& needed);

// Takes the line waited for; the lines it refuses are passed over.
using WantedLine = std::function<bool(const std::string& line)>;

// The next line of the peer's output that `wanted` takes, read until
// `deadline`; else kPeerEnded or kPeerTimedOut.
using PeerLine = std::expected<std::string, std::string>;
PeerLine next_peer_line(ChildProcess& child, std::string_view peer, const WantedLine& wanted,
                        std::chrono::steady_clock::time_point deadline = test_deadline());
PeerLine next_peer_line(mcp::ChildProcess& child, mcp::LineReader& lines, std::string_view peer,
                        const WantedLine& wanted, std::chrono::steady_clock::time_point deadline = test_deadline());

// Waits until 127.0.0.1:`port`, where `child` is to listen, takes a
// connection, or until `deadline`; else kPeerEnded or kPeerTimedOut.
std::expected<void, std::string> wait_listening(ChildProcess& child, std::string_view peer, std::uint16_t port,
                                                std::chrono::steady_clock::time_point deadline = test_deadline());

}  // namespace vantrel::testing
