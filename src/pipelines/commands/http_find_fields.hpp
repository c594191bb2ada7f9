// pipelines_http_find_fields: the fields a sample answer of an HTTP request
// step offers, for the step's settings. The fetch blocks, so it runs on a
// pool of its own.
#pragma once

namespace vantrel {

namespace commands {
class CommandRegistry;
}

void bind_http_find_fields_command(commands::CommandRegistry& registry);

}  // namespace vantrel
