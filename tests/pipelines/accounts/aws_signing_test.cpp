/*
 * Checks AWS request signing and the code around it: which addresses are accepted, how headers and
 * queries are encoded, what a signed request looks like, and how answers and errors are read back.
 * Signatures are compared with those of two independent signers, smithy and botocore, which run as
 * separate programs fed the same cases as JSON. The network tests share a fixture whose loopback
 * TLS server stands in for two AWS hosts and gives whichever reply the test has set, so a reply
 * must be set before the call that should receive it. The remaining tests are mostly tables of
 * inputs and expected results, ending with the XML to JSON conversion and its depth limit.
 */
#include "pipelines/accounts/aws_signing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/loopback_server.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerReply;

// Milliseconds, with 999 at the end on purpose. The tests expect 20231114T221320Z, which is
// 1,700,000,000 seconds, so the fraction must be cut off; rounding would give 221321Z.
constexpr std::uint64_t kSigningTime = 1'700'000'000'999;
// Has no session token. Tests that need one copy these keys and set it on the copy.
const AwsKeys kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};

// The signing name and the action prefix are separate values: the monitoring host signs as
// "monitoring" but has the prefix "cloudwatch".
TEST(AwsEndpoints, RecognisedAddresses) {
  auto monitoring = aws_endpoint("https://monitoring.us-east-1.amazonaws.com/");
  ASSERT_TRUE(monitoring);
  EXPECT_EQ(monitoring->signing_name, "monitoring");
  EXPECT_EQ(monitoring->action_prefix, "cloudwatch");
  EXPECT_EQ(monitoring->region, "us-east-1");
  EXPECT_EQ(monitoring->path, "/");
  // The signing name here is "ecr", not the leading "api" label, and an address without a path
  // gets "/".
  auto ecr = aws_endpoint("https://api.ecr.eu-west-1.amazonaws.com");
  ASSERT_TRUE(ecr);
  EXPECT_EQ(ecr->signing_name, "ecr");
  EXPECT_EQ(ecr->path, "/");
  // A region may have more than three parts. The query stays in the path at this stage; aws_sign
  // replaces it later, as WhatGoesOut shows.
  auto logs = aws_endpoint("https://logs.us-gov-west-1.amazonaws.com/x?y=1");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->host, "logs.us-gov-west-1.amazonaws.com");
  EXPECT_EQ(logs->path, "/x?y=1");

  // Each address breaks a different rule: plain http, an upper-case scheme, no region, the s3
  // service, a fragment, a dot segment, a malformed region, a foreign domain, an empty first
  // label, and an extra label before the region.
  for (const char* refused : {"http://logs.us-east-1.amazonaws.com/", "HTTPS://logs.us-east-1.amazonaws.com/",
                              "https://sts.amazonaws.com/", "https://s3.us-east-1.amazonaws.com/",
                              "https://logs.us-east-1.amazonaws.com/a#b", "https://logs.us-east-1.amazonaws.com/a/../b",
                              "https://logs.useast1.amazonaws.com/", "https://logs.us-east-1.example.com/",
                              "https://.amazonaws.com/", "https://logs.a.us-east-1.amazonaws.com/"}) {
    EXPECT_FALSE(aws_endpoint(refused)) << refused;
  }
}

