// The OCI triggers against a real registry (Debian's docker-registry on
// 127.0.0.1) with images made by umoci and pushed by skopeo, and against a
// loopback one that stands for a registry on the internet, read through the
// program's own web fetcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/nodes/containers/containers.hpp"
#include "pipelines/web/fetcher.hpp"
#include "support/child_process.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/loopback_server.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;

// Runs a tool to its end; its standard output, or none when it failed.
std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  auto child = testing::ChildProcess::start(argv);
  if (!child) return std::nullopt;
  // Nothing is fed to the tool: closing its input gives one that reads it an end of file, not a
  // wait that would hold up the loop below.
  child->close_input();
  std::string out;
  while (auto line = child->read_line()) out += *line + "\n";
  // The wait comes after the output is drained, since a child blocked on a full pipe would not
  // exit. No status in the time left, or one other than 0, gives none, while a tool that succeeds
  // without printing still gives a value that ASSERT_TRUE accepts.
  auto status = child->wait(testing::time_left());
  if (!status || *status != 0) return std::nullopt;
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search moves on by one character after a hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// SetUp makes a local image layout with the tags v1 and v2. Each test then calls start_registry
// itself, because the sign-in settings differ, and must do so before push, reference or settings,
// which build their addresses from port_.
class RealRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/docker-registry", "/usr/bin/skopeo", "/usr/bin/umoci"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " isn't installed (scripts/bootstrap installs it)";
    }
    ASSERT_TRUE(run_tool({"umoci", "init", "--layout", layout()}));
    ASSERT_TRUE(run_tool({"umoci", "new", "--image", layout() + ":v1"}));
    // A second image: the same empty one with other settings, so another digest.
    ASSERT_TRUE(run_tool({"umoci", "config", "--image", layout() + ":v1", "--tag", "v2", "--config.env", "BUILD=2"}));
    // The host passes the watchers' requests to the real fetcher. The handler holds this, so no
    // trigger may be checked after the fixture is gone.
    host_->web_handler = [this](const WebRequest& request) { return web_fetch_and_wait(request, fetcher_); };
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or the registry never started, hence the test. The
    // process is ended here while dir_, which holds its storage and its log, still exists.
    if (registry_) registry_->kill_and_wait();
  }

  // The auth text is added as it stands at the end of the YAML, so it must start a top-level key
  // at the left margin.
  void start_registry(const std::string& auth = "") {
    port_ = testing::closed_port();
    const fs::path config = dir_.path() / "config.yml";
    std::ofstream(config) << fmt::format(
        "version: 0.1\nlog:\n  level: info\n  accesslog:\n    disabled: false\nstorage:\n  filesystem:\n"
        "    rootdirectory: {}\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:{}\n{}",
        (dir_.path() / "storage").string(), port_, auth);
    // With exec the registry takes the shell's place, so killing the child kills the registry
    // itself. Both of its outputs are appended to the log, where the access lines are counted
    // later.
    auto started = testing::ChildProcess::start(
        {"sh", "-c", fmt::format("exec docker-registry serve {} >>{} 2>&1", config.string(), log_path().string())});
    ASSERT_TRUE(started);
    registry_.emplace(std::move(*started));
    auto listening = testing::wait_listening(*registry_, "docker-registry", port_);
    ASSERT_TRUE(listening) << listening.error() << ": " << file_text(log_path());
  }

  std::string layout() const { return (dir_.path() / "layout").string(); }
  fs::path log_path() const { return dir_.path() / "registry.log"; }
  std::string reference(std::string_view tag) const { return fmt::format("127.0.0.1:{}/acme/api:{}", port_, tag); }

  // A fatal assertion in a helper leaves only the helper: after a failed push the test is marked
  // as failed, but its body goes on.
  void push(std::string_view image, std::string_view tag) {
    ASSERT_TRUE(run_tool({"skopeo", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + layout() + ":" + std::string(image),
                          "docker://" + reference(tag)}));
  }
  // The digest is read back by skopeo, not by the code under test, so the comparisons have an
  // independent side. The trim takes off the newline that run_tool puts after each line.
  std::string pushed_digest(std::string_view tag) {
    auto out = run_tool({"skopeo", "inspect", "--tls-verify=false", "--format", "{{.Digest}}", "docker://" + reference(tag)});
    return out ? std::string(trim_unicode_space(*out)) : std::string();
  }
  Json settings(std::string tag = "") const {
    Json out{{"registry", fmt::format("http://127.0.0.1:{}", port_)}, {"repository", "acme/api"}};
    if (!tag.empty()) out["tag"] = tag;
    return out;
  }
  std::unique_ptr<NodeTrigger> watcher(bool moved, const Json& with) {
    return make_image_watcher(kOciSource, moved, with, TriggerContext{"p/n", std::nullopt, host_});
  }
  // An error is recorded as a failure and then read as no items, so the test can go on. The
  // message is only evaluated on failure, so error() isn't called on a good result.
  std::vector<Json> check(NodeTrigger& trigger) {
    auto items = trigger.check(host_->fake_clock().now_ms());
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<Json>();
  }

  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<testing::ChildProcess> registry_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  std::shared_ptr<WebFetcher> fetcher_ = make_web_fetcher(system_clock());
};

