// Requests for an account. Node code never opens a connection: it builds an
// HttpRequest and hands it to the host, whose accounts service signs and
// sends it and answers an HttpResponse or an HttpError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;  // the form field name
  std::string data;  // bytes
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;

  friend bool operator==(const MultipartPart&, const MultipartPart&) = default;
};

struct JsonBody {
  Json value;
  friend bool operator==(const JsonBody&, const JsonBody&) = default;
};
struct BytesBody {
  std::string bytes;  // the node names the content type in the headers
  friend bool operator==(const BytesBody&, const BytesBody&) = default;
};
struct FormBody {
  TextPairs pairs;
  friend bool operator==(const FormBody&, const FormBody&) = default;
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
  friend bool operator==(const MultipartBody&, const MultipartBody&) = default;
};

// Exactly one of: none, JSON, bytes, form or multipart.
using RequestBody = std::variant<std::monostate, JsonBody, BytesBody, FormBody, MultipartBody>;

struct HttpRequest {
  std::string url;        // scheme, host and path; segments from settings or input go through encode_path_segment
  TextPairs query;        // appended form-urlencoded, in order, duplicates kept
  TextPairs headers;      // besides the ones the accounts service adds
  RequestBody body;
  std::string method = "GET";
  bool as_user = false;   // Slack only: the account's user token instead of its bot token
  // A POST that only reads (a GraphQL query, a search with a body): retried
  // like a GET, never noted as a change.
  bool reads_only = false;
  // Fewer bytes than the accounts' own limit: a longer answer fails as
  // too_large while it is read, and it gets the time a download needs.
  std::optional<std::size_t> max_answer_bytes;
  // A success's body handed over as `text`, not read as JSON, for a caller
  // with a reader of its own; a failure's body is read as always.
  bool answer_as_text = false;
};

struct HttpResponse {
  TextPairs headers;  // compare names without regard to case
  std::optional<std::string> text;  // the raw body when it isn't JSON, byte for byte
  Json json;
  std::uint16_t status = 200;
};

struct HttpError {
  std::optional<std::uint64_t> wait;
  std::string message;
  Json body;                 // the service's error JSON; null when there was none
  std::uint16_t status = 0;  // 0 when no answer came
  // Refused on this computer before anything was sent (accounts not set up,
  // the program ending): trying again in a moment can't help.
  bool refused_locally = false;
  // A request that changes things failed after it may have been carried out
  // (no answer, or a server error): another try could do it twice.
  bool may_have_acted = false;
  // The answer was longer than the request's or the accounts' limit.
  bool too_large = false;
  // Not carried out: the account's credential couldn't be had for it.
  bool unsent = false;
};

// The host's own refusals.
inline constexpr char kAccountsNotReady[] = "accounts aren't ready yet";
inline constexpr char kShuttingDown[] = "Vantrel is shutting down";
HttpError local_refusal(std::string message);
// A problem node code finds in what a service answered or in its own settings:
// the status it stands for, no wait and no body.
HttpError http_problem(std::uint16_t status, std::string message);

// "<service> answered something Vantrel didn't expect.": a success whose
// body isn't what the service's API sends. It counts as the service's fault
// (502), so a read may be tried again.
std::string unexpected_answer_message(std::string_view service);
HttpError unexpected_answer(std::string_view service);

// Sends once through the host; answers the body as JSON, or the error unchanged.
std::expected<Json, HttpError> request_json(PipelineHost& host, std::string_view account, HttpRequest request);
// The same for an answer of at most `limit` bytes: a longer one fails as
// too_large while it is read.
std::expected<Json, HttpError> request_json_within(PipelineHost& host, std::string_view account, HttpRequest request,
                                                   std::size_t limit);

HttpRequest with_query(HttpRequest request, std::string_view name, std::string_view value);
HttpRequest with_header(HttpRequest request, std::string_view name, std::string_view value);
// A POST of the pairs whose value is not empty, in order.
HttpRequest form_post_request(std::string url, const TextPairs& pairs);

// Retryable for no answer (status 0), 408, 429 and 500 to 599, unless the
// request was refused locally or may already have been carried out. The wait
// is kept either way.
StepError http_error_to_step_error(HttpError error);

inline constexpr char kUnsafePathSegment[] =
    "A name from this step's settings or input can't be used in a web address (it is empty, \".\" or \"..\"). "
    "Check the step's settings.";
// One path segment taken from settings or input, percent-encoded so it can't
// add segments, a query or a fragment; "", "." and ".." are refused since they
// would change which address the request reaches.
std::expected<std::string, StepError> encode_path_segment(std::string_view text);

}  // namespace vantrel::nodes
