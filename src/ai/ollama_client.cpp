/*
 * Talks to an Ollama server over HTTP and turns its answers into typed records or an OllamaError.
 * A request function passes a fixed Call to exchange, which sends it and sorts transport failures;
 * the matching read_..._answer then checks status and JSON through answer_json and hands the value
 * to a strict record reader. ollama_base_url builds the client from settings, environment and
 * defaults. ask_local_ai_json runs the whole path: choose a model, build the client, chat, parse
 * the reply as JSON. The only state kept here between calls is a map from server address to model
 * name, guarded by a mutex.
 */
#include "ai/ollama_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/http_status.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;

bool is_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) { return trim_unicode_space(text); }

// One endpoint with its longest wait. `timed_out` is the error for a server that accepted the
// connection but used up `limit`; a shorter limit set by the client gets a different text in
// exchange.
struct Call {
  std::string_view method;
  std::string_view path;
  std::chrono::milliseconds limit;
  OllamaError timed_out;
};

// The four short calls time out as `busy`, not `other`, and that kind matters: choose_local_model
// falls back to a remembered model only on `busy`.
const Call kVersionCall{"GET", "/api/version", 4s, {OllamaErrorKind::busy, kNoAnswerIn4s}};
const Call kPsCall{"GET", "/api/ps", 4s, {OllamaErrorKind::busy, kNoAnswerIn4s}};
const Call kTagsCall{"GET", "/api/tags", 4s, {OllamaErrorKind::busy, kNoAnswerIn4s}};
const Call kShowCall{"POST", "/api/show", 4s, {OllamaErrorKind::busy, kNoAnswerIn4s}};
// Generating text takes far longer than a lookup, hence minutes instead of seconds. Running out of
// them counts as `other`, so the message is shown without the "Ollama is busy" prefix.
const Call kChatCall{"POST", "/api/chat", 180s, {OllamaErrorKind::other, kChatTooSlow}};

// One exchange: the server's status and body, or the failure that stopped it.
std::expected<HttpResponse, OllamaError> exchange(const OllamaClient& client, const Call& call, const Json* body) {
  HttpRequest request;
  request.method = std::string(call.method);
  request.url = client.base + std::string(call.path);
  // The GET calls pass null and so send neither a body nor a content type.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*body);
  }
  // The client's limit can only shorten the wait: on a 4s call, a limit of 1s gives 1s and a limit
  // of 10s still gives 4s.
  request.timeout = client.limit ? std::min(*client.limit, call.limit) : call.limit;
  request.max_body_bytes = kOllamaAnswerMaxBytes;
  request.cancel = client.cancel;
  auto answer = client.http.send(request);
  if (!answer) {
    // Cancelling, an oversized body and a late answer are sorted out before describe_http_error,
    // which would file the first two under `other` with the transport's own message and the third
    // under `unreachable`.
    if (answer.error().kind == HttpFailureKind::cancelled) return std::unexpected(OllamaError{OllamaErrorKind::stopped, {}});
    if (answer.error().kind == HttpFailureKind::too_large) {
      return std::unexpected(OllamaError{OllamaErrorKind::other, kOllamaAnswerTooLarge});
    }
    // After connecting, a timeout means the server is there but slow. One before connecting falls
    // through to describe_http_error and becomes `unreachable`.
    if (answer.error().kind == HttpFailureKind::timeout && !answer.error().before_connect) {
      // The text depends on whose limit ran out. The call's own sentence may name its full time,
      // which would be untrue when the client allowed less; with equal limits the call's sentence
      // is used.
      if (client.limit && *client.limit < call.limit) return std::unexpected(OllamaError{OllamaErrorKind::busy, "no answer in time"});
      return std::unexpected(call.timed_out);
    }
    return std::unexpected(describe_http_error(answer.error()));
  }
  // The status isn't looked at here: a 404 or 500 is still a value, and the read_..._answer
  // functions turn it into an error.
  return std::move(*answer);
}