// The limits show in pairs: "ap-southeast-12" passes but "eu-central-123" has a digit too many,
// and "eu" passes where "eur" does not. The last case has the right shape but an over-long middle
// part, so length counts too.
TEST(AwsEndpoints, Regions) {
  const struct {
    const char* text;
    bool region;
  } cases[] = {{"eu-central-1", true},   {"us-gov-west-1", true}, {"ap-southeast-12", true}, {"", false},
               {"eu-central", false},    {"EU-central-1", false}, {"eur-central-1", false},  {"eu--1", false},
               {"eu-central-123", false}, {"eu-centr4l-1", false}, {"aa-bbbbbbbbbbbbbbbbbbbbb-1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_aws_region(c.text), c.region) << c.text;
}

TEST(AwsSigning, HeadersAndQueries) {
  // Names are compared without regard to case and come back in lower case. Host, Authorization,
  // the date and the token are dropped from what the caller passes, and so is a name that merely
  // begins with x-amz-date.
  EXPECT_EQ(aws_signable_headers({{"X-Amz-Date", "a"},
                                  {"x-amz-date-extra", "b"},
                                  {"Host", "h"},
                                  {"Authorization", "x"},
                                  {"X-Amz-Security-Token", "t"},
                                  {"X-Amz-Target", "Logs.Describe"}}),
            (HttpHeaders{{"x-amz-target", "Logs.Describe"}}));
  // Pairs keep the order given, so b stays before a. A space becomes %20 rather than a plus sign,
  // and é is encoded as its two UTF-8 bytes.
  EXPECT_EQ(aws_query_string({{"b", "x y/z"}, {"a", "é"}}), "b=x%20y%2Fz&a=%C3%A9");
  EXPECT_EQ(aws_query_string({}), "");
  EXPECT_EQ(url_with_query("https://h/", {{"Action", "List"}}), "https://h/?Action=List");
  // The flag decides whether a slash survives: true keeps it, false turns it into %2F. The tilde
  // is left alone either way.
  EXPECT_EQ(aws_uri_encode("a/b ~", true), "a/b%20~");
  EXPECT_EQ(aws_uri_encode("a/b ~", false), "a%2Fb%20~");
}

// Builds an endpoint directly, bypassing the checks in aws_endpoint, so that a path with dot
// segments, which aws_endpoint refuses, can still be signed. The service fills both the signing
// name and the action prefix.
AwsEndpoint endpoint_at(std::string host, std::string region, std::string service, std::string path) {
  return AwsEndpoint{std::move(host), service, service, std::move(region), std::move(path)};
}

// One request as the independent signers are given it.
struct SigningCase {
  // More than a label for failures: the comparison with botocore picks out "ec2 query" by this
  // text, so renaming that case changes which check it gets.
  const char* name;
  AwsEndpoint endpoint;
  AwsRequest request;
  // Held per case because kKeys is shared and has no token.
  std::optional<std::string> session_token;
};

// The first case must stay the STS form post. CallerIdentityFromXml signs signing_cases()[0] to
// get the authorization it expects from aws_caller_identity, so its headers, body and time have to
// match what that call sends.
std::vector<SigningCase> signing_cases() {
  auto request = [](std::string method, std::string query, HttpHeaders headers, std::string body) {
    return AwsRequest{std::move(method), std::move(query), std::move(headers), std::move(body), kSigningTime};
  };
  // The inputs are ones on which signers could easily differ: query keys that are unsorted,
  // repeated, empty or without a value, a path with dot segments, an encoded slash and doubled
  // slashes, a header value with tabs and runs of spaces, and a POST with no body.
  return {
      {"sts form post", endpoint_at("sts.us-east-1.amazonaws.com", "us-east-1", "sts", "/"),
       request("POST", "",
               {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}, {"accept", "application/json"}},
               "Action=GetCallerIdentity&Version=2011-06-15"),
       std::nullopt},
      {"logs json", endpoint_at("logs.eu-west-1.amazonaws.com", "eu-west-1", "logs", "/"),
       request("POST", "",
               {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "Logs_20140328.DescribeLogGroups"}},
               R"({"limit":5})"),
       std::nullopt},
      {"ec2 query", endpoint_at("ec2.us-east-1.amazonaws.com", "us-east-1", "ec2", "/"),
       request("GET", "b=2&a=1&a=0&&c", {}, ""), std::nullopt},
      {"encoded slash and dot segments", endpoint_at("monitoring.us-east-1.amazonaws.com", "us-east-1", "monitoring",
                                                     "/a/./b/../x%2Fy//"),
       request("GET", "", {{"X-Custom", "  a \t  b "}}, ""), std::nullopt},
      {"session token", endpoint_at("sts.eu-central-1.amazonaws.com", "eu-central-1", "sts", "/"),
       request("GET", "Action=GetCallerIdentity&Version=2011-06-15", {}, ""), "IQoJb3JpZ2luX2VjEC8aCXVzLWVhc3QtMSJ"},
      {"empty body post", endpoint_at("lambda.us-west-2.amazonaws.com", "us-west-2", "lambda", "/2015-03-31/functions/"),
       request("POST", "", {}, ""), std::nullopt},
  };
}

