#include "support/smtp_peer.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "support/service_routes.hpp"

namespace vantrel::testing {

const TestCertificate& smtp_peer_certificate() {
  static const TestCertificate made = make_test_certificate({"smtp.peer.test"});
  return made;
}

SmtpPeer::SmtpPeer(const Json& config) {
  const auto key = dir_.path() / "key.pem";
  const auto cert = dir_.path() / "cert.pem";
  std::ofstream(key) << smtp_peer_certificate().key_pem;
  std::ofstream(cert) << smtp_peer_certificate().cert_pem;
  const auto node = mcp::find_in_path("node");
  if (!node) return;
  auto peer = mcp::ChildProcess::start(
      mcp::ChildCommand{*node, {"send_peer.js", key.string(), cert.string(), config.dump()}, std::nullopt,
                        std::filesystem::path(VANTREL_TESTS_DIR) / "smtp"});
  if (!peer) return;
  peer_.emplace(std::move(*peer));
  events_ = std::make_unique<mcp::LineReader>(peer_->stdout_fd());
  const Json listening = next();
  if (listening.contains("port")) {
    route_host("smtp.peer.test", 465, listening["port"].get<std::uint16_t>(), smtp_peer_certificate().ca_pem);
    ready_ = true;
  }
}

SmtpPeer::~SmtpPeer() {
  clear_routes();
  if (peer_) peer_->end(system_clock());
}

Json SmtpPeer::next(std::chrono::milliseconds limit) {
  auto line = events_->next(1 << 20, limit);
  if (!line || !*line) return Json();
  auto parsed = parse_json(**line);
  return parsed ? *parsed : Json();
}

std::vector<Json> SmtpPeer::events(std::chrono::milliseconds quiet) {
  std::vector<Json> all;
  for (Json event = next(quiet); !event.is_null(); event = next(quiet)) all.push_back(std::move(event));
  return all;
}

}  // namespace vantrel::testing
