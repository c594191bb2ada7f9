/*
 * Talks to Fastmail over JMAP: it reads the session, posts method calls and carries raw messages
 * as blobs. fastmail_session has to come first, because the JmapSession it returns holds the
 * addresses and the account id the other requests need. Email reads and searches go through
 * jmap_single_call, which posts with jmap_call and picks out its answer with jmap_method_response.
 * Addresses from the session are resolved and checked against the provider's API bases before a
 * request goes to them. Failures travel as HttpError until fastmail_email_from_input turns them
 * into a StepError.
 */
#include "pipelines/nodes/jmap/jmap_client.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

// Used when the catalogue has no such provider or lists no bases. The closing slash matters: the
// session endpoint is made by plain appending, and the address check ignores bases without it.
constexpr char kJmapFallbackBase[] = "https://api.fastmail.com/jmap/";
// The longest Message-ID that fastmail_email_from_input will search for.
constexpr std::size_t kJmapLongestMessageId = 998;

// Read from the catalogue once, on first use, and kept from then on. The list is never empty,
// which jmap_session_endpoint relies on when it takes the front entry.
const std::vector<std::string>& fastmail_api_bases() {
  static const std::vector<std::string> bases = [] {
    std::vector<std::string> found;
    if (auto spec = find_provider("fastmail")) found = spec->api_bases;
    if (found.empty()) found.emplace_back(kJmapFallbackBase);
    return found;
  }();
  return bases;
}

// Appends without adding a slash, so the first base must end in one: a base ending in "/jmap/"
// gives "/jmap/session".
std::string jmap_session_endpoint() { return fastmail_api_bases().front() + "session"; }

// "https://host" of the session endpoint, for the relative addresses some
// servers give ("/jmap/").
std::string jmap_origin() {
  const std::string endpoint = jmap_session_endpoint();
  const auto host_start = endpoint.find("://");
  const auto path = host_start == std::string::npos ? std::string::npos : endpoint.find('/', host_start + 3);
  return path == std::string::npos ? endpoint : endpoint.substr(0, path);
}

std::string jmap_resolved(std::string_view address) {
  // An address starting with "//" names a host of its own, so it is not joined to the origin. It
  // stays as it is and then fails the https test in jmap_address_allowed.
  if (address.starts_with('/') && !address.starts_with("//")) return jmap_origin() + std::string(address);
  return std::string(address);
}