TEST_F(RealRegistry, PushedImagesAndMovedTagsAreSeenWithTheRegistrysDigests) {
  start_registry();
  push("v1", "v1");
  auto images = watcher(false, settings());
  // v1 is already there, yet nothing is reported: a watcher's first check only notes what it
  // finds.
  EXPECT_TRUE(check(*images).empty());
  // Written as skopeo and Docker take it, without a scheme.
  auto bare = make_image_watcher(kOciSource, false,
                                 Json{{"registry", fmt::format("127.0.0.1:{}", port_)}, {"repository", "acme/api"}},
                                 TriggerContext{"p/bare", std::nullopt, host_});
  EXPECT_TRUE(check(*bare).empty());
  push("v2", "v2");
  auto pushed = check(*images);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["tag"], "v2");
  EXPECT_EQ(pushed[0]["digest"], pushed_digest("v2"));
  // The pull reference names the digest, not the tag, so it still means this image after v2 moves
  // on.
  EXPECT_EQ(pushed[0]["pull"], fmt::format("127.0.0.1:{}/acme/api@{}", port_, pushed_digest("v2")));
  EXPECT_EQ(check(*bare), pushed);

  push("v1", "prod");
  // Read before the tag moves, because afterwards prod names the other image.
  const std::string first = pushed_digest("prod");
  auto prod = watcher(true, settings("prod"));
  EXPECT_TRUE(check(*prod).empty());
  push("v2", "prod");
  auto moved = check(*prod);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["previousDigest"], first);
  EXPECT_EQ(moved[0]["rolledBack"], false);
  // The tag goes from v1 to v2 and back. The first move leads to a digest this watcher hadn't seen
  // on the tag, the second to one it had, and only that one counts as rolled back.
  push("v1", "prod");
  auto back = check(*prod);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["digest"], first);
  EXPECT_EQ(back[0]["rolledBack"], true);
}

TEST_F(RealRegistry, ManyTagsCostAtMostFiftyHeadsAndNothingIsDownloaded) {
  start_registry();
  push("v1", "t000");
  // The registry keeps a tag as a folder; 119 more of the same image.
  const fs::path tags = dir_.path() / "storage/docker/registry/v2/repositories/acme/api/_manifests/tags";
  for (int i = 1; i < 120; ++i) fs::copy(tags / "t000", tags / fmt::format("t{:03}", i), fs::copy_options::recursive);
  // The push is in the log as well, so counting starts from the length the log has now.
  const std::size_t before = file_text(log_path()).size();
  auto images = watcher(false, settings());
  EXPECT_TRUE(check(*images).empty());
  const std::string log = file_text(log_path()).substr(before);
  // One page lists all 120 tags, but only 50 digests are asked for in a check. Each comes from the
  // header of a HEAD answer, which is why no manifest or blob is fetched.
  EXPECT_EQ(count_of(log, "\"HEAD /v2/acme/api/manifests/"), 50u) << log;
  EXPECT_EQ(count_of(log, "\"GET /v2/acme/api/manifests/"), 0u);
  EXPECT_EQ(count_of(log, "\"GET /v2/acme/api/blobs/"), 0u);
  EXPECT_EQ(count_of(log, "\"GET /v2/acme/api/tags/list"), 1u);
}

