// Signing in to a remote MCP server on this computer that wants OAuth: one
// loopback stand-in plays the MCP server, its protected-resource metadata and
// its sign-in server; the opener plays the browser that comes back with the
// code.
#include "pipelines/mcp/remote_sign_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "mcp/child_process.hpp"
#include "net/oauth_redirect.hpp"
#include "pipelines/auth/sign_in_rig.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/mcp/commands.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/mcp/remote_auth.hpp"
#include "pipelines/mcp/remote_sign_in_rig.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/ollama_double.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::mcp_client {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::ServerReply;

// Status 200 unless a case passes another, such as 201 for a registration or 400 for a refusal.
ServerReply remote_json(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// Gives the first value under the key, already decoded. A missing key and an empty value both come
// back as "", so a caller can't tell them apart.
std::string remote_form_value(const std::string& body, std::string_view key) {
  for (auto& [k, v] : parse_form_urlencoded(body)) {
    if (k == key) return v;
  }
  return "";
}

// The server's handler, the opener and the test body meet in this fixture's members. A test
// changes prm_, as_, challenge_, iss_, token_reply_ or replies_ to bend one part of an otherwise
// working sign-in, calls sign_in, then reads what answer() and browse() recorded.
class RemoteSignInRig : public ::testing::Test {
 public:
  RemoteSignInRig()
      : server_([this](const ReceivedRequest& r) { return answer(r); }),
        manager_(make_mcp_manager(store_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                  shared_system_clock(), [] {})) {
    // The port is known only once server_ is listening, so every address in the two documents is
    // built here rather than in a member initializer.
    base_ = "http://127.0.0.1:" + std::to_string(server_.port());
    // The list names the sign-in server with a trailing slash, while as_ gives its issuer without
    // one. Sign-ins still succeed, so the two spellings have to count as one issuer.
    prm_ = {{"resource", base_ + "/mcp"}, {"authorization_servers", {base_ + "/"}}, {"scopes_supported", {"tools"}}};
    // The authorization endpoint has a query of its own, tenant=t, so a client that overwrites the
    // query instead of adding to it is caught by the first test's list of names.
    as_ = {{"issuer", base_},
           {"authorization_endpoint", base_ + "/authorize?tenant=t"},
           {"token_endpoint", base_ + "/token"},
           {"registration_endpoint", base_ + "/register"},
           {"code_challenge_methods_supported", {"S256"}}};
    opener_.on_open = [this](std::string_view url) { return browse(url); };
  }
  // A std::thread that is destroyed while still joinable ends the whole program, so each browser
  // thread is joined before the members go away.
  ~RemoteSignInRig() override {
    for (auto& t : browsers_) t.join();
  }

  // Plays all three servers, told apart by path. The order matters: /mcp comes first and can't be
  // overridden, then a test's own replies_, then the built-in documents, and whatever is left gets
  // a 404.
  ServerReply answer(const ReceivedRequest& r) {
    std::lock_guard held(mutex_);
    // Recorded before any routing and with the query kept, so requests that end in a 404 are
    // listed too.
    seen_.push_back(r.method + " " + r.target);
    // With no '?' in the target, find gives npos and substr returns the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/mcp") {
      // Holds the latest /mcp request only; an earlier one is overwritten.
      discovery_ = r;
      // A challenge turns the answer into a 401 with that header. Without one the server answers
      // normally, which to the client means that no sign-in was asked for.
      if (challenge_) return ServerReply{401, {{"WWW-Authenticate", *challenge_}}, "{}"};
      return ServerReply{discovery_status_, {}, "{}"};
    }
    // Looked up ahead of the built-in answers, so a case can replace /register with a 400 or add
    // paths of its own.
    if (auto found = replies_.find(path); found != replies_.end()) return found->second;
    // With serve_prm_ off this falls through to the 404 at the end. The form without /mcp at its
    // end isn't served here in either case.
    if (path == "/.well-known/oauth-protected-resource/mcp" && serve_prm_) return remote_json(prm_);
    if (path == "/.well-known/oauth-authorization-server") return remote_json(as_);
    if (path == "/register") {
      // Stays empty when the client never registers, which is how a test sees that a given client
      // ID was used instead.
      registration_ = r.body;
      return remote_json({{"client_id", "registered-1"}}, 201);
    }
    if (path == "/token") {
      // Kept before the reply is chosen, so the form can be read even when the exchange is
      // refused.
      token_form_ = r.body;
      if (token_reply_) return *token_reply_;
      // The PKCE check of a real token endpoint: the verifier sent now must hash to the challenge
      // that browse() read from the authorize address. A verifier from another attempt gets
      // invalid_grant.
      if (oauth::pkce_challenge(remote_form_value(r.body, "code_verifier")) != challenge_sent_) {
        return remote_json({{"error", "invalid_grant"}}, 400);
      }
      // expires_in is in seconds: 60 becomes 60,000 ms on top of the time the sign-in was given.
      return remote_json({{"access_token", "mcp-access"}, {"refresh_token", "mcp-refresh"}, {"expires_in", 60}});
    }
    return ServerReply{404, {}, "{}"};
  }

  // Stands in for the user's browser. It reads state and redirect_uri from the authorize address,
  // then calls the redirect with a fixed code and the same state, as a sign-in server does after
  // the user agrees.
  std::expected<void, std::string> browse(std::string_view url) {
    const Url page = *Url::parse(url);
    std::string state;
    std::string redirect;
    {
      // Held only while the address is taken apart. answer() reads challenge_sent_ under the same
      // mutex when the token request arrives.
      std::lock_guard held(mutex_);
      authorize_ = std::string(url);
      for (auto& [k, v] : parse_form_urlencoded(page.query().value_or(""))) {
        if (k == "state") state = v;
        if (k == "redirect_uri") redirect = v;
        if (k == "code_challenge") challenge_sent_ = v;
      }
    }
    // The state must go back unchanged, since it ties the answer to the sign-in that began it.
    std::string back = redirect + "?code=c1&state=" + state;
    // iss names the server that answered. It is form-encoded because it is an address with ':' and
    // '/' in it, and it is left out when a test wants an answer without one.
    if (iss_) back += "&" + write_form_urlencoded({{"iss", *iss_}});
    // Followed on its own thread so that opening the page returns at once, as starting a browser
    // does. The thread has its own copy of the address because this function's locals are gone by
    // the time it runs.
    browsers_.emplace_back([back] { (void)testing::SignInRig::follow(back); });
    return {};
  }

  std::string add_remote(std::string url) { return testing::add_approved_remote(*manager_, std::move(url)); }
  // The default time is a small fixed number, so a test can work out the stored expiry exactly.
  std::string sign_in(const std::string& id, std::optional<std::string> client = std::nullopt,
                      std::uint64_t now_ms = 1'000'000) {
    return testing::mcp_sign_in_text(*manager_, opener_, id, client, now_ms);
  }
  // What the user and the disk see of the servers and their keyring items.
  std::string remote_snapshot() {
    // One string per state, so a single comparison covers all servers. Each row includes the
    // change time, and a missing keyring item reads as "none", so an item that appears or
    // disappears shows as well.
    std::string out;
    for (const auto& [id, row] : testing::mcp_server_rows(*manager_)) {
      out += row + backend_->get(kKeychainService, "pipelines-mcp-" + id + "-oauth").value_or("none");
    }
    return out;
  }

  // Not recursive: answer() and browse() both take it, so a test must let go of it before it
  // starts a sign-in.
  std::mutex mutex_;
  testing::LoopbackServer server_;
  testing::StoreFixture store_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  // Built from store_ and backend_, so it has to stay declared below them: members are initialized
  // in the order of declaration, whatever the constructor's list says.
  std::shared_ptr<McpManager> manager_;
  testing::FakeOpener opener_;
  std::string base_;
  // The protected-resource metadata and, below it, the sign-in server's metadata. Both are read at
  // each request, so a change made before sign_in takes effect without a restart.
  Json prm_;
  Json as_;
  bool serve_prm_ = true;
  // The WWW-Authenticate value for /mcp. Unset means the server doesn't challenge at all, which
  // differs from a bare "Bearer".
  std::optional<std::string> challenge_;
  int discovery_status_ = 200;
  std::optional<std::string> iss_;
  // When set, it answers /token in place of the PKCE check and the tokens.
  std::optional<ServerReply> token_reply_;
  // Keyed by path without the query; a reply here serves any method.
  std::map<std::string, ServerReply> replies_;
  std::vector<std::string> seen_;
  std::optional<ReceivedRequest> discovery_;
  std::string registration_;
  std::string token_form_;
  std::string authorize_;
  // The code_challenge from the latest authorize address, against which /token checks the
  // verifier.
  std::string challenge_sent_;
  std::vector<std::thread> browsers_;
};

