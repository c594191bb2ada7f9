// The page's files, compressed into the program at build time.
#pragma once

#include "platform/assets.hpp"

namespace vantrel {

platform::AssetTable built_in_assets();

}  // namespace vantrel