// The status checked and the body parsed.
std::expected<Json, OllamaError> answer_json(int status, std::string_view body) {
  if (status < 200 || status > 299) {
    // The fallback text, for instance "HTTP 502 Bad Gateway". It stands when the body isn't a JSON
    // object with a string "error", as with a proxy's HTML page; otherwise the server's own
    // sentence replaces it.
    std::string text = fmt::format("HTTP {} {}", status, http_reason_phrase(status));
    if (auto parsed = parse_json(body); parsed && parsed->is_object()) {
      auto found = parsed->find("error");
      if (found != parsed->end() && found->is_string()) text = found->get<std::string>();
    }
    // A 404 from any endpoint is taken as a missing model, whatever the body says.
    auto kind = status == 404 ? OllamaErrorKind::model_not_found : OllamaErrorKind::other;
    return std::unexpected(OllamaError{kind, std::move(text)});
  }
  auto parsed = parse_json(body);
  // An empty body ends up here too, since it isn't valid JSON, even when the status is 200.
  if (!parsed) return std::unexpected(OllamaError{OllamaErrorKind::other, "unexpected response: " + parsed.error()});
  return std::move(*parsed);
}

// For JSON that parses but has the wrong shape. The prefix is the one answer_json uses for a body
// that doesn't parse, so both read alike to the user.
OllamaError unexpected_response(const std::string& reason) {
  return OllamaError{OllamaErrorKind::other, "unexpected response: " + reason};
}

std::expected<ModelDetails, std::string> read_details(const Json* value) {
  ModelDetails details;
  // Missing or null details give an empty record, while a member of the wrong type fails the whole
  // read.
  if (!value || value->is_null()) return details;
  auto r = RecordReader::open(*value, "ModelDetails", {"family", "parameter_size", "quantization_level"}, 0, false);
  if (!r) return std::unexpected(r.error());
  // The numbers given to the reader are positions in the name list passed to `open`, here and in
  // the readers below. Reordering a list means renumbering its reads.
  auto family = r->optional_text(0), size = r->optional_text(1), level = r->optional_text(2);
  // Reports the first failure in the order family, size, level.
  for (auto* got : {&family, &size, &level}) {
    if (!*got) return std::unexpected(got->error());
  }
  return ModelDetails{*family, *size, *level};
}

// One malformed entry fails the whole list instead of being skipped. The server's order is kept,
// because choose_local_model takes the first entry.
std::expected<Tags, std::string> read_tags(const Json& value) {
  auto r = RecordReader::open(value, "Tags", {"models"}, 0, false);
  if (!r) return std::unexpected(r.error());
  Tags tags;
  // An answer without "models" reads as an empty list, which choose_local_model reports as no
  // model installed and not as a bad response.
  if (r->absent(0)) return tags;
  auto list = r->array(0);
  if (!list) return std::unexpected(list.error());
  for (const auto& item : **list) {
    auto m = RecordReader::open(item, "InstalledModel", {"name", "size", "modified_at", "details"}, 1, false);
    if (!m) return std::unexpected(m.error());
    auto name = m->text(0);
    if (!name) return std::unexpected(name.error());
    // A missing size stays unset here, so it can be told from 0; read_ps turns a missing size into
    // 0 instead.
    auto size = m->optional_u64(1);
    if (!size) return std::unexpected(size.error());
    auto modified = m->optional_text(2);
    if (!modified) return std::unexpected(modified.error());
    auto details = read_details(m->find(3));
    if (!details) return std::unexpected(details.error());
    tags.models.push_back({std::move(*name), *size, std::move(*modified), std::move(*details)});
  }
  return tags;
}

std::expected<std::string, std::string> read_version(const Json& value) {
  auto r = RecordReader::open(value, "Version", {"version"}, 1, false);
  if (!r) return std::unexpected(r.error());
  return r->text(0);
}

std::expected<Ps, std::string> read_ps(const Json& value) {
  auto r = RecordReader::open(value, "Ps", {"models"}, 0, false);
  if (!r) return std::unexpected(r.error());
  Ps ps;
  if (r->absent(0)) return ps;
  auto list = r->array(0);
  if (!list) return std::unexpected(list.error());
  for (const auto& item : **list) {
    auto m = RecordReader::open(item, "LoadedModel", {"name", "size", "size_vram", "expires_at", "context_length"}, 1,
                                false);
    if (!m) return std::unexpected(m.error());
    auto name = m->text(0);
    if (!name) return std::unexpected(name.error());
    auto size = m->optional_u64(1), vram = m->optional_u64(2), context = m->optional_u64(4);
    for (auto* got : {&size, &vram, &context}) {
      if (!*got) return std::unexpected(got->error());
    }
    auto expires = m->optional_text(3);
    if (!expires) return std::unexpected(expires.error());
    // The cap is applied after an entry has been read, so entries past it are dropped but still
    // checked: a malformed one fails the answer wherever it stands.
    if (ps.models.size() < kMaxLoadedModels) {
      ps.models.push_back({std::move(*name), size->value_or(0), vram->value_or(0), expires->value_or(""),
                           context->value_or(0)});
    }
  }
  return ps;
}

