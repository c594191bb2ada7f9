// What the AI steps hand a model: the step's input as a compact plain text
// (its "material"), and dates written back as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/time_helpers.hpp"

namespace vantrel::nodes {

inline constexpr std::size_t kMaterialLimit = 12'000;

// Pushed commits, a comment, a channel transcript, a chat message, an e-mail
// or a file in words; anything else as JSON text. At most 12,000 characters,
// and never holding a closing "</material>".
std::string material_text(const Json& input);

// The first `limit` Unicode scalar values of `text`.
std::string first_chars(std::string_view text, std::size_t limit);

}  // namespace vantrel::nodes
