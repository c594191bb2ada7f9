// Sends a command the way the page does: through the real dispatcher, with
// the fake app's states and the calling window's label. Asynchronous
// commands run on the calling thread, so the answer is there on return.
#pragma once

#include <string>

#include "base/json.hpp"
#include "platform/app.hpp"
#include "support/fake_app.hpp"

namespace vantrel::testing {

platform::CommandAnswer call_page_command(FakeApp& app, std::string name, const Json& args,
                                          std::string window = "main");
// The answer's text, or "error " and the sentence the page would show.
std::string page_command_text(FakeApp& app, std::string name, const Json& args, std::string window = "main");

}  // namespace vantrel::testing