// Three steps up from this source file lead to tests, so the result is tests/aws_sigv4. It builds
// on __FILE__, so if the compiler was given a relative path, the result is relative to the working
// directory.
std::filesystem::path peer_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "aws_sigv4";
}

// The peer's Authorization and x-amz-date for each case, or nothing when it can't run.
std::optional<Json> signed_by_peer(const std::string& command, const std::vector<SigningCase>& cases) {
  // The array keeps the order of the cases, because the caller matches results to cases by index.
  Json input = Json::array();
  for (const auto& c : cases) {
    Json headers = Json::array();
    // Sent as a list of name and value pairs rather than an object, so that order and repeated
    // names survive.
    for (const auto& [name, value] : c.request.headers) headers.push_back({name, value});
    const auto& e = c.endpoint;
    input.push_back({{"method", c.request.method},
                     {"host", e.host},
                     {"path", e.path},
                     {"query", c.request.query},
                     {"headers", headers},
                     {"body", c.request.body},
                     {"region", e.region},
                     {"service", e.signing_name},
                     {"accessKeyId", kKeys.access_key_id},
                     {"secretAccessKey", kKeys.secret_access_key},
                     {"sessionToken", c.session_token.value_or("")},
                     {"timeMs", c.request.time_ms}});
  }
  testing::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the peer starts to read it.
  std::ofstream(dir.path() / "cases.json") << input.dump();
  // The cases reach the peer on standard input through a shell redirection; the quotes keep a path
  // with spaces in one piece.
  auto out = testing::run_command(command + " < '" + (dir.path() / "cases.json").string() + "'");
  if (!out) return std::nullopt;
  return Json::parse(*out);
}

// The signature is a hash over the whole canonical request, so equal authorization values mean
// that both sides put method, path, query, headers and body into the same form.
TEST(AwsSigning, AgreesWithSmithyAndBotocore) {
  const auto cases = signing_cases();
  // Anything but nullopt ends the test here, so absent peers are reported by name instead of as a
  // failed command later.
  ASSERT_EQ(testing::missing_install("the signing peers", {peer_dir() / "node_modules" / "@smithy" / "signature-v4",
                                                          "/usr/lib/python3/dist-packages/botocore"}),
            std::nullopt);
  auto smithy = signed_by_peer("node '" + (peer_dir() / "sign_with_smithy.js").string() + "'", cases);
  auto botocore = signed_by_peer("/usr/bin/python3 '" + (peer_dir() / "sign_with_botocore.py").string() + "'", cases);
  // These have to be fatal checks, since the loop dereferences both results.
  ASSERT_TRUE(smithy) << "node failed";
  ASSERT_TRUE(botocore) << "python3-botocore failed";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A fresh copy for each case, so one case's token can't carry over into the next.
    AwsKeys keys = kKeys;
    keys.session_token = c.session_token;
    const AwsSignedRequest ours = aws_sign(c.request, keys, c.endpoint);
    EXPECT_EQ(ours.amz_date, "20231114T221320Z");
    EXPECT_EQ(ours.authorization, (*smithy)[i]["authorization"].get<std::string>()) << c.name;
    EXPECT_EQ(ours.amz_date, (*smithy)[i]["amzDate"].get<std::string>()) << c.name;
    EXPECT_EQ(ours.amz_date, (*botocore)[i]["amzDate"].get<std::string>()) << c.name;
    if (std::string_view(c.name) == "ec2 query") {
      // botocore signs the query as written in the address and keeps the
      // empty piece between "&&" as a pair "=" of its own; empty pieces are
      // skipped here and by smithy, as the signing rules say.
      EXPECT_NE(ours.authorization, (*botocore)[i]["authorization"].get<std::string>()) << c.name;
    } else {
      EXPECT_EQ(ours.authorization, (*botocore)[i]["authorization"].get<std::string>()) << c.name;
    }
  }
}

