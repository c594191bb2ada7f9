// The handlers of the commands that are built so far, gathered for the dispatcher.
#pragma once

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"

namespace vantrel::commands {

// app_info's answer: version, os and arch, in that order.
RawJson app_info();

// Every handler and record reader the program has.
std::shared_ptr<const CommandRegistry> built_in_commands();

// The page's copy of the command list, as TypeScript.
std::string command_list_typescript();

}  // namespace vantrel::commands
