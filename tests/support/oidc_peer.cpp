/*
 * Runs an OpenID provider under node with a certificate made for the service's host, and steers it
 * through its pipes, one JSON object per line each way. The constructor hands over key,
 * certificate and routes as files, then waits for the line that names the port. route() must come
 * before active(), which asks at the service's own host name and so depends on the route to that
 * port. Both the constructor and mint() read stdout through next().
 */
#include "support/oidc_peer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/url.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "net/http_client.hpp"
#include "support/mcp_peers.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"

namespace vantrel::testing {

OidcPeer::OidcPeer(OidcPeerPaths paths)
    : paths_(std::move(paths)), certificate_(make_test_certificate({paths_.host})) {
  const auto dir = std::filesystem::path(VANTREL_TESTS_DIR) / "oidc_peer";
  if (auto missing = missing_install(kName, {pinned_node(), dir / "node_modules" / "oidc-provider"})) {
    failure_ = *missing;
    return;
  }
  const auto key = files_.path() / "key.pem";
  const auto cert = files_.path() / "cert.pem";
  const auto routes = files_.path() / "routes.json";
  std::ofstream(key) << certificate_.key_pem;
  std::ofstream(cert) << certificate_.cert_pem;
  std::ofstream(routes) << write_json(Json{{"userinfo", paths_.userinfo},
                                           {"revocation", paths_.revocation},
                                           {"introspection", paths_.introspection}});
  auto child = mcp::ChildProcess::start(mcp::ChildCommand{
      pinned_node(), {"peer.mjs", key.string(), cert.string(), routes.string()}, std::nullopt, dir});
  if (!child) {
    failure_ = fmt::format(kPeerNotStarted, kName) + ": " + child.error();
    return;
  }
  child_ = std::make_unique<mcp::ChildProcess>(std::move(*child));
  // Kept as a member because the constructor and later mint() calls go on reading the same stream.
  lines_ = std::make_unique<mcp::LineReader>(child_->stdout_fd());
  const Json first = next("port");
  // When next() failed, port_ stays 0 and failure_ tells why.
  if (first.contains("port")) port_ = first["port"].get<std::uint16_t>();
}

OidcPeer::~OidcPeer() {
  if (child_) child_->end(system_clock());
}

void OidcPeer::route() const { route_host(paths_.host, 443, port_, certificate_.ca_pem); }

Json OidcPeer::next(const char* member) {
  // The provider prints notices of its own on the same stream: only JSON lines count.
  auto line = next_peer_line(*child_, *lines_, kName, [&](const std::string& line) {
    auto parsed = parse_json(line);
    return parsed && parsed->is_object() && (!member || parsed->contains(member));
  });
  if (!line) {
    // This can happen after a good start too, so ready() may turn false during a later mint().
    failure_ = line.error();
    return Json();
  }
  // The predicate has already parsed this text, so the second parse has a value.
  return *parse_json(*line);
}

MintedTokens OidcPeer::mint(const std::string& subject) {
  // The newline ends the request, as the peer is sent one JSON object per line.
  const std::string line = write_json(Json{{"mint", {{"sub", subject}}}}) + "\n";
  EXPECT_EQ(::write(child_->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // No member is asked for, so whatever JSON object comes next is taken as this request's answer.
  const Json minted = next();
  EXPECT_TRUE(minted.contains("access_token")) << (minted.is_null() ? failure_ : minted.dump());
  return {minted.value("access_token", ""), minted.value("refresh_token", "")};
}

bool OidcPeer::active(const std::string& token) const {
  HttpRequest request;
  request.method = "POST";
  request.url = "https://" + paths_.host + paths_.introspection;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = write_form_urlencoded({{"token", token}, {"client_id", kClientId}, {"client_secret", kClientSecret}});
  request.timeout = std::chrono::seconds(10);
  auto answer = http_client(true).send(request);
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().message);
  // Without an answer the token counts as active, so a broken connection can't pass for a revoked
  // token.
  if (!answer) return true;
  const Json body = parse_json(answer->body).value_or(Json());
  // Only an object whose "active" is false gives false; a body that isn't an object, or lacks the
  // member, counts as active.
  return !body.is_object() || body.value("active", true);
}

}  // namespace vantrel::testing
