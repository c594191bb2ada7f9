#include "pipelines/nodes/web/http_request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/web/html.hpp"
#include "pipelines/web/polite.hpp"

namespace vantrel::nodes {
namespace {
namespace http_step {

// Upper case, since build_http_request converts the typed method before looking it up here.
constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
// Has to name the same methods as sending_methods(): that list decides when the body settings
// show, this one whether a body is kept.
constexpr std::array<std::string_view, 4> kSending = {"POST", "PUT", "PATCH", "DELETE"};
// Lower case, because http_response_output compares these with lower-cased header names and uses
// them as its output keys.
constexpr std::array<std::string_view, 5> kKeptHeaders = {"content-type", "etag", "last-modified", "location",
                                                          "retry-after"};

// A missing member and one that isn't a string both come back as empty text, so callers handle a
// single case.
std::string text_of(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string ascii_upper_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_sending(std::string_view method) {
  return std::find(kSending.begin(), kSending.end(), method) != kSending.end();
}

// Calls `text(piece)` for text outside placeholders and `name(name)` for
// each placeholder; an unclosed "{{" goes to `text` with the rest.
template <class Text, class Name>
void each_placeholder_piece(std::string_view source, Text&& text, Name&& name) {
  // For "a{{b}}c" the calls are text("a"), name("b"), text("c"). Pieces can be empty, as between
  // two adjoining placeholders.
  std::size_t rest = 0;
  while (true) {
    const std::size_t open = source.find("{{", rest);
    // With no opening braces `close` takes npos as well, so the one test below covers both a text
    // without further placeholders and an unclosed one.
    const std::size_t close = open == std::string_view::npos ? open : source.find("}}", open + 2);
    if (close == std::string_view::npos) {
      text(source.substr(rest));
      return;
    }
    text(source.substr(rest, open - rest));
    name(source.substr(open + 2, close - open - 2));
    rest = close + 2;
  }
}

// The text with every placeholder as `stand_in`. Checked before any input
// exists, so a placeholder is taken to give a value: one that vanished would
// make "http://{{host}}:8080/" or {"n": {{count}}} look broken.
std::string trial_text(std::string_view source, std::string_view stand_in) {
  std::string out;
  each_placeholder_piece(
      source, [&](std::string_view piece) { out += piece; }, [&](std::string_view) { out += stand_in; });
  return out;
}

// Strings go in without quotes, a missing or null value gives nothing, and numbers, booleans,
// lists and objects are written as JSON.
std::string value_text(const std::optional<Json>& value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return write_json(*value);
}

std::string fill_address(std::string_view url, const Json& input) {
  // A value standing at the front may bring the scheme and slashes itself, so it must not be
  // percent-encoded here. In the other addresses the values are encoded, to stay within the part
  // where they were placed.
  if (url.size() > 1 && url.starts_with("{{") && url.ends_with("}}")) return render_template(url, input);
  std::string out;
  each_placeholder_piece(
      url, [&](std::string_view piece) { out += piece; },
      [&](std::string_view name) { out += percent_encode(value_text(lookup_placeholder(input, name))); });
  return out;
}

// Data from the input that decides where the request goes must not point it
// at this computer: the whole address, or a placeholder before the path.
bool address_from_placeholder(std::string_view url) {
  const std::size_t open = url.find("{{");
  if (open == std::string_view::npos) return false;
  const std::string_view before = url.substr(0, open);
  const std::size_t scheme_end = before.find("://");
  // Without a "://" ahead of it, the placeholder supplies the scheme or the whole address, and so
  // the host too.
  if (scheme_end == std::string_view::npos) return true;
  return before.find_first_of("/?#", scheme_end + 3) == std::string_view::npos;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lines split first, then each name and value filled on its own.
std::expected<Pairs, std::string> filled_lines(std::string_view text, char separator, const Json& input,
                                               const char* line_break_sentence) {
  Pairs out;
  // Because the split comes first, a filled value that holds the separator stays one value and
  // can't add a pair.
  for (auto& [name, value] : parse_setting_lines(text, separator)) {
    std::string filled_name = render_template(name, input);
    std::string filled_value = render_template(value, input);
    // A line break arriving through a value would begin a new line in a header, so one such value
    // fails the whole list instead of being dropped.
    if (has_line_break(filled_name) || has_line_break(filled_value)) {
      return std::unexpected(fmt::format(fmt::runtime(line_break_sentence), filled_name));
    }
    out.emplace_back(std::move(filled_name), std::move(filled_value));
  }
  return out;
}

std::string with_query(const Url& url, const Pairs& pairs) {
  std::string href = url.href();
  const std::string hash = url.hash();
  // The query has to stand before the fragment, so the fragment is cut off here and put back at
  // the end: "/x?b=1#top" with c=2 becomes "/x?b=1&c=2#top".
  href.resize(href.size() - hash.size());
  if (!pairs.empty()) {
    // No query and an empty one are different cases: "/x" still needs its question mark, while
    // "/x?" already ends with one and takes the pairs directly.
    if (!url.query()) {
      href += '?';
    } else if (!url.query()->empty()) {
      href += '&';
    }
    href += write_form_urlencoded(pairs);
  }
  return href + hash;
}

std::string decoded_form_name(std::string_view text) {
  // The added "=" makes a bare name parse as a pair with an empty value. Decoding means that a
  // name written as api%5Fkey is judged as api_key.
  const UrlPairs pairs = parse_form_urlencoded(std::string(text) + "=");
  return pairs.empty() ? std::string() : pairs.front().first;
}

Json schema_text(std::string title) { return Json{{"type", "string"}, {"title", std::move(title)}}; }

Json request_schema() {
  Json properties = Json::object();
  properties["method"] = schema_text("Method");
  properties["method"]["description"] =
      "GET and HEAD only read and run straight away. POST, PUT, PATCH and DELETE send changes and ask you first "
      "unless you turn that off.";
  properties["method"]["enum"] = Json{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  properties["url"] = schema_text("Address");
  properties["url"]["maxLength"] = 2000;
  // The address isn't in "required" below; http_request_validate reports an empty one with a
  // sentence of its own.
  properties["url"]["needed"] = true;
  properties["url"]["x-fields"] = Json{"link"};
  properties["url"]["description"] = "Use {{field}} for values from the step before.";
  properties["query"] = schema_text("Query");
  properties["query"]["description"] =
      "name=value, one a line, added to the address after ?. Fields are filled in, and made safe for an address.";
  properties["query"]["format"] = "textarea";
  properties["query"]["maxLength"] = 4000;
  properties["headers"] = schema_text("Headers");
  properties["headers"]["format"] = "textarea";
  properties["headers"]["maxLength"] = 4000;
  properties["headers"]["description"] = "Name: value, one a line. Put keys in a web credential, not here.";
  properties["bodyKind"] = schema_text("Body");
  properties["bodyKind"]["description"] =
      "JSON sends the text below as JSON (fields are filled in as JSON values); Form sends name=value lines; Text "
      "sends it as it is.";
  properties["bodyKind"]["enum"] = Json{"none", "json", "form", "text"};
  properties["bodyKind"]["enumLabels"] = Json{"None", "JSON", "Form (name=value lines)", "Text"};
  properties["bodyKind"]["x-showIf"] = Json{{"method", sending_methods()}};
  properties["body"] = schema_text("Body text");
  properties["body"]["description"] = "What to send, in the format chosen above. Fields are filled in, e.g. {{subject}}.";
  properties["body"]["format"] = "textarea";
  properties["body"]["maxLength"] = 20000;
  properties["body"]["x-showIf"] = Json{{"method", sending_methods()}};
  properties["credential"] = schema_text("Credential");
  properties["credential"]["description"] =
      "A web credential (key or token) from Accounts, sent only to its own site. None for public addresses.";
  properties["credential"]["format"] = "webCredential";
  properties["credential"]["maxLength"] = 64;
  properties["failOnError"] = Json{{"type", "boolean"}, {"title", "Fail on an error status (4xx, 5xx)"}};
  // Hidden and left out of "order". Its limit equals kMostFoundFields in find_fields.hpp, so a
  // change to one calls for a look at the other.
  properties["foundFields"] =
      Json{{"type", "array"}, {"title", "Found fields"}, {"format", "hidden"}, {"maxItems", 100}};
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", Json{"method"}},
              {"order", Json{"method", "url", "query", "headers", "bodyKind", "body", "credential", "failOnError"}}};
}

// Describes the members that http_response_output builds. Names and kinds have to follow that
// function when it changes.
std::vector<FieldDoc> request_output_fields() {
  return {
      {"status", "The HTTP status code", "200", FieldKind::number},
      {"ok", "The status is 2xx", "true", FieldKind::yesNo},
      {"url", "The address answered (after redirects)", "https://shop.example.com/api/orders", FieldKind::link},
      {"headers", "A few headers: content-type, etag, location…", "content-type: application/json",
       FieldKind::object},
      {"body", "The answer: JSON as fields, else text", "orders: […]", FieldKind::object, false, std::nullopt,
       std::nullopt, R"({"orders":[{"id":1042,"total":"120.00"}]})"},
      {"truncated", "The answer was cut", "false", FieldKind::yesNo},
  };
}

// The limit counts Unicode scalars and not bytes, so the bytes are made valid UTF-8 before they
// are measured and cut.
std::string body_text(std::string_view bytes, std::size_t limit) {
  std::string text = to_valid_utf8(bytes);
  if (!more_scalars_than(text, limit)) return text;
  return truncate_with_ellipsis(text, limit);
}

}  // namespace http_step
}  // namespace

Json sending_methods() { return Json{"POST", "PUT", "PATCH", "DELETE"}; }

NodeSpec web_request_spec() {
  using namespace http_step;
  NodeSpec spec = build_node_spec("web.http.request", "HTTP request", NodeKind::action);
  spec.description =
      "Calls a web address or API: method, address, query, headers and body, with an optional web credential (a "
      "key or token kept in the keyring, sent only to its own site). Reading (GET, HEAD) runs straight away; sending "
      "changes asks you first by default.";
  spec.category = "websites";
  spec.icon = "globe";
  spec.summary = "{method} {url}";
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Response", PortType::any}};
  spec.keywords = {"http", "api", "rest", "request", "webhook", "get", "post", "fetch", "url", "web", "json"};
  spec.suggest_next = {"logic.if", "ai.summarize", "local.notify.desktop"};
  spec.config_schema = request_schema();
  // These defaults describe a request without a body: "none" matches no branch in
  // build_http_request.
  spec.default_config = Json{{"method", "GET"}, {"url", ""},        {"query", ""},        {"headers", ""},
                             {"bodyKind", "none"}, {"body", ""}, {"credential", ""}, {"failOnError", true}};
  with_confirm_and_practice(spec.config_schema, spec.default_config, "Ask me first before sending changes",
                            "Practice mode: send nothing");
  // Set after with_confirm_and_practice, so that this wording is the one that stays.
  spec.config_schema["properties"]["confirm"]["description"] =
      "For POST, PUT, PATCH and DELETE: you see the request in Approvals first and can edit it or say no. Reading "
      "runs straight away.";
  with_retries(spec.config_schema, spec.default_config, 2);
  spec.output_fields = request_output_fields();
  spec.run = http_request_run;
  spec.validate = http_request_validate;
  return spec;
}

// Collects problems instead of stopping at the first, so a bad address and a bad JSON body are
// reported together. An empty list means that nothing was found.
std::vector<std::string> http_request_validate(const Json& settings) {
  using namespace http_step;
  std::vector<std::string> problems;
  // The trimmed text is copied into a string, because the text it was cut from is a temporary that
  // ends with this statement.
  const std::string url(trim_unicode_space(text_of(settings, "url")));
  if (url.empty()) {
    problems.emplace_back(kHttpAddressRequired);
  } else if (!url.starts_with("{{")) {
    std::string trial = trial_text(url, "x");
    for (std::string_view brace : {"{{", "}}"}) {
      // What is left are unpaired braces, such as those in "/{{id", which becomes "/id". The
      // search resumes at the same position, since erasing moves the following text there; "{{{{"
      // is removed completely that way.
      for (std::size_t at = trial.find(brace); at != std::string::npos; at = trial.find(brace, at)) {
        trial.erase(at, 2);
      }
    }
    const auto parsed = Url::parse(trial);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
      problems.emplace_back(kHttpAddressScheme);
    }
  }
  if (const Json* kind = find_member(settings, "bodyKind"); kind && *kind == "json") {
    // "0" fits both places where a placeholder can stand: {"n": {{count}}} becomes {"n": 0}, and
    // "Hi {{name}}" becomes "Hi 0".
    const std::string trial = trial_text(text_of(settings, "body"), "0");
    // A blank body is no problem here, since build_http_request sends {} for it.
    if (!trim_unicode_space(trial).empty() && !parse_json(trial)) problems.emplace_back(kHttpBodyNotJson);
  }
  return problems;
}

// Blank lines, lines starting with "#", lines without the separator and lines without a name are
// skipped silently. Repeated names are kept in order, and a value may be empty.
std::vector<std::pair<std::string, std::string>> parse_setting_lines(std::string_view text, char separator) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view line : lines_of(text)) {
    line = trim_unicode_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    // The first separator splits the line, so "q=a=b" gives q with the value a=b, and a header
    // value may contain colons.
    const std::size_t at = line.find(separator);
    if (at == std::string_view::npos) continue;
    const std::string_view name = trim_unicode_space(line.substr(0, at));
    if (name.empty()) continue;
    pairs.emplace_back(std::string(name), std::string(trim_unicode_space(line.substr(at + 1))));
  }
  return pairs;
}