TEST(AwsSigning, WhatGoesOut) {
  AwsKeys keys = kKeys;
  keys.session_token = "token";
  // The method is in lower case, the caller brings its own Authorization, and the time is zero,
  // which must come out as the start of 1970.
  AwsRequest request{"post", "a=1", {{"X-Amz-Target", "T"}, {"Authorization", "mine"}}, "", 0};
  const auto out = aws_sign(request, keys, endpoint_at("logs.eu-west-1.amazonaws.com", "eu-west-1", "logs", "/p?q=1"));
  // The request's query replaces the one in the endpoint's path: "/p?q=1" with "a=1" gives
  // "/p?a=1", not both.
  EXPECT_EQ(out.url, "https://logs.eu-west-1.amazonaws.com/p?a=1");
  EXPECT_EQ(out.amz_date, "19700101T000000Z");
  // Two headers go in and four come out: the caller's Authorization is dropped, then date, token
  // and the new authorization follow the target header, which keeps its original spelling.
  ASSERT_EQ(out.headers.size(), 4u);
  EXPECT_EQ(out.headers[0], (std::pair<std::string, std::string>{"X-Amz-Target", "T"}));
  EXPECT_EQ(out.headers[1], (std::pair<std::string, std::string>{"x-amz-date", "19700101T000000Z"}));
  EXPECT_EQ(out.headers[2], (std::pair<std::string, std::string>{"x-amz-security-token", "token"}));
  EXPECT_EQ(out.headers[3].first, "authorization");
  // The scope takes its day from the request time and its region and service from the endpoint.
  // Signed names are in lower case and sorted, and host is among them although it isn't in
  // out.headers.
  EXPECT_TRUE(out.authorization.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/19700101/eu-west-1/logs/aws4_request, "
      "SignedHeaders=host;x-amz-date;x-amz-security-token;x-amz-target, Signature="))
      << out.authorization;

  // An empty token counts as none, so x-amz-security-token must not be signed. X-Foo and x-foo
  // differ only in case and fold into a single signed name; the comma in the text searched for
  // shows that the list ends there. The empty path becomes "/".
  keys.session_token = "";
  const auto no_token = aws_sign(AwsRequest{"GET", "", {{"X-Foo", "1"}, {"x-foo", "2"}}, "", 0}, keys,
                                 endpoint_at("ec2.us-east-1.amazonaws.com", "us-east-1", "ec2", ""));
  EXPECT_EQ(no_token.url, "https://ec2.us-east-1.amazonaws.com/");
  EXPECT_NE(no_token.authorization.find("SignedHeaders=host;x-amz-date;x-foo,"), std::string::npos);
}

