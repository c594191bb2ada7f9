#include "base/net_address.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <string>
#include <vector>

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
      {"255.255.255.255", false},  {"8.8.8.8", true},            {"203.0.113.7", true},
      {"::", false},               {"::1", false},               {"[::1]", false},
      {"fe80::1", false},          {"febf::1", false},           {"fec0::1", false},
      {"fc00::1", false},          {"fdff:ffff::1", false},      {"ff02::1", false},
      {"2606:4700::1111", true},   {"fe00::1", true},
      // IPv6 forms that reach an IPv4 address are judged by it.
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},   {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},      {"::8.8.8.8", true},          {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:192.168.0.1", false}, {"::ffff:0:8.8.8.8", true},
      {"64:ff9b::127.0.0.1", false},   {"64:ff9b::7f00:1", false},  {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::169.254.169.254", false}, {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:1::8.8.8.8", false},   {"64:ff9b:1:ffff::1", false},  // local-use NAT64
      {"64:ff9b:2::8.8.8.8", true},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(in_public_range(*ip), c.in_public_range) << c.address;
    if (!c.in_public_range) EXPECT_FALSE(is_public_address(*ip)) << c.address;
  }
  EXPECT_EQ(parse_ip("localhost"), std::nullopt);
  EXPECT_EQ(address_text(*parse_ip("::ffff:10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(address_text(*parse_ip("[64:ff9b::a00:1]")), "64:ff9b::a00:1");
}

TEST(NetAddress, ThisMachinesOwnAddressesAreNeverPublic) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (auto endpoint = endpoint_of(it->ifa_addr)) {
      EXPECT_TRUE(is_interface_address(endpoint->ip)) << address_text(endpoint->ip);
      EXPECT_FALSE(is_public_address(endpoint->ip)) << address_text(endpoint->ip);
    }
  }
  freeifaddrs(list);
}

}  // namespace
}  // namespace vantrel::net