std::string fill_json_placeholders(std::string_view text, const Json& input) {
  using namespace http_step;
  std::string out;
  each_placeholder_piece(
      text, [&](std::string_view piece) { out += piece; },
      [&](std::string_view name) {
        const std::optional<Json> value = lookup_placeholder(input, name);
        // An unknown placeholder leaves a gap: {"n": {{count}}} turns into {"n": }, which the
        // parse in build_http_request then reports. A value that is present but null is written as
        // null.
        if (!value) return;
        if (value->is_string()) {
          std::string quoted;
          append_json_string(quoted, value->get_ref<const std::string&>());
          // Leaves out the outer quotes, since the placeholder is expected between quotes the user
          // typed. Within "{{subject}}" the value say "hi" comes out as "say \"hi\"", and the text
          // remains valid JSON.
          out.append(quoted, 1, quoted.size() - 2);
        } else {
          out += write_json(*value);
        }
      });
  return out;
}

// Body settings can stay filled in after the method is changed to GET or HEAD, so the method has
// the last word on whether a body goes out. The method must be in upper case.
std::optional<WebBody> body_for_method(std::optional<WebBody> body, std::string_view method) {
  if (!http_step::is_sending(method)) return std::nullopt;
  return body;
}

StepError json_body_error(std::string_view description) {
  return step_problem(fmt::format(kHttpBodyJsonError, description));
}

