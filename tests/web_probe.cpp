// Runs web fetches through the program's own fetcher, all started at once,
// and prints their answers as one JSON array in the order asked. A test
// program, never shipped.
//
//   web_probe [--polite] [--public-only] [--follow] [--method M] [--body TEXT]
//             [--max-bytes N] [--timeout-ms N] URL...
//
// An answer is {"status", "finalUrl", "headers", "body", "truncated"}; a
// failure is {"error", "kind"} with the kind's name.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "pipelines/kinds/answer_channel.hpp"
#include "pipelines/web/fetcher.hpp"

namespace {

using namespace vantrel;

const char* kind_name(WebErrorKind kind) {
  switch (kind) {
    case WebErrorKind::Robots: return "Robots";
    case WebErrorKind::Blocked: return "Blocked";
    case WebErrorKind::Failed: return "Failed";
    case WebErrorKind::TooManyRedirects: return "TooManyRedirects";
    case WebErrorKind::Credential: return "Credential";
  }
  return "?";
}

nlohmann::ordered_json answer_json(const WebFetchResult& result) {
  nlohmann::ordered_json out;
  if (!result) {
    out["error"] = result.error().message;
    out["kind"] = kind_name(result.error().kind);
    return out;
  }
  out["status"] = result->status;
  out["finalUrl"] = result->final_url;
  out["headers"] = nlohmann::ordered_json::array();
  for (const auto& [name, value] : result->headers) out["headers"].push_back({name, value});
  out["body"] = to_valid_utf8(result->body);
  out["truncated"] = result->truncated;
  return out;
}

int usage() {
  std::cerr << "usage: web_probe [--polite] [--public-only] [--follow] [--method M] [--body TEXT] "
               "[--max-bytes N] [--timeout-ms N] URL...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the fetcher's pacing and request threads may still be ending when main
  // returns, and OpenSSL's own clean-up at exit would free their per-thread state from under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  WebRequest shape;
  shape.max_bytes = 10'485'760;
  shape.timeout_ms = 10'000;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--polite") {
      shape.polite = true;
    } else if (arg == "--public-only") {
      shape.public_only = true;
    } else if (arg == "--follow") {
      shape.follow_redirects = true;
    } else if (arg == "--method" && has_value) {
      shape.method = argv[++i];
    } else if (arg == "--body" && has_value) {
      shape.body = WebBody{"text/plain", argv[++i]};
    } else if (arg == "--max-bytes" && has_value) {
      shape.max_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--timeout-ms" && has_value) {
      shape.timeout_ms = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      urls.emplace_back(arg);
    }
  }
  if (urls.empty()) return usage();

  auto fetcher = make_web_fetcher(system_clock());
  std::vector<AnswerReceiver<WebFetchResult>> answers;
  for (const auto& url : urls) {
    WebRequest request = shape;
    request.url = url;
    auto [reply, answer] = answer_channel<WebFetchResult>();
    web_fetch_task(std::move(request), fetcher, std::move(reply));
    answers.push_back(std::move(answer));
  }
  auto out = nlohmann::ordered_json::array();
  for (auto& answer : answers) {
    auto got = answer.wait();
    out.push_back(got ? answer_json(*got) : nlohmann::ordered_json{{"error", "no answer"}, {"kind", "Failed"}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
