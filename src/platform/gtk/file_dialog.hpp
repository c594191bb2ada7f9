// The desktop's file-open dialog (GtkFileChooserNative, so a portal serves it
// inside a sandbox), shown on the main thread.
#pragma once

#include <memory>

#include "platform/file_dialog.hpp"

namespace vantrel::platform {

std::shared_ptr<FileOpenDialog> gtk_file_open_dialog();

}  // namespace vantrel::platform