std::expected<Show, std::string> read_show(const Json& value) {
  auto r = RecordReader::open(value, "Show", {"details", "capabilities", "model_info", "template"}, 0, false);
  if (!r) return std::unexpected(r.error());
  Show show;
  auto details = read_details(r->find(0));
  if (!details) return std::unexpected(details.error());
  show.details = std::move(*details);
  if (!r->absent(1)) {
    auto caps = json_texts(*r->find(1));
    if (!caps) return std::unexpected(caps.error());
    show.capabilities = std::move(*caps);
  }
  // Kept as raw JSON with no check of its shape, so whoever uses it must cope with odd contents.
  if (!r->absent(2)) show.model_info = *r->find(2);
  auto text = r->optional_text(3);
  if (!text) return std::unexpected(text.error());
  // A missing template becomes an empty text, which think_for treats as a case of its own.
  show.template_text = text->value_or("");
  return show;
}

// The chat answer's text, or the error its "error" member carries.
std::expected<std::string, std::string> read_chat_chunk(const Json& value, std::optional<std::string>& error) {
  auto r = RecordReader::open(value, "ChatChunk", {"message", "done", "error", "prompt_eval_count", "eval_count"}, 0,
                              false);
  if (!r) return std::unexpected(r.error());
  // "done" and the two counts are only checked for their type and then discarded; a wrong type
  // still makes the answer an unexpected response.
  if (!r->absent(1)) {
    if (auto done = r->boolean(1); !done) return std::unexpected(done.error());
  }
  for (std::size_t count : {3, 4}) {
    if (auto got = r->optional_u64(count); !got) return std::unexpected(got.error());
  }
  auto err = r->optional_text(2);
  if (!err) return std::unexpected(err.error());
  // Set before the message is looked at, so an answer holding only an "error" still delivers it,
  // together with an empty text.
  error = std::move(*err);
  if (r->absent(0)) return std::string();
  auto m = RecordReader::open(*r->find(0), "ChunkMessage", {"content"}, 0, false);
  if (!m) return std::unexpected(m.error());
  auto content = m->optional_text(0);
  if (!content) return std::unexpected(content.error());
  return content->value_or("");
}

// Whether to send "think", and its value.
std::optional<bool> think_for(const OllamaClient& client, std::string_view model, bool has_format) {
  // Costs an extra /api/show request. Its failure doesn't fail the chat: the field is simply left
  // out, as it is for a model without the "thinking" capability.
  auto show = ollama_show_model(client, model);
  if (!show) return std::nullopt;
  bool thinking = false;
  for (const auto& capability : show->capabilities) thinking = thinking || capability == "thinking";
  if (!thinking) return std::nullopt;
  // For a thinking model, an empty template or one that mentions $.Think gives false. With any
  // other template the answer is true for free text and false when a format is asked for.
  if (show->template_text.empty() || show->template_text.find("$.Think") != std::string::npos) return false;
  return !has_format;
}

// A static inside a function is built on first use, and the language makes that safe across
// threads, so there is no dependence on the start-up order of other globals.
std::mutex& remembered_lock() {
  static std::mutex lock;
  return lock;
}

// Hold remembered_lock for as long as the returned reference is in use. The transparent
// std::less<> lets `find` take a string_view without building a string.
std::map<std::string, std::string, std::less<>>& remembered() {
  static std::map<std::string, std::string, std::less<>> models;
  return models;
}

}  // namespace

