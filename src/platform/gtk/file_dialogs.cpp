#include "platform/gtk/file_dialogs.hpp"

#include <string>

#include "base/text.hpp"

namespace vantrel::platform {
namespace {

class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void save(const SaveDialogOptions& options, DialogAnswer done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), parent_ ? parent_() : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + options.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    show(dialog, std::move(done));
  }

  void open(const OpenDialogOptions& options, DialogAnswer done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), parent_ ? parent_() : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    for (const auto& extension : options.extensions) {
      // Patterns match letter case exactly; names from other systems are often in capitals.
      gtk_file_filter_add_pattern(filter, ("*." + ascii_lower(extension)).c_str());
      std::string upper = extension;
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    show(dialog, std::move(done));
  }

 private:
  static void show(GtkFileChooserNative* dialog, DialogAnswer done) {
    // Opened in the home folder. Without a folder GTK opens on its recent
    // files and loads them as the dialog comes up, then, once the user starts
    // typing a path, leaves them for the folder the program was started in;
    // keys typed meanwhile went to the file list instead of the location.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    // Shown without running a nested loop: the answer comes through "response".
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogAnswer(std::move(done)));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogAnswer> done(static_cast<DialogAnswer*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    g_signal_handlers_disconnect_by_data(dialog, data);
    g_object_unref(dialog);
    (*done)(std::move(chosen));
  }

  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::unique_ptr<FileDialogs> make_gtk_file_dialogs(std::function<GtkWindow*()> parent) {
  return std::make_unique<GtkFileDialogs>(std::move(parent));
}

}  // namespace vantrel::platform
