/*
 * Lets one thread ask the user for a file to open and blocks it until the answer comes. choose
 * hands a heap-held request to the main loop, which shows the dialog and carries on; the dialog's
 * response later fulfils the request's promise with the path, or with none. The default main loop
 * has to be running on another thread, since choose would otherwise wait for an answer its own
 * thread has to deliver.
 */
#include "platform/gtk/file_dialog.hpp"

#include <gtk/gtk.h>

#include <future>

#include "base/text.hpp"

namespace vantrel::platform {
namespace {

struct Pending {
  std::string title;
  FileFilter filter;
  std::promise<std::optional<std::string>> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(dialog);
  pending->answer.set_value(std::move(chosen));
}

gboolean show_dialog(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(pending->title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, pending->filter.name.c_str());
  for (const auto& extension : pending->filter.extensions) {
    // Patterns match letter case exactly; names from other systems are often in capitals.
    gtk_file_filter_add_pattern(filter, ("*." + ascii_lower(extension)).c_str());
    std::string upper = extension;
    // Only a to z are moved, by 32: 'p' (112) becomes 'P' (80), while digits stay.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

class GtkFileOpenDialog final : public FileOpenDialog {
 public:
  std::optional<std::string> choose(const std::string& title, const FileFilter& filter) override {
    auto* pending = new Pending{title, filter, {}};
    // Taken before the hand-over, because on_response frees pending, possibly before this thread
    // runs again.
    auto answer = pending->answer.get_future();
    g_main_context_invoke(nullptr, show_dialog, pending);
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<FileOpenDialog> gtk_file_open_dialog() { return std::make_shared<GtkFileOpenDialog>(); }

}  // namespace vantrel::platform
