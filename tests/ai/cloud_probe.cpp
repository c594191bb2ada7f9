// Sends one cloud request to a given address and prints what came back as
// JSON lines: {"text"} per piece, then {"usage"} and, on failure,
// {"errorKind","error"}. The key comes from VANTREL_CLOUD_PROBE_KEY, never
// from the command line, or with --auth stored from the keyring as a send
// would take it (key or sign-in). A test tool; never shipped.
//
//   cloud_probe [--auth stored] <provider> <base address> [authority PEM file]
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/cloud/cloud_auth.hpp"
#include "ai/cloud/cloud_credentials.hpp"
#include "ai/cloud/cloud_send.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"

using namespace vantrel;
using namespace vantrel::ai;

int main(int argc, char** argv) {
  const bool stored = argc > 2 && std::string_view(argv[1]) == "--auth" && std::string_view(argv[2]) == "stored";
  if (stored) {
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    std::cerr << "usage: cloud_probe [--auth stored] <provider> <base address> [authority PEM file]\n";
    return 2;
  }
  const auto provider = parse_cloud_provider(argv[1]);
  if (!provider) {
    std::cerr << provider.error() << "\n";
    return 2;
  }
  const char* key = std::getenv("VANTREL_CLOUD_PROBE_KEY");
  CloudRequestOptions auth;
  if (stored) {
    // A stored sign-in is used before a key, as the label says.
    const auto label = cloud_auth_label(*provider);
    if (label && *label && (*label)->kind == AuthLabelKind::chatgpt_plan) auth.auth_kind = CloudAuthKind::chatgpt_plan;
    if (label && *label && (*label)->kind == AuthLabelKind::google_project) auth.auth_kind = CloudAuthKind::google_sign_in;
  }
  CloudRequest request = build_cloud_request("probe", *find_cloud_model(*provider, default_model_id(*provider)),
                                             "Answer in one short sentence.", {{"user", "Say hello."}}, {}, auth);
  // The fixed host is swapped for the given base; the path stays.
  const std::size_t path = request.url.find('/', std::string("https://").size());
  request.url = std::string(argv[2]) + request.url.substr(path);
  HttpClientOptions options;
  if (argc > 3) options.ca_bundle = argv[3];
  const HttpClient http = http_client(false, options);
  const std::string secret = key ? key : "";
  HttpHeaders credential = {{request.key_header, request.key_header == "Authorization" ? "Bearer " + secret : secret}};
  if (stored) {
    auto from_keyring = cloud_auth_headers(request, CloudAuthContext{http, system_clock(), google_desktop_client()});
    if (!from_keyring) {
      std::cout << write_json(Json{{"error", from_keyring.error()}}) << "\n";
      return 1;
    }
    credential = std::move(*from_keyring);
  }
  const auto outcome = stream_cloud_answer(http, request, credential, nullptr, [](std::string piece) {
    std::cout << write_json(Json{{"text", piece}}) << "\n";
  });
  Json usage = {{"inputTokens", outcome.usage.input_tokens}, {"outputTokens", outcome.usage.output_tokens}};
  if (outcome.usage.reported_cost) usage["cost"] = *outcome.usage.reported_cost;
  std::cout << write_json(Json{{"usage", usage}}) << "\n";
  if (outcome.error) {
    std::cout << write_json(Json{{"errorKind", cloud_error_kind_name(outcome.error->kind)},
                                 {"error", fmt_cloud_error(*outcome.error)}})
              << "\n";
    return 1;
  }
  return 0;
}
