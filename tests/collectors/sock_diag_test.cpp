/*
 * Tests socket statistics at three levels: the collector over a fake source and clock, the parser
 * over netlink messages built by hand, and the real kernel source over loopback connections. In
 * the collector tests the fake's sockets and holders go through collect() and come out as
 * connections and as rates per process. The collector remembers earlier calls, so the order of
 * collect(), clock steps and changes to the fake is part of each test. The mapping from a
 * collector's result to the status shown for per-app network is checked as well.
 */
#include "collectors/sock_diag.hpp"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/files.hpp"
#include "support/fake_clock.hpp"
#include "support/ip_literals.hpp"

namespace vantrel::collectors {
namespace {

using connections::IpAddress;

// The uid the collector under test is built for, and the default owner of the sockets made here. A
// socket with another uid counts as somebody else's.
constexpr std::uint32_t kUs = 1000;

using testing::ip;

// Gives the collector whatever the test puts in its public fields, and records how often and for
// which inodes it was asked for owners.
class FakeSockets final : public SocketSource {
 public:
  // A set failure wins over the sockets and repeats on every dump until the test resets it.
  std::expected<std::vector<SocketSample>, NetCollectError> dump() override {
    if (failure) return std::unexpected(*failure);
    return sockets;
  }
  // An inode without a holder is left out of the answer, not given pid 0. asked grows over all
  // calls, so a test that wants to see just the next scan clears it first.
  std::unordered_map<std::uint32_t, std::uint32_t> owners(const std::unordered_set<std::uint32_t>& inodes) override {
    ++scans;
    asked.insert(inodes.begin(), inodes.end());
    std::unordered_map<std::uint32_t, std::uint32_t> found;
    for (auto inode : inodes) {
      if (auto it = holders.find(inode); it != holders.end()) found.emplace(inode, it->second);
    }
    return found;
  }

