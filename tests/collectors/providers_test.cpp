/*
 * Checks the functions that answer from the last stored measurement: the snapshot as JSON, the
 * machine sample, the remotes of an app and the rows of chosen apps. The fixture's store() puts a
 * hand-built snapshot, stamped relative to a fake clock, into the shared holder, and a test then
 * calls a provider on that same holder. Tests that skip store() see the state before a first
 * measurement. No sampler runs here, so a wake-up shows just as a change in the wake fields.
 */
#include "collectors/providers.hpp"

#include <gtest/gtest.h>

#include "background/background.hpp"
#include "collectors/monitor_commands.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/page_commands.hpp"

namespace vantrel::collectors {
namespace {

ProcessRow provider_row(std::uint32_t pid, float cpu, std::uint64_t memory) {
  ProcessRow row;
  row.pid = pid;
  row.name = "p" + std::to_string(pid);
  row.cpu_percent = cpu;
  row.memory_bytes = memory;
  return row;
}

// The count follows the rows, so an app given none has a count of zero. The rates are fixed to
// give recognizable sums: 10 + 5 = 15 for disk and 100 + 1 = 101 for network.
AppEntry provider_app(std::string id, std::string name, std::vector<ProcessRow> rows) {
  AppEntry a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.processes = std::move(rows);
  a.process_count = a.processes.size();
  a.cpu_percent = 3.5f;
  a.disk_read_bps = 10;
  a.disk_write_bps = 5;
  a.net_rx_bps = 100;
  a.net_tx_bps = 1;
  return a;
}

connections::RemoteEntry provider_remote(std::string ip, bool local) {
  connections::RemoteEntry r;
  r.ip = std::move(ip);
  r.local = local;
  r.place.country = "US";
  r.place.asn = 64501;
  return r;
}

class MonitorProviders : public ::testing::Test {
 protected:
  // The age is subtracted from an unsigned time, so it must not exceed the clock's current value.
  // The whole snapshot is replaced, including changes a test made to the previous one.
  void store(std::uint64_t age_ms) {
    MonitorSnapshot s;
    s.timestamp_ms = clock_.now_ms() - age_ms;
    s.memory = {100, 400, 0, 0};
    s.disk = {7, 8};
    s.network.rx_bps = 1;
    s.network.tx_bps = 2;
    s.cpu.usage_percent = 42.5f;
    // Two names begin with "Safari", so one query can match both. "Mail" gets no connections entry
    // at all.
    s.apps = {provider_app("safari", "Safari", {provider_row(1, 1, 5), provider_row(2, 2, 1)}),
              provider_app("safari web content", "Safari Web Content", {provider_row(3, 2, 10), provider_row(4, 2, 20)}),
              provider_app("mail", "Mail", {})};
    connections::ConnectionsOk ok;
    ok.remotes = {provider_remote("192.168.1.1", true), provider_remote("203.0.113.1", false)};
    s.connections["safari"] = ok;
    connections::ConnectionsOk other;
    other.remotes = {provider_remote("198.51.100.7", false)};
    s.connections["safari web content"] = other;
    *latest_.snapshot.lock() = std::move(s);
  }

