// The desktop's file dialogs, opened for a page's command.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

class AppHandle;

struct SaveDialogOptions {
  std::string title;
  std::string file_name;    // suggested
  std::string filter_name;  // e.g. "Vantrel pipeline"
  std::string extension;    // without the dot
};

struct OpenDialogOptions {
  std::string title;
  std::string filter_name;              // e.g. "Addresses"
  std::vector<std::string> extensions;  // without the dot, any letter case matches
};

using DialogAnswer = std::function<void(std::optional<std::filesystem::path>)>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Main thread only, and return at once: the loop goes on while the user
  // chooses. `done` runs once, on the main thread, with the chosen path, or
  // none when the dialog was closed without one.
  virtual void save(const SaveDialogOptions& options, DialogAnswer done) = 0;
  virtual void open(const OpenDialogOptions& options, DialogAnswer done) = 0;
};

// For a command's own task: shows the dialog on the main thread and waits for
// the answer. None without an app, or when the program closes its last
// window with the dialog open (nothing would answer it then).
std::optional<std::filesystem::path> wait_for_dialog(AppHandle* app,
                                                     std::function<void(FileDialogs&, DialogAnswer)> show);

}  // namespace vantrel::platform
