// One check of a Fastmail new-email trigger that finds 25 new emails of 8 MB
// each, over the real accounts road. The loopback Fastmail runs in a child
// process, so the figure is the check's own. Its last line is
// "fastmail trigger check: <x> MB peak for 25 emails of 8 MB": the
// process's peak memory during that check.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "peak_memory.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/nodes/fastmail/fastmail_checks.hpp"
#include "support/account_road.hpp"
#include "support/jmap_fake.hpp"
#include "support/service_routes.hpp"

namespace {

using vantrel::bench::clear_peak;
using vantrel::bench::peak_mb;

constexpr int kEmails = 25;
constexpr std::size_t kSize = 8u << 20;

// A message of about `size` bytes: headers, then lines of text.
std::string big_message(int n, std::size_t size) {
  std::string text = vantrel::nodes::jmap_test::jmap_message("bo@example.com", fmt::format("Report {}", n), "");
  const std::string line = fmt::format("Line of report {} with numbers 0123456789 and more words here.\r\n", n);
  text.reserve(size);
  while (text.size() + line.size() <= size) text += line;
  return text;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The child: the loopback Fastmail. It says its port and CA, adds the 25
// emails when asked, and serves until it is killed.
[[noreturn]] void serve_fastmail(int to_parent, int from_parent) {
  using namespace vantrel;
  nodes::jmap_test::JmapFake fake;
  std::string ca = fake.service.ca_pem();
  for (char& c : ca) c = c == '\n' ? '|' : c;
  (void)write_all(to_parent, fmt::format("{}\n{}\n", fake.service.port(), ca));
  (void)read_line(from_parent);
  for (int i = 0; i < kEmails; ++i) {
    const std::string id = fake.add_email(nodes::jmap_test::jmap_message("bo@example.com", fmt::format("Report {}", i)),
                                          1'800'000'000 + i);
    std::lock_guard lock(fake.mutex);
    Json& email = fake.emails[id];
    email["size"] = kSize;
    const std::string blob = email["blobId"];
    fake.blobs.erase(blob);
    fake.service.on("GET", fmt::format("/jmap/download/{}/{}/message.eml", nodes::jmap_test::kAccountId, blob),
                    [i](const testing::ReceivedRequest&) {
                      return testing::ServerReply{200, {{"Content-Type", "message/rfc822"}}, big_message(i, kSize)};
                    });
  }
  (void)write_all(to_parent, "added\n");
  for (;;) ::pause();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "fastmail_trigger_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace vantrel;
  using namespace vantrel::nodes;
  int up[2];
  int down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return fail("no pipe");
  const pid_t child = ::fork();
  if (child < 0) return fail("no fork");
  if (child == 0) serve_fastmail(up[1], down[0]);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{child};

  const std::string port = read_line(up[0]);
  std::string ca = read_line(up[0]);
  for (char& c : ca) c = c == '|' ? '\n' : c;
  if (port.empty()) return fail("the loopback Fastmail didn't start");
  testing::route_host("api.fastmail.com", 443, static_cast<std::uint16_t>(std::stoi(port)), ca);

  testing::AccountRoad road;
  OAuthCredential token;
  token.client_id = kPersonalAccessToken;
  token.access_token = "fmu1-token";
  road.add_token_account("fm-ann", "fastmail", "ann", oauth_credential_json(token));
  auto host = std::make_shared<testing::FakePipelineHost>();
  road.serve(*host);

  auto trigger = fastmail_trigger_new(Json{{"folder", "Inbox"}}, TriggerContext{"bench/step", "fm-ann", host},
                                      FastmailTriggerKind::new_email);
  if (auto first = trigger->check(host->fake_clock().now_ms()); !first) return fail(first.error().message);
  if (!write_all(down[1], "add\n") || read_line(up[0]) != "added") return fail("the emails weren't added");

  clear_peak();
  const double before = peak_mb();
  auto found = trigger->check(host->fake_clock().now_ms());
  const double peak = peak_mb();
  if (!found) return fail(found.error().message);
  if (found->size() != kEmails) return fail(fmt::format("the check found {} emails", found->size()));
  std::printf("memory before the check: %.1f MB\n", before);
  std::printf("fastmail trigger check: %.1f MB peak for %d emails of 8 MB\n", peak, kEmails);
  return 0;
}