  std::vector<SocketSample> sockets;
  std::unordered_map<std::uint32_t, std::uint32_t> holders;
  std::optional<NetCollectError> failure;
  int scans = 0;
  std::unordered_set<std::uint32_t> asked;
};

// The cookie and inode stand for one socket: tests keep both the same from dump to dump and change
// only the byte counts. The values below follow the member order of SocketSample.
SocketSample socket_of(std::uint64_t cookie, std::uint32_t inode, const char* remote, std::uint64_t in,
                       std::uint64_t out, std::uint32_t uid = kUs, std::uint16_t port = 443) {
  return SocketSample{cookie, inode, uid, ip(remote), port, in, out};
}

class SockDiagCollectorTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before the move, which empties source. The collector owns the fake
  // from then on, so fake_ is valid only as long as collector_ lives.
  SockDiagCollectorTest() {
    auto source = std::make_unique<FakeSockets>();
    fake_ = source.get();
    collector_ = std::make_unique<SockDiagCollector>(std::move(source), clock_, kUs);
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure
  // the test goes on with an empty sample.
  NetSample collect() {
    auto sample = collector_->collect();
    EXPECT_TRUE(sample);
    return sample ? *sample : NetSample{};
  }

  // Declared before collector_ and so destroyed after it.
  testing::FakeClock clock_;
  FakeSockets* fake_ = nullptr;
  std::unique_ptr<SockDiagCollector> collector_;
};

TEST_F(SockDiagCollectorTest, RatesComeFromEachSocketsGrowth) {
  // Sockets 11 and 12 share pid 100, so its rate has to be a sum, while 13 stands alone.
  fake_->holders = {{11, 100}, {12, 100}, {13, 200}};
  fake_->sockets = {socket_of(1, 11, "203.0.113.5", 1000, 10), socket_of(2, 12, "2001:db8::7", 0, 0),
                    socket_of(3, 13, "198.51.100.9", 5000, 0)};
  auto first = collect();
  // The first call is the base: no process rates yet, no connection rates.
  EXPECT_TRUE(first.process_rates.empty());
  EXPECT_TRUE(first.tcp_only);
  ASSERT_EQ(first.connections.size(), 3u);
  EXPECT_EQ(first.connections[0].bytes_in, 1000u);
  EXPECT_EQ(first.connections[0].rx_bps, 0u);

  // Two seconds, not one, so that a rate that forgot to divide by the elapsed time would show.
  clock_.advance(std::chrono::seconds(2));
  fake_->sockets = {socket_of(1, 11, "203.0.113.5", 5001, 10), socket_of(2, 12, "2001:db8::7", 400, 2000),
                    socket_of(3, 13, "198.51.100.9", 4000, 0)};
  auto second = collect();
  // pid 100: (4001 + 400) / 2 s; sent 2000 / 2 s. A counter that went down gives 0.
  EXPECT_EQ(second.process_rates.at(100), (NetRate{2201, 1000}));
  // Socket 3 fell from 5000 to 4000. An unsigned subtraction would wrap to a huge number here; the
  // growth has to count as 0, and the process still keeps its entry.
  EXPECT_EQ(second.process_rates.at(200), (NetRate{0, 0}));
  ASSERT_EQ(second.connections.size(), 3u);
  const auto& c = second.connections[0];
  EXPECT_EQ(c.rx_bps, 2001u);  // 2000.5 rounds away from zero
  EXPECT_EQ(c.tx_bps, 0u);
  EXPECT_EQ(c.pid, 100u);
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(net::address_text(c.remote), "203.0.113.5");
  EXPECT_EQ(c.protocol, Protocol::tcp);
  EXPECT_EQ(net::address_text(second.connections[1].remote), "2001:db8::7");
}

TEST_F(SockDiagCollectorTest, AClosedSocketTakesNothingAwayAndANewOneCountsWhole) {
  fake_->holders = {{11, 100}, {12, 100}, {13, 100}};
  fake_->sockets = {socket_of(1, 11, "203.0.113.5", 10'000, 0), socket_of(2, 12, "203.0.113.6", 90'000, 0)};
  collect();
  clock_.advance(std::chrono::seconds(1));
  // Socket 2 closed with 90 kB behind it; socket 3 opened and got 3 kB.
  fake_->sockets = {socket_of(1, 11, "203.0.113.5", 11'000, 0), socket_of(3, 13, "203.0.113.7", 3'000, 0)};
  auto sample = collect();
  // Socket 1 grew by 1000 and socket 3 counts its whole 3000, so 4000 in one second. Growth must
  // be worked out per socket: the sums over the process went from 100'000 down to 14'000, which
  // would give no rate at all.
  EXPECT_EQ(sample.process_rates.at(100).rx_bps, 4000u);
  ASSERT_EQ(sample.connections.size(), 2u);
  EXPECT_EQ(sample.connections[1].rx_bps, 3000u);
}

TEST_F(SockDiagCollectorTest, CountsOnlyOurSocketsToOtherComputers) {
  // Every inode but 0 has a holder, so a socket missing from the result was dropped for its
  // address or uid and not for want of a process.
  fake_->holders = {{11, 100}, {12, 100}, {13, 100}, {14, 100}, {15, 100}, {16, 100}, {17, 100}};
  fake_->sockets = {
      socket_of(1, 11, "203.0.113.5", 0, 0),
      socket_of(2, 12, "127.0.0.1", 0, 0),
      socket_of(3, 13, "::1", 0, 0),
      socket_of(4, 14, "::ffff:127.0.0.9", 0, 0),
      socket_of(5, 15, "203.0.113.5", 0, 0, 65534),
      socket_of(6, 16, "0.0.0.0", 0, 0),
      socket_of(7, 0, "203.0.113.8", 0, 0),
      socket_of(8, 17, "::ffff:198.51.100.1", 0, 0),
  };
  auto sample = collect();
  ASSERT_EQ(sample.connections.size(), 2u);
  EXPECT_EQ(net::address_text(sample.connections[0].remote), "203.0.113.5");
  // An IPv4-mapped remote is the IPv4 address.
  EXPECT_FALSE(sample.connections[1].remote.v6);
  EXPECT_EQ(net::address_text(sample.connections[1].remote), "198.51.100.1");
  // Only the two kept inodes were asked for, so the choice of sockets comes before the search for
  // owners.
  EXPECT_EQ(fake_->asked, (std::unordered_set<std::uint32_t>{11, 17}));
}

TEST_F(SockDiagCollectorTest, LooksForEachSocketsProcessOnce) {
  // 13 belongs to no process of ours; the source answers 12 with its lowest holder.
  fake_->holders = {{11, 100}, {12, 300}};
  fake_->sockets = {socket_of(1, 11, "203.0.113.5", 0, 0), socket_of(2, 12, "203.0.113.5", 0, 0),
                    socket_of(3, 13, "203.0.113.5", 0, 0)};
  collect();
  collect();
  collect();
  // One scan for three calls means that the miss for 13 is remembered like the hits. Otherwise a
  // socket without a known process would cause a new scan on every call.
  EXPECT_EQ(fake_->scans, 1);
  // A new socket sends the collector looking again, for it alone.
  fake_->asked.clear();
  fake_->holders[14] = 100;
  fake_->sockets.push_back(socket_of(4, 14, "203.0.113.6", 0, 0));
  auto sample = collect();
  EXPECT_EQ(fake_->scans, 2);
  EXPECT_EQ(fake_->asked, (std::unordered_set<std::uint32_t>{14}));
  std::vector<std::uint32_t> pids;
  for (const auto& c : sample.connections) pids.push_back(c.pid);
  // Four sockets but three rows: the one with inode 13 has no owner and gives no connection.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{100, 300, 100}));
}

TEST_F(SockDiagCollectorTest, AFailureKeepsTheBaseForTheNextSuccess) {
  fake_->holders = {{11, 100}};
  fake_->sockets = {socket_of(1, 11, "203.0.113.5", 0, 0)};
  collect();
  clock_.advance(std::chrono::seconds(1));
  fake_->failure = NetCollectError{NetCollectError::Kind::error, kSocketStatsTimedOut};
  // Calls the collector directly, since the fixture's collect() treats a failure as a failed test.
  auto failed = collector_->collect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "socket statistics timed out");
  clock_.advance(std::chrono::seconds(1));
  fake_->failure.reset();
  fake_->sockets = {socket_of(1, 11, "203.0.113.5", 6000, 0)};
  // 6000 bytes over the two seconds since the first call give 3000. Had the failed call moved the
  // base time, the result would be 6000; had it dropped the base, there would be no rate.
  EXPECT_EQ(collect().process_rates.at(100).rx_bps, 3000u);
}

TEST(PerAppNetStatus, FromTheCollectorsAnswer) {
  using Kind = NetCollectError::Kind;
  using Result = std::expected<NetSample, NetCollectError>;
  // A sample without any connections is still a success: having nothing to list isn't an error.
  EXPECT_EQ(per_app_net_status(Result(NetSample{})), PerAppNetStatus(NetStatusOk{}));
  EXPECT_EQ(per_app_net_status(Result(std::unexpected(NetCollectError{Kind::unsupported, kSocketStatsUnsupported}))),
            PerAppNetStatus(NetStatusUnsupported{"socket statistics are not available on this system"}));
  EXPECT_EQ(per_app_net_status(Result(std::unexpected(NetCollectError{Kind::helper_required, "helper"}))),
            PerAppNetStatus(NetStatusHelperRequired{"helper"}));
  EXPECT_EQ(per_app_net_status(Result(std::unexpected(NetCollectError{Kind::error, kSocketStatsCut}))),
            PerAppNetStatus(NetStatusError{"per-app network is temporarily unavailable"}));
}

// Netlink messages as the kernel lays them out.
class Reply {
 public:
  // Appends one socket as the kernel describes it: an inet_diag_msg, then an INET_DIAG_INFO
  // attribute that holds a tcp_info. The port is stored in network byte order, and an IPv4 address
  // fills only the first 4 of the 16 address bytes.
  Reply& socket(int family, const std::uint8_t* remote, std::uint16_t port, std::uint32_t inode, std::uint64_t in,
                std::uint64_t acked) {
    inet_diag_msg msg{};
    msg.idiag_family = static_cast<__u8>(family);
    msg.id.idiag_dport = htons(port);
    std::memcpy(msg.id.idiag_dst, remote, family == AF_INET ? 4 : 16);
    // The kernel's cookie is two 32-bit halves. Only the low one is set here, so inode 7 gives
    // cookie 70.
    msg.id.idiag_cookie[0] = inode * 10;
    msg.idiag_inode = inode;
    msg.idiag_uid = kUs;
    tcp_info info{};
    info.tcpi_bytes_received = in;
    info.tcpi_bytes_acked = acked;
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof msg) + RTA_SPACE(sizeof info));
    std::memcpy(body.data(), &msg, sizeof msg);
    // The attribute's length covers its own header and the data but not the padding behind them,
    // which RTA_SPACE already added to the body.
    rtattr attr{static_cast<unsigned short>(RTA_LENGTH(sizeof info)), INET_DIAG_INFO};
    std::memcpy(body.data() + NLMSG_ALIGN(sizeof msg), &attr, sizeof attr);
    // RTA_LENGTH(0) is the aligned size of the attribute header, and so the offset at which its
    // data begins.
    std::memcpy(body.data() + NLMSG_ALIGN(sizeof msg) + RTA_LENGTH(0), &info, sizeof info);
    return message(SOCK_DIAG_BY_FAMILY, body);
  }
  // nlmsg_len leaves out the padding, but the buffer grows with it, so the next message starts on
  // a 4-byte boundary. A 5-byte body gives a length of 21 and takes 24 bytes.
  Reply& message(std::uint16_t type, const std::vector<std::uint8_t>& body) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(body.size()));
    header.nlmsg_type = type;
    // An offset and not a pointer, because resize can move the buffer.
    auto at = bytes.size();
    bytes.resize(at + NLMSG_SPACE(body.size()));
    std::memcpy(bytes.data() + at, &header, sizeof header);
    std::memcpy(bytes.data() + at + NLMSG_HDRLEN, body.data(), body.size());
    return *this;
  }
  // The kernel sends errno values negated, so ENOENT goes in as -ENOENT and the parser is expected
  // to hand back the positive number.
  Reply& error(int err) {
    nlmsgerr e{};
    e.error = -err;
    std::vector<std::uint8_t> body(sizeof e);
    std::memcpy(body.data(), &e, sizeof e);
    return message(NLMSG_ERROR, body);
  }
  // The end of a dump carries an int, here zero.
  Reply& done() { return message(NLMSG_DONE, std::vector<std::uint8_t>(sizeof(int))); }

  std::vector<std::uint8_t> bytes;
};

