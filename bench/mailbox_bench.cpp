// Run by build/bench/mailbox_bench inside the mail rig and a private keyring:
// stores 1000 messages in a folder of the rig's Dovecot, lets imapflow fetch
// their headers, then asks the mailbox service for the same in five Fetch
// requests on one session, through the host as a mail step does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mail_bench_account.hpp"

namespace {

std::string env(const char* name) { return vantrel::bench::rig_env(name); }

using vantrel::bench::run_output;

int fail(const std::string& why) {
  std::fprintf(stderr, "mailbox_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc != 2) return fail("usage: mailbox_bench_driver BENCH-FOLDER (run build/bench/mailbox_bench)");
  const std::string rig = env("VANTREL_MAIL_RIG");
  const std::string port = env("VANTREL_MAIL_RIG_IMAPS_PORT");
  if (rig.empty()) return fail("run inside tests/mail/rig");
  const std::string folder = "Bench";

  // The account: the rig's Dovecot on 127.0.0.1, pinned by its certificate.
  auto account =
      bench::rig_mail_account("mailbox-bench", run_output(fmt::format("openssl x509 -in '{}/tls/server.pem' -outform DER", rig)));
  if (!account) return fail(account.error());
  const MailSettings& settings = account->settings;
  PipelineHost& host = *account->host;

  // 1000 messages, stored through the service itself.
  run_output(fmt::format("{} mailbox create -u {} {}", env("VANTREL_MAIL_RIG_DOVEADM"), settings.imap_login, folder));
  for (int i = 1; i <= 1000; ++i) {
    const std::string message = fmt::format(
        "From: Sender {} <sender{}@vantrel.test>\r\nTo: mailtest@vantrel.test\r\nSubject: Benchmark message {}\r\n"
        "Date: Mon, 1 Jul 2024 09:00:00 +0000\r\nMessage-ID: <bench-{}@vantrel.test>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {}.\r\n",
        i, i, i, i, i);
    if (!host.mail_request("bench", mailbox_request_json(mailbox::Append{folder, {}, message}))) {
      return fail("storing the messages failed");
    }
  }

  const std::string imapflow = run_output(fmt::format("cd '{}' && node imapflow_headers.js {} '{}/tls/ca.pem' {} {} {}", argv[1],
                                               port, rig, settings.imap_login, env("VANTREL_MAIL_RIG_PASSWORD"),
                                               folder));
  std::printf("imapflow headers: %s ms for 1000\n", imapflow.empty() ? "failed" : imapflow.substr(0, imapflow.find('\n')).c_str());

  // The session is open already (it stored the messages); time the fetches alone.
  std::size_t fetched = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t first = 1; first <= 1000; first += 200) {
    std::vector<std::uint32_t> uids;
    for (std::uint32_t uid = first; uid < first + 200; ++uid) uids.push_back(uid);
    auto answer = host.mail_request("bench", mailbox_request_json(mailbox::Fetch{folder, uids, false}));
    if (!answer) return fail(answer.error().message);
    fetched += (*answer)["messages"].size();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (fetched != 1000) return fail(fmt::format("fetched {} headers", fetched));
  std::printf("mailbox headers: %.1f ms for 1000\n", ms);
  return 0;
}