// Used by http_request_run and by find_fields_task. It sends nothing itself and returns the first
// problem it meets, so the order of the checks decides which sentence the user sees.
std::expected<WebRequest, StepError> build_http_request(const Json& settings, const Json& input) {
  using namespace http_step;
  WebRequest request;
  request.method = ascii_upper_text(text_of(settings, "method"));
  if (std::find(kMethods.begin(), kMethods.end(), request.method) == kMethods.end()) {
    return std::unexpected(step_problem(fmt::format(kHttpBadMethod, request.method)));
  }

  // Kept in a variable of its own because `typed` refers into it and is read again at the end for
  // public_only.
  const std::string url_setting = text_of(settings, "url");
  const std::string_view typed = trim_unicode_space(url_setting);
  // Trimmed a second time, since a filled-in value can bring spaces or line ends of its own.
  const std::string filled(trim_unicode_space(fill_address(typed, input)));
  const auto url = Url::parse(filled);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_host() ||
      url->hostname().empty()) {
    return std::unexpected(step_problem(fmt::format(kHttpNotAWebAddress, truncate_with_ellipsis(filled, 200))));
  }
  // A name or password inside the address is refused; the credential setting is the place for
  // keys.
  if (!url->username().empty() || !url->password().empty()) {
    return std::unexpected(step_problem(kHttpNoNamesInAddress));
  }

  auto query = filled_lines(text_of(settings, "query"), '=', input, kHttpQueryLineBreak);
  if (!query) return std::unexpected(step_problem(std::move(query.error())));
  request.url = with_query(*url, *query);

  auto headers = filled_lines(text_of(settings, "headers"), ':', input, kHttpHeaderLineBreak);
  if (!headers) return std::unexpected(step_problem(std::move(headers.error())));
  for (auto& [name, value] : *headers) {
    // A name with a space in it can't be a header name, and it shares the sentence used for line
    // breaks.
    if (name.find(' ') != std::string::npos) {
      return std::unexpected(step_problem(fmt::format(kHttpHeaderLineBreak, name)));
    }
    const std::string lower = ascii_lower(name);
    // Both follow from the body and the address of the request, so a typed value could contradict
    // what is really sent.
    if (lower == "content-length" || lower == "host") continue;
    request.headers.emplace_back(std::move(name), std::move(value));
  }

  const Json* kind_member = find_member(settings, "bodyKind");
  const std::string kind = kind_member && kind_member->is_string() ? kind_member->get<std::string>() : "";
  const std::string body = text_of(settings, "body");
  std::optional<WebBody> sent;
  if (kind == "json") {
    std::string text = fill_json_placeholders(body, input);
    if (trim_unicode_space(text).empty()) text = "{}";
    auto parsed = parse_json(text);
    // Parsing after the values are filled in catches broken JSON before anything is sent. What
    // goes out is the parsed value written again, not the user's own spacing.
    if (!parsed) return std::unexpected(json_body_error(parsed.error()));
    sent = WebBody{"application/json", write_json(*parsed)};
  } else if (kind == "form") {
    auto pairs = filled_lines(body, '=', input, kHttpFormLineBreak);
    if (!pairs) return std::unexpected(step_problem(std::move(pairs.error())));
    sent = WebBody{"application/x-www-form-urlencoded", write_form_urlencoded(*pairs)};
  } else if (kind == "text") {
    sent = WebBody{"text/plain; charset=utf-8", render_template(body, input)};
  }
  // A Content-Type line of the user's names the body; the fetcher sends the
  // body's own type, so the line goes into it instead of out a second time.
  if (sent) {
    // With several such lines the first one names the type, and all of them are then removed.
    // Without a body the user's line stays among the headers.
    const auto typed_type = std::find_if(request.headers.begin(), request.headers.end(),
                                         [](const auto& header) { return ascii_lower(header.first) == "content-type"; });
    if (typed_type != request.headers.end()) {
      sent->content_type = typed_type->second;
      std::erase_if(request.headers, [](const auto& header) { return ascii_lower(header.first) == "content-type"; });
    }
  }
  request.body = body_for_method(std::move(sent), request.method);

  const std::string credential(trim_unicode_space(text_of(settings, "credential")));
  if (!credential.empty()) request.credential = credential;
  request.max_bytes = kHttpMaxBytes;
  request.timeout_ms = kHttpTimeoutMs;
  request.follow_redirects = true;
  // Judged on the address as typed, because after filling nothing shows which part came from a
  // placeholder. An address typed out as far as its path leaves this false.
  request.public_only = address_from_placeholder(typed);
  return request;
}

