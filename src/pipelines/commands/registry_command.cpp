#include "pipelines/commands/registry_command.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace vantrel {
namespace {

// The text registry_json would write, written a record at a time: the whole
// registry as one tree took several megabytes in small pieces, and their
// holes stayed in the heap for good.
std::string write_registry(const nodes::NodeCatalogue& catalogue) {
  std::string out = R"({"categories":[)";
  for (std::size_t i = 0; i < catalogue.categories.size(); ++i) {
    if (i) out += ',';
    out += write_json(nodes::node_category_json(catalogue.categories[i]));
  }
  out += R"(],"types":[)";
  for (std::size_t i = 0; i < catalogue.types.size(); ++i) {
    if (i) out += ',';
    out += write_json(nodes::node_spec_json(catalogue.types[i]));
  }
  out += "]}";
  out.shrink_to_fit();
  return out;
}

// The registry's text, written on the first call.
class WrittenRegistry {
 public:
  explicit WrittenRegistry(CatalogueSource catalogue) : catalogue_(catalogue) {}

  const RawJson& text() {
    std::call_once(once_, [this] { text_ = RawJson{write_registry(*catalogue_())}; });
    return text_;
  }

 private:
  CatalogueSource catalogue_;
  std::once_flag once_;
  RawJson text_;
};

// The one catalogue's text is shared by every binding, so writing it ahead
// serves the page's first call; another catalogue gets a text of its own.
std::shared_ptr<WrittenRegistry> written_for(CatalogueSource catalogue) {
  if (catalogue != nodes::node_catalogue) return std::make_shared<WrittenRegistry>(catalogue);
  static const auto shared = std::make_shared<WrittenRegistry>(catalogue);
  return shared;
}

}  // namespace

void write_registry_ahead() { (void)written_for(nodes::node_catalogue)->text(); }

OrderedJson registry_json(const nodes::NodeCatalogue& catalogue) {
  OrderedJson categories = OrderedJson::array();
  for (const auto& category : catalogue.categories) categories.push_back(nodes::node_category_json(category));
  OrderedJson types = OrderedJson::array();
  for (const auto& kind : catalogue.types) types.push_back(nodes::node_spec_json(kind));
  OrderedJson out = OrderedJson::object();
  out["categories"] = std::move(categories);
  out["types"] = std::move(types);
  return out;
}

void bind_registry_command(commands::CommandRegistry& registry, CatalogueSource catalogue) {
  auto written = written_for(catalogue);
  registry.bind("pipelines_registry",
                {{}, [written](commands::CommandInput&) -> commands::Answer { return written->text(); }});
}

}  // namespace vantrel
