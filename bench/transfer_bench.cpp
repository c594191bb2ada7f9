// Big files through the accounts road: a 100 MiB Drive upload (a resumable
// session, then the whole file) and a 250 MiB OneDrive download (Graph's
// redirect, followed), each step as a run makes it, against a loopback TLS
// server in a child process, so the memory read here is the program's side
// alone. The download alternates with curl fetching the same bytes the same
// way, and with the floor of the download's own design, which holds the
// whole body before it writes it: libcurl alone into one buffer, then one
// write. Curl writes the bytes as they arrive; the floor pays for a buffer
// the file's size and for its write after the transfer. Prints the peak
// memory each transfer added and, last,
// "onedrive download: <x> x curl's time".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/drive/drive.hpp"
#include "pipelines/nodes/onedrive/onedrive.hpp"
#include "peak_memory.hpp"
#include "platform/keychain.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::size_t kUploadBytes = 100u * 1024 * 1024;
constexpr std::size_t kDownloadBytes = 250u * 1024 * 1024;
constexpr int kRounds = 3;
constexpr const char* kHosts[] = {"graph.microsoft.com", "acme-my.sharepoint.com", "www.googleapis.com"};

double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The user says yes to every upload, as the step asks before each one.
class ApprovingHost final : public PipelineHost {
 public:
  using PipelineHost::PipelineHost;
  ApprovalAnswer request_approval(ApprovalRequest request) override { return ApprovalApproved{std::move(request.data)}; }
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "transfer_bench: %s\n", why.c_str());
  std::exit(1);
}

// The services, in a child: Graph's content redirect and the download, and
// Drive's resumable upload. Writes its port and authority to `out`, then
// serves until `in` closes.
[[noreturn]] void serve(int in, int out) {
  auto file = std::make_shared<std::string>(kDownloadBytes, 'x');
  for (std::size_t i = 0; i < file->size(); i += 4096) (*file)[i] = static_cast<char>('a' + (i / 4096) % 26);
  testing::LoopbackServer server(
      [file](const testing::ReceivedRequest& r) -> testing::ServerReply {
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/v1.0/me/drive/items/BIG/content") {
          return {302, {{"Location", "https://acme-my.sharepoint.com/download/big?tempauth=t"}}, ""};
        }
        if (path == "/download/big") return {200, {{"Content-Type", "application/octet-stream"}}, *file};
        if (r.method == "POST" && path == "/upload/drive/v3/files") {
          return {200, {{"Location", "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=u1"}}, ""};
        }
        if (r.method == "PUT" && path == "/upload/drive/v3/files") {
          if (r.body.size() != kUploadBytes) return {400, {{"Content-Type", "application/json"}}, R"({"error":{"code":400}})"};
          return {200, {{"Content-Type", "application/json"}}, R"({"id":"N1","name":"big.bin"})"};
        }
        return {404, {{"Content-Type", "application/json"}}, R"({"error":{"code":404}})"};
      },
      {.tls = true, .dns_names = {std::begin(kHosts), std::end(kHosts)}});
  const std::string head = fmt::format("{}\n{}", server.port(), server.ca_pem());
  if (::write(out, head.data(), head.size()) != static_cast<ssize_t>(head.size())) std::_Exit(1);
  ::close(out);
  char byte;
  while (::read(in, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

void add_account(testing::StoreFixture& fixture, testing::FakeSecretBackend& backend, const std::string& id,
                 const std::string& provider, const std::string& client) {
  if (!fixture.access().db().exec(fmt::format(
          "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
          "updated_ms) VALUES ('{}', '{}', 'sub-{}', 'Ann', 'ann@example.com', '', 'connected', '{}', 1, 1)",
          id, provider, id, client))) {
    fail("could not add the account");
  }
  backend.put(kKeychainService, account_item_name(id),
              oauth_credential_json(OAuthCredential{client, "access-1", std::nullopt, wall_ms() + 3'600'000,
                                                    "scope-a", "ann@example.com", std::nullopt}));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Step>
std::pair<double, double> timed(Step step) {
  const double before = rss_mb();
  bench::clear_peak();
  const auto start = std::chrono::steady_clock::now();
  step();
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return {spent.count(), bench::peak_mb() - before};
}

// The floor of a download that holds the whole body before it writes it:
// plain libcurl into one buffer sized from Content-Length, then one write
// loop into the file. What the step does beyond this is its own cost.
void download_then_write(std::uint16_t port, const std::string& ca, const fs::path& to) {
  struct Body {
    CURL* easy;
    std::string bytes;
  };
  CURL* easy = curl_easy_init();
  if (!easy) fail("no curl handle");
  Body body{easy, {}};
  const std::string graph = fmt::format("graph.microsoft.com:443:127.0.0.1:{}", port);
  const std::string files = fmt::format("acme-my.sharepoint.com:443:127.0.0.1:{}", port);
  curl_slist* connect_to = curl_slist_append(curl_slist_append(nullptr, graph.c_str()), files.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer access-1");
  curl_blob authority{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, "https://graph.microsoft.com/v1.0/me/drive/items/BIG/content");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &authority);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t n, void* user) {
    auto* into = static_cast<Body*>(user);
    if (into->bytes.empty()) {
      curl_off_t length = -1;
      curl_easy_getinfo(into->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) into->bytes.reserve(static_cast<std::size_t>(length));
    }
    into->bytes.append(data, n);
    return n;
  });
  const CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK || body.bytes.size() != kDownloadBytes) fail("the floor's download failed");
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("the floor can't write");
  for (std::size_t done = 0; done < body.bytes.size();) {
    const ssize_t put = ::write(fd, body.bytes.data() + done, body.bytes.size() - done);
    if (put <= 0) fail("the floor's write failed");
    done += static_cast<std::size_t>(put);
  }
  ::close(fd);
}

}  // namespace

