// The collector against the kernel: a web server and clients in two network
// namespaces joined by a veth pair, so nothing leaves the computer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "collectors/sock_diag.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::collectors {
namespace {

using testing::ChildProcess;
using testing::run_command;

constexpr char kServer[] = "10.218.0.1";
// A second link, unshaped, for the download that must not be counted.
constexpr char kOtherServer[] = "10.218.1.1";
// 512000 bytes a second, the same as the link's 4096 kbit: 4096000 / 8. The test accepts 20
// percent either way, so 409600 to 614400.
constexpr double kLimit = 500 * 1024;  // curl's 500k

// Two namespaces and the veth pair between them, deleted with the object.
class TestNetworks {
 public:
  // The pid in the names keeps two test processes running at once from taking each other's
  // namespaces.
  TestNetworks()
      : server_("vt18s" + std::to_string(::getpid())), client_("vt18c" + std::to_string(::getpid())) {
    // The commands are joined with &&, so the first that fails stops the rest and leaves ok_
    // false. The rate limit sits on the server's end because tc shapes what an interface sends,
    // and the download is sent from there.
    ok_ = run(fmt::format("ip netns add {0} && ip netns add {1} && "
                          "ip -n {0} link add vs type veth peer name vc netns {1} && "
                          "ip -n {0} addr add {2}/24 dev vs && ip -n {0} link set vs up && ip -n {0} link set lo up && "
                          "ip -n {1} addr add 10.218.0.2/24 dev vc && ip -n {1} link set vc up && "
                          "ip -n {1} link set lo up && "
                          "ip -n {0} link add vs2 type veth peer name vc2 netns {1} && "
                          "ip -n {0} addr add {3}/24 dev vs2 && ip -n {0} link set vs2 up && "
                          "ip -n {1} addr add 10.218.1.2/24 dev vc2 && ip -n {1} link set vc2 up && "
                          // curl keeps its limit over 3-second windows and reads in bursts
                          // between; the link carries the same rate, so every second does.
                          "ip netns exec {0} tc qdisc add dev vs root tbf rate 4096kbit burst 16kb latency 200ms",
                          server_, client_, kServer, kOtherServer));
  }
  // Runs after a failed setup too, when a namespace may be missing, so the results are ignored.
  // Deleting a namespace takes its veth ends along, and each end takes its peer.
  ~TestNetworks() {
    run("ip netns del " + server_);
    run("ip netns del " + client_);
  }
  bool ok() const { return ok_; }
  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }

 private:
  static bool run(const std::string& command) { return run_command(command + " 2>&1").has_value(); }

  std::string server_;
  std::string client_;
  bool ok_ = false;
};

// Empty if the server can't be started or its first line can't be read. With -u Python doesn't
// buffer its output; otherwise the line could stay in the buffer while the server runs, and
// read_line would wait for it.
std::optional<ChildProcess> web_server(const std::string& ns, const std::string& address, int port,
                                       const std::filesystem::path& folder) {
  auto server = ChildProcess::start({"ip", "netns", "exec", ns, "/usr/bin/python3", "-u", "-m", "http.server",
                                     std::to_string(port), "--bind", address, "--directory", folder.string()});
  // It says so once it listens.
  if (!server || !server->read_line()) return std::nullopt;
  return server;
}

// ip netns exec and setpriv both replace themselves with the command they are given, so the pid of
// the started process ends up as curl's own. The test relies on this when it looks up rates by
// pid.
std::optional<ChildProcess> slow_download(const std::string& ns, const std::string& url, bool as_nobody = false) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns};
  if (as_nobody) argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  argv.insert(argv.end(), {"curl", "-s", "-o", "/dev/null", "--limit-rate", "500k", url});
  return ChildProcess::start(argv);
}

// What the kernel reports that the collector must leave out.
struct Present {
  // Without these two, the checks that a download isn't counted would also pass if that download
  // had never run.
  bool nobody = false;
  bool loopback = false;
};

// What one collect() call gave. An empty curl_rx means there was no rate for curl's pid; failure
// holds the error text when the call failed.
struct Seen {
  std::optional<std::uint64_t> curl_rx;
  bool port_8000 = false;
  bool loopback_counted = false;
  bool nobody_counted = false;
  std::string failure;
};