// The views point to string literals, so they stay valid for the life of the program.
std::string_view http_reason_phrase(int status) {
  // The registry's phrases, in the wording most HTTP libraries print.
  static const std::map<int, std::string_view> phrases{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto found = phrases.find(status);
  // A code outside the table still yields printable text: 599 makes answer_json say "HTTP 599
  // <unknown status code>".
  return found == phrases.end() ? std::string_view("<unknown status code>") : found->second;
}

std::string fmt_ollama_error(const OllamaError& error) {
  switch (error.kind) {
    case OllamaErrorKind::unreachable:
      return "Ollama isn't reachable: " + error.text;
    case OllamaErrorKind::busy:
      return "Ollama is busy: " + error.text;
    case OllamaErrorKind::model_not_found:
      return "model not found: " + error.text;
    case OllamaErrorKind::stopped:
      // The text is ignored for this kind; exchange leaves it empty when a request is cancelled.
      return "stopped";
    case OllamaErrorKind::other:
      break;
  }
  return error.text;
}

// Doesn't look at `before_connect`, so every timeout becomes `unreachable`. A caller that wants to
// tell a slow server from an absent one must check for that first, as exchange does.
OllamaError describe_http_error(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::connect:
    case HttpFailureKind::resolve:
    case HttpFailureKind::tls:
    case HttpFailureKind::timeout:
      return {OllamaErrorKind::unreachable, failure.message};
    default:
      return {OllamaErrorKind::other, failure.message};
  }
}

std::expected<LocalAiRequest, std::string> read_local_ai_request(const Json& value) {
  auto r = RecordReader::open(value, "LocalAiRequest", {"maxTokens", "system", "prompt", "format"}, 0, false);
  if (!r) return std::unexpected(r.error());
  LocalAiRequest request;
  if (!r->absent(0)) {
    auto max = r->u32(0);
    if (!max) return std::unexpected(max.error());
    request.max_tokens = *max;
  }
  auto system = r->optional_text(1), prompt = r->optional_text(2);
  if (!system) return std::unexpected(system.error());
  if (!prompt) return std::unexpected(prompt.error());
  request.system = system->value_or("");
  request.prompt = prompt->value_or("");
  // Taken over as raw JSON, a schema or a plain word alike. ollama_chat leaves a null format out
  // of its request.
  if (r->find(3)) request.format = *r->find(3);
  return request;
}

// Writes the member names read_local_ai_request reads. An unset token limit is left out, while the
// format is written even when null.
Json local_ai_request_json(const LocalAiRequest& request) {
  Json out{{"system", request.system}, {"prompt", request.prompt}, {"format", request.format}};
  if (request.max_tokens) out["maxTokens"] = *request.max_tokens;
  return out;
}

// Brings a loosely typed address into the form scheme, host, port. "box/api/" loses its slash,
// then "/api", and becomes http, box, 11434. Results are comparable as text, which the
// remembered-model map relies on for its keys.
std::string parse_ollama_host(std::string_view address) {
  std::string_view text = trimmed(address);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string scheme = "http";
  std::string_view rest = text;
  if (auto at = text.find("://"); at != std::string_view::npos) {
    scheme = std::string(text.substr(0, at));
    rest = text.substr(at + 3);
  }
  while (rest.ends_with("/api")) rest.remove_suffix(4);
  std::string host(rest);
  std::optional<std::string> port;
  // The last colon splits off a port only when digits alone follow it. In "[::1]" the rest is
  // "1]", so the colon belongs to the IPv6 host; in "[::1]:8080" the rest is "8080" and becomes
  // the port.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    std::string_view after = rest.substr(colon + 1);
    if (after.find(']') == std::string_view::npos && is_digits(after)) {
      host = std::string(rest.substr(0, colon));
      port = std::string(after);
    }
  }
  // The any-address is something a server listens on, not a place to connect to, and OLLAMA_HOST
  // may hold it because the server reads the same variable. It maps to loopback, as does an empty
  // host.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  // Only https gets its usual port. An http address without a port gets Ollama's 11434, not 80.
  if (!port) port = scheme == "https" ? "443" : "11434";
  return fmt::format("{}://{}:{}", scheme, host, *port);
}

