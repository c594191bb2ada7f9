#include "mcp/jsonrpc.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "mcp/protocol.hpp"

namespace vantrel::mcp {
namespace {
namespace jsonrpc_detail {

Rejected invalid(std::string message, Json id = nullptr) {
  return Rejected{RpcError{kInvalidRequest, std::move(message), nullptr}, std::move(id)};
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

void append_id(std::string& out, const Json& id) {
  if (id.is_null() || valid_id(id)) {
    append_json(out, id);
  } else {
    out += "null";
  }
}

void append_call(std::string& out, std::string_view method, const Json& params) {
  out += R"("method":)";
  append_json_string(out, method);
  if (!params.is_null()) {
    out += R"(,"params":)";
    append_json(out, params);
  }
  out += '}';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// Past the string whose quote is at `at`; its escapes are only stepped over.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value at `at`, counting brackets instead of descending into them.
std::size_t skip_value(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      if (at == std::string_view::npos) return at;
      if (depth == 0) return at;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return at;
      if (--depth == 0) return at + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return at;
    }
    ++at;
  }
  return depth == 0 ? at : std::string_view::npos;
}

// The id of a request the reader refused as a whole (nested too deep, or a
// text holding half of a surrogate pair, as a cut JavaScript string gives):
// its call is then answered instead of left waiting. Read from the top-level
// members alone; null unless they hold "method" and exactly one usable "id".
Json refused_request_id(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at == text.size() || text[at] != '{') return nullptr;
  std::optional<std::string_view> id;
  bool has_method = false;
  for (at = skip_space(text, at + 1); at < text.size() && text[at] == '"';) {
    const std::size_t key_end = skip_string(text, at);
    if (key_end == std::string_view::npos) return nullptr;
    const std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, key_end);
    if (at == text.size() || text[at] != ':') return nullptr;
    const std::size_t start = skip_space(text, at + 1);
    at = skip_value(text, start);
    if (at == std::string_view::npos) return nullptr;
    if (key == "id") {
      if (id) return nullptr;
      id = text.substr(start, at - start);
    }
    has_method = has_method || key == "method";
    at = skip_space(text, at);
    if (at == text.size() || text[at] != ',') break;
    at = skip_space(text, at + 1);
  }
  if (!id || !has_method) return nullptr;
  auto value = parse_json(*id);
  return value && valid_id(*value) ? std::move(*value) : Json();
}

}  // namespace jsonrpc_detail
}  // namespace

using namespace jsonrpc_detail;

std::expected<Message, Rejected> decode_message(std::string_view text) {
  auto parsed = parse_json(text, kMaxMessageDepth);
  if (!parsed) {
    return std::unexpected(
        Rejected{RpcError{kParseError, "Parse error: " + parsed.error(), nullptr}, refused_request_id(text)});
  }
  Json& value = *parsed;
  if (!value.is_object()) return std::unexpected(invalid("Invalid Request: a message must be a JSON object"));

  Json id;
  const bool has_id = value.contains("id");
  if (has_id) {
    id = value["id"];
    if (!valid_id(id) && !id.is_null()) return std::unexpected(invalid("Invalid Request: the id must be a number or a text"));
  }
  auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") {
    return std::unexpected(invalid("Invalid Request: \"jsonrpc\" must be \"2.0\"", id));
  }

  Message message;
  auto method = value.find("method");
  if (method != value.end()) {
    if (!method->is_string()) return std::unexpected(invalid("Invalid Request: the method must be a text", id));
    auto params = value.find("params");
    if (params != value.end() && !params->is_object() && !params->is_array()) {
      return std::unexpected(invalid("Invalid Request: params must be an object", id));
    }
    if (has_id && id.is_null()) return std::unexpected(invalid("Invalid Request: the id must be a number or a text"));
    message.kind = has_id ? MessageKind::request : MessageKind::notification;
    message.method = method->get<std::string>();
    if (params != value.end()) message.params = std::move(*params);
    message.id = std::move(id);
    return message;
  }

  auto result = value.find("result");
  auto error = value.find("error");
  if (!has_id || (result == value.end()) == (error == value.end())) {
    return std::unexpected(invalid("Invalid Request: neither a request nor an answer", id));
  }
  message.id = std::move(id);
  if (result != value.end()) {
    if (message.id.is_null()) return std::unexpected(invalid("Invalid Request: a result needs an id"));
    message.kind = MessageKind::result;
    message.result = std::move(*result);
    return message;
  }
  auto code = error->is_object() ? error->find("code") : error->end();
  if (!error->is_object() || code == error->end() || !code->is_number_integer() || !error->contains("message") ||
      !(*error)["message"].is_string()) {
    return std::unexpected(invalid("Invalid Request: an error needs a code and a message", message.id));
  }
  message.kind = MessageKind::error;
  const auto wide = code->get<std::int64_t>();
  message.error.code = wide < INT32_MIN || wide > INT32_MAX ? kInternalError : static_cast<int>(wide);
  message.error.message = (*error)["message"].get<std::string>();
  if (auto data = error->find("data"); data != error->end()) message.error.data = std::move(*data);
  return message;
}

std::string encode_request(const Json& id, std::string_view method, const Json& params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_id(out, id);
  out += ',';
  append_call(out, method, params);
  return out;
}

std::string encode_notification(std::string_view method, const Json& params) {
  std::string out = R"({"jsonrpc":"2.0",)";
  append_call(out, method, params);
  return out;
}

std::string encode_result(const Json& id, const Json& result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_id(out, id);
  out += R"(,"result":)";
  // Written in place: the result may be a long listing, not to be copied.
  if (result.is_null()) {
    out += "{}";
  } else {
    append_json(out, result);
  }
  out += '}';
  return out;
}

std::string encode_error(const Json& id, const RpcError& error) {
  Json body = {{"code", error.code}, {"message", error.message}};
  if (!error.data.is_null()) body["data"] = error.data;
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_id(out, id);
  out += R"(,"error":)";
  append_json(out, body);
  out += '}';
  return out;
}

std::optional<std::int64_t> integer_id(const Json& id) { return id.is_number_integer() ? json_i64(id) : std::nullopt; }

}  // namespace vantrel::mcp
