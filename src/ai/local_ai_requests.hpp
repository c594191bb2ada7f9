// The local-AI requests of pipeline steps: a step's request joins the work
// queue as its run's row, waits for its turn on the run thread that asked,
// talks to the local AI, and ends its turn.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ai/ai_queue.hpp"
#include "base/json.hpp"

namespace vantrel {
class Clock;
}
namespace vantrel::platform {
class AppHandle;
}

namespace vantrel::ai {

struct Ai;

inline constexpr char kOutsideStepNote[] = "work queue: a local-AI request outside a step or a turn";
inline constexpr char kTestThisNode[] = "Test this node";

// Set by a job that already holds a turn, so its own requests don't wait for it.
class AiTurnMark {
 public:
  AiTurnMark();
  ~AiTurnMark();
  AiTurnMark(const AiTurnMark&) = delete;
  AiTurnMark& operator=(const AiTurnMark&) = delete;

 private:
  bool was_;
};

// Blocks the calling thread until the answer comes; the service behind the
// pipelines host's local-AI operation. Reads the thread's step context.
std::expected<Json, std::string> call_local_ai(Ai& ai, Clock& clock, const Json& request);
std::function<std::expected<Json, std::string>(const Json&)> local_ai_service(std::shared_ptr<Ai> ai, Clock& clock);

// Sweeps the queue at once and then every minute, on a thread of its own.
void start_ai_queue_upkeep(std::shared_ptr<AiQueue> queue);

// Tells the main window (and only it) about the queue's new state. Doesn't block.
void emit_ai_queue_changed(platform::AppHandle& app, const AiQueueSnapshot& snapshot);

}  // namespace vantrel::ai
