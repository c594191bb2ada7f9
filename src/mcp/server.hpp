// The server side of MCP on a line stream: the opening (initialize in the
// older revisions, server/discover and a per-request envelope in the newest),
// ping and cancellation; every other request goes to the handler, run on the
// executor so a slow one never holds up reading (one the handler answers
// quickly is answered at once). Reading waits while a session has its limit
// of requests in progress, so a peer can't queue work without end.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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
  // Any request but initialize, server/discover and ping, once
  // answer_at_once() passed it on. May run on several threads at once.
  virtual std::expected<Json, RpcError> handle(const ServerRequest& request) = 0;
  // Runs on the reading thread for every request handle() would get. An
  // answer that needs no waiting (a fixed listing, a refusal) is given here
  // and written at once, with no work queued; none passes the request on to
  // handle() on the executor.
  virtual std::optional<std::expected<Json, RpcError>> answer_at_once(const ServerRequest& /*request*/) {
    return std::nullopt;
  }
};

struct ServeLimits {
  std::size_t max_line = kMaxMessageBytes;
  // A longer line is dropped up to its line feed and reading goes on,
  // instead of ending the connection.
  bool skip_longer = false;
  // Requests handed to the executor and not yet answered; while this many
  // are, the stream isn't read. 0: no limit.
  std::size_t max_in_progress = 64;
  // At the end of the stream, how long the requests in progress may still
  // take to answer before they are cancelled.
  std::chrono::milliseconds finish_within{30'000};
};

class McpServer {
 public:
  McpServer(std::shared_ptr<ServerHandler> handler, Executor& executor);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Reads messages from `input` and writes answers to `output` (which it
  // doesn't own) until the stream ends, stop() is called or writing fails.
  // At the end of the stream the requests already read are answered first
  // (within limits.finish_within). Answers why it ended: empty at the end of
  // the stream. Handlers still running afterwards write nothing.
  std::string serve(LineReader& input, int output, const ServeLimits& limits = {});

  // Stops reading and answering, from any thread; running handlers see their
  // request cancelled.
  void stop();

 private:
  struct Session;
  // Runs the handler and writes its answer, unless the request was cancelled
  // or the session stopped meanwhile; `key` names it among the running ones.
  static void answer_call(ServerHandler& handler, Session& session, const ServerRequest& call, const Json& id,
                          const std::shared_ptr<std::atomic<bool>>& cancelled, const std::string& key);
  // Writes the handler's answer; false once writing failed.
  static bool write_answer(ServerHandler& handler, Session& session, const ServerRequest& call, const Json& id,
                           std::expected<Json, RpcError> result);
  std::shared_ptr<ServerHandler> handler_;
  Executor& executor_;
  std::mutex mutex_;
  std::shared_ptr<Session> session_;
  LineReader* input_ = nullptr;
  bool stopped_ = false;
};

}  // namespace vantrel::mcp
