// Finding again the email a Gmail action was handed, and reading it whole.
// Only Gmail's own records name an email Gmail can find: another service's
// id would reach some other message or none.
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_message.hpp"
#include "pipelines/nodes/gmail/gmail_trigger.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"

namespace vantrel::nodes {
namespace {

// One error for both ways a raw answer can be unusable: no "raw" text, or text that doesn't
// decode.
StepError gmail_unexpected_answer() { return http_error_to_step_error(unexpected_answer("Gmail")); }

}  // namespace

// The path is appended as it stands, so it must bring its leading slash and have its ids encoded
// already. Callers add the query or body themselves.
HttpRequest gmail_request(std::string method, std::string_view path) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::string(kGmailBase) + std::string(path);
  return request;
}

// Callers append to this path, as in "/modify" or "/attachments/". An id that can't be encoded is
// an error here, before any request is made.
std::expected<std::string, StepError> gmail_message_path(std::string_view id) {
  auto segment = encode_path_segment(id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  return "/messages/" + *segment;
}

// Only for requests whose path names an email: elsewhere, as when creating a label, a 404 says
// nothing about an email being gone.
StepError gmail_email_error(HttpError error) {
  if (error.status == 404) return step_problem(kGmailEmailGone);
  return http_error_to_step_error(std::move(error));
}

// The id is believed only when the link agrees with it: id "18c" needs a link that starts with
// Gmail's web address and ends in "#all/18c". gmail_link builds that form, so the two must change
// together.
std::expected<std::string, StepError> gmail_email_id_from_input(const Json& input) {
  const std::string id = member_text(input, "id");
  const std::string link = member_text(input, "link");
  // The trigger's link into Gmail ends in the message's own id.
  const bool from_gmail = link.starts_with(std::string(kGmailWebBase) + "/mail/") && link.ends_with("#all/" + id);
  // The empty id needs its own test, since a link ending in a bare "#all/" would match it.
  if (id.empty() || !from_gmail) return std::unexpected(step_problem(kGmailNoEmailHere));
  return id;
}

// The label steps use this as a check that the email still exists before they change it; they
// don't read the returned Json.
std::expected<Json, StepError> gmail_locate(PipelineHost& host, std::string_view account, std::string_view id) {
  auto path = gmail_message_path(id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto found = request_json(host, account, with_query(gmail_request("GET", *path), "format", "minimal"));
  if (!found) return std::unexpected(gmail_email_error(std::move(found.error())));
  return std::move(*found);
}

std::expected<std::string, StepError> fetch_gmail_raw_email(PipelineHost& host, std::string_view account,
                                                            const Json& input) {
  auto id = gmail_email_id_from_input(input);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = gmail_message_path(*id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto answer = request_json_within(host, account, with_query(gmail_request("GET", *path), "format", "raw"),
                                    kGmailEmailAnswerLimit);
  // Tested before gmail_email_error, which doesn't look at `too_large`.
  if (!answer && answer.error().too_large) return std::unexpected(step_problem(kMailEmailTooBig));
  if (!answer) return std::unexpected(gmail_email_error(std::move(answer.error())));
  const Json* raw = find_member(*answer, "raw");
  if (raw == nullptr || !raw->is_string()) return std::unexpected(gmail_unexpected_answer());
  auto bytes = base64url_decode(trim_unicode_space(raw->get_ref<const std::string&>()));
  if (!bytes) return std::unexpected(gmail_unexpected_answer());
  if (bytes->empty()) return std::unexpected(step_problem(kMailEmailEmpty));
  // The answer limit has 1 MiB to spare, room for about 768 KiB of decoded mail beyond the 25 MiB,
  // so the exact size is checked here.
  if (bytes->size() > kMailFetchTextLimit) return std::unexpected(step_problem(kMailEmailTooBig));
  return std::move(*bytes);
}

}  // namespace vantrel::nodes
