// A stored pipeline turned into a pipeline file with everything personal
// taken out: accounts, lists, credentials and servers become slots, picks
// inside the sender's accounts are reset, feeds and tags travel by name,
// home paths become "~", and a pipeline that seems to hold a key is refused.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/exchange/pipeline_file.hpp"
#include "pipelines/feeds/feed_state.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel {

// A text setting that stays in the file, for the export preview.
struct KeptSetting {
  std::string node;
  std::string step;  // the kind's name
  std::string key;
  std::string title;
  std::string value;
  bool operator==(const KeptSetting&) const = default;
};

struct PipelineExport {
  PipelineFile file;
  std::vector<KeptSetting> kept;
  // "<title> on “<step>”: pick again after opening", one per reset pick.
  std::vector<std::string> cleared;
};

// A web credential's origin by its id; none when there is no such credential.
using CredentialOrigin = std::function<std::optional<std::string>(std::string_view id)>;

struct ExportSources {
  const nodes::NodeCatalogue& catalogue;
  CredentialOrigin credential_origin;
  std::optional<std::string> home;
  std::string program_version;
  std::vector<NamedFeed> feeds;
  std::vector<FeedTag> tags;
};

// Never touches the store. Fails with "“<typeId>” isn't a known step.", a
// setting that looks like a key or token, or a name that does.
std::expected<PipelineExport, std::string> build_pipeline_file(const Workflow& workflow, const ExportSources& from);

// Home paths in one setting value (texts, and texts in nested arrays) become
// "~" or "~/rest"; everything else is left as it is.
void collapse_home_path(Json& value, std::string_view home);

}  // namespace vantrel
