/*
 * Asks an MCP server for its tools, reduces each to a bounded ToolInfo and stores the list as JSON
 * in the server's row. list_server_tools runs the whole path: it takes a connection, turns the
 * answer into ToolInfo values, saves them, then logs and announces the change. Server text is
 * untrusted in form, so unusable tools are skipped and odd fields fall back to defaults instead of
 * failing the list.
 */
#include "pipelines/mcp/tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/unicode.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/mcp/launch.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel::mcp_client {
namespace {

const Json* member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_tool_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Counts kept characters, not bytes, so removed controls don't use up the limit. Line feeds stay
// but tabs go: "a", tab, "b" becomes "ab".
std::string clean_description(const std::string& text) {
  std::u32string kept;
  for (char32_t c : utf8_scalars(text)) {
    if (kept.size() == kMaxToolDescriptionChars) break;
    if (is_tool_control(c) && c != U'\n') continue;
    kept.push_back(c);
  }
  return scalars_utf8(kept);
}

// Empty means the server gave no usable hint, which differs from false; the text "true" also
// counts as none.
std::optional<bool> hint(const Json* annotations, const char* key) {
  const Json* value = annotations ? member_of(*annotations, key) : nullptr;
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace

// Identifies a tool's definition across listings. The order of the four parts and the length of 16
// hex digits, the first 8 bytes of the SHA-256, are part of the stored format; changing either
// makes known tools look changed.
std::string tool_hash(const Json& name, const Json& description, const Json& input_schema, const Json& output_schema) {
  // nlohmann writes objects with sorted members and escapes as the stored hash expects.
  const Json parts = Json::array({name, description, input_schema, output_schema});
  return hex_lower(sha256(parts.dump())).substr(0, 16);
}

std::optional<ToolInfo> tool_info_from_tool(const Json& tool) {
  const Json* name = member_of(tool, "name");
  if (!name || !name->is_string()) return std::nullopt;
  const std::string& name_text = name->get_ref<const std::string&>();
  // Measured in bytes, unlike the title and description limits, which count characters.
  if (name_text.empty() || name_text.size() > kMaxToolNameBytes) return std::nullopt;

  ToolInfo info;
  info.name = name_text;
  const Json* description = member_of(tool, "description");
  if (description && description->is_string()) info.description = clean_description(*description);
  const Json* input = member_of(tool, "inputSchema");
  info.input_schema = input && input->is_object() ? *input : Json{{"type", "object"}};
  const Json* output = member_of(tool, "outputSchema");
  info.output_schema = output && output->is_object() ? *output : Json();
  // Hashes the description as the server sent it, so a change in a part that cleaning removes or
  // cuts still gives a new hash. The schemas go in after their defaults, so leaving out
  // inputSchema hashes the same as sending the default.
  info.hash = tool_hash(*name, description ? *description : Json(), info.input_schema, info.output_schema);

  const Json* annotations = member_of(tool, "annotations");
  if (annotations && !annotations->is_object()) annotations = nullptr;
  const Json* title = member_of(tool, "title");
  // The tool's own title comes first; if it is missing or not text, the one in the annotations is
  // used.
  if (!title || !title->is_string()) title = annotations ? member_of(*annotations, "title") : nullptr;
  if (title && title->is_string()) {
    std::u32string scalars = utf8_scalars(title->get_ref<const std::string&>());
    if (scalars.size() > kMaxToolTitleChars) scalars.resize(kMaxToolTitleChars);
    info.title = scalars_utf8(scalars);
  }
  info.read_only = hint(annotations, "readOnlyHint");
  info.destructive = hint(annotations, "destructiveHint");
  return info;
}

std::string write_tool_list_json(const std::vector<ToolInfo>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i) out += ',';
    append_tool_info_json(out, tools[i]);
  }
  out += ']';
  return out;
}

// Returns the number of rows changed, so an unknown id gives 0 rather than an error.
std::expected<std::int64_t, std::string> save_server_tools(sql::Database& db, std::string_view id,
                                                           std::string_view tools_json, std::uint64_t now_ms) {
  auto stmt = db.cached("UPDATE mcp_servers SET tools = ?2, tools_ms = ?3 WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  auto ran = (*stmt)->bind(1, id).bind(2, tools_json).bind(3, sql::to_sql_time(now_ms)).run();
  if (!ran) return std::unexpected(ran.error());
  return db.changes();
}

std::expected<std::vector<ToolInfo>, std::string> list_server_tools(McpManager& manager, std::string_view id,
                                                                    std::uint64_t now_ms) {
  auto client = connection_for(manager, id);
  if (!client) return std::unexpected(client.error().message);
  mcp::RequestOptions options;
  options.timeout = manager.limits.call;
  auto listed = (*client)->list_tools(options);
  if (!listed) {
    // Done before the failure is reported, so an ended connection isn't left for the next caller.
    drop_ended_connection(manager, id, *client);
    std::string message = fmt::format(kCouldNotListTools, clip_server_text(listed.error().message));
    push_mcp_log(manager.log, id, message);
    set_mcp_status(manager, id, McpStatus{message, false});
    announce_mcp_changed(manager);
    return std::unexpected(std::move(message));
  }
  std::vector<ToolInfo> kept;
  for (const auto& tool : *listed) {
    // The limit counts usable tools; skipped ones don't take up places.
    if (kept.size() == kMaxKeptTools) break;
    if (auto info = tool_info_from_tool(tool)) kept.push_back(std::move(*info));
  }
  {
    // The block ends the store access before the log line and the announcement, so neither runs
    // while it is held.
    auto access = manager.store->access_brief();
    if (!access) return std::unexpected(access.error());
    auto saved = save_server_tools(access->db(), id, write_tool_list_json(kept), now_ms);
    if (!saved) return std::unexpected(saved.error());
  }
  push_mcp_log(manager.log, id, fmt::format(kToolsLine, kept.size()));
  announce_mcp_changed(manager);
  return kept;
}

}  // namespace vantrel::mcp_client