std::string mask_secret_query(std::string_view address) {
  using namespace http_step;
  const std::size_t question = address.find('?');
  if (question == std::string_view::npos) return std::string(address);
  const std::size_t hash = address.find('#', question);
  const std::string_view query =
      address.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
  std::string out(address.substr(0, question + 1));
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = piece.find('=');
    // The name is decoded for the test, but the output keeps it as written and replaces the value
    // alone. A piece without "=" has no value to hide and is copied unchanged.
    if (eq != std::string_view::npos && is_secret_header_name(decoded_form_name(piece.substr(0, eq)))) {
      out.append(piece.substr(0, eq + 1));
      out += kHiddenValue;
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(address.substr(hash));
  return out;
}

// This is what the confirm gate shows, so secret header and query values are hidden, the
// credential appears as a plain yes or no, and a long body is cut.
Json http_request_preview(const WebRequest& request) {
  using namespace http_step;
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers) {
    headers.push_back(name + ": " + (is_secret_header_name(name) ? std::string(kHiddenValue) : value));
  }
  Json out = {{"method", request.method},
              {"url", mask_secret_query(request.url)},
              {"headers", std::move(headers)},
              {"body", nullptr},
              {"credential", request.credential.has_value()}};
  if (request.body) out["body"] = body_text(request.body->bytes, kHttpPreviewBodyChars);
  return out;
}