// The address in the settings wins over OLLAMA_HOST, which wins over the built-in default. A blank
// value counts as unset and lets the next source through.
OllamaClient ollama_base_url(Ai& ai) {
  AiSettings settings = ai_settings(ai);
  OllamaClient client{kDefaultOllamaUrl, "5m", ai.local_http, AddressSource::default_address};
  const char* env = std::getenv("OLLAMA_HOST");
  std::optional<std::string_view> env_host;
  // A value that isn't valid UTF-8 is treated as if the variable weren't set.
  if (env && is_valid_utf8(env)) env_host = env;
  if (settings.ollama_url && !trimmed(*settings.ollama_url).empty()) {
    client.base = parse_ollama_host(*settings.ollama_url);
    client.source = AddressSource::settings;
  } else if (env_host && !trimmed(*env_host).empty()) {
    client.base = parse_ollama_host(*env_host);
    client.source = AddressSource::env;
  }
  // 5 needs no line of its own, since "5m" is already the starting value; an unset option equals
  // neither number and keeps it too.
  if (settings.ollama_keep_alive_minutes == 2u) client.keep_alive = "2m";
  if (settings.ollama_keep_alive_minutes == 10u) client.keep_alive = "10m";
  return client;
}

// Keeps one model per address, the latest replacing the one before. It lives in memory only and is
// gone when the program ends.
void remember_local_model(std::string_view base, std::string model) {
  std::lock_guard held(remembered_lock());
  remembered()[std::string(base)] = std::move(model);
}

std::optional<std::string> remembered_local_model(std::string_view base) {
  std::lock_guard held(remembered_lock());
  auto found = remembered().find(base);
  if (found == remembered().end()) return std::nullopt;
  // Returns a copy made while the lock is held, so a later remember_local_model can't change it
  // under the caller.
  return found->second;
}

// Tries, in order: the offline switch, which fails before any request; the model in the settings;
// the first installed model; and, for a busy server, the remembered one.
std::expected<std::string, OllamaError> choose_local_model(Ai& ai) {
  AiSettings settings = ai_settings(ai);
  if (settings.ollama_offline) return std::unexpected(OllamaError{OllamaErrorKind::unreachable, kOllamaOffline});
  // Used without asking whether it is installed. If it isn't, that shows up only when the server
  // answers the later request.
  if (settings.model) return *settings.model;
  OllamaClient client = ollama_base_url(ai);
  auto tags = ollama_installed_models(client);
  if (tags) {
    if (tags->models.empty()) return std::unexpected(OllamaError{OllamaErrorKind::model_not_found, kNoModelInstalled});
    return tags->models.front().name;
  }
  // A server busy generating may be too slow to list its models yet still accept a chat. Other
  // errors, such as `unreachable`, are passed on, as is `busy` when nothing is remembered for this
  // address.
  if (tags.error().kind == OllamaErrorKind::busy) {
    if (auto model = remembered_local_model(client.base)) return *model;
  }
  return std::unexpected(tags.error());
}

// This and the read_..._answer functions below need only a status and a body, no connection.
// Failures from answer_json pass unchanged; a wrong shape gets the "unexpected response" prefix.
std::expected<Tags, OllamaError> read_tags_answer(int status, std::string_view body) {
  auto value = answer_json(status, body);
  if (!value) return std::unexpected(value.error());
  auto tags = read_tags(*value);
  if (!tags) return std::unexpected(unexpected_response(tags.error()));
  return std::move(*tags);
}

std::expected<std::string, OllamaError> read_version_answer(int status, std::string_view body) {
  auto value = answer_json(status, body);
  if (!value) return std::unexpected(value.error());
  auto version = read_version(*value);
  if (!version) return std::unexpected(unexpected_response(version.error()));
  return std::move(*version);
}

std::expected<Ps, OllamaError> read_ps_answer(int status, std::string_view body) {
  auto value = answer_json(status, body);
  if (!value) return std::unexpected(value.error());
  auto ps = read_ps(*value);
  if (!ps) return std::unexpected(unexpected_response(ps.error()));
  return std::move(*ps);
}

std::expected<Show, OllamaError> read_show_answer(int status, std::string_view body) {
  auto value = answer_json(status, body);
  if (!value) return std::unexpected(value.error());
  auto show = read_show(*value);
  if (!show) return std::unexpected(unexpected_response(show.error()));
  return std::move(*show);
}

std::expected<std::string, OllamaError> read_chat_answer(int status, std::string_view body) {
  auto value = answer_json(status, body);
  if (!value) return std::unexpected(value.error());
  std::optional<std::string> error;
  auto content = read_chat_chunk(*value, error);
  if (!content) return std::unexpected(unexpected_response(content.error()));
  // A 2xx answer can still carry an error, which then wins over any text beside it. A malformed
  // answer is reported first, by the check above.
  if (error) return std::unexpected(OllamaError{OllamaErrorKind::other, *error});
  return std::move(*content);
}

