// aws_fake.py beside this file, started once for the whole test program with a
// certificate for every AWS host the tests send to. It checks each signature
// with botocore and reports what it read.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/child_process.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel::testing {

class AwsFakeProcess {
 public:
  static AwsFakeProcess& shared() {
    static AwsFakeProcess fake;
    return fake;
  }
  static const std::vector<std::string>& hosts() {
    static const std::vector<std::string> all = {
        "sts.us-east-1.amazonaws.com",   "logs.eu-west-1.amazonaws.com", "monitoring.eu-west-1.amazonaws.com",
        "ecs.eu-west-1.amazonaws.com",   "ec2.eu-west-1.amazonaws.com",  "rds.eu-west-1.amazonaws.com",
        "lambda.eu-west-1.amazonaws.com", "api.ecr.eu-west-1.amazonaws.com", "ec2.us-east-1.amazonaws.com"};
    return all;
  }
  bool running() const { return failure_.empty(); }
  // Why it isn't running; empty while it runs.
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return certificate_.ca_pem; }
  // Sends every AWS host's requests to the fake.
  void route_all() const {
    for (const auto& host : hosts()) route_host(host, 443, port_, certificate_.ca_pem);
  }

  void keys(const Json& keys) { command({{"keys", keys}}); }
  // The next requests with good keys get these errors, in turn.
  void fail(const Json& errors) { command({{"fail", errors}}); }
  // AWS's own clock; none: every signing time is taken.
  void clock(std::optional<std::uint64_t> now_ms) { command({{"now_ms", now_ms ? Json(*now_ms) : Json()}}); }
  void command(const Json& line) {
    ASSERT_TRUE(running()) << failure_;
    ASSERT_TRUE(child_->write_line(write_json(line)));
    auto done = next_peer_line(*child_, kName, [&](const std::string& got) {
      if (got == "ok") return true;
      seen_.push_back(parse_json(got).value_or(Json()));
      return false;
    });
    if (!done) failure_ = done.error();
    ASSERT_TRUE(done) << failure_;
  }
  // What the fake read since the last call.
  std::vector<Json> take() {
    command(Json::object());
    return std::exchange(seen_, {});
  }

 private:
  static constexpr char kName[] = "the python3 AWS fake";

  AwsFakeProcess() : certificate_(make_test_certificate(hosts())) {
    // botocore checks the signatures.
    if (auto missing = missing_install(kName, {"/usr/bin/python3", "/usr/lib/python3/dist-packages/botocore"})) {
      failure_ = *missing;
      return;
    }
    std::ofstream(dir_.path() / "cert.pem") << certificate_.cert_pem;
    std::ofstream(dir_.path() / "key.pem") << certificate_.key_pem;
    const auto script = std::filesystem::path(VANTREL_TESTS_DIR) / "pipelines/nodes/aws/aws_fake.py";
    auto started = ChildProcess::start({"/usr/bin/python3", script.string(), (dir_.path() / "cert.pem").string(),
                                        (dir_.path() / "key.pem").string()});
    if (!started) {
      failure_ = fmt::format(kPeerNotStarted, kName);
      return;
    }
    child_.emplace(std::move(*started));
    auto first = next_peer_line(*child_, kName, [](const std::string& line) { return line.starts_with("port "); });
    if (!first) {
      failure_ = first.error();
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }

  TempDir dir_;
  TestCertificate certificate_;
  std::optional<ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::string failure_;
  std::vector<Json> seen_;
};

}  // namespace vantrel::testing
