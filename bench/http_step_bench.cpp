// Sequential GETs of an HTTP request step the way a run makes them: the
// kind's run operation, the host's web fetch, the program's fetcher and its
// HTTP client to a loopback server, and the JSON answer parsed into the
// step's output. The last line is "http request step: <x> ms per request".
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/store/store.hpp"
#include "pipelines/web/fetcher.hpp"
#include "support/loopback_server.hpp"

int main() {
  using namespace vantrel;
  constexpr int kWarmUp = 100;
  constexpr int kRequests = 2000;

  testing::LoopbackServer server([](const testing::ReceivedRequest&) {
    return testing::ServerReply{200,
                                {{"content-type", "application/json"}, {"etag", "\"v1\""}},
                                R"({"orders":[{"id":1042,"total":"120.00","items":[1,2,3]}],"next":null})"};
  });
  auto host = std::make_shared<PipelineHost>(PipelinesStore::unavailable("a benchmark keeps nothing"), system_clock());
  host->slots().web_fetcher.set(web_fetch_sender(make_web_fetcher(system_clock())));
  const nodes::NodeSpec* kind = nodes::node_catalogue()->find("web.http.request");
  if (!kind) {
    std::fprintf(stderr, "http_step_bench: no web.http.request kind\n");
    return 1;
  }
  Json settings = kind->default_config;
  settings["url"] = server.url("/orders/{{id}}");
  settings["query"] = "page=1";
  settings["headers"] = "Accept: application/json";
  const Json input = {{"id", 7}};

  auto run_once = [&] {
    std::vector<std::string> hidden;
    RunContext context;
    context.host = host;
    context.hidden = &hidden;
    auto out = kind->run(context, settings, input);
    if (!out) {
      std::fprintf(stderr, "http_step_bench: %s\n", out.error().message.c_str());
      std::exit(1);
    }
    const Json& value = std::get<StepOutput::Output>(out->result).value;
    if (value["body"]["orders"][0]["id"] != 1042) {
      std::fprintf(stderr, "http_step_bench: unexpected output %s\n", value.dump().c_str());
      std::exit(1);
    }
  };
  for (int i = 0; i < kWarmUp; ++i) run_once();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) run_once();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d requests in %.1f ms\n", kRequests, ms);
  std::printf("http request step: %.3f ms per request\n", ms / kRequests);
  return 0;
}