  testing::FakeClock clock_;
  LatestSnapshot latest_;
  DetailApps detail_;
  SamplerWake wake_;
};

TEST_F(MonitorProviders, BeforeTheFirstMeasurement) {
  EXPECT_EQ(latest_snapshot(latest_).text, "null");
  EXPECT_EQ(connections_provider(&latest_, &wake_, clock_, "safari").error(), kNotMeasuredYet);
  // Null pointers for the snapshot and the wake are accepted and give the same answer as an empty
  // holder.
  EXPECT_EQ(connections_provider(nullptr, nullptr, clock_, "safari").error(), kNotMeasuredYet);
  EXPECT_EQ(machine_sample_provider(&latest_, &wake_, clock_), std::nullopt);
  // Asking is enough to wake the sampler.
  EXPECT_EQ(wake_.requested_ms.load(), clock_.now_ms());
  // With no snapshot there are no rows to answer with, but the asked ids are still remembered.
  EXPECT_EQ(set_detail_apps(detail_, latest_, {"safari"}).text, "{}");
  EXPECT_EQ(*detail_.ids.lock(), std::set<std::string>{"safari"});
}

// With This computer paused, a read from the page is what starts a sample.
TEST_F(MonitorProviders, ThePagesReadWakesAPausedSampler) {
  testing::FakeApp app;
  auto background = std::make_shared<Background>(std::nullopt, BackgroundSettings{}, nullptr);
  app.manage(background);
  app.manage(std::make_shared<LatestSnapshot>());
  EXPECT_EQ(testing::page_command_text(app, "latest_snapshot", Json::object()), "null");
  EXPECT_TRUE(background->wake->notified);
  // The command isn't given the fixture's clock, so the stamp can't be compared with an exact
  // time.
  EXPECT_GT(background->wake->requested_ms.load(), 0u);
}

TEST_F(MonitorProviders, StaleSamplesNeverReachATrigger) {
  // The limit is inclusive: a sample exactly 60 000 ms old is still given, one a millisecond older
  // is not.
  const std::pair<std::int64_t, bool> ages[] = {{61'000, false}, {60'001, false}, {60'000, true}, {59'000, true}};
  for (const auto& [age, given] : ages) {
    store(static_cast<std::uint64_t>(age));
    EXPECT_EQ(machine_sample_provider(&latest_, nullptr, clock_).has_value(), given) << age;
  }
  clock_.set_wall_ms(clock_.now_ms() - 5'000);  // stamped in the future
  EXPECT_TRUE(machine_sample_provider(&latest_, nullptr, clock_));
}

TEST_F(MonitorProviders, MachineSampleCarriesTheSnapshotsApps) {
  store(0);
  auto sample = machine_sample_provider(&latest_, &wake_, clock_);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->memory_used, 100u);
  EXPECT_EQ(sample->memory_total, 400u);
  // Both directions are added: 7 + 8 for the disk and 1 + 2 for the network.
  EXPECT_EQ(sample->disk, 15u);
  EXPECT_EQ(sample->network, 3u);
  EXPECT_FLOAT_EQ(sample->cpu, 42.5f);
  ASSERT_EQ(sample->apps.size(), 3u);
  // The pids come from the app's rows, but the CPU share is the app's own 3.5 and not the rows' 1
  // + 2.
  EXPECT_EQ(sample->apps[0], (MachineSampleApp{"Safari", {1, 2}, 3.5f, 0, 15, 101}));
}

TEST_F(MonitorProviders, ConnectionQueries) {
  store(0);
  // The query is trimmed and compared without regard to case, and it also matches the longer name
  // "Safari Web Content".
  auto found = connections_provider(&latest_, &wake_, clock_, "  SAFARI \t");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (AppRemote{"Safari", "203.0.113.1", std::nullopt, "US", std::nullopt, std::nullopt, 64501}));
  EXPECT_EQ((*found)[1].app, "Safari Web Content");
  // A blank query finds nothing instead of matching every app, and finding nothing is an empty
  // list, not an error.
  EXPECT_EQ(connections_provider(&latest_, &wake_, clock_, " ")->size(), 0u);
  EXPECT_EQ(connections_provider(&latest_, &wake_, clock_, "mail")->size(), 0u);

  // One matching app without statistics turns the whole answer into its error, although "safari"
  // itself still has remotes.
  latest_.snapshot.lock()->value().connections["safari web content"] =
      connections::ConnectionsUnsupported{"socket statistics are not available on this system"};
  EXPECT_EQ(connections_provider(&latest_, &wake_, clock_, "safari").error(),
            "socket statistics are not available on this system");
}

TEST_F(MonitorProviders, DetailAppsAnswerTheRowsAtOnce) {
  store(0);
  // The repeated id collapses in the set. "gone" stays among the asked ids but gets no key in the
  // answer, hence the size of 1.
  auto answer = set_detail_apps(detail_, latest_, {"safari web content", "gone", "safari web content"});
  EXPECT_EQ(*detail_.ids.lock(), (std::set<std::string>{"gone", "safari web content"}));
  auto json = parse_json(answer.text);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->size(), 1u);
  // Equal CPU: the larger memory first.
  EXPECT_EQ((*json)["safari web content"][0]["pid"], 4);
  EXPECT_EQ((*json)["safari web content"][1]["pid"], 3);
  auto snapshot = parse_json(latest_snapshot(latest_).text);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["apps"].size(), 3u);
}

TEST(NetHelper, AppliesOnlyToWindows) {
  EXPECT_EQ(net_helper_status().text, R"({"applicable":false,"available":false,"state":"notApplicable"})");
  EXPECT_STREQ(kNetHelperWindowsOnly, "The network helper is only used on Windows.");
}

}  // namespace
}  // namespace vantrel::collectors