TEST_F(RealRegistry, ASignInOnAnotherPortGivesOneTokenPerCheck) {
  testing::LoopbackServer tokens(
      [](const testing::ReceivedRequest&) { return testing::ServerReply{200, {}, R"({"token":"silly-token"})"}; });
  start_registry(fmt::format("auth:\n  silly:\n    realm: {}\n    service: vantrel-test\n", tokens.url("/token")));
  push("v1", "v1");
  // Token requests made for the push are set aside, so after round 1 exactly one more is expected
  // and after round 2 two more.
  const std::size_t pushing = tokens.requests().size();
  auto images = watcher(false, settings());
  for (int round = 1; round <= 2; ++round) {
    EXPECT_TRUE(check(*images).empty());
    const auto asked = tokens.requests();
    ASSERT_EQ(asked.size(), pushing + static_cast<std::size_t>(round));
    EXPECT_NE(asked.back().target.find("scope=repository%3Aacme%2Fapi%3Apull"), std::string::npos)
        << asked.back().target;
    EXPECT_FALSE(asked.back().header("authorization"));
  }
  // Each check started without the last one's token.
  std::size_t unsigned_lists = 0;
  // A check's first listing goes out unsigned, meets the challenge and is repeated with the token.
  // Had the second check reused the first one's token, only one unsigned listing would be found
  // here.
  for (const auto& request : host_->web_requests) {
    bool bearer = false;
    for (const auto& [name, value] : request.headers) bearer = bearer || ascii_lower(name) == "authorization";
    if (request.url.ends_with("/tags/list?n=1000") && !bearer) ++unsigned_lists;
  }
  EXPECT_EQ(unsigned_lists, 2u);
}

// A registry out on the internet, as the guard's lookup answers, whose sign-in
// leads to this computer: the token request never gets there, whether the
// realm is an address, a name that points there, or a redirect there.
TEST(RemoteRegistry, ASignInOnThisComputerIsNeverAsked) {
  testing::LoopbackServer local(
      [](const testing::ReceivedRequest&) { return testing::ServerReply{200, {}, R"({"token":"local-token"})"}; });
  std::string realm;
  testing::LoopbackServer registry(
      [&](const testing::ReceivedRequest& request) {
        // This serves the third realm below: the registry names its own /token, which then
        // redirects to the local server.
        if (request.target.starts_with("/token")) return testing::ServerReply{302, {{"location", local.url("/token")}}, ""};
        return testing::ServerReply{
            401, {{"www-authenticate", fmt::format(R"(Bearer realm="{}",service="registry.example.com")", realm)}}, "{}"};
      },
      {.tls = true, .dns_names = {"registry.example.com"}});
  // The lookup gives the registry a public address, so it is judged as remote, while the route
  // sends the actual connection to the loopback server. The auth name looks just as remote but
  // resolves to this computer.
  testing::answer_lookup("registry.example.com", {"93.184.216.34"});
  testing::answer_lookup("auth.registry.example.com", {"127.0.0.1"});
  testing::route_host("registry.example.com", registry, 443);
  // A destructor clears the routes even when an assertion returns early, so they can't leak into a
  // later test.
  struct RoutesGone {
    ~RoutesGone() { testing::clear_routes(); }
  } routes_gone;

  auto host = std::make_shared<testing::FakePipelineHost>();
  auto fetcher = make_web_fetcher(system_clock());
  host->web_handler = [&](const WebRequest& request) { return web_fetch_and_wait(request, fetcher); };
  const Json settings{{"registry", "registry.example.com"}, {"repository", "acme/api"}};
  for (const std::string& leads_there :
       {local.url("/token"), fmt::format("http://auth.registry.example.com:{}/token", local.port()),
        std::string("https://registry.example.com/token")}) {
    realm = leads_there;
    auto trigger = make_image_watcher(kOciSource, false, settings, TriggerContext{"p/n", std::nullopt, host});
    auto checked = trigger->check(host->fake_clock().now_ms());
    ASSERT_FALSE(checked) << realm;
    EXPECT_EQ(checked.error().message,
              "https://registry.example.com sends its sign-in to this computer or the local network, so Vantrel "
              "didn't go there. Ask the registry's admins.")
        << realm;
  }
  // Connections are counted, not requests, so even one opened and dropped would show. The line
  // after guards against passing for nothing: three checks ask the registry at least once each,
  // and the third also asks its /token.
  EXPECT_EQ(local.connections(), 0u);
  EXPECT_GE(registry.requests().size(), 4u) << "the registry itself was never asked";
}

