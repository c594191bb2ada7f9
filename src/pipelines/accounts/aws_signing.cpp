/*
 * Signs requests to AWS with Signature Version 4, sends them, and turns the answers into JSON or
 * an AwsError. An address first becomes an AwsEndpoint, which supplies the host, region and
 * signing name; aws_sign builds the signature from it, and aws_exchange signs, sends and reads the
 * answer, with aws_call passing on just the body. The signature covers normalised copies of path,
 * query and headers, while the request goes out with its own spelling, so a change to either side
 * must keep the two equivalent. Refusals go through aws_error_fields, and the is_aws_ predicates
 * then sort them by code, status or message. No state is kept between calls.
 */
#include "pipelines/accounts/aws_signing.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "pipelines/accounts/service_errors.hpp"

namespace vantrel {
namespace {
namespace sigv4_detail {

// host_prefix is matched against the start of the host; the other two are copied into the
// AwsEndpoint. They can differ: "api.ecr" in the host signs as "ecr", and "monitoring" has the
// action prefix "cloudwatch".
struct ServiceRow {
  std::string_view host_prefix;
  std::string_view signing_name;
  std::string_view action_prefix;
};
constexpr ServiceRow kServices[] = {
    {"monitoring", "monitoring", "cloudwatch"}, {"logs", "logs", "logs"}, {"ec2", "ec2", "ec2"},
    {"ecs", "ecs", "ecs"},           {"lambda", "lambda", "lambda"},    {"rds", "rds", "rds"},
    {"sts", "sts", "sts"},           {"api.ecr", "ecr", "ecr"},
};

constexpr std::string_view kAwsDomain = ".amazonaws.com";
constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Empty text fails, which is what makes is_aws_region refuse a doubled dash such as "us--1".
bool lower_letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Unlike std::isspace, this ignores the locale and takes negative char values, so bytes of UTF-8
// text can be passed as they are.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of white space become one space; none are left at either end.
std::string collapse_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : trim(s)) {
    if (is_space(c)) {
      gap = true;
      continue;
    }
    // A gap is written only once a further character follows, so "a \t b" gives "a b".
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// -1 marks a character that isn't a hex digit; percent_decode checks for it before doing the
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become the byte; a lone "%" stays; "+" stays "+".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hex, otherwise the "%" is copied alone and the next characters
    // are read normally: "%4" and "%zz" come out unchanged, "%41" becomes "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The path as it is signed: empty and "." segments go, ".." removes the segment before it, and a
// closing slash is kept. "/a/./b/../c/" becomes "/a/c/". A ".." with nothing before it is ignored,
// so the result always begins at "/".
std::string canonical_uri(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string normal = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) normal += '/';
    normal += kept[i];
  }
  if (!kept.empty() && path.ends_with('/')) normal += '/';
  // The path is encoded without being decoded first, so an escape already in it is escaped again:
  // "/a%20b" is signed as "/a%2520b". Signature Version 4 expects this double encoding for
  // services other than S3.
  return aws_uri_encode(normal, true);
}

// The query as it is signed. "b=2&a=1&a" becomes "a=&a=1&b=2": a name without "=" gets an empty
// value, empty pieces between "&" are dropped, and the pairs are sorted.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding before encoding gives one spelling whatever the sender wrote: "%2f" and "%2F"
      // both end as "%2F", and a literal "+" becomes "%2B".
      pairs.emplace_back(aws_uri_encode(to_valid_utf8(percent_decode(name)), false),
                         aws_uri_encode(to_valid_utf8(percent_decode(value)), false));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // The order is taken after encoding, by name and then by value, because the signature compares
  // the encoded bytes.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// 20231114T221320Z for a time in milliseconds, floored to the second.
std::string amz_date(std::uint64_t time_ms) {
  // Dividing whole milliseconds drops the fraction. The result is UTC through gmtime_r, which
  // writes to the local struct and not to a shared buffer.
  const auto seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

// The characters HTTP allows in a method. Spaces and line breaks are refused, so the method can't
// add lines to the canonical request.
bool is_method_token(std::string_view method) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Names are compared exactly and the first match wins. Callers pass lower-case names, so a header
// is found only if it is stored in lower case.
std::optional<std::string> answer_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Null for a body that is neither XML nor JSON; nothing for XML nested deeper
// than any answer Vantrel reads.
std::optional<Json> read_answer_body(std::string_view raw) {
  const std::string body = to_valid_utf8(raw);
  std::string_view start = body;
  while (!start.empty() && is_space(start.front())) start.remove_prefix(1);
  // Leading white space is skipped only to choose the reader; the whole body is then parsed.
  if (!body.empty() && start.starts_with('<')) {
    auto read = aws_xml_read(body);
    // Only too deep a nesting is reported as unreadable. Malformed XML falls through to null, so
    // an error status can still be explained from its header or its number.
    if (!read && read.error() == AwsXmlFault::too_deep) return std::nullopt;
    return std::move(read).value_or(Json());
  }
  return parse_json(body).value_or(Json());
}

// The part after the last "#", then the part before the first ":".
std::string clean_code(std::string_view code) {
  // With both cuts, "ns#ThrottlingException:detail" becomes "ThrottlingException", the bare form
  // the predicates below compare with.
  if (const auto hash = code.rfind('#'); hash != std::string_view::npos) code.remove_prefix(hash + 1);
  return std::string(code.substr(0, code.find(':')));
}

// The order of names is their priority. A member that is missing, empty or not a string is passed
// over and the next name is tried.
std::optional<std::string> first_text(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return std::nullopt;
  for (const char* name : names) {
    auto it = object.find(name);
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace sigv4_detail
}  // namespace

// Needs at least three parts: two lower-case letters, one or more words of lower-case letters,
// then one or two digits. "us-gov-west-1" passes with four parts; "us-east" fails for having two.
bool is_aws_region(std::string_view text) {
  if (text.empty() || text.size() > 25) return false;
  std::vector<std::string_view> parts;
  for (std::string_view rest = text;;) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() < 3) return false;
  if (parts.front().size() != 2 || !sigv4_detail::lower_letters(parts.front())) return false;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!sigv4_detail::lower_letters(parts[i])) return false;
  }
  const std::string_view last = parts.back();
  return (last.size() == 1 || last.size() == 2) &&
         std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<AwsEndpoint> aws_endpoint(std::string_view address) {
  using sigv4_detail::kAwsDomain;
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = address.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (host.size() < kAwsDomain.size() || !host.ends_with(kAwsDomain)) return std::nullopt;
  const std::string_view service_part = host.substr(0, host.size() - kAwsDomain.size());
  for (const auto& row : sigv4_detail::kServices) {
    // The prefix must be followed by a dot, so "ec2" doesn't match a host that begins with "ec2x".
    if (!service_part.starts_with(row.host_prefix) || service_part.size() <= row.host_prefix.size() ||
        service_part[row.host_prefix.size()] != '.') {
      continue;
    }
    const std::string_view region = service_part.substr(row.host_prefix.size() + 1);
    if (region.empty() || region.find('.') != std::string_view::npos) continue;
    if (!is_aws_region(region)) return std::nullopt;
    // ".." is refused anywhere in the path, query included, and "#" would begin a fragment, which
    // isn't sent to a server.
    if (path.find('#') != std::string_view::npos || path.find("..") != std::string_view::npos) return std::nullopt;
    return AwsEndpoint{std::string(host), std::string(row.signing_name), std::string(row.action_prefix),
                       std::string(region), std::string(path)};
  }
  return std::nullopt;
}

HttpHeaders aws_signable_headers(const HttpHeaders& headers) {
  HttpHeaders out;
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lower(name);
    // The signer adds these itself. A second copy would be joined to the signer's value with a
    // comma in aws_sign, changing what is signed.
    if (lower == "host" || lower == "authorization" || lower == "x-amz-security-token" ||
        lower.starts_with("x-amz-date")) {
      continue;
    }
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

std::string aws_uri_encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // The loop variable is unsigned so that bytes from 0x80 up index kHex correctly: 0xE9 gives
  // "%E9". With a signed char the shift would give a negative index.
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Pairs keep the order given, since canonical_query sorts its own copy for signing. The result is
// already encoded, as AwsRequest::query requires.
std::string aws_query_string(const NamedTexts& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += aws_uri_encode(name, false) + "=" + aws_uri_encode(value, false);
  }
  return out;
}

std::string url_with_query(std::string_view address, const NamedTexts& pairs) {
  return std::string(address) + "?" + aws_query_string(pairs);
}

AwsSignedRequest aws_sign(const AwsRequest& request, const AwsKeys& keys, const AwsEndpoint& endpoint) {
  using namespace sigv4_detail;
  // Anything from "?" on in the endpoint's path is dropped here; the query that is signed and sent
  // comes from request.query alone.
  std::string path = endpoint.path.substr(0, endpoint.path.find('?'));
  if (path.empty()) path = "/";
  // One timestamp serves the x-amz-date header, the string to sign and, through its first eight
  // characters, the credential scope. These must agree or AWS refuses the signature.
  const std::string date = amz_date(request.time_ms);
  const std::string date_stamp = date.substr(0, 8);
  const std::string payload_hash = hex_encode(sha256(request.body));
  const bool has_token = keys.session_token && !keys.session_token->empty();

  // The map sorts headers by lower-case name, the order the signature requires for both the header
  // lines and the list of signed names.
  std::map<std::string, std::string> gathered;
  auto gather = [&](std::string_view name, std::string_view value) {
    std::string key = ascii_lower(trim(name));
    if (key == "authorization") return;
    std::string normal = collapse_space(value);
    // Repeated names become one entry with the values joined in order: "x: a" and "x: b" are
    // signed as "x:a,b".
    auto [it, fresh] = gathered.try_emplace(std::move(key), normal);
    if (!fresh) it->second += "," + normal;
  };
  gather("host", endpoint.host);
  for (const auto& [name, value] : request.headers) gather(name, value);
  gather("x-amz-date", date);
  if (has_token) gather("x-amz-security-token", *keys.session_token);

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : gathered) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  // Each header line already ends in a line break, so the one in the format leaves the blank line
  // required between the headers and the list of their names.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri(path), canonical_query(request.query),
                  canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, endpoint.region, endpoint.signing_name);
  const std::string string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, date, scope, hex_encode(sha256(canonical_request)));
  // Each result is the raw key of the next step: date, region, service, then the fixed ending. The
  // order and values must match the scope above, because AWS derives the same key from it.
  std::string key = hmac_sha256("AWS4" + keys.secret_access_key, date_stamp);
  key = hmac_sha256(key, endpoint.region);
  key = hmac_sha256(key, endpoint.signing_name);
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = hex_encode(hmac_sha256(key, string_to_sign));

  AwsSignedRequest signed_request;
  // The path and query go out as the caller wrote them, not in canonical form; AWS normalises what
  // it receives before checking the signature.
  signed_request.url = "https://" + endpoint.host + path + (request.query.empty() ? "" : "?" + request.query);
  signed_request.amz_date = date;
  signed_request.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                             keys.access_key_id, scope, signed_headers, signature);
  for (const auto& header : request.headers) {
    // One Authorization only: the signature's.
    if (ascii_lower(trim(header.first)) != "authorization") signed_request.headers.push_back(header);
  }
  // These are added after the caller's headers with the same values that were gathered for
  // signing. The host is signed too, but reaches the client only through the URL.
  signed_request.headers.emplace_back("x-amz-date", date);
  if (has_token) signed_request.headers.emplace_back("x-amz-security-token", *keys.session_token);
  signed_request.headers.emplace_back("authorization", signed_request.authorization);
  return signed_request;
}

