// Who an app talks to and which sites a browser has open, as the AI app and
// the user's preview see them.
#include "mcp_server/connection_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::mcp_server {
namespace {

// The table fixes the rules of site_of_tab by example. Spaces around the text and a trailing dot
// go, and letters become lower-case. Two labels are kept, or three where the ending itself has
// two, as with co.uk and com.au. Addresses and single names come back whole. An empty label
// between two dots counts as a label, so "a..b" gives ".b", while dots alone give an empty site.
TEST(ConnectionTools, SiteOfTab) {
  struct Case {
    const char* text;
    const char* site;
  };
  for (const Case& c : {Case{"news.example.co.uk", "example.co.uk"}, Case{"mail.example.com", "example.com"},
                        Case{"shop.example.com.au", "example.com.au"}, Case{"sub.example.de", "example.de"},
                        Case{"co.uk", "co.uk"}, Case{"localhost", "localhost"}, Case{"192.168.1.10", "192.168.1.10"},
                        Case{"fe80::1", "fe80::1"}, Case{"www.Example.COM.", "example.com"},
                        Case{"  mail.example.com  ", "example.com"}, Case{"", ""}, Case{"...", ""},
                        Case{"a..b", ".b"}}) {
    EXPECT_EQ(site_of_tab(c.text), c.site) << c.text;
  }
}

// The fixed upload rate of 1536 bytes is the source of the up_kbps of 1.5 expected below, as 1536
// / 1024.
connections::RemoteEntry remote_at(std::string ip, std::uint64_t rx_bps, std::uint64_t bytes_in) {
  connections::RemoteEntry remote;
  remote.ip = std::move(ip);
  remote.endpoints = {"TCP 443"};
  remote.rx_bps = rx_bps;
  remote.tx_bps = 1536;
  remote.bytes_in = bytes_in;
  remote.bytes_out = 0;
  remote.open = true;
  return remote;
}

TEST(ConnectionTools, RemotesInKilobytesAndMegabytesWithOneDecimal) {
  connections::ConnectionsOk listed;
  // Both numbers land exactly on a half: 1280 / 1024 is 1.25 and 262'144 / 1'048'576 is 0.25. The
  // expected 1.3 and 0.3 show that halves are rounded up, where rounding to even would give 1.2
  // and 0.2.
  auto first = remote_at("93.184.216.34", 1280, 262'144);
  first.place.country = "US";
  first.place.org = "Example Net";
  first.host = "example.com";
  // This remote has both a country code and a country name, and the name is expected to win. Its
  // host stays unset, which must come out as null and not as a missing key.
  auto second = remote_at("192.168.1.1", 1536, 0);
  second.local = true;
  second.place.country = "DE";
  second.place.country_name = "Germany";
  listed.remotes = {first, second};
  listed.more = 2;
  listed.tcp_only = true;  // the Linux monitor's lists, which still carry their counts
  const Json answer = write_app_connections("Firefox", listed);
  EXPECT_EQ(answer["more_not_listed"], 2);
  EXPECT_FALSE(answer.contains("note"));
  EXPECT_EQ(answer["remotes"][0],
            (Json{{"address", "93.184.216.34"}, {"country", "US"}, {"down_kbps", 1.3}, {"host", "example.com"},
                  {"network_owner", "Example Net"}, {"open", true}, {"ports", {"TCP 443"}}, {"received_mb", 0.3},
                  {"scope", "internet"}, {"sent_mb", 0.0}, {"up_kbps", 1.5}}));
  EXPECT_EQ(answer["remotes"][1]["country"], "Germany");
  EXPECT_EQ(answer["remotes"][1]["scope"], "local");
  EXPECT_EQ(answer["remotes"][1]["host"], nullptr);
  EXPECT_EQ(answer["remotes"][1]["down_kbps"], 1.5);

  // The list is the same as before, so the third argument alone makes the difference: the rates
  // and volumes are left out, not written as zero, and the note says why.
  const Json counted_not = write_app_connections("Firefox", listed, false);
  EXPECT_EQ(counted_not["note"], kTcpOnlyNote);
  EXPECT_FALSE(counted_not["remotes"][0].contains("down_kbps"));
  EXPECT_FALSE(counted_not["remotes"][0].contains("sent_mb"));

  EXPECT_EQ(write_app_connections("Firefox", connections::ConnectionsUnsupported{"Not readable."}),
            (Json{{"app", "Firefox"}, {"available", false}, {"reason", "Not readable."}}));
}

TEST(ConnectionTools, SitesSumTheirTabsProcessesOncePerTab) {
  collectors::AppEntry browser;
  browser.name = "Firefox";
  collectors::ProcessRow shared;
  shared.pid = 10;
  shared.cpu_percent = 2.5f;
  shared.memory_bytes = 1'048'576;
  collectors::ProcessRow own;
  own.pid = 11;
  own.cpu_percent = 10.0f;
  browser.processes = {shared, own};
  auto tab = [](std::string site, std::vector<std::uint32_t> pids, bool audible = false) {
    collectors::TabRow row;
    row.site = std::move(site);
    row.pids = std::move(pids);
    row.audible = audible;
    // The title is set so that the last check of this test has something to find if titles ever
    // got into the answer.
    row.title = "A private title";
    return row;
  };
  // Process 10 serves both example.com tabs and is counted once for each: 2 × 2.5 gives 5.0
  // percent and 2 × 1 MB gives 2.0. Process 99 is not among the browser's processes and adds
  // nothing. One audible tab is enough for the whole site to count as playing sound.
  const Json answer = write_browser_sites(
      browser, {tab("a.example.com", {10}), tab("b.example.com", {10, 99}, true), tab("video.org", {11})});
  EXPECT_EQ(answer, (Json{{"browser", "Firefox"},
                          {"sites",
                           {{{"cpu_pct", 10.0}, {"memory_mb", 0.0}, {"playing_sound", false}, {"site", "video.org"},
                             {"tabs", 1}},
                            {{"cpu_pct", 5.0}, {"memory_mb", 2.0}, {"playing_sound", true}, {"site", "example.com"},
                             {"tabs", 2}}}}}));
  EXPECT_EQ(answer_preview_text(answer).find("title"), std::string::npos);
}

// The times are made up, so nothing sleeps. At six seconds the first request is six seconds old
// and the second four, and the app must still be wanted, listed once.
TEST(ConnectionTools, AskingKeepsTheAppWanted) {
  collectors::Wanted wanted;
  const Clock::Monotonic now{};
  want_app_detail(wanted, "org.mozilla.firefox", now);
  want_app_detail(wanted, "org.mozilla.firefox", now + std::chrono::seconds(2));
  EXPECT_EQ(collectors::wanted_apps(wanted, now + std::chrono::seconds(6)),
            (std::set<std::string>{"org.mozilla.firefox"}));
}

}  // namespace
}  // namespace vantrel::mcp_server
