// A TCP server on 127.0.0.1 that plays one connection from a script: bytes
// to send in one write (several lines at once if wanted), lines to read,
// silence, hanging up, and switching to TLS. For what no real server does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certificates.hpp"

namespace vantrel::testing {

struct ScriptStep {
  enum class Kind { send, read_line, start_tls, silence, hang_up, reset, flood };
  Kind kind;
  std::string bytes;  // for send
};

inline ScriptStep send(std::string bytes) { return {ScriptStep::Kind::send, std::move(bytes)}; }
// Sends the bytes again and again, as fast as the client takes them, until
// the client leaves or the server goes.
inline ScriptStep flood(std::string bytes) { return {ScriptStep::Kind::flood, std::move(bytes)}; }
inline ScriptStep read_line() { return {ScriptStep::Kind::read_line, {}}; }
// The TLS handshake as a server, with the certificate given to the server.
inline ScriptStep start_tls() { return {ScriptStep::Kind::start_tls, {}}; }
// Sends nothing more; reads until the client leaves or the server goes.
inline ScriptStep silence() { return {ScriptStep::Kind::silence, {}}; }
inline ScriptStep hang_up() { return {ScriptStep::Kind::hang_up, {}}; }
// Ends the connection with a TCP reset, so the client's next read fails.
inline ScriptStep reset() { return {ScriptStep::Kind::reset, {}}; }

class ScriptServer {
 public:
  // After the script, the server goes on reading lines until the client leaves.
  explicit ScriptServer(std::vector<ScriptStep> script, std::optional<TestCertificate> certificate = std::nullopt);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const;
  // The lines the client wrote, without line ends; waits up to `wait` until
  // there are at least `count`.
  std::vector<std::string> received(std::size_t count = 0,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::testing