std::expected<Json, AwsError> aws_call(const HttpClient& http, const AwsRequest& request, const AwsKeys& keys,
                                       const AwsEndpoint& endpoint) {
  // An answer that was neither XML nor JSON still succeeds here, with a null value, so callers
  // must check the type before reading members.
  auto answer = aws_exchange(http, request, keys, endpoint);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->body);
}

std::expected<AwsAnswer, AwsError> aws_exchange(const HttpClient& http, const AwsRequest& request,
                                                const AwsKeys& keys, const AwsEndpoint& endpoint) {
  using namespace sigv4_detail;
  // Checked before signing, so a bad method is refused without anything being sent; status 0 says
  // that no answer was read.
  if (!is_method_token(request.method)) return std::unexpected(AwsError{"", kAwsInvalidMethod, 0});
  AwsSignedRequest signed_request = aws_sign(request, keys, endpoint);
  HttpRequest out;
  out.method = request.method;
  out.url = std::move(signed_request.url);
  out.headers = std::move(signed_request.headers);
  out.body = request.body;
  out.timeout = kAwsCallLimit;
  out.max_body_bytes = kMaxAwsAnswerBytes;
  auto answer = http.send(out);
  if (!answer) return std::unexpected(AwsError{"", service_failure_sentence("AWS", answer.error()), 0});

  std::optional<std::string> error_type = answer_header(answer->headers, "x-amzn-errortype");
  // A value that isn't visible header text is treated as absent, as is retry-after below, so
  // neither can end up in an error message.
  if (error_type && !is_visible_header_text(*error_type)) error_type.reset();
  std::optional<std::uint64_t> retry_after;
  if (auto header = answer_header(answer->headers, "retry-after"); header && is_visible_header_text(*header)) {
    retry_after = parse_unsigned(std::optional<std::string_view>(trim(*header)));
  }
  const auto status = static_cast<std::uint16_t>(answer->status);
  std::optional<Json> read = read_answer_body(answer->body);
  // This comes before the status test, so too deep a nesting is an error even with a 2xx status.
  if (!read) return std::unexpected(AwsError{"", kAwsUnreadableAnswer, status});
  Json body = std::move(*read);
  if (status >= 200 && status <= 299) return AwsAnswer{std::move(body), status};
  AwsError error = aws_error_fields(status, error_type, body);
  if (is_aws_throttling_error(error)) {
    // A throttling code can arrive with another status, such as 400. Setting 429 lets callers
    // recognise throttling by status alone; the original status is lost.
    error.status = 429;
    if (retry_after) error.message += fmt::format(" (retry after {} s)", *retry_after);
  }
  return std::unexpected(std::move(error));
}