std::string media_type_of(const WebResponse& answer) {
  for (const auto& [name, value] : answer.headers) {
    if (ascii_lower(name) != "content-type") continue;
    // Parameters are dropped: "Application/JSON; charset=utf-8" gives application/json. Without a
    // semicolon the whole value is taken.
    const std::string_view type = std::string_view(value).substr(0, value.find(';'));
    return ascii_lower(trim_unicode_space(type));
  }
  return {};
}

Json http_response_output(const WebResponse& answer) {
  using namespace http_step;
  Json headers = Json::object();
  for (std::string_view kept : kKeptHeaders) {
    for (const auto& [name, value] : answer.headers) {
      if (ascii_lower(name) == kept) {
        headers[std::string(kept)] = value;
        // The first header of a name wins when the answer repeats it. A header that is absent gets
        // no member at all.
        break;
      }
    }
  }
  const std::string type = media_type_of(answer);
  Json body;
  bool done = false;
  // An answer without a type is tried as JSON too, and a search within the type also accepts names
  // such as application/problem+json.
  if (type.empty() || type.find("json") != std::string::npos) {
    if (auto parsed = parse_json(answer.body)) {
      body = std::move(*parsed);
      done = true;
    }
  }
  if (!done) {
    // JSON types are listed again for an answer that failed to parse, for example because it was
    // cut short; its text is then passed on instead. Other types give just a description, such as
    // "(2048 bytes of image/png)".
    const bool textual = type.empty() || type.find("json") != std::string::npos || type.starts_with("text/") ||
                         type.find("xml") != std::string::npos || type.find("html") != std::string::npos;
    body = textual ? Json(body_text(answer.body, kHttpBodyTextChars))
                   : Json(fmt::format("({} bytes of {})", answer.body.size(), type));
  }
  return Json{{"status", answer.status},
              {"ok", answer.status >= 200 && answer.status <= 299},
              {"url", mask_secret_query(answer.final_url)},
              {"headers", std::move(headers)},
              {"body", std::move(body)},
              {"truncated", answer.truncated}};
}

