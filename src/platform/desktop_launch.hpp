// Starting the program of a desktop entry file as the desktop does: GIO
// reads its Exec line and starts it without a shell.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::platform {

std::expected<void, std::string> launch_desktop_file(const std::filesystem::path& path);

}  // namespace vantrel::platform
