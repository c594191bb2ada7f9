// The least a WebKitGTK program does to show a page that talks back: one
// window the size of Vantrel's main window, one view on a custom scheme, one
// inline script posting one message, and the DMA-BUF renderer off on a
// machine without a GPU, as Vantrel does.
// The desktop benchmark starts it beside Vantrel: what it costs is the floor
// no WebKitGTK program gets under.
//
// With VANTREL_FLOOR_SANDBOX set, the web process runs in WebKit's sandbox as
// Vantrel's does: the benchmark measures the floor both ways, since the
// sandbox's start costs about as much as the rest of a start.
//
// With VANTREL_START_TRACE naming a file, the message's arrival is appended
// to it as "first answer <ms since 1970>", the mark Vantrel writes for its
// first answered command.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head><body>"
    "<script>window.webkit.messageHandlers.floor.postMessage(\"ready\");</script></body></html>";

static void mark(const char* name) {
  const char* path = g_getenv("VANTREL_START_TRACE");
  if (!path || !*path) return;
  FILE* file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "%s %" G_GINT64_FORMAT "\n", name, g_get_real_time() / 1000);
  fclose(file);
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  GInputStream* page = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, page, sizeof kPage - 1, "text/html");
  g_object_unref(page);
}

static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* message, gpointer unused) {
  (void)content;
  (void)message;
  (void)unused;
  mark("first answer");
}

static gboolean quit(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static gboolean has_render_node(void) {
  GDir* dri = g_dir_open("/dev/dri", 0, NULL);
  if (!dri) return FALSE;
  gboolean found = FALSE;
  for (const char* name; !found && (name = g_dir_read_name(dri));) found = g_str_has_prefix(name, "renderD");
  g_dir_close(dri);
  return found;
}

int main(int argc, char** argv) {
  if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, quit, NULL);

  if (g_getenv("VANTREL_FLOOR_SANDBOX")) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "floor", serve, NULL, NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "floor");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