TEST(SockDiagReply, ReadsSocketsToTheEnd) {
  const std::uint8_t v4[4] = {203, 0, 113, 5};
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Reply reply;
  // Both messages are in one buffer, as one read from a netlink socket can return several.
  reply.socket(AF_INET, v4, 443, 7, 1000, 20).socket(AF_INET6, v6, 8000, 8, 5, 6);
  std::vector<SocketSample> out;
  // No end message has come yet, so the answer is more: the caller has to keep reading. The end
  // arrives below in a buffer of its own.
  EXPECT_EQ(parse_sock_diag_reply(reply.bytes, out), DumpProgress::more);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(net::address_text(out[0].remote), "203.0.113.5");
  EXPECT_EQ(out[0].remote_port, 443);
  EXPECT_EQ(out[0].inode, 7u);
  EXPECT_EQ(out[0].cookie, 70u);
  EXPECT_EQ(out[0].uid, kUs);
  EXPECT_EQ(out[0].bytes_received, 1000u);
  EXPECT_EQ(out[0].bytes_acked, 20u);
  EXPECT_EQ(net::address_text(out[1].remote), "2001:db8::1");
  EXPECT_EQ(out[1].remote_port, 8000);

  Reply end;
  end.done();
  EXPECT_EQ(parse_sock_diag_reply(end.bytes, out), DumpProgress::done);
}

