// The browser sign-ins through the page's command: a scripted browser follows
// the opened page back to the loopback catcher, and loopback servers play
// Google's, OpenAI's and OpenRouter's endpoints. What the user sees is the
// answer, the cloud_signin events and what the keyring holds.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "ai/ai_state.hpp"
#include "commands/dispatcher.hpp"
#include "ai/cloud/cloud_auth.hpp"
#include "ai/cloud/cloud_credentials.hpp"
#include "ai/cloud/cloud_sign_in.hpp"
#include "base/codec.hpp"
#include "base/diag.hpp"
#include "base/url.hpp"
#include "net/oauth_redirect.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/page_commands.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::ServerReply;

std::string query_value(const Url& url, std::string_view key) {
  for (auto& [k, v] : parse_form_urlencoded(url.query().value_or(""))) {
    if (k == key) return v;
  }
  return "<absent>";
}

std::vector<std::string> query_keys(const Url& url) {
  std::vector<std::string> keys;
  for (auto& [k, v] : parse_form_urlencoded(url.query().value_or(""))) keys.push_back(k);
  return keys;
}

std::string id_token(const Json& claims) {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims.dump()) + ".c2ln";
}

ServerReply json_reply(int status, std::string body) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class CloudSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<testing::FakeSecretBackend>();
    install_keychain(std::make_shared<Keychain>(backend_));
    ::setenv(kChatGptSignInVariable, "1", 1);
    for (const char* host : {"oauth2.googleapis.com", "auth.openai.com", "openrouter.ai"}) {
      testing::route_host(host, server_, 443);
    }
    ai_->google_client = BuiltinClient{"google-client.apps", "google-secret-LEAKCHECK"};
    app_.manage(ai_);
    app_.opener_.on_open = [this](std::string_view url) -> std::expected<void, std::string> {
      auto page = Url::parse(url);
      if (!page) return std::unexpected(std::string("bad page"));
      std::optional<std::string> back = browse_(*page);
      if (back) browsers_.emplace_back([this, to = *back] { follow(to); });
      return {};
    };
    set_diag_sink([this](std::string_view line) {
      std::lock_guard held(lock_);
      diagnostics_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    join_browsers();
    set_diag_sink({});
    EXPECT_EQ(diagnostics_.find("LEAKCHECK"), std::string::npos) << diagnostics_;
    for (const auto& e : app_.events_now()) EXPECT_EQ(e.payload.find("LEAKCHECK"), std::string::npos) << e.payload;
    testing::clear_routes();
    install_keychain(nullptr);
    ::unsetenv(kChatGptSignInVariable);
  }

  // The browser arriving at the redirect address, as a GET.
  void follow(const std::string& to) {
    HttpRequest get;
    get.url = to;
    get.timeout = 10s;
    HttpClientOptions direct;
    direct.no_proxy = true;
    auto answer = http_client(false, direct).send(get);
    std::lock_guard held(lock_);
    redirect_statuses_.push_back(answer ? answer->status : -1);
  }
  void join_browsers() {
    for (auto& b : browsers_) b.join();
    browsers_.clear();
  }
  commands::Answer sign_in(std::string_view provider) {
    auto answer = testing::call_page_command(app_, "cloud_sign_in", Json{{"provider", provider}});
    join_browsers();
    if (!answer) {
      EXPECT_EQ(answer.error().find("LEAKCHECK"), std::string::npos) << answer.error();
    }
    return answer;
  }
  std::vector<std::string> signin_events() {
    std::vector<std::string> out;
    for (const auto& e : app_.events_now()) {
      if (e.event == kCloudSignInEvent) out.push_back(e.payload);
    }
    return out;
  }
  std::optional<OAuthCredential> stored(std::string_view item) {
    auto text = backend_->get(kKeychainService, item);
    if (!text) return std::nullopt;
    auto c = parse_oauth_credential(*text);
    return c ? std::optional(*c) : std::nullopt;
  }
  std::vector<ReceivedRequest> requests_to(std::string_view path) {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  std::string jq(std::string_view filter) {
    std::string out =
        testing::run_command(fmt::format("jq -c '{}' '{}'", filter, (dir_.path() / "settings.json").string()))
            .value_or("<no file>");
    if (out.ends_with('\n')) out.pop_back();
    return out;
  }

  // The redirect back to the catcher for the page the sign-in opened; none: the browser stays.
  std::function<std::optional<std::string>(const Url& page)> browse_;
  std::function<ServerReply(const ReceivedRequest&)> endpoints_;
  std::mutex lock_;
  std::string diagnostics_;
  std::vector<int> redirect_statuses_;
  std::vector<std::thread> browsers_;
  std::string challenge_;
  std::string nonce_;
  testing::LoopbackServer server_{
      [this](const ReceivedRequest& r) { return endpoints_ ? endpoints_(r) : json_reply(500, "{}"); },
      {.tls = true, .dns_names = {"oauth2.googleapis.com", "auth.openai.com", "openrouter.ai"}}};
  testing::TempDir dir_;
  std::shared_ptr<Ai> ai_ = load_ai_state(dir_.path());
  testing::FakeApp app_;
  std::shared_ptr<testing::FakeSecretBackend> backend_;
};

// Google: the page carries what Google needs and the code comes back to /oauth/callback.
class GeminiSignIn : public CloudSignIn {
 protected:
  void SetUp() override {
    CloudSignIn::SetUp();
    browse_ = [this](const Url& page) -> std::optional<std::string> {
      challenge_ = query_value(page, "code_challenge");
      return query_value(page, "redirect_uri") + "?code=g-code-LEAKCHECK&state=" + query_value(page, "state");
    };
    endpoints_ = [this](const ReceivedRequest& r) {
      auto form = parse_form_urlencoded(r.body);
      if (form.size() < 5 || oauth::pkce_challenge(form[4].second) != challenge_) {
        return json_reply(400, R"({"error":"invalid_grant","error_description":"PKCE check failed"})");
      }
      const Json claims{{"email", "lee@example.com"}, {"sub", "1"}};
      return json_reply(200, Json{{"access_token", "ya29.LEAKCHECK"},
                                  {"refresh_token", "1//refresh-LEAKCHECK"},
                                  {"expires_in", 3599},
                                  {"scope", kGeminiScope},
                                  {"id_token", id_token(claims)}}
                                 .dump());
    };
  }
};

TEST_F(GeminiSignIn, StoresTheGoogleSignInAfterTheBrowserComesBack) {
  std::optional<Url> opened;
  auto browse = browse_;
  browse_ = [&](const Url& page) {
    opened = page;
    return browse(page);
  };
  EXPECT_EQ(sign_in("gemini"), commands::Answer(Json()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->origin() + opened->pathname(), "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(query_keys(*opened),
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                      "code_challenge_method", "state", "access_type", "prompt"}));
  EXPECT_EQ(query_value(*opened, "scope"),
            "openid email https://www.googleapis.com/auth/generative-language.retriever");
  EXPECT_EQ(query_value(*opened, "state").size(), 22u);
  const std::string redirect = query_value(*opened, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/oauth/callback")) << redirect;

  const auto token = requests_to("/token");
  ASSERT_EQ(token.size(), 1u);
  auto form = parse_form_urlencoded(token[0].body);
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].second, "google-client.apps");
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"code", "g-code-LEAKCHECK"}));
  EXPECT_EQ(form[4].second.size(), 43u);
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"redirect_uri", redirect}));

  auto credential = stored(kGoogleSignInItem);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->account, "lee@example.com");
  EXPECT_EQ(credential->refresh_token, "1//refresh-LEAKCHECK");
  EXPECT_EQ(credential->client_id, "google-client.apps");
  EXPECT_EQ(signin_events(), (std::vector<std::string>{R"({"provider":"gemini","state":"waiting","message":null})",
                                                        R"({"provider":"gemini","state":"done","message":null})"}));
  // The listener is gone once the wait ended.
  const auto port = Url::parse(redirect)->port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(oauth::bind_loopback_listener(*port, false));

  // A later answer without a refresh token keeps the one stored.
  endpoints_ = [](const ReceivedRequest&) { return json_reply(200, R"({"access_token":"ya29.LEAKCHECK2"})"); };
  EXPECT_EQ(sign_in("gemini"), commands::Answer(Json()));
  EXPECT_EQ(stored(kGoogleSignInItem)->refresh_token, "1//refresh-LEAKCHECK");
  EXPECT_EQ(stored(kGoogleSignInItem)->access_token, "ya29.LEAKCHECK2");
}

