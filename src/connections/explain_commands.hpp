// The connections view's commands: the reverse-DNS switch, the GeoIP
// attribution link and the connection explanations.
#pragma once

namespace vantrel::commands {
class CommandRegistry;
}

namespace vantrel::connections {

void bind_connection_commands(commands::CommandRegistry& registry);

}  // namespace vantrel::connections
