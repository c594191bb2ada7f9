/*
 * Answers the command that looks up the fields a step's sample answer offers. The handler passes
 * the step's settings and the shared host to a task on a small pool, waits on a future, and turns
 * the result into raw JSON or an error text. The calling thread stays blocked until the task ends.
 */
#include "pipelines/commands/http_find_fields.hpp"

#include <exception>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/web/find_fields.hpp"
#include "pipelines/pipelines.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kFindFieldsThreads = 4;

BlockingPool& find_fields_pool() {
  // Never destroyed: a fetch still waiting at exit must not hold the exit up.
  static auto* pool = new BlockingPool("pipelines-fields", kFindFieldsThreads);
  return *pool;
}

std::expected<FoundFields, std::string> find_fields_on_pool(Json settings, std::shared_ptr<PipelineHost> host) {
  using Result = std::expected<FoundFields, std::string>;
  // The promise is shared by this frame and the task, so it stays alive until both have let go of
  // it.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  find_fields_pool().spawn([promise, settings = std::move(settings), host = std::move(host)] {
    // The waiting caller can't see an exception thrown on the pool's thread; kept in the promise,
    // it is thrown again by get() below and becomes an error text.
    try {
      promise->set_value(find_fields_task(settings, *host));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Finding fields stopped unexpectedly: {}", e.what()));
  }
}

}  // namespace

void bind_http_find_fields_command(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::CommandInput;
  registry.bind("pipelines_http_find_fields", {{commands::state_param<Pipelines>("state")},
                                               [](CommandInput& call) -> Answer {
                                                 Pipelines& pipelines = call.state<Pipelines>(0);
                                                 if (!pipelines.engine.host) {
                                                   return std::unexpected(std::string(commands::kNotAvailableYet));
                                                 }
                                                 // The task dereferences the host without checking
                                                 // it, hence the test above.
                                                 auto found = find_fields_on_pool(*call.json(0), pipelines.engine.host);
                                                 if (!found) return std::unexpected(std::move(found.error()));
                                                 return raw_json(found_fields_json(*found));
                                               }});
}

}  // namespace vantrel
