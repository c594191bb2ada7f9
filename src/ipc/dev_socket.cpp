#include "ipc/dev_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "background/background.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "collectors/sampler.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/engine/scheduler.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/events.hpp"
#include "platform/ipc.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A script sends its line at once; one that doesn't holds the door no longer.
constexpr auto kLineWait = 30s;
constexpr auto kReplyWrite = 5s;

// What dev.sock hands a line to: the page's road, as the main window.
struct DevRoad {
  DevRoad(platform::AppHandle& app, platform::PermissionTable table, platform::CommandHandler commands)
      : permissions(std::move(table)), router(permissions, events, std::move(commands), app) {}
  platform::PermissionTable permissions;
  platform::EventHub events;
  platform::IpcRouter router;
};

// The pipelines a test asked to check now, until the scheduler takes them.
// Never destroyed: the scheduler's thread may tick while statics go at exit.
Guarded<std::vector<std::string>>& checks_asked_for() {
  static auto& asked = *new Guarded<std::vector<std::string>>();
  return asked;
}

// How many history writes tests asked for that the sampler hasn't taken yet.
std::atomic<unsigned> history_writes_asked_for{0};

// The answer to one of dev.sock's own lines, or none for a line of the page's.
std::optional<std::string> serve_own_line(platform::AppHandle& app, std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end()) return std::nullopt;
  if (*cmd == kDevHistoryNow) {
    bring_history_forward();
    // A paused sampler would otherwise take it only after its five seconds.
    if (auto background = app.states().get<Background>(); background && background->wake) {
      nudge_sampler(*background->wake);
    }
    return write_json(Json{{"ok", nullptr}});
  }
  if (*cmd != kDevCheckNow) return std::nullopt;
  auto args = parsed->find("args");
  std::string id;
  if (args != parsed->end() && args->is_object()) {
    if (auto found = args->find("pipelineId"); found != args->end() && found->is_string()) id = found->get<std::string>();
  }
  if (id.empty()) return write_json(Json{{"err", kDevCheckNowNeedsPipeline}});
  bring_checks_forward(std::move(id));
  // The stored pipelines again, unchanged: the scheduler keeps every entry
  // as it is, and the tick that follows takes the request.
  if (auto pipelines = app.states().get<Pipelines>()) reschedule_pipelines(*pipelines);
  return write_json(Json{{"ok", nullptr}});
}

}  // namespace

void bring_checks_forward(std::string pipeline_id) { checks_asked_for().lock()->push_back(std::move(pipeline_id)); }

std::vector<std::string> take_checks_brought_forward(const WorkflowMap& on) {
  std::vector<std::string> taken;
  auto asked = checks_asked_for().lock();
  std::erase_if(*asked, [&](std::string& id) {
    if (!on.contains(id)) return false;
    taken.push_back(std::move(id));
    return true;
  });
  return taken;
}

void bring_history_forward() { history_writes_asked_for.fetch_add(1); }

bool collectors::take_history_brought_forward() {
  unsigned asked = history_writes_asked_for.load();
  while (asked > 0 && !history_writes_asked_for.compare_exchange_weak(asked, asked - 1)) {
  }
  return asked > 0;
}

DevSocket::DevSocket(LocalListener listener, DevRoute route) : listener_(std::move(listener)), route_(std::move(route)) {}

std::expected<std::unique_ptr<DevSocket>, std::string> DevSocket::start(const std::filesystem::path& path,
                                                                        DevRoute route) {
  auto bound = bind_local_socket_at(path);
  if (std::holds_alternative<AlreadyListening>(bound)) return std::unexpected(std::string(kAlreadyListening));
  if (auto* failure = std::get_if<std::string>(&bound)) return std::unexpected(*failure);
  std::unique_ptr<DevSocket> socket(new DevSocket(std::move(std::get<LocalListener>(bound)), std::move(route)));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("can't make a stop pipe"));
  socket->stop_read_ = pipe_fds[0];
  socket->stop_write_ = pipe_fds[1];
  auto thread = spawn_named("dev-socket", [raw = socket.get()] { raw->serve(); });
  if (!thread) return std::unexpected(thread.error());
  socket->thread_ = std::move(*thread);
  return socket;
}

DevSocket::~DevSocket() {
  if (stop_write_ >= 0) ::close(stop_write_);  // the read end turns readable
  if (thread_.joinable()) thread_.join();
  if (stop_read_ >= 0) ::close(stop_read_);
}

void DevSocket::serve() {
  for (;;) {
    auto next = listener_.accept(stop_read_);
    if (!next) {
      diag("vantrel", "dev.sock stopped: " + next.error());
      return;
    }
    if (!*next) return;
    converse(std::move(**next));
  }
}

void DevSocket::converse(Connection connection) {
  auto line = connection.read_line(kDevLineLimit, kLineWait, stop_read_);
  std::string answer;
  if (!line) {
    // Timed out, stopped or gone: nobody waits for an answer.
    if (!line.error().starts_with("no line within")) return;
    answer = write_json(Json{{"err", kDevLineTooLong}});
  } else {
    if (line->empty()) return;
    if (line->back() == '\n') line->pop_back();
    auto promise = std::make_shared<std::promise<std::string>>();
    auto reply = promise->get_future();
    route_(std::move(*line), [promise](std::string text) { promise->set_value(std::move(text)); });
    // Waits for the answer, but never past the program's end.
    while (reply.wait_for(100ms) != std::future_status::ready) {
      pollfd p{stop_read_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return;
    }
    answer = reply.get();
  }
  (void)connection.write_all(answer + "\n", kReplyWrite);
}

std::unique_ptr<DevSocket> open_dev_socket(platform::AppHandle& app, platform::PermissionTable permissions,
                                           platform::CommandHandler commands) {
  const char* wanted = std::getenv(kDevSocketVariable);
  if (!wanted || std::string_view(wanted) != "1") return nullptr;
  auto data_dir = data_dir_path();
  if (!data_dir) {
    diag("vantrel", "dev.sock won't listen: " + data_dir.error());
    return nullptr;
  }
  auto road = std::make_shared<DevRoad>(app, std::move(permissions), std::move(commands));
  auto socket = DevSocket::start(*data_dir / "run" / "dev.sock", [road, &app](std::string line, auto reply) {
    // Commands run where the page's do: on the main thread.
    app.run_on_main([road, &app, line = std::move(line), reply = std::move(reply)] {
      if (auto own = serve_own_line(app, line)) return reply(std::move(*own));
      road->router.handle("main", line, [reply](platform::CommandAnswer answer) {
        reply(platform::answer_message(answer));
      });
    });
  });
  if (!socket) {
    diag("vantrel", "dev.sock won't listen: " + socket.error());
    return nullptr;
  }
  return std::move(*socket);
}

}  // namespace vantrel
