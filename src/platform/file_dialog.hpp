// Asking the user for one file to open, through the desktop's own dialog.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

struct FileFilter {
  std::string name;  // shown in the dialog
  std::vector<std::string> extensions;  // without the dot, any letter case matches
};

// A shared state: the desktop program manages its dialog, tests a fake.
class FileOpenDialog {
 public:
  virtual ~FileOpenDialog() = default;
  // The chosen file's path, or none when the user cancels. Called off the
  // main thread; blocks the caller (holding nothing) until the user answers.
  virtual std::optional<std::string> choose(const std::string& title, const FileFilter& filter) = 0;
};

}  // namespace vantrel::platform