TEST(SockDiagReply, ACutMessageOrAnErrorIsAFault) {
  const std::uint8_t v4[4] = {203, 0, 113, 5};
  Reply reply;
  reply.socket(AF_INET, v4, 443, 7, 1000, 20);
  std::vector<SocketSample> out;
  // Padding is at most 3 bytes, so taking off 8 cuts into the message itself, and its header now
  // claims more than the buffer holds. cut is only a view and needs reply to stay alive.
  auto cut = std::span(reply.bytes).first(reply.bytes.size() - 8);
  auto fault = parse_sock_diag_reply(cut, out);
  ASSERT_FALSE(fault);
  // Zero means that the reply was malformed and the kernel reported no error number of its own.
  EXPECT_EQ(fault.error().error, 0);

  Reply refused;
  refused.error(ENOENT);
  fault = parse_sock_diag_reply(refused.bytes, out);
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().error, ENOENT);
}

// Both ends of one loopback connection, and its listener.
struct LoopbackConnection {
  // The descriptors stay open as long as this object does, which keeps the sockets in the kernel's
  // table and under this process.
  UniqueFd listener;
  UniqueFd client;
  UniqueFd server;
  std::uint16_t port = 0;
};

// Binds to port 0, so the kernel picks a free port and tests can't collide. Empty if a step fails,
// for example when the system has no IPv6 loopback.
std::optional<LoopbackConnection> loopback_connection(int family) {
  LoopbackConnection c;
  c.listener = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  }
  auto* any = reinterpret_cast<sockaddr*>(&address);
  // getsockname writes the chosen port back into the same storage, which connect then uses as its
  // target.
  if (!c.listener.valid() || ::bind(c.listener.get(), any, size) != 0 || ::listen(c.listener.get(), 1) != 0 ||
      ::getsockname(c.listener.get(), any, &size) != 0) {
    return std::nullopt;
  }
  c.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  c.client = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can do both ends because the kernel completes the handshake for a listening socket
  // before accept is called.
  if (!c.client.valid() || ::connect(c.client.get(), any, size) != 0) return std::nullopt;
  c.server = UniqueFd(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!c.server.valid()) return std::nullopt;
  char data[5] = {'h', 'e', 'l', 'l', 'o'};
  // Reading the bytes at the server's end makes sure that they have arrived before a test looks at
  // the counters.
  if (::write(c.client.get(), data, sizeof data) != 5 || ::read(c.server.get(), data, sizeof data) != 5) {
    return std::nullopt;
  }
  return c;
}

