/*
 * Runs Node.js programs as child processes for tests to talk to as MCP peers. Both ways of
 * starting a server check the install first, then spawn the child, then wait for a sign that it
 * serves: HttpPeers reads a line with its port from the child's stdout, while the sign-in server
 * is probed over HTTP until it answers or exits. Startup errors come back as text, in failure_ or
 * as the unexpected value. The other HttpPeers methods need the port that the constructor learned.
 */
#include "support/mcp_peers.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/line_stream.hpp"
#include "net/http_client.hpp"
#include "support/ollama_double.hpp"
#include "support/peer_waits.hpp"
#include "support/test_budget.hpp"

extern char** environ;

namespace vantrel::testing {

std::filesystem::path mcp_peers_dir() { return VANTREL_MCP_PEERS_DIR; }

std::filesystem::path pinned_node() { return mcp_peers_dir() / "node_modules" / ".bin" / "node"; }

mcp::ChildCommand node_peer(std::string_view script, std::vector<std::string> args,
                            std::vector<std::string> environment) {
  mcp::ChildCommand command;
  command.program = pinned_node();
  command.args.push_back((mcp_peers_dir() / "peers" / script).string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  std::vector<std::string> env;
  // environ ends with a null pointer, which stops the loop. The inherited entries come first and
  // the added ones after them.
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), environment.begin(), environment.end());
  command.environment = std::move(env);
  command.working_dir = mcp_peers_dir();
  return command;
}

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No such file means no such process, so a pid that is already reaped counts as not running.
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may hold spaces or a ')' itself, so the last ')' is
  // the one that closes it. The state letter comes one space later: in "42 (a) b) S 1" the last
  // ')' is at 8 and the 'S' at 10.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

HttpPeers::HttpPeers() {
  constexpr char kName[] = "the MCP SDK's HTTP servers (tests/mcp)";
  const auto sdk = mcp_peers_dir() / "node_modules" / "@modelcontextprotocol" / "sdk";
  if (auto missing = missing_install(kName, {pinned_node(), sdk})) {
    failure_ = *missing;
    return;
  }
  auto child = mcp::ChildProcess::start(node_peer("http_server.mjs"));
  if (!child) {
    failure_ = fmt::format(kPeerNotStarted, kName) + ": " + child.error();
    return;
  }
  child_ = std::make_unique<mcp::ChildProcess>(std::move(*child));
  mcp::LineReader reader(child_->stdout_fd());
  auto line = next_peer_line(*child_, reader, kName,
                             [](const std::string& line) { return line.starts_with("listening "); });
  if (!line) {
    failure_ = line.error();
    return;
  }
  // "listening " is 10 characters long, so "listening 40123" gives port 40123.
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
}

HttpPeers::~HttpPeers() {
  // child_ is null when the constructor returned early, and there is nothing to end then.
  if (child_) child_->end(system_clock());
}

std::string HttpPeers::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// A failed request or an unparsable body gives an empty array, which a caller can't tell from a
// server that has seen nothing.
Json HttpPeers::seen() const {
  HttpRequest request;
  request.url = url("/seen");
  auto answer = http_client(false).send(request);
  if (!answer) return Json::array();
  auto parsed = parse_json(answer->body);
  return parsed ? *parsed : Json::array();
}

void HttpPeers::drop_sessions() const {
  HttpRequest request;
  request.method = "POST";
  request.url = url("/drop");
  [[maybe_unused]] auto answer = http_client(false).send(request);
}

std::expected<SdkSignInServer, std::string> start_sdk_sign_in_server(const std::filesystem::path& home) {
  using namespace std::chrono_literals;
  const auto example =
      mcp_peers_dir() / "node_modules" / "@modelcontextprotocol" / "sdk" / "dist" / "esm" / "examples" / "server" /
      "simpleStreamableHttp.js";
  if (auto missing = missing_install("the MCP SDK's example server", {pinned_node(), example})) {
    return std::unexpected(*missing);
  }
  HttpClientOptions direct;
  direct.no_proxy = true;
  const HttpClient http = http_client(false, direct);
  std::string ended;
  // Its two ports are chosen closed, but another process may take one before
  // it listens: it then ends, and goes again on two others.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = closed_port();
    const std::uint16_t auth_port = closed_port();
    // Unlike node_peer, this copies nothing from environ: it lists PATH, the caller's HOME and the
    // two ports.
    auto child = mcp::ChildProcess::start(mcp::ChildCommand{
        pinned_node(),
        {example.string(), "--oauth", "--oauth-strict"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.string(), fmt::format("MCP_PORT={}", port),
                                 fmt::format("MCP_AUTH_PORT={}", auth_port)},
        example.parent_path()});
    if (!child) return std::unexpected(child.error());
    SdkSignInServer out{std::make_unique<mcp::ChildProcess>(std::move(*child)), fmt::format("http://localhost:{}", port)};
    bool answered = false;
    // The wait ends on a 200 or on the child's exit, whichever shows first, so a server that lost
    // its port isn't waited for until the deadline.
    const bool settled = wait_until(
        [&] {
          HttpRequest probe;
          probe.url = out.base + "/.well-known/oauth-protected-resource/mcp";
          probe.timeout = 2s;
          auto answer = http.send(probe);
          answered = answer && answer->status == 200;
          return answered || out.child->exit_description().has_value();
        },
        100ms);
    if (answered) return out;
    // A child that still runs but stays silent is not tried again; only one that exited gets
    // another pair of ports.
    if (!settled) return std::unexpected("the SDK's example server never answered");
    // The wait settled without an answer, so the exit description was seen and has a value.
    ended = *out.child->exit_description();
  }
  // Reached after five children have exited; the message tells how the last one ended.
  return std::unexpected("the SDK's example server " + ended);
}

}  // namespace vantrel::testing
