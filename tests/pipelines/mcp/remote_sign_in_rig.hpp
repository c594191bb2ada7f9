// What the remote MCP sign-in tests share: a remote server added and
// approved, a sign-in's outcome as text, and the servers' rows as the user's
// disk holds them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pipelines/mcp/commands.hpp"
#include "pipelines/mcp/config.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/mcp/remote_sign_in.hpp"
#include "platform/opener.hpp"

namespace vantrel::testing {

// The new server's id; empty, with a failed check, when it wasn't added.
inline std::string add_approved_remote(mcp_client::McpManager& manager, std::string url) {
  auto added = mcp_client::add_mcp_server(manager, "Notes",
                                          mcp_client::RemoteTransport{std::move(url), mcp_client::RemoteAuth{}},
                                          std::nullopt);
  EXPECT_TRUE(added) << (added ? "" : added.error());
  if (!added) return "";
  EXPECT_TRUE(mcp_client::approve_mcp_server(manager, added->server.config.id, added->run_hash));
  return added->server.config.id;
}

// "ok", or the sentence the sign-in failed with.
inline std::string mcp_sign_in_text(mcp_client::McpManager& manager, platform::Opener& opener, const std::string& id,
                                    const std::optional<std::string>& client, std::uint64_t now_ms) {
  auto done = mcp_client::sign_in_to_mcp_server(manager, opener, id, client, now_ms);
  return done ? "ok" : done.error();
}

// Each server's id with its row's id, change time and sign-in kind.
inline std::vector<std::pair<std::string, std::string>> mcp_server_rows(mcp_client::McpManager& manager) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : mcp_client::load_mcp_servers(*manager.store).value_or(std::vector<mcp_client::LoadedMcpServer>{})) {
    std::string row = s.config.id + "|" + std::to_string(s.config.updated_at) + "|";
    row += std::to_string(static_cast<int>(std::get<mcp_client::RemoteTransport>(s.config.transport).auth.kind)) + "|";
    out.emplace_back(s.config.id, std::move(row));
  }
  return out;
}

}  // namespace vantrel::testing