TEST_F(GeminiSignIn, AForgedStateLeavesItWaitingUntilCancelled) {
  browse_ = [](const Url& page) -> std::optional<std::string> {
    return query_value(page, "redirect_uri") + "?code=forged&state=" + query_value(page, "state") + "x";
  };
  auto waiting = std::async(std::launch::async, [this] { return sign_in("gemini"); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  {
    std::lock_guard held(lock_);
    EXPECT_EQ(redirect_statuses_, std::vector<int>{400});
  }
  EXPECT_EQ(testing::call_page_command(app_, "cloud_cancel_sign_in", Json::object()), commands::Answer(Json()));
  EXPECT_EQ(waiting.get(), commands::Answer(std::unexpected(std::string("sign-in cancelled"))));
  EXPECT_EQ(signin_events().back(), R"({"provider":"gemini","state":"cancelled","message":"sign-in cancelled"})");
  EXPECT_TRUE(requests_to("/token").empty());
  EXPECT_FALSE(stored(kGoogleSignInItem));
}

TEST_F(GeminiSignIn, ASecondSignInEndsTheFirstAsCancelled) {
  // The browser never comes back from OpenRouter's page.
  browse_ = [browse = browse_](const Url& page) -> std::optional<std::string> {
    if (page.hostname() == "openrouter.ai") return std::nullopt;
    return browse(page);
  };
  auto first = std::async(std::launch::async, [this] {
    return testing::call_page_command(app_, "cloud_sign_in", Json{{"provider", "openrouter"}});
  });
  for (int i = 0; i < 100 && signin_events().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sign_in("gemini"), commands::Answer(Json()));
  EXPECT_EQ(first.get(), commands::Answer(std::unexpected(std::string("sign-in cancelled"))));
  const auto events = signin_events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"({"provider":"openrouter","state":"cancelled","message":"sign-in cancelled"})"),
            events.end());
  // The first one's thread may say so after the second is done: order them per provider.
  std::vector<std::string> gemini;
  for (const auto& event : events) {
    if (event.find(R"("provider":"gemini")") != std::string::npos) gemini.push_back(event);
  }
  ASSERT_FALSE(gemini.empty());
  EXPECT_EQ(gemini.back(), R"({"provider":"gemini","state":"done","message":null})");
}

