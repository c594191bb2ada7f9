// The desktop's file dialogs, opened for a page's command.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::platform {

struct SaveDialogOptions {
  std::string title;
  std::string file_name;    // suggested
  std::string filter_name;  // e.g. "Vantrel pipeline"
  std::string extension;    // without the dot
};

using DialogAnswer = std::function<void(std::optional<std::filesystem::path>)>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Main thread only, and returns at once: the loop goes on while the user
  // chooses. `done` runs once, on the main thread, with the chosen path, or
  // none when the dialog was closed without one.
  virtual void save(const SaveDialogOptions& options, DialogAnswer done) = 0;
};

}  // namespace vantrel::platform
