// HTML mail bodies as plain text: a small scanner, not an HTML parser, so
// HTML mail reads the same whichever service delivered it.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::nodes {

// Drops tags and whole script, style and head blocks, turns line-ending tags
// into line breaks, decodes seven character references and tidies the lines.
std::string html_to_text(std::string_view html);

}  // namespace vantrel::nodes