int main() {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) fail("no pipes");
  const pid_t child = ::fork();
  if (child < 0) fail("no child");
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    serve(to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string head;
  char buffer[4096];
  for (ssize_t got; (got = ::read(from_child[0], buffer, sizeof buffer)) > 0;) head.append(buffer, static_cast<std::size_t>(got));
  ::close(from_child[0]);
  const auto line_end = head.find('\n');
  if (line_end == std::string::npos) fail("the server didn't start");
  const auto port = static_cast<std::uint16_t>(std::stoi(head.substr(0, line_end)));
  const std::string ca = head.substr(line_end + 1);
  for (const char* host : kHosts) testing::route_host(host, 443, port, ca);

  testing::TempDir dir;
  const fs::path ca_file = dir.path() / "ca.pem";
  std::ofstream(ca_file) << ca;
  const fs::path upload = dir.path() / "big.bin";
  {
    std::ofstream out(upload, std::ios::binary);
    const std::string block(1024 * 1024, 'u');
    for (std::size_t i = 0; i < kUploadBytes / block.size(); ++i) out << block;
  }
  const fs::path saved = dir.path() / "saved";
  fs::create_directories(saved);

  testing::StoreFixture fixture;
  auto backend = std::make_shared<testing::FakeSecretBackend>();
  add_account(fixture, *backend, "ms", "microsoft", "builtin-ms");
  add_account(fixture, *backend, "g", "google", "builtin-google");
  auto service = std::make_shared<AccountService>(fixture.shared(), SecretStore(std::make_shared<Keychain>(backend)),
                                                  find_provider, builtin_oauth_client, keep_alive_client());
  auto host = std::make_shared<ApprovingHost>(fixture.shared(), system_clock());
  host->slots().request_sender.set(account_request_sender(service));
  const auto context_for = [&](const char* account) {
    RunContext context;
    context.account = account;
    context.host = host;
    context.run_id = "run-1";
    context.pipeline_id = "p";
    context.node_id = "step";
    context.attempt_ms = wall_ms();
    return context;
  };

  // One run of the step, timed, with the memory it added.
  const auto run_step = [&](const char* account, auto step, const Json& settings, const Json& input, const char* what) {
    return timed([&] {
      RunContext context = context_for(account);
      auto out = step(context, settings, input);
      if (!out) fail(std::string(what) + ": " + out.error().message);
      if (!std::holds_alternative<StepOutput::Output>(out->result)) fail(std::string(what) + ": it stopped");
    });
  };

  const Json upload_settings{{"files", {{{"id", "F1"}, {"name", "Reports"}, {"mimeType", "application/vnd.google-apps.folder"},
                                         {"url", "https://drive.google.com/drive/folders/F1"}}}},
                             {"name", "big.bin"}};
  const Json upload_input{{"path", upload.string()}, {"name", "big.bin"}};
  std::vector<double> upload_times;
  double upload_peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [seconds, added] = run_step("g", nodes::drive_upload_run, upload_settings, upload_input, "upload");
    upload_times.push_back(seconds);
    upload_peak = std::max(upload_peak, added);
  }
  std::printf("drive upload of 100 MiB: %.2f s median, peak added %.0f MiB (%.2f x the file)\n", median(upload_times),
              upload_peak, upload_peak / 100.0);

  const Json download_settings{{"folder", saved.string()}};
  const Json download_input{{"id", "BIG"}, {"service", "onedrive"}, {"name", "big.bin"}, {"size", kDownloadBytes}};
  const std::string curl = fmt::format(
      "curl -sS --fail -L --cacert '{}' --connect-to graph.microsoft.com:443:127.0.0.1:{} "
      "--connect-to acme-my.sharepoint.com:443:127.0.0.1:{} -H 'Authorization: Bearer access-1' "
      "-o '{}' https://graph.microsoft.com/v1.0/me/drive/items/BIG/content",
      ca_file.string(), port, port, (saved / "curl.bin").string());
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> floors;
  double download_peak = 0;
  const std::function<void()> transfers[] = {
      [&] {
        auto [seconds, added] =
            run_step("ms", nodes::onedrive_download_run, download_settings, download_input, "download");
        if (fs::file_size(saved / "big.bin") != kDownloadBytes) fail("the download saved the wrong size");
        fs::remove(saved / "big.bin");
        ours.push_back(seconds);
        download_peak = std::max(download_peak, added);
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(curl.c_str()) != 0) fail("curl failed");
        theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        fs::remove(saved / "curl.bin");
      },
      [&] {
        floors.push_back(timed([&] { download_then_write(port, ca, saved / "floor.bin"); }).first);
        fs::remove(saved / "floor.bin");
      },
  };
  // Each takes every place in the order once: what a transfer costs depends
  // on the memory the one before it gave back and when (a virtual machine
  // that reports its free pages to the host pays to take them back).
  constexpr int kTransfers = std::size(transfers);
  for (int round = 0; round < kTransfers; ++round) {
    for (int i = 0; i < kTransfers; ++i) transfers[(round + i) % kTransfers]();
  }
  std::printf("onedrive download of 250 MiB: %.2f s median, curl %.2f s, peak added %.0f MiB (%.2f x the file)\n",
              median(ours), median(theirs), download_peak, download_peak / 250.0);
  // The floor of the download's design, beside the same curl.
  std::printf("whole body, then one write (libcurl alone): %.2f s median, %.2f x curl's time\n", median(floors),
              median(floors) / median(theirs));
  std::printf("onedrive download: %.2f x curl's time\n", median(ours) / median(theirs));

  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  testing::clear_routes();
  return 0;
}
