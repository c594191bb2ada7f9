/*
 * Runs the two outside programs of a browser sign-in: a Node script as the provider and Chromium
 * as the user's browser. `OAuthMockPeer` writes its key and certificate to files, starts the
 * script and reads its first line; after that, commands go out and events come in as JSON lines
 * over the child's pipes. A failed start is kept in `failure_` and reported by `next_of`.
 * `HeadlessBrowser` works out its flags once, starts a process for each page, and guards the list
 * of processes with `lock_`.
 */
#include "support/sign_in_browser.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "support/mcp_peers.hpp"
#include "support/peer_waits.hpp"

namespace vantrel::testing {

OAuthMockPeer::OAuthMockPeer(std::string script, const std::vector<std::string>& hosts)
    : certificate_(make_test_certificate(hosts)) {
  const auto dir = std::filesystem::path(VANTREL_TESTS_DIR) / "account_peers";
  // Each early return leaves `child_` null, which is why the destructor checks it and why `tell`
  // may be called only on a peer that started.
  if (auto missing = missing_install(kName, {pinned_node(), dir / "node_modules" / "oauth2-mock-server"})) {
    failure_ = *missing;
    return;
  }
  const auto key = files_.path() / "key.pem";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the child opens them.
  std::ofstream(key) << certificate_.key_pem;
  std::ofstream(cert_path()) << certificate_.cert_pem;
  auto child = mcp::ChildProcess::start(
      mcp::ChildCommand{pinned_node(), {std::move(script), key.string(), cert_path().string()}, std::nullopt, dir});
  if (!child) {
    failure_ = fmt::format(kPeerNotStarted, kName) + ": " + child.error();
    return;
  }
  child_ = std::make_unique<mcp::ChildProcess>(std::move(*child));
  lines_ = std::make_unique<mcp::LineReader>(child_->stdout_fd());
  auto hello = next_peer_line(*child_, *lines_, kName, [](const std::string&) { return true; });
  if (!hello) {
    failure_ = hello.error();
    return;
  }
  // A first line that isn't JSON leaves null here, and `port_of` then answers 0.
  hello_ = parse_json(*hello).value_or(Json());
}

OAuthMockPeer::~OAuthMockPeer() {
  if (child_) child_->end(system_clock());
}

std::uint16_t OAuthMockPeer::port_of(std::string_view name) const {
  if (!hello_.is_object() || !hello_.contains("ports")) return 0;
  return hello_["ports"].value(std::string(name), std::uint16_t{0});
}

// The newline ends the command for a reader that takes one line at a time.
void OAuthMockPeer::tell(const Json& command) {
  const std::string line = write_json(command) + "\n";
  ASSERT_EQ(::write(child_->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

Json OAuthMockPeer::next() {
  return next_of({});
}

// An empty `kind` takes the next line whole. Otherwise lines without that member are dropped for
// good, and only the member's value is returned: for "token", the lines {"login":1} and
// {"token":{"a":2}} give {"a":2}.
Json OAuthMockPeer::next_of(std::string_view kind) {
  if (!failure_.empty()) {
    ADD_FAILURE() << failure_;
    return Json();
  }
  Json event;
  auto line = next_peer_line(*child_, *lines_, kName, [&](const std::string& line) {
    event = parse_json(line).value_or(Json());
    return kind.empty() || event.contains(kind);
  });
  if (!line) {
    // Once set, this makes later calls fail at once instead of waiting again, and `ready` turns
    // false.
    failure_ = line.error();
    ADD_FAILURE() << failure_;
    return Json();
  }
  return kind.empty() ? event : event[std::string(kind)];
}

HeadlessBrowser::HeadlessBrowser(std::vector<std::pair<std::string, std::uint16_t>> hosts,
                                 const std::filesystem::path& cert) {
  for (const auto& [host, port] : hosts) {
    if (!resolver_rules_.empty()) resolver_rules_ += ", ";
    resolver_rules_ += fmt::format("MAP {} 127.0.0.1:{}", host, port);
  }
  if (cert.empty()) return;
  // Chromium's flag takes the base64 SHA-256 of the DER public key, which this pipeline computes.
  // The line end base64 adds must be trimmed before the value goes into the flag.
  auto spki = run_command(fmt::format(
      "openssl x509 -in '{}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64",
      cert.string()));
  if (spki) spki_ = std::string(trim_unicode_space(*spki));
}

HeadlessBrowser::~HeadlessBrowser() {
  std::lock_guard held(lock_);
  for (auto& page : pages_) page.end_now();
}

std::expected<void, std::string> HeadlessBrowser::open(std::string_view url) {
  std::lock_guard held(lock_);
  // A profile each: a second browser on the same one would hand its page to the first.
  const auto profile = profiles_.path() / std::to_string(pages_.size());
  // The list only grows, so its size gives each started page an unused number.
  std::string flags = fmt::format("--user-data-dir='{}'", profile.string());
  if (!resolver_rules_.empty()) flags += fmt::format(" --host-resolver-rules='{}'", resolver_rules_);
  if (!spki_.empty()) flags += fmt::format(" --ignore-certificate-errors-spki-list='{}'", spki_);
  // `exec` puts the browser in the shell's place, so the child being tracked is Chromium itself.
  // The URL arrives as $0, outside the script text, so an & in it isn't read as shell syntax.
  const std::string script = fmt::format(
      "exec chromium --headless --no-sandbox --disable-gpu --no-first-run {} --dump-dom \"$0\" >/dev/null 2>&1", flags);
  auto page = mcp::ChildProcess::start(mcp::ChildCommand{"/bin/sh", {"-c", script, std::string(url)}, std::nullopt, {}});
  if (!page) return std::unexpected(page.error());
  pages_.push_back(std::move(*page));
  return {};
}

// Holds the lock while waiting, so `open` and `pages_opened` block until it returns. The first
// page that doesn't exit in time ends the check, and with no pages the answer is true.
bool HeadlessBrowser::wait_all_done() {
  std::lock_guard held(lock_);
  return std::all_of(pages_.begin(), pages_.end(),
                     [](const mcp::ChildProcess& page) { return page.wait_exit_for(time_left()); });
}

std::size_t HeadlessBrowser::pages_opened() {
  std::lock_guard held(lock_);
  return pages_.size();
}

}  // namespace vantrel::testing