TEST_F(CloudSignIn, RefusalsComeAtOnceAndABrowserThatWontOpenClosesTheListener) {
  EXPECT_EQ(sign_in("anthropic"), commands::Answer(std::unexpected(std::string(kAnthropicNoSignIn))));
  ::unsetenv(kChatGptSignInVariable);
  EXPECT_EQ(sign_in("openai"),
            commands::Answer(std::unexpected(std::string("browser sign-in isn't available for this provider in this build"))));
  ai_->google_client.reset();
  EXPECT_EQ(sign_in("gemini"), commands::Answer(std::unexpected(std::string("Google sign-in isn't set up in this build"))));
  EXPECT_TRUE(signin_events().empty());

  std::string opened;
  app_.opener_.on_open = [&](std::string_view url) -> std::expected<void, std::string> {
    opened = url;
    return std::unexpected(std::string("no default browser"));
  };
  EXPECT_EQ(sign_in("openrouter"),
            commands::Answer(std::unexpected(std::string("couldn't open the browser: no default browser"))));
  EXPECT_EQ(signin_events().back(),
            R"({"provider":"openrouter","state":"failed","message":"couldn't open the browser: no default browser"})");
  auto callback = Url::parse(query_value(*Url::parse(opened), "callback_url"));
  ASSERT_TRUE(callback && callback->port());
  EXPECT_TRUE(oauth::bind_loopback_listener(*callback->port(), true));
}

// OpenAI: a first sign-in registers the app; later ones bring that registration.
class ChatGptSignIn : public CloudSignIn {
 protected:
  void SetUp() override {
    CloudSignIn::SetUp();
    browse_ = [this](const Url& page) -> std::optional<std::string> {
      pages_.push_back(page);
      nonce_ = query_value(page, "nonce");
      challenge_ = query_value(page, "code_challenge");
      std::string back = query_value(page, "redirect_uri") + "?code=c-LEAKCHECK&state=" + query_value(page, "state");
      if (returned_client_) back += "&client_id=" + *returned_client_;
      return back;
    };
    endpoints_ = [this](const ReceivedRequest& r) {
      auto form = parse_form_urlencoded(r.body);
      if (form.size() < 4 || oauth::pkce_challenge(form[3].second) != challenge_) {
        return json_reply(400, R"({"error":"invalid_grant"})");
      }
      Json answer{{"access_token", "at-LEAKCHECK"},
                  {"refresh_token", "rt-LEAKCHECK"},
                  {"expires_in", 864000},
                  {"scope", scope_}};
      if (claims_) {
        Json claims = *claims_;
        if (claims.contains("nonce") && claims["nonce"] == "ours") claims["nonce"] = nonce_;
        answer["id_token"] = id_token(claims);
      }
      return json_reply(200, answer.dump());
    };
  }
  std::optional<std::string> returned_client_ = "app_LEAK123";
  std::string scope_ = kChatGptScope;
  std::optional<Json> claims_ = Json{{"nonce", "ours"}, {"email", "sam@example.com"}};
  std::vector<Url> pages_;
};

TEST_F(ChatGptSignIn, FirstRegistersThenLaterSignInsBringTheRegistration) {
  EXPECT_EQ(sign_in("openai"), commands::Answer(Json()));
  ASSERT_EQ(pages_.size(), 1u);
  const Url& first = pages_[0];
  EXPECT_EQ(first.origin() + first.pathname(), "https://auth.openai.com/api/accounts/authorize");
  EXPECT_EQ(query_keys(first),
            (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope", "resource", "state", "nonce",
                                      "code_challenge_method", "code_challenge", "ext_agent_host_id",
                                      "agent_name_hint"}));
  EXPECT_EQ(query_value(first, "client_id"), "dynamic_agent_client");
  EXPECT_EQ(query_value(first, "agent_name_hint"), "Vantrel");
  EXPECT_EQ(query_value(first, "resource"), "https://api.openai.com/v1");
  const std::string host_id = query_value(first, "ext_agent_host_id");
  EXPECT_EQ(host_id.size(), 22u);
  EXPECT_EQ(jq(".chatgptHostId"), "\"" + host_id + "\"");
  auto token = requests_to("/api/accounts/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  auto form = parse_form_urlencoded(token[0].body);
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"client_id", "app_LEAK123"}));
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"resource", "https://api.openai.com/v1"}));
  auto credential = stored(kChatGptSignInItem);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->client_id, "app_LEAK123");
  EXPECT_EQ(credential->account, "sam@example.com");

  // The stored registration is sent; a redirect naming another is refused and the item kept.
  returned_client_ = std::nullopt;
  EXPECT_EQ(sign_in("openai"), commands::Answer(Json()));
  EXPECT_EQ(query_value(pages_[1], "client_id"), "app_LEAK123");
  EXPECT_EQ(query_value(pages_[1], "agent_name_hint"), "<absent>");
  EXPECT_EQ(query_value(pages_[1], "ext_agent_host_id"), host_id);
  returned_client_ = "app_other";
  EXPECT_EQ(sign_in("openai"), commands::Answer(std::unexpected(std::string(kOtherRegistration))));
  EXPECT_EQ(stored(kChatGptSignInItem)->client_id, "app_LEAK123");
  EXPECT_EQ(jq(".chatgptHostId"), "\"" + host_id + "\"");
}