// A registry on this computer whose manifest answers carry the digest header
// in each form: only a digest by its grammar reaches an item. A header left
// out is a gap a later check may fill; one that holds something else is an
// answer Vantrel can't read, not worth asking again, and nothing of it is kept.
TEST(LoopbackRegistry, OnlyADigestByItsGrammarReachesAnItem) {
  const std::string before = "sha256:" + std::string(64, 'a');
  // The server's handler reads digest_header while the test replaces it between checks, so both
  // sides take this lock.
  std::mutex mutex;
  std::optional<std::string> digest_header = before;
  testing::LoopbackServer registry([&](const testing::ReceivedRequest& request) {
    // Anything but a HEAD for v1 gets a 404, so a watcher that listed the tags or fetched the
    // manifest would fail its first check.
    if (request.method != "HEAD" || request.target != "/v2/acme/api/manifests/v1") {
      return testing::ServerReply{404, {}, R"({"errors":[{"code":"NAME_UNKNOWN","message":"not here"}]})"};
    }
    std::lock_guard lock(mutex);
    testing::ServerReply reply{200, {{"content-type", "application/vnd.oci.image.index.v1+json"}}, ""};
    if (digest_header) reply.headers.emplace_back("docker-content-digest", *digest_header);
    return reply;
  });
  const auto answer_with = [&](std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    digest_header = std::move(value);
  };
  auto host = std::make_shared<testing::FakePipelineHost>();
  auto fetcher = make_web_fetcher(system_clock());
  host->web_handler = [&](const WebRequest& request) { return web_fetch_and_wait(request, fetcher); };
  const std::string origin = fmt::format("http://127.0.0.1:{}", registry.port());
  const Json settings{{"registry", origin}, {"repository", "acme/api"}, {"tag", "v1"}};
  const std::string missing = origin + " didn't say which image v1 is (no Docker-Content-Digest).";
  const std::string unreadable = origin + " answered something Vantrel didn't expect.";

  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::string sentence;  // empty: the header is the moved tag's new digest
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, missing, true},
      {"empty", "", missing, true},
      {"another sha256", "sha256:" + std::string(64, 'b'), "", false},
      {"sha512", "sha512:" + std::string(128, 'c'), "", false},
      {"63 hex", "sha256:" + std::string(63, 'b'), unreadable, false},
      {"65 hex", "sha256:" + std::string(65, 'b'), unreadable, false},
      {"upper-case hex", "sha256:" + std::string(64, 'B'), unreadable, false},
      {"shell text", "sha256:$(id)", unreadable, false},
      {"a second value", "sha256:" + std::string(64, 'b') + ", sha256:" + std::string(64, 'c'), unreadable, false},
  };
  // Each case gets its own step name, p/1 to p/9, and a new trigger, so no case starts from what
  // an earlier one saw.
  int place = 0;
  for (const auto& c : cases) {
    answer_with(before);
    auto trigger = make_image_watcher(kOciSource, true, settings,
                                      TriggerContext{fmt::format("p/{}", ++place), std::nullopt, host});
    auto first = trigger->check(host->fake_clock().now_ms());
    ASSERT_TRUE(first) << c.what << ": " << first.error().message;
    EXPECT_TRUE(first->empty()) << c.what;

    answer_with(c.header);
    auto moved = trigger->check(host->fake_clock().now_ms());
    if (c.sentence.empty()) {
      ASSERT_TRUE(moved) << c.what << ": " << moved.error().message;
      ASSERT_EQ(moved->size(), 1u) << c.what;
      EXPECT_EQ((*moved)[0]["digest"], *c.header) << c.what;
      EXPECT_EQ((*moved)[0]["previousDigest"], before) << c.what;
      continue;
    }
    ASSERT_FALSE(moved) << c.what;
    EXPECT_EQ(moved.error().message, c.sentence) << c.what;
    EXPECT_EQ(moved.error().retryable, c.retryable) << c.what;
    // The tag still stands where it stood: nothing of the answer was kept.
    answer_with(before);
    // Had the refused answer been stored, the return to the first digest would look like a move
    // and give an item here.
    auto again = trigger->check(host->fake_clock().now_ms());
    ASSERT_TRUE(again) << c.what << ": " << again.error().message;
    EXPECT_TRUE(again->empty()) << c.what;
  }
}

}  // namespace
}  // namespace vantrel::nodes
