// File dialogs through GtkFileChooserNative: the portal's dialog where one
// runs, GTK's own otherwise.
#pragma once

#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "platform/file_dialogs.hpp"

namespace vantrel::platform {

// `parent` gives the window the dialog belongs to, or null.
std::unique_ptr<FileDialogs> make_gtk_file_dialogs(std::function<GtkWindow*()> parent);

}  // namespace vantrel::platform
