// run/dev.sock: the door acceptance scripts use into a running program. Per
// connection one JSON line {"cmd", "args"} in and one line {"ok": …} or
// {"err": …} out, handled as if the main window had sent it, through the
// same permission check and dispatcher. Built only into development builds
// (the CMake option VANTREL_DEV_SOCKET, which release packaging turns off)
// and listening only when the program starts with VANTREL_DEV_SOCKET=1; only
// processes of the same user are served.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/local_socket.hpp"
#include "platform/app.hpp"
#include "platform/permissions.hpp"

namespace vantrel {

inline constexpr char kDevSocketVariable[] = "VANTREL_DEV_SOCKET";
inline constexpr std::size_t kDevLineLimit = 1 << 20;
inline constexpr char kDevLineTooLong[] = "That line is longer than 1 MiB, so Vantrel didn't read it.";

// Takes one line (without its line feed) and calls `reply` once with the answer line.
using DevRoute = std::function<void(std::string line, std::function<void(std::string answer)> reply)>;

class DevSocket {
 public:
  // Binds `path` and serves it on a thread of its own until destroyed.
  static std::expected<std::unique_ptr<DevSocket>, std::string> start(const std::filesystem::path& path,
                                                                       DevRoute route);
  // Stops serving, waits for the thread and removes the socket.
  ~DevSocket();
  DevSocket(const DevSocket&) = delete;
  DevSocket& operator=(const DevSocket&) = delete;

 private:
  DevSocket(LocalListener listener, DevRoute route);
  void serve();
  void converse(Connection connection);

  LocalListener listener_;
  DevRoute route_;
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::thread thread_;
};

// A line of dev.sock's own, not a command of the page's: {"cmd":
// "dev_check_now", "args": {"pipelineId": …}} brings the switched-on
// pipeline's next trigger checks forward to now, as if their interval had
// passed; the checks are the program's own, and the ones after count from
// them. Answers {"ok": null} at once; the checks follow on the scheduler's
// thread, or once the pipeline is switched on.
inline constexpr char kDevCheckNow[] = "dev_check_now";
inline constexpr char kDevCheckNowNeedsPipeline[] = "dev_check_now needs the pipelineId of a pipeline.";

// Notes the request that the scheduler takes at its next tick.
void bring_checks_forward(std::string pipeline_id);

// {"cmd": "dev_history_now"}: the monitor's next history write comes now, as
// if its time had come: the ten-second bucket being filled is written with
// the next tick, or, while history is paused, the paused stretch grows by
// its minute. The monitor's clock moves on by as much, so the writes after
// keep their spacing. Answers {"ok": null} at once; the write follows on the
// sampler's next pass, or once there is one to bring forward.
inline constexpr char kDevHistoryNow[] = "dev_history_now";

// Notes the request that the sampler takes at its next pass with a write ahead.
void bring_history_forward();

// With VANTREL_DEV_SOCKET=1: <data folder>/run/dev.sock routed to `commands`
// as the main window, answers written as the page's bridge reads them, but
// for dev.sock's own lines. None otherwise, or when it can't listen (said on
// standard error).
std::unique_ptr<DevSocket> open_dev_socket(platform::AppHandle& app, platform::PermissionTable permissions,
                                           platform::CommandHandler commands);

}  // namespace vantrel
