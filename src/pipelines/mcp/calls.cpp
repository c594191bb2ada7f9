/*
 * Runs tool calls on MCP servers over connections kept in the manager's registry and reused
 * between calls. A call goes to a worker pool, where call_mcp_tool gets a live client from
 * connection_for, which connects if there is none, then sends the request and sorts the outcome
 * into a result or a failure. Connecting is serialized by one mutex for the whole manager, while
 * the registry has its own lock, held just for lookups and removals here, so connections are
 * closed outside it.
 */
#include "pipelines/mcp/calls.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "pipelines/mcp/connect.hpp"

namespace vantrel::mcp_client {
namespace {

// connection_for looks for this, case and all, in a connect failure's text, so rewording those
// messages can change which failures overwrite the status.
constexpr char kSignInWords[] = "sign in";

// Null when there is no entry or its client has died. A hit also refreshes last_used, and the
// shared pointer keeps the client usable after the registry lock is released.
std::shared_ptr<mcp::McpClient> live_client(McpManager& manager, std::string_view id) {
  auto registry = manager.registry.lock();
  auto it = registry->find(id);
  if (it == registry->end() || !it->second.client || !it->second.client->alive()) return nullptr;
  it->second.last_used = manager.clock->monotonic();
  return it->second.client;
}

// Moves the entry out, so the caller can close it without holding the registry lock.
std::optional<McpConnection> take_entry(McpManager& manager, std::string_view id) {
  auto registry = manager.registry.lock();
  auto it = registry->find(id);
  if (it == registry->end()) return std::nullopt;
  McpConnection taken = std::move(it->second);
  registry->erase(it);
  return taken;
}

void end_connection(McpConnection& connection) {
  if (connection.client) connection.client->close();
}

bool asks_for_sign_in(McpManager& manager, std::string_view id) {
  auto map = manager.status.lock();
  if (map.poisoned()) return false;
  auto it = map->find(id);
  return it != map->end() && it->second.needs_sign_in;
}

// The last field is false because the tool was never called; failures after call_tool set it to
// true.
McpCallFailure before_call(ConnectFailure failure) { return McpCallFailure{std::move(failure.message), failure.retryable, false}; }

// Reads the store, not the server, so it needs no connection. A store that can't be loaded and an
// unknown tool both give nullopt.
std::optional<vantrel::ToolInfo> stored_tool(McpManager& manager, std::string_view server, std::string_view tool) {
  auto servers = load_mcp_servers(*manager.store);
  if (!servers) return std::nullopt;
  for (auto& loaded : *servers) {
    if (loaded.config.id != server) continue;
    for (auto& info : loaded.tools) {
      if (info.name == tool) {
        return vantrel::ToolInfo{std::move(info.name), std::move(info.input_schema), info.read_only, info.destructive,
                                 std::move(info.hash)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Both closures share ownership of the manager, so it outlives calls still queued. tool_info runs
// on the caller's thread; only call uses the pool.
McpClientsService mcp_clients_service(std::shared_ptr<McpManager> manager) {
  auto pool = std::make_shared<BlockingPool>(kCallPoolName, kCallThreads);
  McpClientsService service;
  service.tool_info = [manager](std::string_view server, std::string_view tool) {
    return stored_tool(*manager, server, tool);
  };
  service.call = [manager, pool](std::string server, std::string tool, Json arguments,
                                 AnswerSender<McpCallAnswer> answer) {
    pool->spawn([manager, server = std::move(server), tool = std::move(tool), arguments = std::move(arguments),
                 answer = std::make_shared<AnswerSender<McpCallAnswer>>(std::move(answer))]() mutable {
      answer->send(call_mcp_tool(*manager, server, tool, std::move(arguments)));
    });
  };
  return service;
}

std::expected<std::shared_ptr<mcp::McpClient>, ConnectFailure> connection_for(McpManager& manager,
                                                                              std::string_view id) {
  // Checked before the registry, so a server whose configuration can't be found fails even while a
  // connection to it is live.
  auto config = find_mcp_server(manager, id);
  if (!config) return std::unexpected(ConnectFailure{config.error(), false});
  // A live connection needs the registry only for the lookup.
  if (auto client = live_client(manager, id)) return client;

  std::unique_lock connecting(manager.connecting);
  // Another thread may have connected while this one waited for the mutex; without this second
  // look its connection would be replaced.
  if (auto client = live_client(manager, id)) return client;
  if (auto ended = take_entry(manager, id)) {
    end_connection(*ended);
    push_mcp_log(manager.log, id, kEndedStartingAgain);
  }
  auto made = connect_mcp_server(manager, *config);
  if (!made) {
    // A sign-in request the attempt recorded stays: its flag is what the
    // server list shows the Sign in button by.
    if (made.error().message.find(kSignInWords) == std::string::npos && !asks_for_sign_in(manager, id)) {
      set_mcp_status(manager, id, McpStatus{made.error().message, false});
    }
    connecting.unlock();
    announce_mcp_changed(manager);
    return std::unexpected(made.error());
  }
  auto older = keep_mcp_connection(manager, id, std::move(made->client), std::move(made->server_info));
  // Released before closing the older connection and announcing, so neither holds up a thread
  // waiting to connect.
  connecting.unlock();
  if (older) end_connection(*older);
  announce_mcp_changed(manager);
  // Looked up again because the client was moved into the registry; if it is already gone, the
  // caller gets a failure that isn't retryable.
  if (auto client = use_mcp_connection(manager, id)) return client;
  return std::unexpected(ConnectFailure{kClosedAtOnce, false});
}

McpCallAnswer call_mcp_tool(McpManager& manager, std::string_view id, std::string_view tool, Json arguments) {
  // Anything but an object, null included, is sent as {}.
  if (!arguments.is_object()) arguments = Json::object();
  auto client = connection_for(manager, id);
  if (!client) return std::unexpected(before_call(std::move(client.error())));

  mcp::RequestOptions options;
  options.timeout = manager.limits.call;
  auto answer = (*client)->call_tool(tool, std::move(arguments), options);
  if (!answer) {
    if (answer.error().kind == mcp::FailureKind::timed_out) {
      // The library told the server to stop; the call may still have acted,
      // so it is not made again.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(manager.limits.call).count();
      return std::unexpected(McpCallFailure{fmt::format(kToolTooSlow, tool, seconds), false, true});
    }
    // Removes the connection only if it has died; after an error on a live one, the next call
    // reuses it.
    drop_ended_connection(manager, id, *client);
    return std::unexpected(
        McpCallFailure{fmt::format(kToolFailed, tool, clip_server_text(answer.error().message)), true, true});
  }
  switch (answer->kind) {
    case mcp::ToolResultKind::background:
      return std::unexpected(McpCallFailure{fmt::format(kToolInBackground, tool), false, true});
    case mcp::ToolResultKind::input_required:
      return std::unexpected(McpCallFailure{fmt::format(kToolWantsInput, tool), false, true});
    case mcp::ToolResultKind::finished:
      break;
  }
  Json result = Json::object();
  if (answer->result.is_object()) {
    // Other keys are left out. An answer with isError still returns as a result, not as an
    // McpCallFailure.
    for (const char* key : {"content", "structuredContent", "isError", "_meta", "resultType"}) {
      if (auto it = answer->result.find(key); it != answer->result.end()) result[key] = *it;
    }
  }
  return result;
}

// When two calls fail on the same dead connection, the second finds its entry gone or replaced and
// returns, so closing, logging and announcing happen once.
void drop_ended_connection(McpManager& manager, std::string_view id, const std::shared_ptr<mcp::McpClient>& used) {
  if (used && used->alive()) return;
  std::optional<McpConnection> taken;
  {
    auto registry = manager.registry.lock();
    auto it = registry->find(id);
    // Only the connection the call used: a newer one made meanwhile stays.
    if (it == registry->end() || it->second.client != used) return;
    taken = std::move(it->second);
    registry->erase(it);
  }
  end_connection(*taken);
  push_mcp_log(manager.log, id, kConnectionEnded);
  announce_mcp_changed(manager);
}

}  // namespace vantrel::mcp_client
