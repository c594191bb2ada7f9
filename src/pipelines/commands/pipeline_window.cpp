#include "pipelines/commands/pipeline_window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/pipelines.hpp"

namespace vantrel {
namespace {

constexpr int kPipelineWindowWidth = 1100;
constexpr int kPipelineWindowHeight = 760;
constexpr int kPipelineDropLeft = 160;
constexpr int kPipelineDropTop = 14;
constexpr int kPipelineWindowBottomRoom = 28;

// Counts every attempt, so one pipeline may be open in several windows.
std::atomic<std::uint64_t> next_pipeline_window{1};

bool monitor_holds_point(const platform::Rect& m, double x, double y) {
  return x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height;
}

// Runs `task` on the main thread and waits for its answer; a loop that ended
// answers nothing.
std::expected<void, std::string> open_on_main_thread(platform::AppHandle& app,
                                                  std::function<std::expected<void, std::string>()> task) {
  if (app.on_main_thread()) return task();
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = done->get_future();
  app.run_on_main([done, task = std::move(task)] { done->set_value(task()); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::unexpected(std::string("the desktop didn't answer"));
  }
  return answer.get();
}

commands::Answer pipelines_open_window_handler(commands::CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  const std::string id = input.text(0);
  std::string name;
  {
    if (!pipelines.store) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
    auto access = pipelines.store->access();
    if (!access) return std::unexpected(access.error());
    auto read = get_workflow(access->db(), id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(std::string(kPipelineGone));
    name = (*read)->name;
  }
  if (!opens_in_own_window(id)) return std::unexpected(std::string(kCantOpenInWindow));
  platform::WindowOptions options;
  options.label = "pipeline-" + std::to_string(next_pipeline_window.fetch_add(1));
  options.url = "index.html?pipeline=" + id;
  options.title = name + " · Vantrel";
  options.min_inner_size = platform::Size{640, 420};
  options.background = kPageBackground;
  platform::AppHandle* app = input.app();
  if (!app) return Json();
  const double x = input.number(1), y = input.number(2);
  auto made = open_on_main_thread(*app, [app, options, x, y]() mutable -> std::expected<void, std::string> {
    const platform::Rect area = pipeline_window_area(app->monitors(), x, y);
    options.inner_size = {area.width, area.height};
    options.position = platform::Point{area.x, area.y};
    auto window = app->create_window(options);
    if (!window) return std::unexpected(window.error());
    return {};
  });
  if (!made) return std::unexpected(kCouldntOpenWindow + made.error());
  return Json();
}

}  // namespace

bool opens_in_own_window(std::string_view pipeline_id) {
  return std::all_of(pipeline_id.begin(), pipeline_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

platform::Rect pipeline_window_area(const std::vector<platform::Rect>& monitors, double x, double y) {
  const auto at = [](double v) { return static_cast<int>(std::lround(v)); };
  if (monitors.empty()) return {at(x - kPipelineDropLeft), at(y - kPipelineDropTop), kPipelineWindowWidth, kPipelineWindowHeight};
  auto under = std::find_if(monitors.begin(), monitors.end(),
                            [&](const platform::Rect& m) { return monitor_holds_point(m, x, y); });
  const platform::Rect& m = under == monitors.end() ? monitors.front() : *under;
  const int width = std::min(m.width, kPipelineWindowWidth);
  const int height = std::min(m.height - kPipelineWindowBottomRoom, kPipelineWindowHeight);
  const int left = std::clamp(at(x - kPipelineDropLeft), m.x, std::max(m.x, m.x + m.width - width));
  const int top = std::clamp(at(y - kPipelineDropTop), m.y, std::max(m.y, m.y + m.height - height - kPipelineWindowBottomRoom));
  return {left, top, width, height};
}

void bind_pipeline_window_command(commands::CommandRegistry& registry) {
  registry.bind("pipelines_open_window", {{commands::state_param<Pipelines>("state")}, pipelines_open_window_handler});
}

}  // namespace vantrel