AwsError aws_error_fields(std::uint16_t status, const std::optional<std::string>& error_type, const Json& body) {
  using sigv4_detail::first_text;
  AwsError error;
  error.status = status;
  const Json* element = nullptr;
  // The XML error shapes, outermost wrapper first; the first one present is used. Once one is
  // found, the JSON names and the error-type header are no longer consulted.
  for (const char* pointer : {"/Response/Errors/Error", "/ErrorResponse/Error", "/Error"}) {
    const Json::json_pointer at(pointer);
    if (body.is_object() && body.contains(at)) {
      element = &body.at(at);
      break;
    }
  }
  std::string code;
  std::optional<std::string> message;
  if (element) {
    const Json* first = element;
    // The XML reader turns repeated elements into an array, so with several errors the first one
    // speaks for all.
    if (element->is_array()) first = element->empty() ? nullptr : &element->front();
    if (first) {
      code = first_text(*first, {"Code"}).value_or("");
      message = first_text(*first, {"Message"});
    }
  } else {
    if (auto found = first_text(body, {"__type", "code", "Code", "error"})) {
      code = std::move(*found);
    } else if (error_type) {
      code = *error_type;
    }
    message = first_text(body, {"message", "Message", "error_description", "errorMessage"});
  }
  error.code = sigv4_detail::clean_code(code);
  // The message is never left empty: AWS's text, else the code, else the status, as in "AWS
  // answered HTTP 503".
  if (message) {
    error.message = std::move(*message);
  } else if (!error.code.empty()) {
    error.message = error.code;
  } else {
    error.message = fmt::format("AWS answered HTTP {}", status);
  }
  return error;
}