TEST_F(ChatGptSignIn, AFirstSignInThatIsntRegisteredFails) {
  for (std::optional<std::string> client : {std::optional<std::string>(), std::optional<std::string>("dynamic_agent_client")}) {
    returned_client_ = client;
    EXPECT_EQ(sign_in("openai"), commands::Answer(std::unexpected(std::string(kNotRegistered))));
  }
  EXPECT_TRUE(requests_to("/api/accounts/oauth/token").empty());
  EXPECT_FALSE(stored(kChatGptSignInItem));
}

TEST_F(ChatGptSignIn, AnAnswerNotMadeForThisRequestOrWithoutThePlanKeepsTheEarlierSignIn) {
  ASSERT_EQ(sign_in("openai"), commands::Answer(Json()));
  const std::string earlier = *backend_->get(kKeychainService, kChatGptSignInItem);
  struct Case {
    std::optional<Json> claims;
    std::string scope;
    std::string error;
  };
  const std::vector<Case> cases{
      {Json{{"nonce", "another"}}, kChatGptScope, kNonceMismatch},
      {Json{{"email", "sam@example.com"}}, kChatGptScope, kNonceMismatch},
      {Json{{"nonce", 7}}, kChatGptScope, kNonceMismatch},
      {Json{{"nonce", "ours"}}, "openid profile email offline_access", kNoPlanUse},
  };
  for (const auto& c : cases) {
    claims_ = c.claims;
    scope_ = c.scope;
    EXPECT_EQ(sign_in("openai"), commands::Answer(std::unexpected(c.error)));
    EXPECT_EQ(signin_events().back(),
              fmt::format(R"({{"provider":"openai","state":"failed","message":"{}"}})", c.error));
    EXPECT_EQ(*backend_->get(kKeychainService, kChatGptSignInItem), earlier);
  }
}