// The whole path with nothing missing, checked in the order it happens: the discovery request,
// registration, the authorize address, the token form, then the keyring item and the server's
// record.
TEST_F(RemoteSignInRig, ASignInRegistersVantrelAndKeepsTheOutcome) {
  const std::string id = add_remote(base_ + "/mcp");
  iss_ = base_;
  ASSERT_EQ(sign_in(id), "ok");

  ASSERT_TRUE(discovery_);
  EXPECT_EQ(discovery_->method, "POST");
  EXPECT_EQ(discovery_->header("mcp-method"), "server/discover");
  EXPECT_EQ(discovery_->header("mcp-protocol-version"), "2026-07-28");
  // Compared as exact text, so the order of members counts along with their values.
  EXPECT_EQ(discovery_->body,
            R"({"id":1,"jsonrpc":"2.0","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"Vantrel","version":"0.1.1"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  // Only the start is compared, because the loopback port that follows differs between runs.
  EXPECT_TRUE(registration_.starts_with(R"({"application_type":"native","client_name":"Vantrel","grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:)"))
      << registration_;

  const Url page = *Url::parse(authorize_);
  std::vector<std::string> names;
  for (auto& [k, v] : parse_form_urlencoded(page.query().value_or(""))) names.push_back(k);
  // The endpoint's own tenant comes first and the added parameters follow it. No challenge was
  // sent, yet scope is there: the metadata's scopes_supported can supply it.
  EXPECT_EQ(names, (std::vector<std::string>{"tenant", "response_type", "client_id", "redirect_uri", "code_challenge",
                                             "code_challenge_method", "state", "resource", "scope"}));
  std::vector<std::string> form;
  for (auto& [k, v] : parse_form_urlencoded(token_form_)) form.push_back(k);
  // An exact list, so an extra field such as a client secret would fail here too.
  EXPECT_EQ(form, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier",
                                            "resource"}));
  EXPECT_EQ(remote_form_value(token_form_, "resource"), base_ + "/mcp");

  const auto item = backend_->get(kKeychainService, "pipelines-mcp-" + id + "-oauth");
  ASSERT_TRUE(item);
  // In a format string {{ stands for one brace. The issuer ends in a slash, as the resource's
  // metadata wrote it, and the comparison stops where the tokens begin.
  EXPECT_TRUE(item->starts_with(
      fmt::format(R"({{"issuer":"{}/","tokenEndpoint":"{}/token","clientId":"registered-1","resource":"{}/mcp","credential":{{)",
                  base_, base_, base_)))
      << *item;
  const auto stored = read_stored_sign_in(*item);
  ASSERT_TRUE(stored) << stored.error();
  // 1,000,000 is the time handed to sign_in and 60,000 ms comes from expires_in, so the stored
  // expiry is 1,060,000.
  EXPECT_EQ(stored->credential.expires_at_ms, 1'000'000u + 60'000u);
  const auto config = find_mcp_server(*manager_, id);
  ASSERT_TRUE(config);
  const auto& auth = std::get<RemoteTransport>(config->transport).auth;
  // The record itself changes as well: its sign-in kind becomes oauth and it keeps the registered
  // client ID, while the tokens are looked for in the keyring.
  EXPECT_EQ(auth.kind, RemoteAuth::Kind::oauth);
  EXPECT_EQ(auth.client_id, "registered-1");
}

TEST_F(RemoteSignInRig, AChallengeNamesTheMetadataAndTheScope) {
  const std::string id = add_remote(base_ + "/mcp");
  replies_["/elsewhere/prm"] = remote_json(prm_);
  // The well-known address now gives a 404, so the metadata can be found only through the address
  // in the challenge.
  serve_prm_ = false;
  challenge_ = fmt::format(R"(Bearer resource_metadata="{}/elsewhere/prm", scope="read write")", base_);
  // The blanks around the pasted ID are there on purpose; the authorize address must carry it
  // trimmed.
  ASSERT_EQ(sign_in(id, "  given-client  "), "ok");
  const Url page = *Url::parse(authorize_);
  std::map<std::string, std::string> pairs;
  for (auto& [k, v] : parse_form_urlencoded(page.query().value_or(""))) pairs[k] = v;
  // The metadata still lists "tools", so this shows that the challenge's scope wins over it.
  EXPECT_EQ(pairs["scope"], "read write");
  EXPECT_EQ(pairs["client_id"], "given-client");
  // A client ID given by the user means that no registration request is made.
  EXPECT_TRUE(registration_.empty());
}

// Each failure leaves the server's record and its keyring items as they were.
TEST_F(RemoteSignInRig, FailedSignInsChangeNothing) {
  // set_up changes the healthy fixture in one respect, and sentence is what the user should then
  // read.
  struct Case {
    std::string name;
    std::function<void(RemoteSignInRig&)> set_up;
    std::string sentence;  // empty: any error
  };
  const auto set = [](std::function<void(RemoteSignInRig&)> f) { return f; };
  const std::vector<Case> cases = {
      {"no metadata, no challenge", set([](RemoteSignInRig& r) { r.serve_prm_ = false; }),
       "This server didn't ask for a sign-in. If it needs a key, add it as a token instead."},
      {"no metadata, challenged", set([](RemoteSignInRig& r) {
         // Compare with the case above: there /mcp answers 200, so no sign-in was asked for. Here
         // it answers 401 but names no metadata, which calls for a different sentence.
         r.serve_prm_ = false;
         r.challenge_ = "Bearer";
       }),
       "The server asked for a sign-in but didn't say where. Add a token instead."},
      {"other resource", set([](RemoteSignInRig& r) { r.prm_["resource"] = "http://127.0.0.1:1/mcp"; }),
       "The server's sign-in settings are for a different address; Vantrel won't use them."},
      {"no pkce", set([](RemoteSignInRig& r) { r.as_["code_challenge_methods_supported"] = {"plain"}; }),
       "The sign-in server doesn't support PKCE (S256), which MCP requires."},
      {"no registration", set([](RemoteSignInRig& r) { r.as_.erase("registration_endpoint"); }),
       "This server needs a client ID Vantrel doesn't have. Paste one from its documentation."},
      {"registration refused", set([](RemoteSignInRig& r) { r.replies_["/register"] = remote_json({}, 400); }),
       "The sign-in server didn't register Vantrel (HTTP 400). Paste a client ID from the server's documentation "
       "instead."},
      {"other iss", set([](RemoteSignInRig& r) { r.iss_ = "https://evil.example"; }),
       "The sign-in answer came from a different server; Vantrel ignored it."},
      {"no iss when promised", set([](RemoteSignInRig& r) {
         // The loop sets iss_ to the right issuer before each case, so it has to be cleared here.
         // A missing iss is an error only because the metadata promises one.
         r.iss_.reset();
         r.as_["authorization_response_iss_parameter_supported"] = true;
       }),
       "The sign-in answer didn't say which server sent it; Vantrel ignored it."},
      {"public metadata sends here", set([](RemoteSignInRig& r) { r.as_["token_endpoint"] = "ftp://127.0.0.1/t"; }),
       "The server pointed Vantrel at \u201cftp://127.0.0.1/t\u201d, which isn't a safe https address."},
      {"token 503", set([](RemoteSignInRig& r) { r.token_reply_ = remote_json({{"error", "x"}}, 503); }), ""},
      {"token 429", set([](RemoteSignInRig& r) { r.token_reply_ = remote_json({{"error", "x"}}, 429); }), ""},
      {"token 400", set([](RemoteSignInRig& r) { r.token_reply_ = remote_json({{"error", "x"}}, 400); }), ""},
  };
  // One server serves all the cases and the snapshot is taken once. A case that leaves something
  // behind therefore also fails the cases after it, so read the first failure.
  const std::string id = add_remote(base_ + "/mcp");
  const std::string before = remote_snapshot();
  // Untouched copies to start each case from; the cases edit or erase members of the fixture's own
  // documents.
  const Json prm = prm_;
  const Json as = as_;
  for (const auto& c : cases) {
    {
      // The lock ends with this block. The sign-in makes the server call answer(), which takes the
      // same mutex, so holding it any longer would block both.
      std::lock_guard held(mutex_);
      prm_ = prm;
      as_ = as;
      serve_prm_ = true;
      challenge_.reset();
      iss_ = base_;
      token_reply_.reset();
      replies_.clear();
      registration_.clear();
      // Last, so that the case's change isn't overwritten by the resets above.
      c.set_up(*this);
    }
    const std::string answer = sign_in(id);
    if (c.sentence.empty()) {
      EXPECT_NE(answer, "ok") << c.name;
    } else {
      EXPECT_EQ(answer, c.sentence) << c.name;
    }
    // Checked for each case, whichever step failed, including those where registration had already
    // succeeded and only the token request was refused.
    EXPECT_EQ(remote_snapshot(), before) << c.name;
  }
}

// A sign-in server of many tenants: the root's metadata is another issuer's,
// and only the tenant's own path is asked.
TEST_F(RemoteSignInRig, AnIssuerWithAPathIsLookedUpUnderItsPathOnly) {
  const std::string id = add_remote(base_ + "/mcp");
  prm_["authorization_servers"] = {base_ + "/tenant1"};
  // Only the issuer differs; the authorize, token and registration endpoints stay those of the
  // root.
  Json tenant = as_;
  tenant["issuer"] = base_ + "/tenant1";
  // The last of the three places a client may look. The first two give a 404, so all three have to
  // be tried.
  replies_["/tenant1/.well-known/openid-configuration"] = remote_json(tenant);
  // The answer's iss has to match the tenant's issuer; the root's would be refused as another
  // server.
  iss_ = base_ + "/tenant1";
  ASSERT_EQ(sign_in(id), "ok");
  std::vector<std::string> asked;
  for (const auto& seen : seen_) {
    // Leaves out the lookup of the resource's own metadata, which is under /.well-known/ too.
    if (seen.find("/.well-known/") != std::string::npos && seen.find("protected-resource") == std::string::npos) {
      asked.push_back(seen);
    }
  }
  // Order matters: the path after the well-known part for both document kinds, then before it for
  // openid-configuration. The root's oauth-authorization-server would have answered, so its
  // absence here shows it was never asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/tenant1",
                                             "GET /.well-known/openid-configuration/tenant1",
                                             "GET /tenant1/.well-known/openid-configuration"}));
}

