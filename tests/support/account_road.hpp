// Accounts kept the way the program keeps them (a row in a test store, the
// secret in a keyring fake), and a host whose requests take the real
// accounts road to them, credentials and all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "platform/keychain.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::testing {

class AccountRoad {
 public:
  AccountRoad()
      : service_(std::make_shared<AccountService>(
            fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)), find_provider,
            [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; }, keep_alive_client())) {}

  // A connected account of Ann's signed in with a personal access token;
  // `secret` is the credential JSON the keyring holds for it.
  void add_token_account(std::string_view id, std::string_view provider, std::string_view subject,
                         const std::string& secret) {
    (void)fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', '{}', '{}', 'Ann', 'ann@example.com', '', 'connected', '{}', 1, 1)",
        id, provider, subject, kPersonalAccessToken));
    backend_->put(kKeychainService, account_item_name(id), secret);
  }

  // A connected account of Ann's signed in with the OAuth client `client`;
  // `secret` is the credential JSON the keyring holds for it.
  void add_oauth_account(std::string_view id, std::string_view provider, std::string_view client,
                         const std::string& secret) {
    (void)fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', '{}', 'sub-{}', 'Ann', 'ann@example.com', '', 'connected', '{}', 1, 1)",
        id, provider, id, client));
    backend_->put(kKeychainService, account_item_name(id), secret);
  }

  // The account as an ended sign-in leaves it: marked until the user signs in again.
  void needs_sign_in_again(std::string_view id) {
    (void)fixture_.access().db().exec(
        fmt::format("UPDATE accounts SET status = 'needsRelogin' WHERE id = '{}'", id));
  }

  // The user's own OAuth client for `provider`, as Settings saves one that needs no secret.
  void add_own_client(std::string_view provider, std::string_view client_id) {
    (void)fixture_.access().db().exec(
        fmt::format("INSERT INTO oauth_clients VALUES ('{}', '{}', 1)", provider, client_id));
  }

  // The secret of that client, which the keyring keeps as Settings leaves it.
  void add_own_client_secret(std::string_view provider, const std::string& secret) {
    backend_->put(kKeychainService, "pipelines-client-" + std::string(provider), secret);
  }

  // Sends the host's requests the way the program does: through the host's
  // request sender, which also notes what a change may have done.
  void serve_as_the_program(FakePipelineHost& host) {
    host.slots().request_sender.set(account_request_sender(service_));
    host.use_request_sender();
  }

  // The program's request sender over these accounts, for a host of a test's own.
  RequestSender request_sender() const { return account_request_sender(service_); }

  // Sends the host's requests along the accounts road.
  void serve(FakePipelineHost& host) {
    host.send_through([service = service_, &host](std::string_view account, const nodes::HttpRequest& request) {
      return send_account_request(request, *service, account, host.fake_clock().now_ms());
    });
  }

 private:
  StoreFixture fixture_;
  std::shared_ptr<FakeSecretBackend> backend_ = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<AccountService> service_;
};

}  // namespace vantrel::testing