// OpenRouter: the page hands back a code that is exchanged for a key.
class OpenRouterSignIn : public CloudSignIn {
 protected:
  void SetUp() override {
    CloudSignIn::SetUp();
    browse_ = [this](const Url& page) -> std::optional<std::string> {
      page_ = page;
      challenge_ = query_value(page, "code_challenge");
      return query_value(page, "callback_url") + "&code=or-LEAKCHECK";
    };
  }
  std::optional<Url> page_;
};

TEST_F(OpenRouterSignIn, TheKeyGoesToTheKeyringOrTheAnswerBecomesTheSentence) {
  endpoints_ = [this](const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || (*body)["code_challenge_method"] != "S256" ||
        oauth::pkce_challenge((*body)["code_verifier"].get<std::string>()) != challenge_ ||
        (*body)["code"] != "or-LEAKCHECK") {
      return json_reply(400, R"({"error":{"message":"PKCE check failed"}})");
    }
    return json_reply(200, R"({"key":"sk-or-v1-LEAKCHECK","user_id":"u1"})");
  };
  EXPECT_EQ(sign_in("openrouter"), commands::Answer(Json()));
  EXPECT_EQ(backend_->get(kKeychainService, "openrouter-api-key"), "sk-or-v1-LEAKCHECK");
  ASSERT_TRUE(page_);
  EXPECT_EQ(page_->origin() + page_->pathname(), "https://openrouter.ai/auth");
  EXPECT_EQ(query_keys(*page_), (std::vector<std::string>{"callback_url", "code_challenge", "code_challenge_method",
                                                          "key_label", "state"}));
  const auto callback = Url::parse(query_value(*page_, "callback_url"));
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->hostname(), "localhost");
  EXPECT_EQ(callback->pathname(), "/callback");
  EXPECT_EQ(query_value(*callback, "state"), query_value(*page_, "state"));
  EXPECT_EQ(requests_to("/api/v1/auth/keys").size(), 1u);

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases{
      {200, R"({"key":""})", "OpenRouter didn't return a key (HTTP 200 OK)"},
      {400, R"({"error":{"message":"Invalid code or code verifier.","code":400}})", "Invalid code or code verifier."},
      {502, "<html>Bad gateway</html>", "OpenRouter didn't return a key (HTTP 502 Bad Gateway)"},
      {200, R"({"key":"a","key":"b"})", "OpenRouter didn't return a key (HTTP 200 OK)"},
  };
  for (const auto& c : cases) {
    endpoints_ = [&c](const ReceivedRequest&) { return json_reply(c.status, c.body); };
    EXPECT_EQ(sign_in("openrouter"), commands::Answer(std::unexpected(c.error)));
    EXPECT_EQ(backend_->get(kKeychainService, "openrouter-api-key"), "sk-or-v1-LEAKCHECK");
  }
}

}  // namespace
}  // namespace vantrel::ai
