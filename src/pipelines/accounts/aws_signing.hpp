// Requests to AWS on an account's behalf: which service and region an address
// belongs to, Signature Version 4, one JSON value for an answer whether AWS
// wrote XML or JSON, and AWS refusals sorted into the classes callers act on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/catalogue.hpp"

namespace vantrel {

inline constexpr std::chrono::seconds kAwsCallLimit{60};
// Whole answers go to memory.
inline constexpr std::size_t kMaxAwsAnswerBytes = std::size_t{64} << 20;
inline constexpr char kAwsInvalidMethod[] = "invalid HTTP method";
inline constexpr char kAwsNoCallerIdentity[] = "AWS didn't say whose key that is.";
inline constexpr char kAwsUnreadableAnswer[] = "AWS sent an answer Vantrel can't read.";
inline constexpr char kAwsClockHint[] = " (is this computer's clock right?)";

// eu-central-1, us-gov-west-1: at most 25 bytes.
bool is_aws_region(std::string_view text);

struct AwsEndpoint {
  std::string host;
  std::string signing_name;
  std::string action_prefix;  // what IAM actions of the service begin with
  std::string region;
  std::string path;  // from the first "/" after the host, query included; "/" when none
};

// One of the services Vantrel reads, at a regional https address.
std::optional<AwsEndpoint> aws_endpoint(std::string_view address);

struct AwsKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // an empty one counts as none
};

struct AwsError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;  // 0 when no answer was read

  friend bool operator==(const AwsError&, const AwsError&) = default;
};

// A node's headers as they may be signed: names lower-cased, and the ones the
// signer sets itself left out.
HttpHeaders aws_signable_headers(const HttpHeaders& headers);
std::string aws_query_string(const NamedTexts& pairs);
std::string url_with_query(std::string_view address, const NamedTexts& pairs);
// Letters, digits and "-._~" kept, "/" too with keep_slash; every other byte "%XX".
std::string aws_uri_encode(std::string_view bytes, bool keep_slash);

struct AwsRequest {
  std::string method;
  std::string query;  // already encoded, without "?"
  HttpHeaders headers;
  std::string body;
  std::uint64_t time_ms = 0;  // the signing time
};

// What goes out: the address and every header in sending order.
struct AwsSignedRequest {
  std::string url;
  HttpHeaders headers;
  std::string amz_date;
  std::string authorization;
};
AwsSignedRequest aws_sign(const AwsRequest& request, const AwsKeys& keys, const AwsEndpoint& endpoint);

struct AwsAnswer {
  Json body;  // null when the answer was neither XML nor JSON
  std::uint16_t status = 200;
};
// Signs, sends and reads one request: the answer for 2xx, else the error.
std::expected<AwsAnswer, AwsError> aws_exchange(const HttpClient& http, const AwsRequest& request,
                                                const AwsKeys& keys, const AwsEndpoint& endpoint);
// The same when only the answer's JSON matters.
std::expected<Json, AwsError> aws_call(const HttpClient& http, const AwsRequest& request, const AwsKeys& keys,
                                       const AwsEndpoint& endpoint);

AwsError aws_error_fields(std::uint16_t status, const std::optional<std::string>& error_type, const Json& body);
bool is_aws_access_denied(const AwsError& error);
bool is_aws_auth_error(std::string_view code);
bool is_aws_throttling_error(const AwsError& error);
// AWS refused the signing time, not the key: a clock minutes off gets these
// from every service, whatever the key.
bool is_aws_clock_skew(const AwsError& error);

struct AwsCallerIdentity {
  std::string account;
  std::string arn;
};
// STS GetCallerIdentity: whose keys these are.
std::expected<AwsCallerIdentity, AwsError> aws_caller_identity(const HttpClient& http, const AwsKeys& keys,
                                                               std::uint64_t time_ms);

// An AWS XML answer as JSON: elements by local name, repeated ones as arrays,
// leaves as their trimmed text. Elements nest at most as deep as the JSON
// reader's limit.
enum class AwsXmlFault { malformed, too_deep };
std::expected<Json, AwsXmlFault> aws_xml_read(std::string_view xml);
// The same with null for any fault.
Json aws_xml_to_json(std::string_view xml);

}  // namespace vantrel