// For a socket, fstat gives the same inode number that the kernel's socket dump reports, which is
// how a test finds its own sockets among all the others.
std::uint32_t inode_of(const UniqueFd& fd) {
  struct stat st {};
  ::fstat(fd.get(), &st);
  return static_cast<std::uint32_t>(st.st_ino);
}

// The kernel's own table: one dump lists the connections of both families,
// each socket once, with its bytes; the next dump on the kept socket alike.
TEST(KernelSockets, OneDumpListsConnectionsOfBothFamilies) {
  auto v4 = loopback_connection(AF_INET);
  auto v6 = loopback_connection(AF_INET6);
  ASSERT_TRUE(v4);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  auto source = kernel_socket_source();
  for (int round = 0; round < 2; ++round) {
    auto dumped = source->dump();
    ASSERT_TRUE(dumped) << dumped.error().text;
    for (const auto* c : {&*v4, &*v6}) {
      const bool is_v4 = c == &*v4;
      for (const UniqueFd* end : {&c->client, &c->server}) {
        const std::uint32_t inode = inode_of(*end);
        const auto found = std::count_if(dumped->begin(), dumped->end(), [&](const SocketSample& s) { return s.inode == inode; });
        // Exactly one: a socket listed twice would have its bytes counted twice in a process's
        // rate.
        ASSERT_EQ(found, 1) << (is_v4 ? "IPv4" : "IPv6") << " round " << round;
        const SocketSample& s =
            *std::find_if(dumped->begin(), dumped->end(), [&](const SocketSample& s) { return s.inode == inode; });
        // The source lists loopback sockets; leaving them out is the collector's work. Both ends
        // have the loopback address as their remote.
        EXPECT_EQ(s.remote, ip(is_v4 ? "127.0.0.1" : "::1"));
        EXPECT_EQ(s.uid, ::geteuid());
        // The client's remote port is the listener's, which is known. The server's end sees a port
        // the kernel chose for the client, so its received bytes are checked instead: the 5 of
        // "hello".
        if (end == &c->client) {
          EXPECT_EQ(s.remote_port, c->port);
        } else {
          EXPECT_EQ(s.bytes_received, 5u);
        }
      }
    }
  }
}

TEST(KernelSockets, EachSocketsOwnerIsTheProcessHoldingIt) {
  auto c = loopback_connection(AF_INET);
  ASSERT_TRUE(c);
  const std::uint32_t client = inode_of(c->client), server = inode_of(c->server);
  const auto own = static_cast<std::uint32_t>(::getpid());
  // This process holds both ends, so both map to its pid. The third inode is one that no
  // descriptor here has, and it must be missing from the answer, not mapped to some default.
  EXPECT_EQ(kernel_socket_source()->owners({client, server, 0xFFFFFFF0u}),
            (std::unordered_map<std::uint32_t, std::uint32_t>{{client, own}, {server, own}}));
}

}  // namespace
}  // namespace vantrel::collectors
