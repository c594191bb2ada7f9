// tools/call round trips the way an MCP tool step makes them: the host's
// call, the call pool, the registry's lookup of the live connection, the
// client and the pipes to mcp_bench's echo server, and the answer's way back
// to the blocked run thread. mcp_bench's own figure is printed first, for
// the distance between the two.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/mcp/commands.hpp"
#include "platform/keychain.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/store_fixture.hpp"

int main() {
  using namespace vantrel;
  using namespace vantrel::mcp_client;
  constexpr int kWarmUp = 200;
  constexpr int kRoundTrips = 1000;

  const std::filesystem::path echo_server = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mcp_bench";
  if (std::FILE* pipe = ::popen(echo_server.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) std::fputs(line, stdout);
    ::pclose(pipe);
  }

  testing::StoreFixture fixture;
  auto clock = shared_system_clock();
  auto manager = make_mcp_manager(fixture.shared(),
                                  SecretStore(std::make_shared<Keychain>(std::make_shared<testing::FakeSecretBackend>())),
                                  clock, [] {});
  auto added = add_mcp_server(*manager, "echo", LocalTransport{echo_server.string(), {"--serve"}, "", {}}, std::nullopt);
  if (!added || !approve_mcp_server(*manager, added->server.config.id, added->run_hash)) {
    std::fprintf(stderr, "mcp_step_bench: can't add the echo server\n");
    return 1;
  }
  const std::string id = added->server.config.id;
  PipelineHost host(fixture.shared(), *clock);
  host.slots().mcp_clients.set(mcp_clients_service(manager));

  const Json arguments = {{"text", "The quarterly report is ready for review."}, {"count", 3}};
  auto call = [&] {
    auto answer = host.mcp_call(id, "echo", arguments);
    if (!answer) {
      std::fprintf(stderr, "mcp_step_bench: %s\n", answer.error().message.c_str());
      std::exit(1);
    }
  };
  for (int i = 0; i < kWarmUp; ++i) call();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRoundTrips; ++i) call();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  disconnect_mcp_server(*manager, id);
  std::printf("mcp tool call via host: %.3f ms\n", elapsed.count() / kRoundTrips);
  return 0;
}
