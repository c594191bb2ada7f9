// JSON-RPC 2.0 messages as MCP carries them: one JSON object per message,
// "jsonrpc" exactly "2.0", ids that are integers or texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vantrel::mcp {

struct RpcError {
  int code = 0;
  std::string message;
  Json data;  // null when absent
};

enum class MessageKind { request, notification, result, error };

struct Message {
  MessageKind kind = MessageKind::notification;
  Json id;             // integer or text; null only on an error answer to something unreadable
  std::string method;  // requests and notifications
  Json params;         // null when absent
  Json result;         // results
  RpcError error;      // errors
};

// Why a text is not a message, with the id to answer under when one could be
// read (null otherwise): -32700 when it isn't JSON, -32600 when it isn't a
// JSON-RPC message.
struct Rejected {
  RpcError error;
  Json id;
};

std::expected<Message, Rejected> decode_message(std::string_view text);

// Compact texts without a line feed. `params` null leaves "params" out.
std::string encode_request(const Json& id, std::string_view method, const Json& params);
std::string encode_notification(std::string_view method, const Json& params);
std::string encode_result(const Json& id, const Json& result);
std::string encode_error(const Json& id, const RpcError& error);

// The integer of an id we made, when it is one.
std::optional<std::int64_t> integer_id(const Json& id);

}  // namespace vantrel::mcp
