// The road of one message from a page: read it, check the calling window's
// permission, then serve it here (the event and opener commands) or hand it
// to the program's command handler.
#pragma once

#include <functional>
#include <string_view>

#include "platform/app.hpp"
#include "platform/events.hpp"
#include "platform/permissions.hpp"

namespace vantrel::platform {

inline constexpr char kBadMessage[] = "The page sent a message Vantrel can't read.";
inline constexpr char kBadEventName[] = "That event name isn't valid.";

// The answer's JSON text.
std::string answer_text(const AnswerValue& value);
// What the page's bridge reads: {"ok":<answer>} or {"err":<sentence>}.
std::string answer_message(const CommandAnswer& answer);

class IpcRouter {
 public:
  IpcRouter(const PermissionTable& permissions, EventHub& events, CommandHandler commands, AppHandle& app)
      : permissions_(permissions), events_(events), commands_(std::move(commands)), app_(app) {}

  // `message` is JSON: {"cmd": name, "args": object} or {"cmd": name,
  // "bytes": base64}. `window` is the label of the window it came from.
  // `answer` is called exactly once, maybe later and on another thread.
  void handle(std::string_view window, std::string_view message, std::function<void(CommandAnswer)> answer);

 private:
  // The answer of a toolkit command, or none when the toolkit has no such command.
  std::optional<CommandAnswer> serve_toolkit(std::string_view window, std::string_view name, const Json& args);

  const PermissionTable& permissions_;
  EventHub& events_;
  CommandHandler commands_;
  AppHandle& app_;
};

}  // namespace vantrel::platform
