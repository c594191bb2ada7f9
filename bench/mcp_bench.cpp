// tools/call round trips over stdio, from our client to a server program
// built on our server core (this program again, started with --serve). What
// is timed is everything production goes through: encoding, the pipes, the
// server's reader and its executor, the answer's way back and the waiting
// caller's wake-up.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "mcp/child_process.hpp"
#include "mcp/client.hpp"
#include "mcp/server.hpp"
#include "mcp/stream_transport.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mcp;

constexpr int kWarmUp = 200;
constexpr int kRoundTrips = 1000;

// Answers tools/call by sending its arguments straight back, so the tool itself costs almost
// nothing and the figure is the cost of the path around it. The other methods that reach handle()
// get kMethodNotFound with the method's name as the message.
class EchoTool final : public ServerHandler {
 public:
  ServerInfo server_info() override {
    return ServerInfo{{{"name", "mcp-bench"}, {"version", "1.0.0"}}, {{"tools", Json::object()}}, {}};
  }
  std::expected<Json, RpcError> handle(const ServerRequest& request) override {
    if (request.method != "tools/call") return std::unexpected(RpcError{kMethodNotFound, request.method, nullptr});
    // This lookup relies on the request carrying arguments, as each call from measure() does.
    const Json& arguments = request.params["arguments"];
    return Json{{"content", {{{"type", "text"}, {"text", arguments.value("text", "")}}}},
                {"structuredContent", arguments}};
  }
};

// The pool is declared before the server that uses it, so it is destroyed after it. Stdout carries
// the protocol here, so nothing else may be printed to it.
int serve() {
  TaskPool pool(2, "bench-tools");
  McpServer server(std::make_shared<EchoTool>(), pool);
  LineReader input(STDIN_FILENO);
  server.serve(input, STDOUT_FILENO);
  return 0;
}

int measure() {
  ChildCommand command;
  // The link leads to the running binary whatever the working directory or argv[0], so client and
  // server come from the same build.
  command.program = std::filesystem::read_symlink("/proc/self/exe");
  command.args = {"--serve"};
  auto child = ChildProcess::start(command);
  if (!child) {
    std::fprintf(stderr, "mcp_bench: can't start the server: %s\n", child.error().c_str());
    return 1;
  }
  ConnectOptions options;
  options.client = {"mcp-bench", "1.0.0"};
  auto client = McpClient::connect(std::make_unique<StreamTransport>(std::move(*child), system_clock()), options);
  if (!client) {
    std::fprintf(stderr, "mcp_bench: %s\n", client.error().message.c_str());
    return 1;
  }
  const Json arguments = {{"text", "The quarterly report is ready for review."}, {"count", 3}};
  // Ends the program at the first failed call, so an error's quick return can't pull the average
  // down.
  auto call = [&] {
    auto result = (*client)->call_tool("echo", arguments);
    if (!result) {
      std::fprintf(stderr, "mcp_bench: %s\n", result.error().message.c_str());
      std::exit(1);
    }
  };
  for (int i = 0; i < kWarmUp; ++i) call();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRoundTrips; ++i) call();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  std::printf("revision: %s\n", (*client)->protocol_version().c_str());
  // This is the mean over the measured calls, without the warm-up: 50 ms in total would print as
  // 0.050 ms.
  std::printf("mcp tools/call round trip: %.3f ms\n", elapsed.count() / kRoundTrips);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child must be caught here, before measure(), or it would start a child of its own.
  if (argc > 1 && std::string_view(argv[1]) == "--serve") return serve();
  return measure();
}