TEST_F(RemoteSignInRig, ALocalServerIsRefusedBeforeAnyRequest) {
  // The server is never approved or started; its transport alone decides the answer.
  auto added = add_mcp_server(*manager_, "Local", LocalTransport{"/bin/true", {}, {}, {}}, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(sign_in(added->server.config.id),
            "Only remote servers sign in; a local one gets its keys from its settings.");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RemoteSignInRig, MetadataIsBoundedInSizeDepthAndTime) {
  // 300,002 bytes of valid JSON, an empty array full of blanks, so only its size can be the reason
  // to refuse it.
  replies_["/big"] = ServerReply{200, {{"Content-Type", "application/json"}}, "[" + std::string(300'000, ' ') + "]"};
  // Well-formed too, but nested 100,000 levels deep. It must come back as an ordinary error, where
  // a parser that recurses without a limit could run out of stack.
  replies_["/deep"] = ServerReply{200, {}, std::string(100'000, '[') + std::string(100'000, ']')};
  // Promises 1,000 bytes and sends one blank a second, for a minute at most; the loop ends early
  // once a write fails.
  replies_["/slow"] = ServerReply{200, {{"Content-Length", "1000"}}, "", false,
                                  [](const std::function<bool(std::string_view)>& write) {
                                    for (int i = 0; i < 60 && write(" "); ++i) std::this_thread::sleep_for(1s);
                                  }};
  HttpClientOptions direct;
  // Talk to the loopback server directly, whatever proxy the machine has set.
  direct.no_proxy = true;
  const HttpClient http = http_client(false, direct);
  EXPECT_EQ(fetch_metadata_json(http, base_ + "/big").error(), base_ + "/big is too big to be metadata");
  EXPECT_EQ(fetch_metadata_json(http, base_ + "/deep").error(), base_ + "/deep isn't JSON");
  // A byte a second never lets the answer go quiet: only the bound on the
  // whole request ends it.
  const auto slow = fetch_metadata_json(http, base_ + "/slow", 2500ms);
  ASSERT_FALSE(slow);
  // Only the start is fixed; the rest is the HTTP client's own wording.
  EXPECT_TRUE(slow.error().starts_with("couldn't reach " + base_ + "/slow: ")) << slow.error();
}

// npm @modelcontextprotocol/sdk's example server with its demo sign-in
// server, strict about whom a token was issued for; its authorize page sends
// the browser straight back.
TEST_F(RemoteSignInRig, TheSdkServerSignsInAndItsToolsThenAnswer) {
  auto sdk = testing::start_sdk_sign_in_server(store_.dir());
  ASSERT_TRUE(sdk) << sdk.error();
  const std::string base = sdk->base;
  HttpClientOptions direct;
  direct.no_proxy = true;
  const HttpClient http = http_client(false, direct);

  // Replaces the rig's browse(): this sign-in server issues its own code, so the browser only has
  // to follow redirects until they lead back to Vantrel.
  opener_.on_open = [this, http](std::string_view url) -> std::expected<void, std::string> {
    browsers_.emplace_back([http, next = std::string(url)]() mutable {
      // At most five hops, so a redirect loop can't hold up the join in the destructor. Any
      // failure or answer outside 300 to 399 ends the walk.
      for (int hop = 0; hop < 5; ++hop) {
        HttpRequest get;
        get.url = next;
        get.timeout = 10s;
        auto answer = http.send(get);
        if (!answer || answer->status < 300 || answer->status > 399) return;
        for (const auto& [name, value] : answer->headers) {
          // Location may be relative, so it is resolved against the page it came from. The
          // comparison relies on header names arriving in lower case.
          if (name == "location") next = *Url::parse(value, next).transform([](const Url& u) { return u.href(); });
        }
      }
    });
    return {};
  };
  const std::string id = add_remote(base + "/mcp");
  // The real time, not the rig's fixed one: the token is used right after this, and an expiry
  // counted from 1,000,000 ms would lie in 1970.
  ASSERT_EQ(sign_in(id, std::nullopt, wall_ms()), "ok");
  const auto item = backend_->get(kKeychainService, "pipelines-mcp-" + id + "-oauth");
  ASSERT_TRUE(item);
  const auto members = parse_json(*item).value_or(Json());
  // Five members: issuer, tokenEndpoint, clientId, resource and credential. Text that doesn't
  // parse becomes null, whose size is 0, and fails here.
  EXPECT_EQ(members.size(), 5u);
  EXPECT_TRUE(item->starts_with(R"({"issuer":)")) << *item;
  EXPECT_NE(item->find(R"(","resource":")" + base + R"(/mcp","credential":{)"), std::string::npos) << *item;

  // The call gets nothing but the server's id, so the token it needs has to come from what the
  // sign-in stored.
  auto greeted = call_mcp_tool(*manager_, id, "greet", Json{{"name", "Lee"}});
  ASSERT_TRUE(greeted) << greeted.error().message;
  EXPECT_NE(greeted->dump().find("Lee"), std::string::npos) << greeted->dump();
}

TEST(RemoteSignInParts, ChallengesAreReadAsTheirParameters) {
  struct Case {
    std::string value;
    ChallengeParams params;
  };
  // Reading stops at a part without '=', so the scope after "broken" is lost while realm stays.
  // The scheme may be in lower case, Error and error end up as one entry with the later value, and
  // an unclosed quote runs to the end of the text.
  const std::vector<Case> cases = {
      {R"(Bearer resource_metadata="https://a.example/prm", scope="read write")",
       {{"resource_metadata", "https://a.example/prm"}, {"scope", "read write"}}},
      {R"(Bearer realm="x", broken, scope="y")", {{"realm", "x"}}},
      {R"(bearer Error="a\"b", error=plain)", {{"error", "plain"}}},
      {R"(Bearer scope="unclosed)", {{"scope", "unclosed"}}},
      {"Bearer", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bearer_challenge(c.value), c.params) << c.value;
}

TEST(RemoteSignInParts, AddressesAreCheckedAndMadeComparable) {
  // The host is lower-cased and a final slash or a fragment is dropped, but a query stays, since
  // it can tell two resources apart.
  EXPECT_EQ(canonical_resource("https://Example.com/mcp/"), "https://example.com/mcp");
  EXPECT_EQ(canonical_resource("https://example.com/mcp#x"), "https://example.com/mcp");
  EXPECT_EQ(canonical_resource("https://example.com"), "https://example.com");
  EXPECT_EQ(canonical_resource("https://example.com/mcp?a=1"), "https://example.com/mcp?a=1");

  // The address with the path comes first, then the root's. An address that is only "/" has no
  // path to add and gives a single entry.
  EXPECT_EQ(well_known_urls(*Url::parse("https://example.com/mcp"), "oauth-protected-resource"),
            (std::vector<std::string>{"https://example.com/.well-known/oauth-protected-resource/mcp",
                                      "https://example.com/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(well_known_urls(*Url::parse("http://127.0.0.1:8080/"), "openid-configuration"),
            (std::vector<std::string>{"http://127.0.0.1:8080/.well-known/openid-configuration"}));

  struct Covers {
    std::string named;
    std::string own;
    bool covers;
  };
  // A named resource covers addresses below it on the same origin, and only at whole path
  // segments: /mc doesn't cover /mcp, and example.com doesn't cover example.com.other.net though
  // the text begins the same.
  const std::vector<Covers> covers = {
      {"https://example.com", "https://example.com/mcp", true},
      {"https://example.com/mcp/", "https://example.com/mcp", true},
      {"https://example.org", "https://example.com/mcp", false},
      {"https://example.com", "https://example.com.other.net/mcp", false},
      {"https://example.com/mc", "https://example.com/mcp", false},
  };
  for (const auto& c : covers) EXPECT_EQ(resource_covers(c.named, c.own), c.covers) << c.named << " " << c.own;

  struct Check {
    std::string text;
    bool loopback_allowed;
    std::string error;  // empty: accepted
  };
  // loopback_allowed lets plain http through for this computer only; http to example.com is
  // refused even with it. Without it, loopback is refused over https too.
  const std::vector<Check> checks = {
      {"http://localhost:3000/mcp", true, ""},
      {"http://127.0.0.1/x", false,
       "The server pointed Vantrel at \u201chttp://127.0.0.1/x\u201d, which isn't a safe https address."},
      {"https://localhost/x", false,
       "The server pointed Vantrel at \u201chttps://localhost/x\u201d, which isn't a safe https address."},
      {"https://example.com/x", false, ""},
      {"http://example.com/x", true,
       "The server pointed Vantrel at \u201chttp://example.com/x\u201d, which isn't a safe https address."},
      {"", true, "\u201c\u201d isn't an address."},
  };
  for (const auto& c : checks) {
    const auto checked = check_sign_in_url(c.text, c.loopback_allowed);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.text;
  }
  // An IPv6 host counts only in brackets, the form it has inside a URL.
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("::1"));
}

}  // namespace
}  // namespace vantrel::mcp_client