bool is_aws_access_denied(const AwsError& error) {
  const std::string& c = error.code;
  // A 403 without a code counts as a denial, but one with a code not listed, such as
  // "ExpiredToken", doesn't: that is about the key and belongs to is_aws_auth_error. Without a
  // 403, just the two explicit denial codes count.
  if (error.status == 403) {
    return c.empty() || c == "Forbidden" || c == "AccessDenied" || c == "AccessDeniedException" ||
           c == "UnauthorizedOperation" || c == "UnauthorizedAccess";
  }
  return c == "AccessDenied" || c == "AccessDeniedException";
}

// The comparison is exact, so pass the code as aws_error_fields leaves it, without namespace or
// suffix.
bool is_aws_auth_error(std::string_view code) {
  for (std::string_view refused :
       {"AuthFailure", "ExpiredToken", "InvalidAccessKeyId", "InvalidClientTokenId", "SignatureDoesNotMatch",
        "ExpiredTokenException", "UnauthorizedException", "InvalidSignatureException", "UnrecognizedClientException"}) {
    if (code == refused) return true;
  }
  return false;
}

bool is_aws_throttling_error(const AwsError& error) {
  // The status alone is enough, so an error that aws_exchange has already set to 429 still counts,
  // whatever its code.
  if (error.status == 429) return true;
  for (std::string_view throttled :
       {"Throttling", "RequestThrottled", "SlowDownException", "ThrottledException", "ThrottlingException",
        "RequestLimitExceeded", "LimitExceededException", "TooManyRequestsException"}) {
    if (error.code == throttled) return true;
  }
  return false;
}

