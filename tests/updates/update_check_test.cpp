/*
 * Drives update checks against a loopback update server and a fake clock, and tests when a test
 * address may replace the build's update source. Most fixture tests load the update state with
 * start(), run a check, then compare the status, the preferences, the pending update and the
 * number of requests the server saw. The commands look up the state that start() registers, so it
 * has to come before them, and hours or days pass by advancing the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/files.hpp"
#include "updates/test_update_source.hpp"
#include "updates/update_fixture.hpp"
#include "version.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::manifest_for;

// Puts 0.1.2 on offer before each test, one step above the 0.1.1 that the status reports as
// current.
class UpdateCheckTest : public testing::UpdatesFixture {
 protected:
  UpdateCheckTest() { serve(manifest_for("0.1.2", "c2ln")); }

  // Whole seconds, the unit lastCheck is kept in: 1,999 ms gives 1.
  std::uint64_t now_s() const { return clock_.now_ms() / 1000; }
  std::size_t manifest_requests() const { return requests_for(kUpdateEndpointPath); }
};

// The cases share one server and one state, so each sets the preferences afresh and compares the
// request count from before and after.
TEST_F(UpdateCheckTest, TaskChecksOnlyWithConsentAndOnceADay) {
  struct Case {
    const char* label;
    std::optional<bool> consent;
    std::optional<std::int64_t> last_check_ago_s;  // negative: in the future
    bool asks;
  };
  const std::vector<Case> cases = {
      {"no answer yet", std::nullopt, std::nullopt, false},
      {"consent refused", false, std::nullopt, false},
      {"never checked", true, std::nullopt, true},
      {"86,399 s ago", true, 86'399, false},
      {"86,400 s ago", true, 86'400, true},
      {"a day in the future", true, -86'400, true},
  };
  auto updates = start();
  for (const auto& c : cases) {
    *updates->prefs.lock() = UpdatePrefs{c.consent, {}, {}, {}};
    // The sum runs in unsigned arithmetic, where taking away -86,400 adds 86,400, so the last case
    // lands a day ahead. Such a time must not hold checks back until the clock has caught up.
    if (c.last_check_ago_s) updates->prefs.lock()->last_check = now_s() - *c.last_check_ago_s;
    const auto before = manifest_requests();
    // Called with false, the check obeys consent and the day's wait, and one that is skipped still
    // answers success.
    ASSERT_TRUE(run_update_check(&app_, *updates, false)) << c.label;
    EXPECT_EQ(manifest_requests() - before, c.asks ? 1u : 0u) << c.label;
  }
  // Asked for, a check goes ahead without consent.
  *updates->prefs.lock() = UpdatePrefs{};
  ASSERT_TRUE(call("updates_check_now"));
  // Three cases above asked (never checked, a full day ago, in the future); this is the fourth
  // request.
  EXPECT_EQ(manifest_requests(), 4u);
}

TEST_F(UpdateCheckTest, FoundVersionIsStoredShownAndSavedAndTheUserAgentIsTheOnlyHeaderAdded) {
  auto updates = start();
  auto status = call("updates_check_now");
  ASSERT_TRUE(status) << status.error();
  // The manifest's pub_date 2025-03-07T10:00:00Z comes back as its date part alone.
  EXPECT_EQ((*status)["found"], (Json{{"version", "0.1.2"}, {"notes", "Faster pipelines."}, {"date", "2025-03-07"}}));
  EXPECT_EQ((*status)["lastCheck"], now_s());
  EXPECT_TRUE((*status)["lastError"].is_null());
  EXPECT_EQ((*status)["endpoint"], testing::kRoutedEndpoint);
  EXPECT_EQ((*status)["sends"], (Json{"Your IP address (as with any visit to a website)",
                                      "Vantrel's version and your OS: \"" + update_user_agent() + "\""}));
  EXPECT_EQ((*status)["currentVersion"], "0.1.1");
  EXPECT_TRUE((*status)["unavailable"].is_null());
  EXPECT_EQ(update_user_agent(), fmt::format("Vantrel/0.1.1 (linux; {})", kMachineArch));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  // Matches the whole set of names in any order, so one more header, such as a cookie, fails the
  // test.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("host", "user-agent", "accept"));
  EXPECT_EQ(requests[0].header("user-agent"), update_user_agent());
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[0].method, "GET");

  // The page hears of the check as it starts and as it ends.
  const auto changes = events_named(kUpdatesChangedEvent);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0]["checking"]);
  EXPECT_FALSE(changes[1]["checking"]);
  // The closing event carries the same status as the command's answer, so the page needn't ask
  // again.
  EXPECT_EQ(changes[1], *status);

  auto saved = read_file(data_ / kUpdatesFile, 1 << 20);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, write_update_prefs(*updates->prefs.lock()));
  EXPECT_EQ(testing::file_mode(data_ / kUpdatesFile), 0600u);
  ASSERT_TRUE(updates->pending.lock()->has_value());

  // Nothing newer: found and the pending update are cleared.
  serve(manifest_for("0.1.1", "c2ln"));
  status = call("updates_check_now");
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["found"].is_null());
  EXPECT_TRUE((*status)["lastError"].is_null());
  EXPECT_FALSE(updates->prefs.lock()->found);
  EXPECT_FALSE(updates->pending.lock()->has_value());
}

TEST_F(UpdateCheckTest, FailingCheckKeepsWhatWasFoundAndSaysWhy) {
  const std::uint16_t refusing = testing::refusing_port();
  struct Case {
    const char* label;
    std::string manifest;
    int status;
    // Sends the update host to a port that refuses connections instead of to the server.
    bool unreachable;
    // Empty for manifests that can't be read, where just the opening of the message is compared.
    std::string error;
  };
  const std::string platform = update_platform();
  const std::vector<Case> cases = {
      {"server error", manifest_for("0.1.3", "c2ln"), 500, false,
       "The update check failed: the update server answered with status 500."},
      {"not JSON", "<html>", 200, false, ""},
      {"no entry for this platform", manifest_for("0.1.3", "c2ln", "https://x.test/a", "windows-x86_64"), 200, false,
       "The update check failed: the update information has no download for " + platform + "."},
      {"plain http download", manifest_for("0.1.3", "c2ln", "http://updates.vantrel.test/a.tar.gz"), 200, false,
       "The update check failed: the update's download address isn't an https address."},
      {"unreadable version", manifest_for("0.2-beta", "c2ln"), 200, false, ""},
      {"too large", std::string(kMaxManifestBytes + 1, ' '), 200, false,
       "The update check failed: The answer from updates.vantrel.test is larger than this request allows."},
      {"nobody listening", "", 200, true, "The update check failed: Couldn't connect to updates.vantrel.test."},
  };
  auto updates = start();
  // A good check first puts 0.1.2 in both found and pending, which the failures below must leave
  // alone.
  ASSERT_TRUE(call("updates_check_now"));
  for (const auto& c : cases) {
    serve(c.manifest, {}, c.status);
    // The loop doesn't set the route back, so the case that uses this has to stay last.
    if (c.unreachable) testing::route_host(testing::kRoutedUpdateHost, 443, refusing, server_.ca_pem());
    // Moves time between checks so that lastCheck can be told from the previous one: a failed
    // check counts as a check too.
    clock_.advance(5s);
    auto status = call("updates_check_now");
    ASSERT_TRUE(status) << c.label;
    const std::string error = (*status)["lastError"];
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("The update check failed: the update information isn't in a form Vantrel can read"))
          << c.label << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.label;
    }
    EXPECT_EQ((*status)["found"]["version"], "0.1.2") << c.label;
    EXPECT_EQ((*status)["lastCheck"], now_s()) << c.label;
    EXPECT_EQ(updates->pending.lock()->value().version, "0.1.2") << c.label;
  }
}

TEST_F(UpdateCheckTest, StatusAnswersCheckingAtOnceWhileACheckHoldsTheLock) {
  // Declared before the server, and so destroyed after it, because the handler refers to it.
  testing::Gate manifest_gate;
  testing::LoopbackServer slow(
      [&](const testing::ReceivedRequest&) {
        manifest_gate.wait();
        return testing::ServerReply{200, {}, manifest_for("0.1.2", "c2ln")};
      },
      {true, {testing::kRoutedUpdateHost}});
  testing::route_host(testing::kRoutedUpdateHost, slow);
  auto updates = start();
  // The check blocks until the gate opens, so it runs on a thread of its own. Once the server has
  // logged a request, the check is surely under way.
  auto running = std::async(std::launch::async, [&] { return call("updates_check_now"); });
  while (slow.requests().empty()) std::this_thread::sleep_for(1ms);
  // If this waited for the running check to end, the test would hang here, as the gate opens
  // further down.
  auto during = call("updates_status");
  ASSERT_TRUE(during);
  EXPECT_TRUE((*during)["checking"]);
  manifest_gate.open();
  auto after = running.get();
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE((*after)["checking"]);
  EXPECT_FALSE((*call("updates_status"))["checking"]);
}

TEST_F(UpdateCheckTest, TaskWaitsTwoMinutesThenWakesHourly) {
  auto updates = start();
  updates->prefs.lock()->consent = true;
  start_update_task(app_, *updates);
  // Time moves once the task has begun its wait, so the two minutes are counted from there.
  ASSERT_TRUE(clock_.wait_for_waits_begun(1));
  clock_.advance(119s);
  // At 119 of the 120 seconds no second wait may begin; the 100 ms limit ends the watch for
  // something that shouldn't happen.
  EXPECT_FALSE(clock_.wait_for_waits_begun(2, 100ms));
  EXPECT_EQ(manifest_requests(), 0u);
  clock_.advance(1s);
  // The task begins its next wait after the check, so by now the request has been made and can be
  // counted.
  ASSERT_TRUE(clock_.wait_for_waits_begun(2));
  EXPECT_EQ(manifest_requests(), 1u);
  // An hour later the last check is too recent.
  clock_.advance(3600s);
  ASSERT_TRUE(clock_.wait_for_waits_begun(3));
  EXPECT_EQ(manifest_requests(), 1u);
  // The first wake a day after it checks again.
  clock_.advance(86'400s - 3600s);
  // The advances of 3,600 s and 82,800 s add up to 86,400 s since the last check, the shortest gap
  // that lets the task ask again.
  ASSERT_TRUE(clock_.wait_for_waits_begun(4));
  EXPECT_EQ(manifest_requests(), 2u);
  // Stopping ends the task without waiting for its next wake.
  updates->stop();
}

TEST_F(UpdateCheckTest, ConsentIsSavedAndAnnouncedOrItsSaveFailureAnswered) {
  auto updates = start();
  auto status = call("updates_set_consent", {{"on", true}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["consent"], true);
  EXPECT_EQ(events_named(kUpdatesChangedEvent).size(), 1u);
  // The exact text pins the file's layout: fields without a value are written as null, not left
  // out.
  EXPECT_EQ(*read_file(data_ / kUpdatesFile, 1 << 20),
            "{\n  \"consent\": true,\n  \"lastCheck\": null,\n  \"lastError\": null,\n  \"found\": null\n}");
  // Giving consent doesn't itself start a check.
  EXPECT_EQ(manifest_requests(), 0u);

  // The data folder is a file: the save fails, the choice stays in memory.
  fs::remove_all(data_);
  std::ofstream(data_) << "not a folder";
  auto failed = call("updates_set_consent", {{"on", false}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Couldn't save the update setting: ")) << failed.error();
  EXPECT_EQ(updates->prefs.lock()->consent, false);
  // Still the one event from the first call: a choice that couldn't be saved isn't announced.
  EXPECT_EQ(events_named(kUpdatesChangedEvent).size(), 1u);
}

// Each case takes away one thing an update needs. The status and the install must then give the
// same sentence, and neither the task nor a check may reach the server.
TEST_F(UpdateCheckTest, CopiesThatCantUpdateThemselvesSayWhyAndNeverAsk) {
  struct Case {
    const char* label;
    std::function<void(UpdateSource&)> change;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"no update address", [](UpdateSource& s) { s.endpoint.clear(); }, kNoUpdateAddress},
      {"no key", [](UpdateSource& s) { s.public_key.clear(); }, kNoUpdateAddress},
      {"no marker", [this](UpdateSource&) { fs::remove(install_ / "vantrel-user-install"); }, kCantUpdateItself},
      {"another user's install",
       [this](UpdateSource&) {
         // As root, the package manager's part is played by giving the folder
         // to nobody; as a user, by a parent folder the user can't write.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(install_.c_str(), 65534, 65534), 0);
         } else {
           // Mode 0500 on the parent keeps it readable but lets nothing in it be created, renamed
           // or removed.
           ASSERT_EQ(::chmod(install_.parent_path().c_str(), 0500), 0);
         }
       },
       kCantUpdateItself},
  };
  for (const auto& c : cases) {
    testing::FakeApp app;
    UpdateSource source = this->source();
    c.change(source);
    // Loaded directly, since start() would register each case's state with the fixture's app
    // instead of this one.
    auto updates = load_updates({data_, source, install_, &clock_});
    updates->prefs.lock()->consent = true;
    EXPECT_EQ(build_update_status(*updates)["unavailable"], c.sentence) << c.label;
    start_update_task(app, *updates);
    // Even a check that is asked for answers success here and leaves the reason to the status,
    // while install_update returns the sentence as its error.
    EXPECT_TRUE(run_update_check(&app, *updates, true)) << c.label;
    EXPECT_EQ(install_update(&app, *updates), std::unexpected(c.sentence)) << c.label;
    EXPECT_EQ(server_.requests().size(), 0u) << c.label;
    // No waiter on the clock: the task isn't sleeping towards a check that could never run.
    EXPECT_EQ(clock_.waiters(), 0u) << c.label;
    ::chmod(install_.parent_path().c_str(), 0700);
    // Has to follow the chmod, as a user can't remove the folder while its parent is at 0500.
    // Writing it anew brings back the marker and the owner for the next case.
    fs::remove_all(install_);
    testing::write_install_folder(install_, "old");
  }
  // Through the commands, the same sentence.
  UpdateSource without = source();
  without.endpoint.clear();
  start(without);
  // Unlike run_update_check above, the command turns the reason into an error, so the page can
  // show it.
  EXPECT_EQ(call("updates_check_now"), std::unexpected(std::string(kNoUpdateAddress)));
  EXPECT_EQ(call("updates_install"), std::unexpected(std::string(kNoUpdateAddress)));
  EXPECT_TRUE((*call("updates_status"))["endpoint"].is_null());
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Leaves out start(), so no update state is registered and the command answers an error that names
// the state and itself.
TEST_F(UpdateCheckTest, StatusCommandNeedsTheRegisteredState) {
  EXPECT_EQ(call("updates_status"),
            std::unexpected(commands::state_not_managed("state", "updates_status")));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// A replacement takes both an endpoint and a key, and the endpoint must be plain http to a
// loopback address written in numbers. If either part falls short, both built values stay, so a
// test key is never paired with the built address.
TEST(TestUpdateSource, OnlyAPlainAddressOnThisComputerReplacesTheBuildsSource) {
  struct Case {
    const char* endpoint;
    // nullptr stands for a setting that isn't there and "" for one set to nothing; both keep the
    // built source.
    const char* key;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123/updates/latest.json", "a2V5", true},
      {"http://127.45.6.7:80/latest.json", "a2V5", true},
      {"http://[::1]:8123/updates/latest.json", "a2V5", true},
      {"http://[::ffff:127.0.0.1]:8123/latest.json", "a2V5", true},
      {"http://127.0.0.1:8123/updates/latest.json", "", false},
      {"http://127.0.0.1:8123/updates/latest.json", nullptr, false},
      {nullptr, "a2V5", false},
      {"https://127.0.0.1:8123/latest.json", "a2V5", false},
      {"http://10.0.0.1:8123/latest.json", "a2V5", false},
      {"http://[::2]:8123/latest.json", "a2V5", false},
      {"http://localhost:8123/latest.json", "a2V5", false},
      {"http://127.0.0.1@updates.example.com/latest.json", "a2V5", false},
      {"http://127.0.0.1.example.com/latest.json", "a2V5", false},
      {"http://0x7f.0.0.1/latest.json", "a2V5", false},
      {"ftp://127.0.0.1/latest.json", "a2V5", false},
  };
  const UpdateSource built{"https://updates.vantrel.app/updates/latest.json", "YnVpbHQ=", true};
  for (const auto& c : cases) {
    const auto source = with_test_update_source(built, c.endpoint, c.key);
    const std::string label = c.endpoint ? c.endpoint : "(none)";
    // The string is built from c.endpoint just when `replaced` is true, so the null endpoint in
    // the table is never read.
    EXPECT_EQ(source.endpoint, c.replaced ? std::string(c.endpoint) : built.endpoint) << label;
    EXPECT_EQ(source.public_key, c.replaced ? std::string(c.key) : built.public_key) << label;
    // Holds for replaced sources too: a test address doesn't switch off the demand for a signed
    // version.
    EXPECT_TRUE(source.require_signed_version) << label;
  }
}

}  // namespace
}  // namespace vantrel
