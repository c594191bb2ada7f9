// pipelines_registry: the whole node catalogue as the page's editor reads it,
// {"categories": [...], "types": [...]} in catalogue order.
#pragma once

#include <memory>
#include <string>

#include "base/json.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}

OrderedJson registry_json(const nodes::NodeCatalogue& catalogue);

using CatalogueSource = const std::shared_ptr<const nodes::NodeCatalogue>& (*)();

// The answer's text is written once, on the first call, and every call
// answers that text. The catalogue is built then too, not before.
void bind_registry_command(commands::CommandRegistry& registry, CatalogueSource catalogue = nodes::node_catalogue);

// Builds the catalogue and writes the text the command answers, so the page's
// first call, which every other command waits behind, finds it written.
void write_registry_ahead();

}  // namespace vantrel
