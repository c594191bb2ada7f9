// Runs site discovery the way the program does, through the program's own
// fetcher (its pacing included), and prints the answer as one JSON line. A
// test program, never shipped.
//
//   discovery_probe URL [--route HOST=PORT]... [--ca FILE] [--host-delay-ms N] [--explain]
//
// Requests for HOST:443 go to 127.0.0.1:PORT trusting only the --ca
// certificate. --host-delay-ms sets the pacing's least time between two
// requests to a host (the program's 1000 by default). --explain then asks
// the local AI (as the Ollama address in the environment names it) to explain
// the discovery and prints that answer as a second line. A failure prints
// {"error": sentence}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "ai/ai_state.hpp"
#include "ai/local_ai_requests.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/web/discovery/discovery_commands.hpp"
#include "pipelines/web/fetcher.hpp"
#include "support/service_routes.hpp"

namespace {

using namespace vantrel;

constexpr std::uint64_t kProbeFileLimit = 1 << 20;

void print(const std::expected<OrderedJson, std::string>& answer) {
  std::cout << (answer ? write_json(*answer) : write_json(OrderedJson{{"error", answer.error()}})) << std::endl;
}

int usage() {
  std::cerr << "usage: discovery_probe URL [--route HOST=PORT]... [--ca FILE] [--host-delay-ms N] [--explain]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the fetcher's pacing and request threads may still be ending when main
  // returns, and OpenSSL's own clean-up at exit would free their per-thread state from under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::optional<std::string> url;
  std::vector<std::pair<std::string, std::uint16_t>> routes;
  std::string ca_pem;
  WebFetcherSettings fetching;
  bool explain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--explain") {
      explain = true;
    } else if (arg == "--route" && has_value) {
      const std::string value = argv[++i];
      const auto eq = value.find('=');
      if (eq == std::string::npos) return usage();
      routes.emplace_back(value.substr(0, eq), static_cast<std::uint16_t>(std::strtoul(value.c_str() + eq + 1, nullptr, 10)));
    } else if (arg == "--ca" && has_value) {
      auto pem = read_file(argv[++i], kProbeFileLimit);
      if (!pem) {
        std::cerr << "discovery_probe: " << pem.error() << "\n";
        return 2;
      }
      ca_pem = std::move(*pem);
    } else if (arg == "--host-delay-ms" && has_value) {
      fetching.host_delay = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg.starts_with("--") || url) {
      return usage();
    } else {
      url = std::string(arg);
    }
  }
  if (!url) return usage();
  for (const auto& [host, port] : routes) testing::route_host(host, 443, port, ca_pem);

  Pipelines pipelines;
  pipelines.web = make_web_fetcher(system_clock(), fetching);
  print(pipelines_discover_site(pipelines, *url));
  if (!explain) return 0;

  auto ai = ai::load_ai_state(std::unexpected(std::string("no data folder")));
  pipelines.engine.host = std::make_shared<PipelineHost>(nullptr, system_clock());
  pipelines.engine.host->slots().local_ai.set(ai::local_ai_service(ai, system_clock()));
  print(pipelines_explain_discovery(pipelines, *ai));
  return 0;
}
