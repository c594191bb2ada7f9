#include <gtk/gtk.h>

#include <string>

#include "platform/desktop.hpp"

namespace vantrel::platform {

void show_start_failure(const std::string& sentence, const std::string& detail) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", sentence.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Vantrel");
  // Without a parent the window manager places it where it likes.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The window goes from the screen before the program does.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace vantrel::platform
