// npm oauth2-mock-server behind a provider's sign-in hosts, and Debian's
// chromium, headless, as the user's browser: the peers of the browser
// sign-in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel::testing {

// A script of tests/account_peers run with a TLS key and certificate for
// `hosts`: `node SCRIPT KEY.pem CERT.pem`. Its first line says where it
// listens; later lines are its events, and it reads JSON lines as commands.
class OAuthMockPeer {
 public:
  OAuthMockPeer(std::string script, const std::vector<std::string>& hosts);
  ~OAuthMockPeer();

  bool ready() const { return failure_.empty(); }
  // Why it isn't ready; empty while it answers.
  const std::string& failure() const { return failure_; }
  // The first line's "port", for a script serving one host set.
  std::uint16_t port() const { return hello_.value("port", std::uint16_t{0}); }
  // The first line's "ports" member `name`, for a script with several servers.
  std::uint16_t port_of(std::string_view name) const;
  const TestCertificate& certificate() const { return certificate_; }
  std::filesystem::path cert_path() const { return files_.path() / "cert.pem"; }

  void tell(const Json& command);
  // The next line the server printed; null, and a failure of the test, when
  // none came within the test's budget.
  Json next();
  // Waits for the next event of `kind`, passing over others.
  Json next_of(std::string_view kind);

 private:
  static constexpr char kName[] = "npm oauth2-mock-server (tests/account_peers)";

  TempDir files_;
  TestCertificate certificate_;
  std::unique_ptr<mcp::ChildProcess> child_;
  std::unique_ptr<mcp::LineReader> lines_;
  Json hello_;
  std::string failure_;
};

// Chromium, one headless browser (its own process group and profile) for
// each page opened: `hosts` resolve to loopback ports, whose certificate it
// trusts by its key (none: plain loopback pages only).
class HeadlessBrowser {
 public:
  HeadlessBrowser(std::vector<std::pair<std::string, std::uint16_t>> hosts, const std::filesystem::path& cert);
  ~HeadlessBrowser();

  std::expected<void, std::string> open(std::string_view url);
  // True once every page opened so far has loaded and its browser gone,
  // within the test's budget.
  bool wait_all_done();
  std::size_t pages_opened();

 private:
  std::string resolver_rules_;
  std::string spki_;
  TempDir profiles_;
  std::mutex lock_;
  std::vector<mcp::ChildProcess> pages_;
};

}  // namespace vantrel::testing