// A loopback STS (and any other routed AWS host) answering what the test sets.
class AwsCalls : public ::testing::Test {
 protected:
  // The handler runs when a request arrives, not here, so it reads whichever reply is current at
  // that moment, under the lock that answer() also takes.
  AwsCalls()
      : server_(
            [this](const ReceivedRequest&) {
              std::lock_guard lock(mutex_);
              return reply_;
            },
            {.tls = true, .dns_names = {"sts.us-east-1.amazonaws.com", "logs.eu-west-1.amazonaws.com"}}) {
    testing::route_host("sts.us-east-1.amazonaws.com", server_);
    testing::route_host("logs.eu-west-1.amazonaws.com", server_);
  }
  // Routes live outside the fixture. They are cleared in the destructor's body, which runs before
  // the members are destroyed, so no route outlasts the server it points to.
  ~AwsCalls() override { testing::clear_routes(); }
  // The reply stays in force for all later requests until the next call replaces it.
  void answer(ServerReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Sends a fixed, signed request to the logs host, for tests that care only about how the reply
  // is read. The endpoint is dereferenced unchecked because aws_endpoint accepts this address.
  std::expected<Json, AwsError> describe_log_groups() {
    AwsRequest request{"POST",
                       "",
                       {{"content-type", "application/x-amz-json-1.1"},
                        {"x-amz-target", "Logs_20140328.DescribeLogGroups"}},
                       "{}",
                       kSigningTime};
    return aws_call(http_, request, kKeys, *aws_endpoint("https://logs.eu-west-1.amazonaws.com/"));
  }

  // The mutex and the reply must be declared before the server, whose handler uses them: members
  // are built in this order and destroyed in reverse, so both exist for as long as the server
  // does.
  std::mutex mutex_;
  ServerReply reply_;
  LoopbackServer server_;
  HttpClient http_ = http_client(true);
};

TEST_F(AwsCalls, CallerIdentityFromXml) {
  answer({200,
          {{"Content-Type", "text/xml"}},
          R"(<?xml version="1.0" encoding="UTF-8"?>
<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <GetCallerIdentityResult>
    <Arn>arn:aws:iam::123456789012:user/Vantrel</Arn>
    <UserId>AIDAEXAMPLE</UserId>
    <Account>123456789012</Account>
  </GetCallerIdentityResult>
  <ResponseMetadata><RequestId>01234567-89ab</RequestId></ResponseMetadata>
</GetCallerIdentityResponse>)"});
  auto identity = aws_caller_identity(http_, kKeys, kSigningTime);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->account, "123456789012");
  EXPECT_EQ(identity->arn, "arn:aws:iam::123456789012:user/Vantrel");

  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/");
  EXPECT_EQ(sent.body, "Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("x-amz-date"), "20231114T221320Z");
  EXPECT_EQ(sent.header("x-amz-content-sha256"), std::nullopt);
  // Signs the first shared case with the same keys and time. That case is also checked against
  // smithy and botocore, which ties what is really sent to their results.
  EXPECT_EQ(sent.header("authorization"),
            aws_sign(signing_cases()[0].request, kKeys, *aws_endpoint("https://sts.us-east-1.amazonaws.com/"))
                .authorization);
  // The signature comes last, after every header it covers.
  std::vector<std::string> names;
  for (const auto& [name, value] : sent.headers) names.push_back(name);
  // Gives a header's position by exact name. An absent name gives the size of the list, so
  // presence is established by the value checks above, not by the comparisons below.
  auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("accept"), at("x-amz-date"));
  EXPECT_LT(at("x-amz-date"), at("authorization"));
}

// The same fields are read from JSON with the same nesting as the XML. An empty account is passed
// on as it is, not treated as an error.
TEST_F(AwsCalls, CallerIdentityFromJson) {
  answer({200, {{"Content-Type", "application/json"}},
          R"({"GetCallerIdentityResponse":{"GetCallerIdentityResult":{"Account":"","Arn":"arn:aws:sts::1:assumed-role/R/s","UserId":"U"},"ResponseMetadata":{"RequestId":"r"}}})"});
  auto identity = aws_caller_identity(http_, kKeys, kSigningTime);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->account, "");
  EXPECT_EQ(identity->arn, "arn:aws:sts::1:assumed-role/R/s");

  // Without the wrapping objects the answer names no caller, even though Account is there. The
  // error has status 0 although HTTP said 200.
  answer({200, {}, R"({"Account":"1"})"});
  EXPECT_EQ(aws_caller_identity(http_, kKeys, kSigningTime).error(), (AwsError{"", kAwsNoCallerIdentity, 0}));
}