std::expected<StepOutput, StepError> http_request_run(RunContext& context, const Json& settings, const Json& input) {
  using namespace http_step;
  auto built = build_http_request(settings, input);
  if (!built) return std::unexpected(std::move(built.error()));
  WebRequest request = std::move(*built);
  // Done before the gate and the fetch, so the values are already marked private when previews,
  // errors or output come up. `hidden` can be null, and then there is nowhere to mark them.
  if (context.hidden) {
    for (const auto& [name, value] : request.headers) {
      if (is_secret_header_name(name)) mark_private(*context.hidden, value);
    }
    if (const auto url = Url::parse(request.url); url && url->query()) {
      for (const auto& [name, value] : parse_form_urlencoded(*url->query())) {
        if (!is_secret_header_name(name)) continue;
        mark_private(*context.hidden, value);
        // The address carries the encoded form, so both are marked: a value "a b" stands there as
        // "a+b", and marking the decoded one alone would miss it.
        mark_private(*context.hidden, form_urlencode(value));
      }
    }
  }

  if (request.method != "GET" && request.method != "HEAD") {
    const auto url = Url::parse(request.url);
    std::string host = url ? url->hostname() : std::string();
    std::string detail = request.method + " " + mask_secret_query(request.url);
    auto gate = confirm_or_practice(context, settings, true, fmt::format(kHttpSendQuestion, request.method, host),
                                    std::move(detail), http_request_preview(request));
    // A stop ends the step with the gate's own output, and the fetch below is not reached.
    if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  }

  // Passed without std::move, because request.url may be needed below as the final address.
  WebFetchResult fetched = context.host->web_fetch(request);
  if (!fetched) {
    const WebFetchFailure failure = fetch_failure(fetched.error());
    return std::unexpected(StepError{failure.wait_ms, failure.sentence, failure.retryable});
  }
  WebResponse& answer = *fetched;
  if (answer.final_url.empty()) answer.final_url = request.url;
  // A missing setting counts as true, the same as in default_config.
  const bool fail_on_error = bool_member(settings, "failOnError").value_or(true);
  // Comes before the status test, since such a page may arrive with a 2xx status. With failOnError
  // off it is passed on like any other answer.
  if (is_browser_check_page(answer) && fail_on_error) return std::unexpected(step_problem(kBrowserCheckPage));
  if ((answer.status >= 200 && answer.status <= 299) || !fail_on_error) {
    return StepOutput{StepOutput::Output{http_response_output(answer)}};
  }
  const std::string text =
      truncate_with_ellipsis(html_fragment_text(to_valid_utf8(answer.body)), kHttpErrorTextChars);
  std::string sentence = fmt::format(kHttpSiteAnswered, answer.status);
  if (!text.empty()) sentence += ": " + text;
  // A timeout (408), too many requests (429) or a server error may pass, so these can be tried
  // again. A 404 or 403 would likely give the same answer and is final.
  const bool retryable = answer.status == 408 || answer.status == 429 || answer.status >= 500;
  return std::unexpected(StepError{retry_after(answer, context.attempt_ms), std::move(sentence), retryable});
}

}  // namespace vantrel::nodes
