// The credential header of a cloud send over a fake keyring and clock, with
// the providers' token endpoints played by a loopback server: keys, stored
// sign-ins, the renewal a minute ahead, one renewal for two sends, and which
// answers may remove a sign-in.
#include "ai/cloud/cloud_auth.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "ai/cloud/cloud_credentials.hpp"
#include "base/diag.hpp"
#include "base/url.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "platform/keychain.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/ollama_double.hpp"
#include "support/service_routes.hpp"

namespace vantrel::ai {
namespace {

using enum CloudProvider;
using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::ServerReply;

constexpr std::uint64_t kStart = 1'700'000'000'000;

CloudRequest request_of(CloudProvider provider, CloudAuthKind kind) {
  static const std::map<CloudProvider, std::pair<std::string, std::string>> kinds{
      {anthropic, {"Claude", "x-api-key"}},
      {openai, {"OpenAI", "Authorization"}},
      {gemini, {"Gemini", "x-goog-api-key"}},
      {openrouter, {"OpenRouter", "Authorization"}}};
  CloudRequest r;
  r.provider = provider;
  r.auth_kind = kind;
  r.provider_label = kinds.at(provider).first;
  r.key_header = kind == CloudAuthKind::api_key ? kinds.at(provider).second : "Authorization";
  return r;
}

class CloudAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<testing::FakeSecretBackend>();
    install_keychain(std::make_shared<Keychain>(backend_));
    ::setenv(kChatGptSignInVariable, "1", 1);
    testing::route_host("oauth2.googleapis.com", server_, 443);
    testing::route_host("auth.openai.com", server_, 443);
    set_diag_sink([this](std::string_view line) {
      std::lock_guard held(lock_);
      diagnostics_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    set_diag_sink({});
    EXPECT_EQ(diagnostics_.find("LEAKCHECK"), std::string::npos) << diagnostics_;
    testing::clear_routes();
    install_keychain(nullptr);
    ::unsetenv(kChatGptSignInVariable);
  }

  void store(std::string_view item, std::uint64_t expires_at, std::optional<std::string> refresh = "refresh-LEAKCHECK-1") {
    OAuthCredential c;
    c.client_id = "app_client";
    c.access_token = "access-LEAKCHECK-old";
    c.refresh_token = std::move(refresh);
    c.expires_at_ms = expires_at;
    c.scope = "openid";
    c.account = "lee@example.com";
    ASSERT_TRUE(keychain_write(item, oauth_credential_json(c)));
  }
  std::optional<OAuthCredential> stored(std::string_view item) {
    auto text = backend_->get(kKeychainService, item);
    if (!text) return std::nullopt;
    auto c = parse_oauth_credential(*text);
    if (!c) return std::nullopt;
    return *c;
  }
  std::expected<HttpHeaders, std::string> headers(CloudProvider p, CloudAuthKind kind = CloudAuthKind::google_sign_in) {
    auto got = cloud_auth_headers(request_of(p, kind), CloudAuthContext{http_, clock_, google_});
    if (!got) {
      EXPECT_EQ(got.error().find("LEAKCHECK"), std::string::npos) << got.error();
    }
    return got;
  }
  std::size_t token_requests() { return server_.requests().size(); }
  void answer(int status, std::string body) {
    std::lock_guard held(lock_);
    reply_ = ServerReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  std::mutex lock_;
  std::string diagnostics_;
  ServerReply reply_{200, {{"Content-Type", "application/json"}},
                     R"({"access_token":"access-LEAKCHECK-new","expires_in":3599,"token_type":"Bearer"})"};
  std::function<void()> while_answering_;
  testing::LoopbackServer server_{
      [this](const ReceivedRequest&) {
        if (while_answering_) while_answering_();
        std::lock_guard held(lock_);
        return reply_;
      },
      {.tls = true, .dns_names = {"oauth2.googleapis.com", "auth.openai.com"}}};
  std::shared_ptr<testing::FakeSecretBackend> backend_;
  testing::FakeClock clock_{kStart};
  HttpClient http_ = http_client(true);
  std::optional<BuiltinClient> google_ = BuiltinClient{"google-client.apps", "google-secret-LEAKCHECK"};
};

TEST_F(CloudAuth, KeysGoInTheProvidersOwnHeaderAsStored) {
  ASSERT_TRUE(keychain_write("openai-api-key", " sk-LEAKCHECK-o "));
  ASSERT_TRUE(keychain_write("anthropic-api-key", "sk-ant-LEAKCHECK"));
  ASSERT_TRUE(keychain_write("gemini-api-key", "AIza-LEAKCHECK"));
  ASSERT_TRUE(keychain_write("openrouter-api-key", "sk-or-LEAKCHECK"));
  EXPECT_EQ(headers(openai, CloudAuthKind::api_key), HttpHeaders({{"Authorization", "Bearer  sk-LEAKCHECK-o "}}));
  EXPECT_EQ(headers(anthropic, CloudAuthKind::api_key), HttpHeaders({{"x-api-key", "sk-ant-LEAKCHECK"}}));
  EXPECT_EQ(headers(gemini, CloudAuthKind::api_key), HttpHeaders({{"x-goog-api-key", "AIza-LEAKCHECK"}}));
  EXPECT_EQ(headers(openrouter, CloudAuthKind::api_key), HttpHeaders({{"Authorization", "Bearer sk-or-LEAKCHECK"}}));
  CloudRequest lower = request_of(openai, CloudAuthKind::api_key);
  lower.key_header = "authorization";
  EXPECT_EQ(cloud_auth_headers(lower, CloudAuthContext{http_, clock_, google_}),
            (HttpHeaders{{"authorization", "Bearer  sk-LEAKCHECK-o "}}));

  ASSERT_TRUE(keychain_write("anthropic-api-key", std::nullopt));
  EXPECT_EQ(headers(anthropic, CloudAuthKind::api_key).error(), "no Claude API key is stored");
  backend_->set_unavailable(true);
  install_keychain(std::make_shared<Keychain>(backend_));
  EXPECT_EQ(headers(openai, CloudAuthKind::api_key).error(), kKeychainUnavailable);
}

TEST_F(CloudAuth, StoredSignInsAreReadOrRefusedWithTheirSentence) {
  backend_->reset_calls();
  EXPECT_EQ(headers(openrouter, CloudAuthKind::chatgpt_plan).error(), "no sign-in for this provider");
  EXPECT_EQ(backend_->calls(), 0u);
  EXPECT_EQ(headers(gemini).error(), "not signed in");
  ASSERT_TRUE(keychain_write(kGoogleSignInItem, "not a credential LEAKCHECK"));
  EXPECT_EQ(headers(gemini).error(), "not signed in");

  store(kGoogleSignInItem, kStart + 60'001);
  EXPECT_EQ(headers(gemini), HttpHeaders({{"Authorization", "Bearer access-LEAKCHECK-old"}}));
  EXPECT_EQ(token_requests(), 0u);
  store(kGoogleSignInItem, kStart + 60'000, std::nullopt);
  EXPECT_EQ(headers(gemini).error(), "the sign-in expired; sign in again");
  store(kGoogleSignInItem, kStart + 60'000);
  google_.reset();
  EXPECT_EQ(headers(gemini).error(), "Google sign-in isn't set up in this build");
  EXPECT_EQ(token_requests(), 0u);

  backend_->set_unavailable(true);
  install_keychain(std::make_shared<Keychain>(backend_));
  EXPECT_EQ(headers(gemini).error(), kSignInKeyringUnavailable);
  backend_->set_unavailable(false);
  EXPECT_TRUE(stored(kGoogleSignInItem));
}

TEST_F(CloudAuth, AMinuteBeforeExpiryTheSignInIsRenewedAndStoredBack) {
  store(kGoogleSignInItem, kStart + 60'000);
  EXPECT_EQ(headers(gemini), HttpHeaders({{"Authorization", "Bearer access-LEAKCHECK-new"}}));
  ASSERT_EQ(token_requests(), 1u);
  const auto google = server_.requests()[0];
  EXPECT_EQ(google.target, "/token");
  EXPECT_EQ(parse_form_urlencoded(google.body), (UrlPairs{{"grant_type", "refresh_token"},
                                                          {"client_id", "google-client.apps"},
                                                          {"client_secret", "google-secret-LEAKCHECK"},
                                                          {"refresh_token", "refresh-LEAKCHECK-1"}}));
  auto renewed = stored(kGoogleSignInItem);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->access_token, "access-LEAKCHECK-new");
  EXPECT_EQ(renewed->expires_at_ms, kStart + 3'599'000);
  EXPECT_EQ(renewed->refresh_token, "refresh-LEAKCHECK-1");
  EXPECT_EQ(renewed->account, "lee@example.com");

  store(kChatGptSignInItem, kStart + 10);
  EXPECT_EQ(headers(openai, CloudAuthKind::chatgpt_plan), HttpHeaders({{"Authorization", "Bearer access-LEAKCHECK-new"}}));
  const auto chatgpt = server_.requests()[1];
  EXPECT_EQ(chatgpt.target, "/api/accounts/oauth/token");
  EXPECT_EQ(parse_form_urlencoded(chatgpt.body), (UrlPairs{{"grant_type", "refresh_token"},
                                                           {"client_id", "app_client"},
                                                           {"refresh_token", "refresh-LEAKCHECK-1"},
                                                           {"resource", "https://api.openai.com/v1"}}));
}

TEST_F(CloudAuth, TwoSendsFindingTheSameExpiringSignInShareOneRenewal) {
  store(kGoogleSignInItem, kStart);
  while_answering_ = [] { std::this_thread::sleep_for(300ms); };
  auto first = std::async(std::launch::async, [this] { return headers(gemini); });
  auto second = std::async(std::launch::async, [this] { return headers(gemini); });
  const HttpHeaders fresh{{"Authorization", "Bearer access-LEAKCHECK-new"}};
  EXPECT_EQ(first.get(), fresh);
  EXPECT_EQ(second.get(), fresh);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(CloudAuth, OnlyTheEndpointsClearRefusalOfTheStoredTokenRemovesTheSignIn) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool removed;
  };
  const std::vector<Case> cases{
      {"400 invalid_grant", 400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", true},
      {"401 invalid_grant", 401, R"({"error":"invalid_grant"})", true},
      {"a body mentioning it", 400, R"({"error":"invalid_request","error_description":"not an invalid_grant"})", false},
      {"a passing refusal", 400, R"({"error":"invalid_grant","temporary":true})", false},
      {"too many requests", 429, R"({"error":"invalid_grant"})", false},
      {"a server fault", 500, "oops", false},
      {"a gateway fault", 503, R"({"error":"invalid_grant"})", false},
      {"an unreadable success", 200, "<html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(kGoogleSignInItem, kStart);
    answer(c.status, c.body);
    auto got = headers(gemini);
    ASSERT_FALSE(got);
    EXPECT_EQ(stored(kGoogleSignInItem).has_value(), !c.removed);
    EXPECT_EQ(got.error() == "the sign-in was revoked or expired; sign in again", c.removed) << got.error();
  }
}

TEST_F(CloudAuth, ARefusalOfATokenAlreadyReplacedOrAnUnreachableEndpointKeepsTheSignIn) {
  store(kGoogleSignInItem, kStart);
  answer(400, R"({"error":"invalid_grant"})");
  while_answering_ = [this] {
    OAuthCredential newer;
    newer.client_id = "app_client";
    newer.access_token = "access-LEAKCHECK-other";
    newer.refresh_token = "refresh-LEAKCHECK-2";
    newer.expires_at_ms = kStart;
    ASSERT_TRUE(keychain_write(kGoogleSignInItem, oauth_credential_json(newer)));
  };
  ASSERT_FALSE(headers(gemini));
  ASSERT_TRUE(stored(kGoogleSignInItem));
  EXPECT_EQ(stored(kGoogleSignInItem)->refresh_token, "refresh-LEAKCHECK-2");

  // Something this program can't read written over it meanwhile is not the refused token either.
  store(kGoogleSignInItem, kStart);
  while_answering_ = [this] { ASSERT_TRUE(keychain_write(kGoogleSignInItem, "{\"written\":\"elsewhere\"}")); };
  ASSERT_FALSE(headers(gemini));
  EXPECT_EQ(backend_->get(kKeychainService, kGoogleSignInItem), "{\"written\":\"elsewhere\"}");
  while_answering_ = nullptr;
  store(kGoogleSignInItem, kStart);

  testing::route_host("oauth2.googleapis.com", 443, testing::refusing_port(), "");
  auto unreachable = headers(gemini);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("couldn't reach the sign-in server: ")) << unreachable.error();
  EXPECT_TRUE(stored(kGoogleSignInItem));

  // A clock set years ahead makes the stored token look old: it is renewed, never thrown away.
  testing::route_host("oauth2.googleapis.com", server_, 443);
  answer(200, R"({"access_token":"access-LEAKCHECK-new","expires_in":3599})");
  store(kGoogleSignInItem, kStart + 3'600'000);
  clock_.set_wall_ms(kStart + 3LL * 365 * 24 * 3'600'000);
  EXPECT_TRUE(headers(gemini));
  EXPECT_TRUE(stored(kGoogleSignInItem));
}

}  // namespace
}  // namespace vantrel::ai
