/*
 * Pins the JSON that write_monitor_snapshot produces. The tests start from one small fixed
 * snapshot, change a few fields, and compare the text with a whole literal, with fragments, with a
 * golden file, or with what write_json makes of monitor_snapshot_json for the same sample. That
 * last comparison ties the two ways of writing together but doesn't fix the format; the literals
 * and the golden do. A change to the format therefore has to be made in both writers and in the
 * expected texts.
 */
#include "collectors/snapshot.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/golden.hpp"

namespace vantrel::collectors {
namespace {

// Sets fixed numbers and leaves the rest at its defaults, so the expected texts also pin those
// defaults. It returns by value: each test changes a copy of its own. 12.5 and 2.25 have exact
// binary forms, and 16'000'000'000 needs more than 32 bits.
MonitorSnapshot minimal_snapshot() {
  MonitorSnapshot s;
  s.timestamp_ms = 1'700'000'000'000;
  s.cpu = {12.5f, 2.25f, 8};
  s.memory = {4'000'000'000, 16'000'000'000, 1024, 2048};
  s.disk = {100, 200};
  s.network.rx_bps = 300;
  s.network.tx_bps = 400;
  s.process_count = 0;
  return s;
}

TEST(MonitorSnapshotJson, MinimalHasExactlyTheMembersUpToDetails) {
  // Comparing the whole string fixes the order of the members and shows what is left out: tabs,
  // connections, ollama and cloud have no key while unset, but apps and details are written even
  // when empty.
  EXPECT_EQ(write_monitor_snapshot(minimal_snapshot()),
            R"({"timestampMs":1700000000000,"cpu":{"usagePercent":12.5,"unattributedPercent":2.25,"logicalCores":8},)"
            R"("memory":{"usedBytes":4000000000,"totalBytes":16000000000,"swapUsedBytes":1024,"swapTotalBytes":2048},)"
            R"("disk":{"readBps":100,"writeBps":200},"network":{"rxBps":300,"txBps":400,"perApp":{"state":"ok"}},)"
            R"("processCount":0,"apps":[],"details":{}})");
}

TEST(MonitorSnapshotJson, AppRowsPerAppStatesAndConnectionStates) {
  struct Case {
    const char* what;
    MonitorSnapshot snapshot;
    const char* contains;
  };
  // Fields not set here come out as 0 or false in the expected row, so the fragment covers the
  // defaults of AppEntry as well.
  auto nan_app = minimal_snapshot();
  AppEntry broken;
  broken.id = "odd";
  broken.name = "Odd";
  // JSON has no way to write infinity as a number, so the row must carry null and stay parseable.
  broken.cpu_percent = std::numeric_limits<float>::infinity();
  broken.trust = Trust::unverified;
  nan_app.apps.push_back(broken);
  auto unsupported = minimal_snapshot();
  unsupported.network.per_app = NetStatusUnsupported{"socket statistics are not available on this system"};
  auto helper = minimal_snapshot();
  helper.network.per_app = NetStatusHelperRequired{"install it"};
  auto failed = minimal_snapshot();
  failed.network.per_app = NetStatusError{"per-app network is temporarily unavailable"};
  auto no_connections = minimal_snapshot();
  // The key names an app that has no row in apps, and the entry is still expected in the text:
  // connections are written as they stand, without a matching app.
  no_connections.connections["firefox"] = connections::ConnectionsUnsupported{"no rows"};
  const Case cases[] = {
      {"a share that isn't finite is null", nan_app,
       R"("apps":[{"id":"odd","name":"Odd","cpuPercent":null,"memoryBytes":0,"diskReadBps":0,"diskWriteBps":0,)"
       R"("netRxBps":0,"netTxBps":0,"processCount":0,"isSelf":false,"critical":false,"aiRuntime":false,)"
       R"("trust":"unverified"}])"},
      {"unsupported", unsupported,
       R"("perApp":{"state":"unsupported","reason":"socket statistics are not available on this system"}})"},
      {"helper required", helper, R"("perApp":{"state":"helperRequired","reason":"install it"}})"},
      {"error", failed, R"("perApp":{"state":"error","message":"per-app network is temporarily unavailable"}})"},
      {"connection state unsupported", no_connections,
       R"("details":{},"connections":{"firefox":{"state":"unsupported","reason":"no rows"}}})"},
  };
  for (const auto& c : cases) {
    const auto text = write_monitor_snapshot(c.snapshot);
    // The fragments for network states end in two closing braces, so they also prove that nothing
    // follows the reason or message in perApp, and nothing follows perApp in network.
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.what << "\n" << text;
  }
}

// The text sent every second is written straight from the sample: it must
// be the record's own text byte for byte, whatever the sample holds.
TEST(MonitorSnapshotJson, WrittenTextIsTheRecordsText) {
  // Each value strains number formatting in its own way: 0.1f and 1/3 have no exact binary form,
  // -0.0f has a sign to keep or drop, 1e-40f is subnormal, 3.4e38f is close to the largest float,
  // and 16777217 is 2^24 + 1, which a float rounds to 16777216.
  const float odd_floats[] = {0.1f, -0.0f, 1e-40f, 3.4e38f, 100.0f, std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::infinity(), 16777217.0f, 1.0f / 3};
  std::vector<MonitorSnapshot> cases;
  cases.push_back(minimal_snapshot());
  // The minimal snapshot is case 0 and these nine are cases 1 to 9, so a failure at "case 4" means
  // 3.4e38f.
  for (float f : odd_floats) {
    auto s = minimal_snapshot();
    s.cpu.usage_percent = f;
    s.cpu.unattributed_percent = -f;
    AppEntry app;
    app.id = "a";
    app.name = "A";
    app.cpu_percent = f;
    s.apps.push_back(app);
    cases.push_back(s);
  }
  auto texts = minimal_snapshot();
  // The length of 18 is needed because a string made from the bare literal would end at the NUL.
  // The other names hold characters that must be escaped, text of two, three and four bytes per
  // character, and bytes that aren't valid UTF-8: 0xc3 without its second byte, and 0xff.
  const std::string names[] = {"quote \" back \\ slash", std::string("nul \0 tab \t bell \a", 18),
                               "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "broken \xc3( \xff end", ""};
  for (const auto& name : names) {
    AppEntry app;
    app.id = name;
    app.name = name;
    // 18446744073709551615 is far above 2^53, so its last digits would change if either writer
    // passed it through a double.
    app.memory_bytes = std::numeric_limits<std::uint64_t>::max();
    app.process_count = 7;
    app.is_self = true;
    app.critical = true;
    app.ai_runtime = true;
    app.trust = Trust::verified;
    texts.apps.push_back(app);
  }
  texts.timestamp_ms = std::numeric_limits<std::uint64_t>::max();
  texts.network.per_app = NetStatusError{"gone \"away\""};
  cases.push_back(texts);
  // Copied after texts is complete, so the optional members are written behind the same difficult
  // names and the largest timestamp.
  auto later = texts;
  ProcessRow row;
  row.pid = 1;
  row.name = "init";
  later.details["a"] = {row};
  TabRow tab;
  tab.title = "T\xc3\xa9";
  later.tabs["b"] = {tab};
  later.connections["c"] = connections::ConnectionsUnsupported{"no rows"};
  later.ollama = OllamaState{};
  later.cloud = CloudUsage{{{ai::CloudProvider::gemini, "Gemini", 1, 2, 3, 0.5, 4, "m"}}};
  cases.push_back(later);
  // Here ollama is present without tabs or connections, so its separator has to be right when the
  // members that may precede it are missing.
  auto only_ollama = minimal_snapshot();
  only_ollama.ollama = OllamaState{true, {}, true, true, false};
  cases.push_back(only_ollama);
  for (std::size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(write_monitor_snapshot(cases[i]), write_json(monitor_snapshot_json(cases[i]))) << "case " << i;
  }
}

// All values, pids and times included, are constants, so the text is the same on every run and can
// be kept in a file.
TEST(MonitorSnapshotJson, FullSnapshotMatchesItsGolden) {
  auto s = minimal_snapshot();
  s.process_count = 3;
  AppEntry self;
  self.id = "vantrel";
  self.name = "Vantrel";
  self.cpu_percent = 1.5f;
  self.memory_bytes = 200'000'000;
  self.process_count = 2;
  self.is_self = true;
  self.trust = Trust::verified;
  ProcessRow main_row;
  main_row.pid = 4242;
  main_row.parent_pid = 1;
  main_row.name = "vantrel";
  main_row.exe = "/usr/bin/vantrel";
  main_row.cpu_percent = 1.0f;
  main_row.memory_bytes = 150'000'000;
  main_row.signature = Signature{Signature::Status::verified, "vantrel"};
  ProcessRow web_row;
  web_row.pid = 4250;
  web_row.parent_pid = 4242;
  web_row.name = "WebKitWebProcess";
  web_row.cpu_percent = 0.5f;
  web_row.memory_bytes = 50'000'000;
  self.processes = {main_row, web_row};
  AppEntry browser;
  browser.id = "firefox";
  browser.name = "Firefox";
  browser.cpu_percent = 0.25f;
  browser.memory_bytes = 900'000'000;
  browser.net_rx_bps = 5000;
  browser.net_tx_bps = 700;
  browser.process_count = 1;
  s.apps = {self, browser};
  // The test fills details itself from the rows of the app, under the app's id.
  s.details["vantrel"] = self.processes;
  TabRow tab;
  tab.id = 7;
  tab.window_id = -1;
  tab.title = "Mail";
  tab.site = "example.org";
  tab.active = true;
  tab.pids = {5001};
  tab.unmatched = 1;
  s.tabs["firefox"] = {tab};
  connections::ConnectionsOk ok;
  connections::RemoteEntry remote;
  // This address and AS number 64500 are from ranges reserved for documentation, so the golden
  // points at no real host.
  remote.ip = "203.0.113.9";
  remote.endpoints = {"TCP 443"};
  remote.rx_bps = 5000;
  remote.connections = 1;
  remote.open = true;
  remote.processes = {"firefox"};
  remote.place.country = "DE";
  remote.place.country_name = "Germany";
  remote.place.asn = 64500;
  remote.place.org = "Example Net";
  ok.remotes = {remote};
  ok.geo = true;
  s.connections["firefox"] = ok;
  s.ollama = OllamaState{true, {{"llama3:8b", 4'700'000'000, 4'000'000'000, "2026-01-01T00:00:00Z", 8192}}, false,
                         false, true};
  // One row has a value for the optional number and the other has none, so the golden holds both
  // forms.
  s.cloud = CloudUsage{{{ai::CloudProvider::openrouter, "OpenRouter", 3, 1200, 340, 0.0125, 9000, "some/model"},
                        {ai::CloudProvider::anthropic, "Anthropic", 1, 10, 20, std::nullopt, 100, "claude"}}};
  // The newline is added here because the writer doesn't end its text with one; it is part of the
  // golden.
  testing::rewrite_or_expect_golden(std::filesystem::path(VANTREL_TESTS_DIR) / "collectors/golden/full_snapshot.json",
                                    write_monitor_snapshot(s) + "\n");
}

}  // namespace
}  // namespace vantrel::collectors
