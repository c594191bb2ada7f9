/*
 * Checks how address text is parsed and judged public or not, in three ways: against a fixed
 * table, against the ranges ipaddr.js reports through node, and against the addresses this machine
 * holds. Text goes through parse_ip to an address value, which in_public_range judges by range
 * alone. is_public_address is the stricter verdict, because it must also refuse an address that
 * belongs to one of this machine's interfaces.
 */
#include "base/net_address.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <map>
#include <string>
#include <vector>

#include "support/web_peers.hpp"

namespace vantrel::net {
namespace {

TEST(NetAddress, PublicAndNotPublicRanges) {
  struct Case {
    std::string address;
    bool in_public_range;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", false},          {"127.0.0.1", false},         {"127.255.255.254", false},
      {"10.1.2.3", false},         {"172.16.0.1", false},        {"172.31.255.255", false},
      {"172.15.255.255", true},    {"172.32.0.1", true},         {"192.168.1.1", false},
      {"192.169.0.1", true},       {"100.64.0.1", false},        {"100.127.255.255", false},
      {"100.63.255.255", true},    {"100.128.0.1", true},        {"169.254.169.254", false},
      {"224.0.0.1", false},        {"239.255.255.250", false},   {"240.0.0.1", false},
      {"255.255.255.255", false},  {"8.8.8.8", true},            {"203.0.113.7", false},
      {"192.88.99.1", false},      {"198.19.0.1", false},        {"192.0.2.1", false},
      {"::", false},               {"::1", false},               {"[::1]", false},
      {"fe80::1", false},          {"febf::1", false},           {"fec0::1", false},
      {"fc00::1", false},          {"fdff:ffff::1", false},      {"ff02::1", false},
      {"2606:4700::1111", true},   {"fe00::1", true},
      // IPv6 forms that reach an IPv4 address are judged by it.
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},   {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},      {"::8.8.8.8", false},         {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:192.168.0.1", false}, {"::ffff:0:8.8.8.8", true},
      {"64:ff9b::127.0.0.1", false},   {"64:ff9b::7f00:1", false},  {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::169.254.169.254", false}, {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:1::8.8.8.8", false},   {"64:ff9b:1:ffff::1", false},  // local-use NAT64
      {"64:ff9b:2::8.8.8.8", true},
      {"2002:7f00:1::1", false},       {"2002:808:808::1", true},    {"2001:0:4136:e378::1", false},
      {"100::1", false},               {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.address);
    // Fatal, because the next line dereferences the result and an empty optional has no value to
    // read.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(in_public_range(*ip), c.in_public_range) << c.address;
    // The implication runs one way only. An address outside the public ranges can't be public, but
    // one inside them may still belong to this machine, so nothing is claimed about
    // is_public_address for those rows.
    if (!c.in_public_range) {
      EXPECT_FALSE(is_public_address(*ip)) << c.address;
    }
  }
  // Only literal addresses parse; a host name gives an empty result and isn't looked up.
  EXPECT_EQ(parse_ip("localhost"), std::nullopt);
  // A mapped address prints as the plain IPv4 address it holds, while a NAT64 one keeps its IPv6
  // text and loses only the brackets.
  EXPECT_EQ(address_text(*parse_ip("::ffff:10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(address_text(*parse_ip("[64:ff9b::a00:1]")), "64:ff9b::a00:1");
}

// ipaddr.js calls an address "unicast" when it is in none of the special
// ranges it knows. We agree but for these, on purpose.
TEST(NetAddress, RangesAgreeWithIpaddrJsButForTheListedDifferences) {
  // A missing install fails the test rather than skipping it, so the comparison can't quietly go
  // unrun.
  ASSERT_TRUE(testing::web_peers_installed()) << "tests/web/node_modules is missing; run scripts/bootstrap";
  // Only the keys are looked up below; the texts tell the reader why the two verdicts are
  // opposite.
  const std::map<std::string, std::string> intended = {
      // Anycast services that are really out on the internet (AS112, AMT).
      {"192.175.48.1", "as112 is public"},
      {"192.31.196.1", "as112 is public"},
      {"192.52.193.1", "amt is public"},
      // A translated address reaches its IPv4 address: judged by it.
      {"::ffff:8.8.8.8", "mapped public"},
      {"::ffff:0:8.8.8.8", "SIIT public"},
      {"64:ff9b::808:808", "NAT64 public"},
      {"2002:808:808::1", "6to4 public"},
      // The deprecated IPv4-compatible form is refused whole.
      {"::2", "::/96 refused"},
      {"::a00:1", "::/96 refused"},
      // ipaddr.js reserves all of 2001::/23 and a few newer prefixes; only
      // Teredo and documentation are refused here.
      {"2001:1::1", "2001::/23 is public here"},
      {"2001:2::1", "benchmarking v6 is public here"},
      {"2001:3::1", "amt v6 is public here"},
      {"2001:4:112::1", "as112 v6 is public here"},
      {"2001:10::1", "orchid is public here"},
      {"2001:20::1", "orchid2 is public here"},
      {"2001:30::1", "drip is public here"},
      {"2001:100::1", "2001::/23 is public here"},
      {"3fff::1", "new documentation prefix is public here"},
      {"5f00::1", "segment routing is public here"},
      {"2620:4f:8000::1", "as112 v6 is public here"},
  };
  std::vector<std::string> addresses = {
      "0.0.0.0",       "0.1.2.3",        "10.0.0.1",         "10.255.255.255",  "100.63.255.255", "100.64.0.1",
      "100.127.255.255", "100.128.0.0",  "127.0.0.1",        "127.1.2.3",       "169.254.1.1",    "172.15.0.1",
      "172.16.0.1",    "172.31.255.255", "172.32.0.1",       "192.0.0.1",       "192.0.1.1",      "192.0.2.7",
      "192.88.99.1",   "192.88.100.1",   "192.168.0.1",      "192.169.0.1",     "198.17.255.255", "198.18.0.1",
      "198.19.255.255", "198.20.0.1",    "198.51.100.1",     "203.0.113.1",     "203.0.114.1",    "224.0.0.1",
      "239.255.255.255", "240.0.0.1",    "255.255.255.255",  "8.8.8.8",         "1.1.1.1",        "93.184.216.34",
      "::",            "::1",            "::2",              "fe80::1",         "febf::1",        "fec0::1",
      "fc00::1",       "fd12:3456::1",   "ff02::1",          "100::1",          "100:0:0:1::1",   "2001::1",
      "2001:0:ffff::1", "2001:db8::1",   "2002:a00:1::1",    "2002:7f00:1::1",  "::ffff:127.0.0.1", "::ffff:0:10.0.0.1",
      "64:ff9b::7f00:1", "64:ff9b:1::808:808", "2606:4700::1111", "2a00:1450::1", "fe00::1",
  };
  // Adding the keys makes sure that each listed difference is itself tested. "::2" is in both
  // lists and is simply checked twice.
  for (const auto& [address, why] : intended) addresses.push_back(address);
  auto ranges = testing::ipaddr_ranges(addresses);
  ASSERT_TRUE(ranges) << "node failed";
  // Answers are paired with addresses by index, so the counts must match before the loop.
  ASSERT_EQ(ranges->size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto ip = parse_ip(addresses[i]);
    ASSERT_TRUE(ip) << addresses[i];
    const bool theirs = (*ranges)[i] == "unicast";
    const bool differs = intended.count(addresses[i]) > 0;
    EXPECT_EQ(in_public_range(*ip), differs ? !theirs : theirs) << addresses[i] << " (" << (*ranges)[i] << ")";
  }
}

// Holds whatever range an interface address lies in, so a machine with a globally routable address
// is covered too.
TEST(NetAddress, ThisMachinesOwnAddressesAreNeverPublic) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // The system's list also has entries that aren't IP, such as link-layer ones on Linux; those
    // without an endpoint are passed over.
    if (auto endpoint = endpoint_of(it->ifa_addr)) {
      EXPECT_TRUE(is_interface_address(endpoint->ip)) << address_text(endpoint->ip);
      EXPECT_FALSE(is_public_address(endpoint->ip)) << address_text(endpoint->ip);
    }
  }
  // The list is allocated by getifaddrs and must be freed here. The checks in the loop are
  // non-fatal, so a failed one still reaches this line.
  freeifaddrs(list);
}

}  // namespace
}  // namespace vantrel::net
