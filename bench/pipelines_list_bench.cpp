// The editor's pipelines_list from the dispatcher to the encoded answer the
// page receives, over a real store of 100 pipelines of 30 steps, a third of
// them posting through one of two accounts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "commands/commands.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/feed_windows/feed_windows.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/ipc.hpp"
#include "support/check_kinds.hpp"
#include "support/fake_app.hpp"
#include "support/fake_kinds.hpp"
#include "support/store_fixture.hpp"

namespace {

using namespace vantrel;

constexpr int kPipelines = 100;
constexpr int kSteps = 30;
constexpr int kCalls = 50;

// Runs a task on the calling thread before spawn() returns. The loop in main relies on this: it
// stops the clock and looks at the answer right after dispatch().
class Inline final : public Executor {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

Workflow bench_pipeline(int n) {
  // The id is the number as 32 hex digits, so pipeline 10 ends in 0a and no two pipelines share an
  // id.
  testing::GraphBuilder b(fmt::format("{:032x}", n), fmt::format("Pipeline {}", n));
  b.node("n0", "c.mail_trigger", Json::object(), NodeKind::trigger);
  for (int i = 1; i < kSteps; ++i) {
    const std::string id = "n" + std::to_string(i);
    // Steps 3, 6 and so on to 27 post, nine in all. The odd ones (3, 9, 15, 21, 27) use acc-1 and
    // the four even ones acc-2. The other twenty steps after the trigger are split evenly between
    // c.pass and c.think.
    if (i % 3 == 0) {
      b.node(id, "slack.action.post", Json{{"text", "{{trigger.subject}}"}}).account(id, i % 2 ? "acc-1" : "acc-2");
    } else {
      b.node(id, i % 3 == 1 ? "c.pass" : "c.think", Json::object(), i % 3 == 1 ? NodeKind::action : NodeKind::logic);
    }
    b.edge("n" + std::to_string(i - 1), id);
  }
  Workflow w = b.build();
  // Times run from 1000 to 1099, so no two pipelines tie on them.
  w.created_at = w.updated_at = 1000 + n;
  return w;
}

// Sorts its own copy, which must not be empty. With an even count it takes the upper of the two
// middle values: for 50 calls, index 25.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testing::StoreFixture store;
  {
    auto access = store.access();
    // These ids must match the ones bench_pipeline() gives its posting steps.
    for (const char* id : {"acc-1", "acc-2"}) {
      auto ok = access.db().exec(fmt::format(
          "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
          "updated_ms) VALUES ('{0}', 'slack', 'sub-{0}', 'Ann', 'ann@example.com', 'chat:write', 'connected', "
          "'client', 1, 1)",
          id));
      if (!ok) return std::fprintf(stderr, "%s\n", ok.error().c_str()), 1;
    }
    for (int n = 0; n < kPipelines; ++n) {
      if (auto ok = save_workflow(access.db(), bench_pipeline(n)); !ok) return std::fprintf(stderr, "%s\n", ok.error().c_str()), 1;
    }
  }
  testing::FakeApp app;
  auto pipelines = std::make_shared<Pipelines>();
  pipelines->store = store.shared();
  pipelines->engine.catalogue = testing::check_kinds();
  pipelines->feed_windows = std::make_shared<FeedWindows>();
  app.manage(pipelines);
  Inline runtime;
  // The deleter does nothing because app owns the states. app and runtime are declared before the
  // dispatcher and so outlive it.
  commands::Dispatcher dispatcher(commands::command_list(), commands::built_in_commands(),
                                  std::shared_ptr<const platform::ManagedStates>(&app.states(), [](auto*) {}), runtime);

  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < kCalls; ++i) {
    // A fresh string for each call, so a call that never answers leaves it empty and fails the
    // check below instead of passing on the previous answer.
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    platform::CommandCall call{"pipelines_list", std::make_shared<const Json>(Json::object()), "main", &app,
                               [&](platform::CommandAnswer a) { text = a ? platform::answer_text(*a) : a.error(); }};
    dispatcher.dispatch(call);
    // The callback has already encoded the answer by now, so the encoding is part of the time.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = text.size();
    // A good answer is a JSON array and starts with a bracket. An error's message lands in the
    // same string and is caught here.
    if (text.empty() || text[0] != '[') return std::fprintf(stderr, "pipelines_list failed: %s\n", text.c_str()), 1;
  }
  std::printf("answer: %zu bytes over %d calls\n", bytes, kCalls);
  std::printf("pipelines list: %.3f ms for %d pipelines\n", median(times), kPipelines);
  return 0;
}
