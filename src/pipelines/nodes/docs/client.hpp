// Google Docs API v1 as the Docs steps use it: which doc a step works on,
// and a doc read as its title and plain text. Requests go through the host
// with the step's account.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/drive/picked_files.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kDocsBase[] = "https://docs.googleapis.com/v1";
inline constexpr char kDriveBase[] = "https://www.googleapis.com/drive/v3";

inline constexpr char kChooseTheDoc[] = "Choose the doc in this step's settings.";
inline constexpr char kChooseTheDocOrTrigger[] =
    "Choose the doc in this step's settings, or put it after a Google Docs trigger.";

inline constexpr char kDocsAnswerUnreadable[] = "Google Docs sent an answer Vantrel couldn't read.";

// A doc's text is read only until it passes this many bytes.
inline constexpr std::size_t kDocTextStopBytes = 200'000;

// The first picked file; with `may_use_input`, else the doc a Google Docs
// trigger's output names.
std::expected<ChosenFile, StepError> choose_doc(const Json& settings, const Json& input, bool may_use_input);

struct DocText {
  std::string title;
  std::string text;
};
// GET of the doc. A 404 names `fallback_name`, which is also the title when
// the answer has none.
std::expected<DocText, StepError> fetch_doc_text(PipelineHost& host, std::string_view account,
                                                 std::string_view doc_id, std::string_view fallback_name);
// Appends the text of a list of structural elements: paragraphs' runs as
// they are, table cells each followed by a tab and rows by a newline.
void doc_content_text(const Json& content, std::string& text);

}  // namespace vantrel::nodes