TEST_F(AwsCalls, RefusalsAndAnswersThatBreakOff) {
  answer({403, {{"Content-Type", "text/xml"}},
          R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>The security token included in the request is invalid.</Message></Error><RequestId>x</RequestId></ErrorResponse>)"});
  auto refused = aws_caller_identity(http_, kKeys, kSigningTime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (AwsError{"InvalidClientTokenId", "The security token included in the request is invalid.", 403}));
  EXPECT_TRUE(is_aws_auth_error(refused.error().code));

  // The type appears with a namespace before "#" in the body and with an address after ":" in the
  // header; only the bare name may remain. With no message in the body, the name serves as the
  // message, the trimmed Retry-After is added, and the status 400 is reported as 429.
  answer({400,
          {{"Retry-After", " 3 "}, {"x-amzn-ErrorType", "ThrottlingException:http://internal"}},
          R"({"__type":"com.amazonaws.logs#ThrottlingException"})"});
  EXPECT_EQ(describe_log_groups().error(), (AwsError{"ThrottlingException", "ThrottlingException (retry after 3 s)", 429}));

  // The code comes from the header and the message from the body, so an error can be put together
  // from both.
  answer({400, {{"x-amzn-ErrorType", "AccessDeniedException:https://docs"}}, R"({"message":"Not allowed"})"});
  auto denied = describe_log_groups();
  EXPECT_EQ(denied.error(), (AwsError{"AccessDeniedException", "Not allowed", 400}));
  EXPECT_TRUE(is_aws_access_denied(denied.error()));

  // With neither code nor message to be found, the text is built from the status alone.
  answer({500, {}, ""});
  EXPECT_EQ(describe_log_groups().error(), (AwsError{"", "AWS answered HTTP 500", 500}));

  // The reply promises 300 bytes and stops far short. It must count as a failed connection with
  // status 0, so that the 200 and the partial JSON are never taken for an answer.
  answer({200, {{"Content-Length", "300"}}, R"({"logGroups":[{"logGroupName":"/aws/)", true});
  auto broken = describe_log_groups();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 0);
  EXPECT_EQ(broken.error().code, "");
  EXPECT_TRUE(broken.error().message.starts_with("Couldn't reach AWS: ")) << broken.error().message;

  // A space isn't allowed in a method. The error lacks the "Couldn't reach AWS: " prefix, which
  // sets a malformed request apart from a network failure.
  AwsRequest bad{"GE T", "", {}, "", 0};
  EXPECT_EQ(aws_call(http_, bad, kKeys, *aws_endpoint("https://logs.eu-west-1.amazonaws.com/")).error(),
            (AwsError{"", "invalid HTTP method", 0}));
}

TEST(AwsErrors, FieldsOfErrorBodies) {
  const struct {
    std::uint16_t status;
    // The error type header's value, or nullopt when there was no such header.
    std::optional<std::string> type;
    const char* body;
    // A code in the body beats the header, even an empty one: "Ignored" is not used when the body
    // has an empty Code. The header, cut at its colon, counts when the body has no code, and then
    // also stands in for a missing message. Of several listed errors, the first is taken.
    AwsError error;
  } cases[] = {
      {400, std::nullopt,
       R"({"Response":{"Errors":{"Error":[{"Code":"UnauthorizedOperation","Message":"first"},{"Code":"B","Message":"second"}]}}})",
       {"UnauthorizedOperation", "first", 400}},
      {403, "Ignored", R"({"Error":{"Code":"","Message":"Stop"}})", {"", "Stop", 403}},
      {400, std::nullopt, R"({"Response":{"Errors":{"Error":[]}}})", {"", "AWS answered HTTP 400", 400}},
      {400, "AccessDeniedException:http://x", "null", {"AccessDeniedException", "AccessDeniedException", 400}},
      {400, "", "{}", {"", "AWS answered HTTP 400", 400}},
      {404, "Other", R"({"code":"ResourceNotFoundException","errorMessage":"gone"})",
       {"ResourceNotFoundException", "gone", 404}},
      {400, std::nullopt, R"({"error":"invalid_grant","error_description":"expired"})",
       {"invalid_grant", "expired", 400}},
  };
  for (const auto& c : cases) EXPECT_EQ(aws_error_fields(c.status, c.type, Json::parse(c.body)), c.error) << c.body;

  // The status matters for vague codes: an empty code or "Forbidden" means access denied with 403,
  // while "Forbidden" with 400 does not. "AccessDenied" is enough even with 400.
  EXPECT_TRUE(is_aws_access_denied({"", "x", 403}));
  EXPECT_TRUE(is_aws_access_denied({"Forbidden", "x", 403}));
  EXPECT_FALSE(is_aws_access_denied({"Forbidden", "x", 400}));
  EXPECT_TRUE(is_aws_access_denied({"AccessDenied", "x", 400}));
  // Either a 429 or a known code is enough. Codes must match in full, so an extra letter at the
  // end makes the name unknown.
  EXPECT_TRUE(is_aws_throttling_error({"", "x", 429}));
  EXPECT_TRUE(is_aws_throttling_error({"RequestLimitExceeded", "x", 503}));
  EXPECT_FALSE(is_aws_throttling_error({"ThrottlingExceptionX", "x", 400}));
  EXPECT_TRUE(is_aws_auth_error("SignatureDoesNotMatch"));
  EXPECT_FALSE(is_aws_auth_error("AccessDenied"));
}

// One child gives a plain value and repeated ones give an array, so readers must be ready for both
// shapes. Text beside child elements is dropped, and namespace prefixes and attributes don't
// appear in the result.
TEST(AwsXml, Conversions) {
  // In the Envelope case the ">" inside the quoted attribute doesn't end the tag, &#65; and &#x42;
  // become A and B, and the unknown name, zero and the surrogate D800 vanish, as do the outer
  // spaces. A bare "&" instead makes the whole document null. Entities declared in a DOCTYPE are
  // not expanded. Invalid bytes become U+FFFD, so two differently named tags can merge into one
  // array.
  const struct {
    const char* xml;
    // Parsed before comparing, so only values count, not spelling. "null" marks a document that is
    // refused.
    const char* json;
  } cases[] = {
      {"<ErrorResponse><Error><Code>A</Code></Error></ErrorResponse>", R"({"ErrorResponse":{"Error":{"Code":"A"}}})"},
      {"<a/>", R"({"a":""})"},
      {"<a><b>1</b><b>2</b></a>", R"({"a":{"b":["1","2"]}})"},
      {"<a><b>1</b><b>2</b><b>3</b></a>", R"({"a":{"b":["1","2","3"]}})"},
      {"<a>x<b>1</b></a>", R"({"a":{"b":"1"}})"},
      {"<a>", "null"},
      {"</a>", "null"},
      {"<a></b>", "null"},
      {"<a>fish & chips</a>", "null"},
      {"just text", "null"},
      {"", "null"},
      {R"(<?xml version="1.0"?><!-- note --><s:Envelope xmlns:s="x"><s:Body attr="1 > 0">  &lt;&#65;&#x42;&amp;&bogus;&#0;&#xD800;&quot;&apos;&gt;  </s:Body></s:Envelope>)",
       R"({"Envelope":{"Body":"<AB&\"'>"}})"},
      {"<a><![CDATA[<not & markup>]]></a>", R"({"a":"<not & markup>"})"},
      {R"(<!DOCTYPE a [<!ENTITY e "boom">]><a>&e;</a>)", R"({"a":""})"},
      {"<a><\xff/><\xfe/><b>\xc0</b></a>", "{\"a\":{\"\uFFFD\":[\"\",\"\"],\"b\":\"\uFFFD\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(aws_xml_to_json(c.xml), Json::parse(c.json)) << c.xml;
}

// A depth of 2 gives "<d><d>x</d></d>", which converts to two nested objects around a string, so
// the depth equals the number of JSON levels.
std::string nested_xml(std::size_t depth) {
  std::string xml;
  for (std::size_t i = 0; i < depth; ++i) xml += "<d>";
  xml += "x";
  for (std::size_t i = 0; i < depth; ++i) xml += "</d>";
  return xml;
}

// As deep as the JSON reader takes and no deeper: what the converter makes can
// be written out and read back.
TEST(AwsXml, NestsNoDeeperThanTheJsonReader) {
  auto deepest = aws_xml_read(nested_xml(kMaxJsonDepth));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(parse_json(write_json(*deepest)), *deepest);
  // One level past the limit pins the exact boundary. The very deep document must also come back
  // as an ordinary error, where unbounded recursion could exhaust the stack.
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100'000}}) {
    auto refused = aws_xml_read(nested_xml(depth));
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error(), AwsXmlFault::too_deep) << depth;
    // This form turns every fault into null; only aws_xml_read tells too_deep from malformed.
    EXPECT_TRUE(aws_xml_to_json(nested_xml(depth)).is_null());
  }
  EXPECT_EQ(aws_xml_read("<a>").error(), AwsXmlFault::malformed);
}

}  // namespace
}  // namespace vantrel
