// The rules for a local folder a step saves into, beside check_allowed_path:
// a full path, and, when fields of the step before made it, inside the home
// folder, since anyone who can send a message can fill those fields.
#pragma once

#include <filesystem>

namespace vantrel::nodes {

inline constexpr char kNotAFullFolderPath[] = "\u201c{}\u201d isn't a full folder path (start it with ~/ or /).";
inline constexpr char kFieldsFolderOutsideHome[] =
    "A folder made from a message's fields must be inside your home folder ({}).";

// Whether `folder` is `home` or inside it, compared as normalized paths.
bool path_inside(const std::filesystem::path& folder, const std::filesystem::path& home);

}  // namespace vantrel::nodes