bool is_aws_clock_skew(const AwsError& error) {
  if (error.code == "RequestTimeTooSkewed" || error.code == "RequestExpired") return true;
  // The message is searched because the code may be a general one: "SignatureDoesNotMatch" with
  // "Signature expired" satisfies is_aws_auth_error as well. A caller that treats the two
  // differently must test for clock skew first.
  return error.message.find("Signature expired") != std::string::npos ||
         error.message.find("Signature not yet current") != std::string::npos;
}

std::expected<AwsCallerIdentity, AwsError> aws_caller_identity(const HttpClient& http, const AwsKeys& keys,
                                                               std::uint64_t time_ms) {
  // This constant address matches the "sts" row and a valid region, so the result can be
  // dereferenced below without a check. Changing the address or the table must keep that true.
  const auto endpoint = aws_endpoint("https://sts.us-east-1.amazonaws.com/");
  AwsRequest request;
  request.method = "POST";
  request.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"accept", "application/json"}};
  request.body = "Action=GetCallerIdentity&Version=2011-06-15";
  request.time_ms = time_ms;
  auto answer = aws_call(http, request, keys, *endpoint);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json::json_pointer result_at("/GetCallerIdentityResponse/GetCallerIdentityResult");
  // If the wrapper elements are missing, the top level is searched for the same members instead.
  const Json& result = answer->is_object() && answer->contains(result_at) ? answer->at(result_at) : *answer;
  if (result.is_object()) {
    auto account = result.find("Account");
    auto arn = result.find("Arn");
    // Both members must be strings; a 2xx answer with just one of them ends in the error below,
    // with status 0.
    if (account != result.end() && account->is_string() && arn != result.end() && arn->is_string()) {
      return AwsCallerIdentity{account->get<std::string>(), arn->get<std::string>()};
    }
  }
  return std::unexpected(AwsError{"", kAwsNoCallerIdentity, 0});
}

}  // namespace vantrel
