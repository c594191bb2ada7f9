// Sequential account requests through the run host, the way a step sends
// them: PipelineHost::send_request, the accounts service's threads, the
// stored pasted token, and the shared client to a loopback TLS server routed
// as the service. Its last line is "account request: <x> ms per request".
#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/kinds/host.hpp"
#include "platform/keychain.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"

// Times back-to-back requests for one GitHub account against an in-process server that answers as
// api.github.com. Setup runs in order of need: the server and its route, the account row and its
// credential, the service that reads both, then the host, whose request_sender slot is what ties
// send_request to that service. Warm-up and timed calls share one lambda that ends the process on
// the first error, so a figure is printed only when every request was answered.
int main() {
  using namespace vantrel;
  constexpr int kRequests = 2000;
  constexpr int kWarmUp = 50;

  testing::LoopbackServer server(
      [](const testing::ReceivedRequest&) {
        return testing::ServerReply{200, {{"Content-Type", "application/json"}}, R"({"login":"octocat","id":1})"};
      },
      {.tls = true, .dns_names = {"api.github.com"}});
  // The same host name stands in dns_names, in this route and in the request's URL; change one and
  // the others must follow.
  testing::route_host("api.github.com", server);

  testing::StoreFixture fixture;
  auto backend = std::make_shared<testing::FakeSecretBackend>();
  if (!fixture.access().db().exec(
          "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
          "updated_ms) VALUES ('gh', 'github', '1', 'octocat', 'o@example.com', '', 'connected', "
          "'personal-access-token', 1, 1)")) {
    std::fprintf(stderr, "could not add the account\n");
    return 1;
  }
  // The id "gh" links this secret to the row inserted above and to the account that send_request
  // names.
  backend->put(kKeychainService, account_item_name("gh"),
               oauth_credential_json([] {
                 OAuthCredential credential;
                 credential.client_id = kPersonalAccessToken;
                 credential.access_token = "ghp_bench";
                 return credential;
               }()));
  auto service = std::make_shared<AccountService>(fixture.shared(), SecretStore(std::make_shared<Keychain>(backend)),
                                                  find_provider, builtin_oauth_client,
                                                  keep_alive_client());
  PipelineHost host(fixture.shared(), system_clock());
  host.slots().request_sender.set(account_request_sender(service));

  auto one = [&] {
    nodes::HttpRequest request;
    request.url = "https://api.github.com/user";
    auto answer = host.send_request("gh", std::move(request));
    if (!answer) {
      std::fprintf(stderr, "request failed: %s\n", answer.error().message.c_str());
      std::exit(1);
    }
  };
  // These 50 calls run before the clock starts, which keeps first-use costs such as opening a
  // connection out of the average.
  for (int i = 0; i < kWarmUp; ++i) one();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) one();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  // The count covers all 2,050 requests, warm-up included. A number close to that would mean
  // connections aren't being reused.
  std::printf("connections opened: %zu for %d requests\n", server.connections(), kRequests + kWarmUp);
  // Only the 2,000 timed calls are divided here: 500 ms spent prints 0.250.
  std::printf("account request: %.3f ms per request\n", spent.count() / kRequests);
  testing::clear_routes();
  return 0;
}