TEST(SockDiagCollector, MeasuresADownloadInANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  testing::TempDir dir;
  {
    std::ofstream big(dir.path() / "big", std::ios::binary);
    // 24 MiB at 512000 bytes a second last about 49 seconds, well beyond the five or so seconds of
    // sampling. The block closes the file, and so flushes it, before a server can read it.
    big << std::string(24 << 20, 'x');
  }
  TestNetworks nets;
  ASSERT_TRUE(nets.ok());
  auto server = web_server(nets.server(), kServer, 8000, dir.path());
  auto other_server = web_server(nets.server(), kOtherServer, 8000, dir.path());
  auto local_server = web_server(nets.client(), "127.0.0.1", 8001, dir.path());
  ASSERT_TRUE(server && other_server && local_server);
  auto curl = slow_download(nets.client(), fmt::format("http://{}:8000/big", kServer));
  auto loopback = slow_download(nets.client(), "http://127.0.0.1:8001/big");
  // Runs as uid 65534 while the collector is built for root, and uses the second link so that it
  // takes no share of the first one's limited rate.
  auto nobody = slow_download(nets.client(), fmt::format("http://{}:8000/big", kOtherServer), true);
  ASSERT_TRUE(curl && loopback && nobody);

  // The collector reads the client namespace's sockets from a thread that lives there.
  std::vector<Seen> calls;
  Present present;
  // setns moves only the calling thread, so the test's main thread stays in its own namespace.
  // calls and present need no lock: the main thread reads them after the join.
  std::thread inside([&] {
    Seen setup;
    int ns = ::open(("/run/netns/" + nets.client()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      setup.failure = "can't enter the namespace";
      calls.push_back(setup);
      return;
    }
    ::close(ns);
    // A netlink socket belongs to the namespace it is opened in, so the collector is made after
    // setns. The collect() that follows only sets the base for the first rate.
    SockDiagCollector collector(kernel_socket_source(), system_clock(), ::geteuid());
    (void)collector.collect();
    // Curl's rate needs time to settle, so there are up to five tries a second apart. A failed
    // call is recorded and doesn't end the loop.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Seen seen;
      auto sample = collector.collect();
      if (!sample) {
        seen.failure = sample.error().text;
        calls.push_back(seen);
        continue;
      }
      if (auto it = sample->process_rates.find(curl->pid()); it != sample->process_rates.end()) {
        seen.curl_rx = it->second.rx_bps;
      }
      for (const auto& c : sample->connections) {
        if (c.pid == static_cast<std::uint32_t>(curl->pid()) && c.port == 8000) seen.port_8000 = true;
        if (c.pid == static_cast<std::uint32_t>(loopback->pid())) seen.loopback_counted = true;
        if (c.pid == static_cast<std::uint32_t>(nobody->pid())) seen.nobody_counted = true;
      }
      // Process rates are a separate list from the connections, so a socket left out of one must
      // be looked for in the other too.
      seen.loopback_counted = seen.loopback_counted || sample->process_rates.contains(loopback->pid());
      seen.nobody_counted = seen.nobody_counted || sample->process_rates.contains(nobody->pid());
      calls.push_back(seen);
      if (seen.curl_rx && *seen.curl_rx >= kLimit * 0.8 && *seen.curl_rx <= kLimit * 1.2) break;
    }
    // A dump straight from the source, without the collector's choice of sockets, shows that the
    // two other downloads still have connections after the last sample.
    if (auto sockets = kernel_socket_source()->dump()) {
      for (const auto& s : *sockets) {
        present.nobody = present.nobody || s.uid == 65534;
        present.loopback = present.loopback || (connections::is_loopback_address(s.remote) && s.remote_port == 8001);
      }
    }
  });
  inside.join();

  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(present.nobody && present.loopback) << "the downloads left out must be running";
  bool within = false;
  std::string rates;
  // One call with the right rate and port is enough, but a failure or a wrongly counted download
  // in any call fails the test.
  for (const auto& seen : calls) {
    EXPECT_EQ(seen.failure, "");
    EXPECT_FALSE(seen.loopback_counted);
    EXPECT_FALSE(seen.nobody_counted);
    rates += (seen.curl_rx ? std::to_string(*seen.curl_rx) : std::string("none")) + " ";
    if (seen.curl_rx && *seen.curl_rx >= kLimit * 0.8 && *seen.curl_rx <= kLimit * 1.2 && seen.port_8000) {
      within = true;
    }
  }
  EXPECT_TRUE(within) << "curl's rates: " << rates;
}

}  // namespace
}  // namespace vantrel::collectors