// Gives code that sends its own requests, such as the model download, the same error wording. A
// body cut off at a size cap usually no longer parses, and the text falls back to the status and
// its phrase.
OllamaError check_ollama_response(int status, std::string_view body) {
  // Only statuses outside 200-299 come here, and answer_json fails on each.
  auto read = answer_json(status, body);
  if (!read) return read.error();
  return OllamaError{OllamaErrorKind::other, fmt::format("HTTP {}", status)};
}

// Answers for a chat without a format. None means the "think" field should be left out, which
// differs from sending false.
std::optional<bool> ollama_think_choice(const OllamaClient& client, std::string_view model) {
  return think_for(client, model, false);
}

std::expected<std::string, OllamaError> ollama_version(const OllamaClient& client) {
  auto answer = exchange(client, kVersionCall, nullptr);
  if (!answer) return std::unexpected(answer.error());
  return read_version_answer(answer->status, answer->body);
}

std::expected<Ps, OllamaError> ollama_loaded_models(const OllamaClient& client) {
  auto answer = exchange(client, kPsCall, nullptr);
  if (!answer) return std::unexpected(answer.error());
  return read_ps_answer(answer->status, answer->body);
}

std::expected<Tags, OllamaError> ollama_installed_models(const OllamaClient& client) {
  auto answer = exchange(client, kTagsCall, nullptr);
  if (!answer) return std::unexpected(answer.error());
  return read_tags_answer(answer->status, answer->body);
}

std::expected<Show, OllamaError> ollama_show_model(const OllamaClient& client, std::string_view model) {
  const Json request{{"model", model}};
  auto answer = exchange(client, kShowCall, &request);
  if (!answer) return std::unexpected(answer.error());
  return read_show_answer(answer->status, answer->body);
}

std::expected<std::string, OllamaError> ollama_chat(const OllamaClient& client, const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& m : request.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  // JSON has no NaN or infinity, so such a temperature goes out as null.
  Json options{{"temperature", std::isfinite(request.temperature) ? Json(request.temperature) : Json()},
               {"num_ctx", 8192}};
  // Without a token limit the option is left out, and the server's own default decides.
  if (request.max_tokens) options["num_predict"] = *request.max_tokens;
  // Streaming is turned off so that the answer is one JSON object; read_chat_answer parses the
  // body as a whole and would fail on a series of lines.
  Json body{{"model", request.model}, {"messages", std::move(messages)}, {"stream", false},
            {"keep_alive", client.keep_alive}, {"options", std::move(options)}};
  if (!request.format.is_null()) body["format"] = request.format;
  // Runs a request of its own before the chat, with its own time limit, so the two waits can add
  // up to 4s plus 180s. If it is cancelled, the chat below still starts, with the same cancel
  // flag.
  if (auto think = think_for(client, request.model, !request.format.is_null())) body["think"] = *think;
  auto answer = exchange(client, kChatCall, &body);
  if (!answer) return std::unexpected(answer.error());
  return read_chat_answer(answer->status, answer->body);
}

std::expected<Json, std::string> ask_local_ai_json(Ai& ai, const LocalAiRequest& request,
                                                   const std::atomic<bool>* cancel) {
  auto model = choose_local_model(ai);
  if (!model) return std::unexpected(fmt_ollama_error(model.error()));
  OllamaClient client = ollama_base_url(ai);
  // The client keeps only the pointer, so the flag must outlive the ollama_chat call below.
  client.cancel = cancel;
  // The low temperature keeps answers steady, which suits replies that must parse. The system
  // message is sent even when its text is empty.
  ChatRequest chat{*model, {{"system", request.system}, {"user", request.prompt}}, 0.2, request.max_tokens,
                   request.format};
  auto text = ollama_chat(client, chat);
  if (!text) return std::unexpected(fmt_ollama_error(text.error()));
  // The whole reply must be JSON: a sentence or a code fence around it makes the parse fail.
  auto parsed = parse_json(*text);
  if (parsed) return std::move(*parsed);
  // A token limit can cut the JSON off midway, which looks the same here as a wrong shape, so the
  // message names both causes.
  if (request.max_tokens) return std::unexpected(*model + "'s answer ran too long or wasn't in the expected shape");
  return std::unexpected(*model + " didn't answer in the expected shape");
}

}  // namespace vantrel::ai
