// The server side of MCP on a line stream: the opening (initialize in the
// older revisions, server/discover and a per-request envelope in the newest),
// ping and cancellation; every other request goes to the handler, run on the
// executor so a slow one never holds up reading (one the handler calls quick
// is answered at once).
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/task_pool.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/line_stream.hpp"

namespace vantrel::mcp {

struct ServerInfo {
  Json implementation;  // serverInfo: name, version and whatever else the server tells
  Json capabilities;    // an object
  std::string instructions;  // left out when empty
};

struct ServerRequest {
  std::string method;
  Json params;  // null when the request had none; the envelope stays in params._meta
  std::string protocol_version;  // the revision agreed, or the one the request carries
  bool modern = false;
  // What the client said of itself: its initialize clientInfo, or the
  // request's envelope; null when it said nothing.
  Json client_info;
  // Set when the client cancelled the request or the server stopped; the
  // answer is then dropped.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual ServerInfo server_info() = 0;
  // Any request but initialize, server/discover and ping. May run on several
  // threads at once.
  virtual std::expected<Json, RpcError> handle(const ServerRequest& request) = 0;
  // True for a method whose handling never waits (a fixed listing, say): it
  // is answered on the reading thread, which saves the hop to the executor.
  virtual bool answers_at_once(std::string_view /*method*/) const { return false; }
};

struct ServeLimits {
  std::size_t max_line = kMaxMessageBytes;
  // A longer line is dropped up to its line feed and reading goes on,
  // instead of ending the connection.
  bool skip_longer = false;
};

class McpServer {
 public:
  McpServer(std::shared_ptr<ServerHandler> handler, Executor& executor);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Reads messages from `input` and writes answers to `output` (which it
  // doesn't own) until the stream ends, stop() is called or writing fails.
  // Answers why it ended: empty at the end of the stream. Handlers still
  // running afterwards write nothing.
  std::string serve(LineReader& input, int output, const ServeLimits& limits = {});

  // Stops reading and answering, from any thread; running handlers see their
  // request cancelled.
  void stop();

 private:
  struct Session;
  // Runs the handler and writes its answer, unless the request was cancelled
  // or the session stopped meanwhile. `key` names the request among the
  // running ones, when it was put there. False once writing failed.
  static bool answer_call(ServerHandler& handler, Session& session, const ServerRequest& call, const Json& id,
                          const std::shared_ptr<std::atomic<bool>>& cancelled, const std::string* key);
  std::shared_ptr<ServerHandler> handler_;
  Executor& executor_;
  std::mutex mutex_;
  std::shared_ptr<Session> session_;
  LineReader* input_ = nullptr;
  bool stopped_ = false;
};

}  // namespace vantrel::mcp
