// The one shape in which an email travels from step to step: a JSON object
// whose members every mail reader fills, texts "" and lists [] when empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

using EmailRecord = Json;

inline constexpr std::size_t kTextCharacterLimit = 20'000;
inline constexpr std::size_t kSnippetCharacters = 200;

// The first 20,000 characters and a line saying the rest was cut, for a longer text.
std::string cut_message_text(std::string_view text);
// Runs of white space as single spaces, then the first 200 characters.
std::string message_snippet(std::string_view text);

// The 25 fields every mail trigger documents, `when` made from receivedAt.
std::vector<FieldDoc> email_output_docs();

}  // namespace vantrel::nodes