// The session names where the signed requests go; anything but an address
// inside Fastmail's own API bases would hand the sign-in to someone else.
bool jmap_address_allowed(std::string_view address) {
  if (!address.starts_with("https://")) return false;
  // The base must end in a slash for the prefix test to mean anything: without it, a base ending
  // in "host" would also match "host.example".
  const bool inside = std::ranges::any_of(fastmail_api_bases(), [&](const std::string& base) {
    return base.starts_with("https://") && base.ends_with('/') && address.starts_with(base);
  });
  if (!inside) return false;
  const std::string_view after_scheme = address.substr(8);
  const auto slash = after_scheme.find('/');
  std::string_view path = after_scheme.substr(slash);
  // Only the path decides where the address leads, so the query and the fragment are left out of
  // the tests below.
  path = path.substr(0, path.find_first_of("?#"));
  const std::string lower = ascii_lower(path);
  // A server may decode these into dots, slashes or backslashes and so leave the base after the
  // prefix matched. Lowering the case first catches "%2E" as well as "%2e".
  if (lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
      lower.find("%5c") != std::string::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t at = 0;
  // Walks the segments between slashes; "/jmap/" gives an empty one, "jmap" and another empty one.
  // The min turns a failed search into the end of the path, and stepping past the end stops the
  // loop. A ".." segment would match the base as text yet lead out of it.
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

// For ids that become part of an address: an empty one or a dot segment would change the path, and
// percent-encoding leaves dots as they are.
bool jmap_id_usable(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

// Gives an empty string when the member is missing or not text, so callers that must tell this
// from an empty value have to look at the member themselves.
std::string jmap_text(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? find_member(object, key) : nullptr;
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Goes on after the inserted text, so a replacement that contains the placeholder is not replaced
// again. The text to look for must not be empty, or the loop would not end.
void replace_every(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

HttpError jmap_unexpected() { return http_problem(500, kJmapUnexpected); }

// Marks the request as changing nothing, which lets it be sent again.
HttpRequest jmap_read(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.reads_only = true;
  return request;
}

}  // namespace

// Only the mail account and the API address are required here. A missing upload or download
// address stays empty and fails later, in the call that needs it.
std::expected<JmapSession, HttpError> fastmail_session(const JmapRequester& requester) {
  auto got = requester.host.send_request(requester.account, jmap_read(jmap_session_endpoint()));
  if (!got) return std::unexpected(std::move(got.error()));
  const Json& answer = got->json;
  const Json* primary = answer.is_object() ? find_member(answer, "primaryAccounts") : nullptr;
  const Json* mail = primary && primary->is_object() ? find_member(*primary, kJmapMail) : nullptr;
  // primaryAccounts maps each capability to an account id. No entry for mail means this sign-in
  // can't reach mail, hence a 403 and not the 500 for an unusable answer.
  if (!mail || !mail->is_string() || mail->get_ref<const std::string&>().empty()) {
    return std::unexpected(http_problem(403, kJmapNoMail));
  }
  JmapSession session{.api_url = jmap_text(answer, "apiUrl"),
                      .download_url = jmap_text(answer, "downloadUrl"),
                      .upload_url = jmap_text(answer, "uploadUrl"),
                      .account_id = mail->get<std::string>(),
                      .username = jmap_text(answer, "username")};
  if (session.api_url.empty()) return std::unexpected(jmap_unexpected());
  return session;
}

// Returns the response list as it came. An error of a single method is still inside it, and
// jmap_method_response is what turns it into a failure.
std::expected<std::vector<Json>, HttpError> jmap_call(const JmapRequester& requester, std::string_view api_url,
                                                      const std::vector<std::string_view>& capabilities,
                                                      Json method_calls) {
  const std::string address = jmap_resolved(api_url);
  // Has to come before the request is sent, since the host sends it with the account's sign-in.
  if (!jmap_address_allowed(address)) return std::unexpected(jmap_unexpected());
  Json using_list = Json::array();
  for (auto capability : capabilities) using_list.push_back(std::string(capability));
  // Calls that only get or query change nothing, so the request may go again.
  const bool reads = std::ranges::all_of(method_calls, [](const Json& call) {
    if (!call.is_array() || call.empty() || !call[0].is_string()) return false;
    const std::string& name = call[0].get_ref<const std::string&>();
    return name.ends_with("/get") || name.ends_with("/query");
  });
  HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.reads_only = reads;
  request.body = JsonBody{Json{{"using", std::move(using_list)}, {"methodCalls", std::move(method_calls)}}};
  auto got = requester.host.send_request(requester.account, std::move(request));
  if (!got) {
    HttpError& error = got.error();
    // JMAP reports an unknown capability for the request as a whole, with a type that is a longer
    // URN. Matching its ending and passing the short name on gives the 403 with advice on access
    // in place of a bare 400.
    if (error.status == 400 && error.body.is_object()) {
      const std::string type = jmap_text(error.body, "type");
      if (type.ends_with(":unknownCapability")) return std::unexpected(jmap_method_error(Json{{"type", "unknownCapability"}}));
    }
    return std::unexpected(std::move(error));
  }
  const Json* responses = got->json.is_object() ? find_member(got->json, "methodResponses") : nullptr;
  if (!responses || !responses->is_array()) return std::unexpected(jmap_unexpected());
  return std::vector<Json>(responses->begin(), responses->end());
}

// Each response is a triple of name, arguments and call id. The call id is compared first, so an
// error belonging to another call in the batch is not taken for this one.
JmapAnswer jmap_method_response(const std::vector<Json>& responses, std::string_view method,
                                std::string_view call_id) {
  for (const Json& response : responses) {
    if (!response.is_array() || response.size() < 3 || !response[0].is_string() || !response[2].is_string()) continue;
    if (response[2].get_ref<const std::string&>() != call_id) continue;
    const std::string& name = response[0].get_ref<const std::string&>();
    if (name == "error") return std::unexpected(jmap_method_error(response[1]));
    // A call may have more than one response under its id, so a different name means looking
    // further and not failing.
    if (name == method) return response[1];
  }
  return std::unexpected(jmap_unexpected());
}

HttpError jmap_method_error(const Json& error) {
  std::string type = jmap_text(error, "type");
  // jmap_text returns an empty string both for a missing type and for an empty one, so the member
  // is looked at again. Only a missing or non-text type becomes serverFail, and with it a 500.
  const Json* type_value = error.is_object() ? find_member(error, "type") : nullptr;
  if (!type_value || !type_value->is_string()) type = "serverFail";
  const Json* description = error.is_object() ? find_member(error, "description") : nullptr;
  const std::string detail =
      description && description->is_string() ? type + ": " + description->get<std::string>() : type;
  // Types not listed below stay a 400: "invalidArguments" gives 400 and "Fastmail refused the
  // request (invalidArguments)."
  std::uint16_t status = 400;
  if (type == "serverFail") {
    status = 500;
  } else if (type == "serverUnavailable" || type == "serverPartialFail") {
    status = 503;
  } else if (type == "forbidden" || type == "accountNotFound" || type == "accountReadOnly" ||
             type == "accountNotSupportedByMethod" || type == "unknownCapability") {
    status = 403;
  }
  // Narrower than the 403 group above: accountNotFound and accountReadOnly are also 403 but get
  // the plain refusal, without the advice to allow more access.
  const bool access = type == "forbidden" || type == "accountNotSupportedByMethod" || type == "unknownCapability";
  std::string message =
      access ? "Fastmail didn't allow this (" + detail +
                   "). The sign-in may need more access: open the step and allow it (with a pasted API token: make a "
                   "new one with Email, and Email submission for sending, and without Read-only access)."
             : "Fastmail refused the request (" + detail + ").";
  return http_problem(status, std::move(message));
}

// Wraps one method as a batch of one and looks for the answer under the same call id. A failed
// request and an error from the method itself both come back as the HttpError.
JmapAnswer jmap_single_call(const JmapRequester& requester, const JmapSession& session,
                            const std::vector<std::string_view>& capabilities, std::string_view method, Json arguments,
                            std::string_view call_id) {
  Json calls = Json::array({Json::array({std::string(method), std::move(arguments), std::string(call_id)})});
  auto responses = jmap_call(requester, session.api_url, capabilities, std::move(calls));
  if (!responses) return std::unexpected(std::move(responses.error()));
  return jmap_method_response(*responses, method, call_id);
}

// The result may be shorter than ids and follows the server's order, so callers must match emails
// by their "id" and not by position.
std::expected<std::vector<Json>, HttpError> jmap_email_get(const JmapRequester& requester, const JmapSession& session,
                                                           const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& properties) {
  // With nothing to look up, no request is sent.
  if (ids.empty()) return std::vector<Json>{};
  auto answer = jmap_single_call(requester, session, {kJmapCore, kJmapMail}, "Email/get",
                                 Json{{"accountId", session.account_id}, {"ids", ids}, {"properties", properties}}, "g");
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* list = answer->is_object() ? find_member(*answer, "list") : nullptr;
  std::vector<Json> emails;
  if (!list || !list->is_array()) return emails;
  // Only the ids asked for count, each once: a server can't slip in others.
  // RFC 8620 returns "id" whatever the properties asked.
  std::vector<std::string> taken;
  for (const Json& email : *list) {
    std::string id = jmap_text(email, "id");
    // With A and B asked for and B, B and C returned, the result is a single B.
    if (std::ranges::find(ids, id) == ids.end() || std::ranges::find(taken, id) != taken.end()) continue;
    taken.push_back(std::move(id));
    emails.push_back(email);
  }
  return emails;
}

// Sorts by the time received, newest first, so a limit keeps the latest matches.
std::expected<JmapQueryResult, HttpError> jmap_email_query(const JmapRequester& requester,
                                                          const JmapSession& session, const Json& filter,
                                                          std::size_t limit) {
  auto answer = jmap_single_call(requester, session, {kJmapCore, kJmapMail}, "Email/query",
                                 Json{{"accountId", session.account_id},
                                      {"filter", filter},
                                      {"sort", Json::array({Json{{"property", "receivedAt"}, {"isAscending", false}}})},
                                      {"limit", limit}},
                                 "q");
  if (!answer) return std::unexpected(std::move(answer.error()));
  JmapQueryResult result;
  const Json* ids = answer->is_object() ? find_member(*answer, "ids") : nullptr;
  if (ids && ids->is_array()) {
    for (const Json& id : *ids) {
      // The limit was sent with the query, but it is held here too in case the server returns
      // more.
      if (result.ids.size() >= limit) break;
      if (id.is_string()) result.ids.push_back(id.get<std::string>());
    }
  }
  result.query_state = jmap_text(*answer, "queryState");
  return result;
}

std::expected<std::string, HttpError> jmap_download_blob(const JmapRequester& requester, const JmapSession& session,
                                                         std::string_view blob_id, std::size_t limit) {
  // Both ids become parts of the address, so they are checked before the template is filled in.
  if (!jmap_id_usable(blob_id) || !jmap_id_usable(session.account_id)) return std::unexpected(jmap_unexpected());
  std::string address = session.download_url;
  replace_every(address, "{accountId}", percent_encode(session.account_id));
  replace_every(address, "{blobId}", percent_encode(blob_id));
  replace_every(address, "{name}", "message.eml");
  // An encoded slash has to land in the query part of the template, because jmap_address_allowed
  // refuses "%2F" in the path.
  replace_every(address, "{type}", percent_encode("message/rfc822"));
  address = jmap_resolved(address);
  // Checked after the placeholders are filled in, so the test covers the inserted values as well
  // as the template.
  if (!jmap_address_allowed(address)) return std::unexpected(jmap_unexpected());
  HttpRequest request = jmap_read(std::move(address));
  // The host is given the limit, and the size is compared again below before the text is handed
  // out.
  request.max_answer_bytes = limit;
  auto got = requester.host.send_request(requester.account, std::move(request));
  if (!got) return std::unexpected(std::move(got.error()));
  if (!got->text || got->text->empty()) return std::unexpected(jmap_unexpected());
  if (got->text->size() > limit) {
    HttpError error = http_problem(500, kJmapUnexpected);
    // The status and message are the same as for other unusable answers; this flag is what lets a
    // caller tell that the message was too big.
    error.too_large = true;
    return std::unexpected(std::move(error));
  }
  return std::move(*got->text);
}

// Stores a raw message and returns its blob id. The content type is fixed, so this suits whole
// emails and not other files.
std::expected<std::string, HttpError> jmap_upload_blob(const JmapRequester& requester, const JmapSession& session,
                                                       std::string data) {
  if (!jmap_id_usable(session.account_id)) return std::unexpected(jmap_unexpected());
  std::string address = session.upload_url;
  replace_every(address, "{accountId}", percent_encode(session.account_id));
  address = jmap_resolved(address);
  if (!jmap_address_allowed(address)) return std::unexpected(jmap_unexpected());
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers = {{"Content-Type", "message/rfc822"}};
  request.body = BytesBody{std::move(data)};
  // A blob nothing refers to changes nothing in the account, so an upload
  // may go again like a read.
  request.reads_only = true;
  auto got = requester.host.send_request(requester.account, std::move(request));
  if (!got) return std::unexpected(std::move(got.error()));
  const Json* blob = got->json.is_object() ? find_member(got->json, "blobId") : nullptr;
  if (!blob || !blob->is_string()) return std::unexpected(jmap_unexpected());
  return blob->get<std::string>();
}

// Finds the email a step's input refers to and returns its present JMAP id. The input's jmapId is
// tried first; if the account no longer has it, the Message-ID header is searched for, since it
// stays with the message when the id does not. A failed request ends the search and doesn't move
// on to the next way.
std::expected<std::string, StepError> fastmail_email_from_input(const JmapRequester& requester, const Json& input) {
  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(http_error_to_step_error(std::move(session.error())));
  const Json* jmap_id = lookup_path(input, "jmapId");
  const std::string id = jmap_id && jmap_id->is_string() ? jmap_id->get<std::string>() : std::string();
  // Only the id is asked for, because this just tests whether the email still exists.
  auto found = jmap_email_get(requester, *session, {id}, {"id"});
  if (!found) return std::unexpected(http_error_to_step_error(std::move(found.error())));
  if (!found->empty()) return id;
  const Json* message_id = lookup_path(input, "messageId");
  if (message_id && message_id->is_string()) {
    const std::string& text = message_id->get_ref<const std::string&>();
    // A Message-ID header is written in angle brackets, so text without the opening one is not
    // searched for.
    if (!text.empty() && text.size() <= kJmapLongestMessageId && text.starts_with('<')) {
      // Copies of a message share the header. With a limit of one and the newest first, the copy
      // received last is taken.
      auto query = jmap_email_query(requester, *session, Json{{"header", Json::array({"Message-ID", text})}}, 1);
      if (!query) return std::unexpected(http_error_to_step_error(std::move(query.error())));
      if (!query->ids.empty()) return query->ids.front();
    }
  }
  return std::unexpected(step_problem(kJmapEmailGone));
}

}  // namespace vantrel::nodes
