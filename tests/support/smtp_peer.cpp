/*
 * Runs a Node SMTP server as a child process and gathers the events it prints. The constructor
 * writes the shared certificate to files, starts the script with the config as its last argument,
 * waits for the line naming its port, and routes smtp.peer.test:465 there. A step that fails
 * stores its reason in `failure_` and skips the rest, and `events` then reports it as a test
 * failure.
 */
#include "support/smtp_peer.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"

namespace vantrel::testing {

// Made once per process, so every peer presents the same certificate.
const TestCertificate& smtp_peer_certificate() {
  static const TestCertificate made = make_test_certificate({"smtp.peer.test"});
  return made;
}

SmtpPeer::SmtpPeer(const Json& config) {
  const auto dir = std::filesystem::path(VANTREL_TESTS_DIR) / "smtp";
  const auto node = mcp::find_in_path("node");
  if (!node) {
    failure_ = fmt::format(kPeerMissing, kName, "node");
    return;
  }
  if (auto missing = missing_install(kName, {dir / "node_modules" / "smtp-server"})) {
    failure_ = *missing;
    return;
  }
  const auto key = dir_.path() / "key.pem";
  const auto cert = dir_.path() / "cert.pem";
  std::ofstream(key) << smtp_peer_certificate().key_pem;
  std::ofstream(cert) << smtp_peer_certificate().cert_pem;
  auto peer = mcp::ChildProcess::start(
      mcp::ChildCommand{*node, {"send_peer.js", key.string(), cert.string(), config.dump()}, std::nullopt, dir});
  if (!peer) {
    failure_ = fmt::format(kPeerNotStarted, kName) + ": " + peer.error();
    return;
  }
  peer_.emplace(std::move(*peer));
  events_ = std::make_unique<mcp::LineReader>(peer_->stdout_fd());
  // Passes over anything printed before the line with the port.
  auto listening = next_peer_line(*peer_, *events_, kName,
                                  [](const std::string& line) { return line.contains("\"port\""); });
  if (!listening) {
    failure_ = listening.error();
    return;
  }
  const Json port = parse_json(*listening).value_or(Json::object());
  route_host("smtp.peer.test", 465, port.value("port", std::uint16_t{0}), smtp_peer_certificate().ca_pem);
}

SmtpPeer::~SmtpPeer() {
  // Empties the whole table, so routes and lookup answers the test added itself go too.
  clear_routes();
  if (peer_) peer_->end(system_clock());
}

// Uses up the lines it reads, so a second call waits for another "closed". That event only ends
// the list and isn't in it; if it never comes, the events so far are returned.
std::vector<Json> SmtpPeer::events() {
  std::vector<Json> all;
  if (!failure_.empty()) {
    ADD_FAILURE() << failure_;
    return all;
  }
  auto closed = next_peer_line(*peer_, *events_, kName, [&](const std::string& line) {
    Json event = parse_json(line).value_or(Json());
    if (event.contains("closed")) return true;
    all.push_back(std::move(event));
    return false;
  });
  if (!closed) ADD_FAILURE() << closed.error();
  return all;
}

}  // namespace vantrel::testing
