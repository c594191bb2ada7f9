// The least a WebKitGTK program does to show a page of the program's shape:
// one window the size of Vantrel's main window, one view on a custom scheme
// in WebKit's sandbox (Vantrel runs its pages in it), a React page built as
// Vantrel's is (bench/floor_page) that sends one command at mount and renders
// the list it answers, and the DMA-BUF renderer off on a machine without a
// GPU, as Vantrel does.
// The desktop and idle benchmarks start it beside Vantrel: what it costs is
// the floor no program that runs such a page gets under.
//
// With VANTREL_START_TRACE naming a file, it appends the start marks Vantrel
// writes that a program this small has too ("main", "gtk ready", "pages
// loading", "request <path>", "first command", "first answer"), each as
// "<name> <ms since 1970>".
// Arguments: "--pipes <file>" has the page draw and move the pipes that JSON
// file describes (the idle benchmark reads them from This computer as drawn)
// and writes what it drew to <file>.drawn; "--x <px>" places the window that
// far from the screen's left edge.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

// A list answered to the page's one command, about what a first view lists.
static const char kRows[] =
    "{\"ok\":["
    "{\"id\":\"1\",\"name\":\"Morning mail digest\"},{\"id\":\"2\",\"name\":\"Invoices to the archive\"},"
    "{\"id\":\"3\",\"name\":\"Clipboard links to notes\"},{\"id\":\"4\",\"name\":\"Feed items to chat\"},"
    "{\"id\":\"5\",\"name\":\"Weekly task summary\"}]}";

static void mark(const char* name) {
  const char* path = g_getenv("VANTREL_START_TRACE");
  if (!path || !*path) return;
  FILE* file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "%s %" G_GINT64_FORMAT "\n", name, g_get_real_time() / 1000);
  fclose(file);
}

static const char* content_type(const char* path) {
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  return "text/html";
}

// The page's files from its build folder; only names without "..".
static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  char* name = g_strconcat("request ", path, NULL);
  mark(name);
  g_free(name);
  char* file = strstr(path, "..") ? NULL : g_build_filename(FLOOR_PAGE_DIR, path, NULL);
  gchar* body = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (!file || !g_file_get_contents(file, &body, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  g_free(file);
  GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
  g_object_unref(stream);
}

static const char* drawn_path = NULL;

static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer unused) {
  (void)content;
  (void)unused;
  char* text = jsc_value_to_string(value);
  if (drawn_path && g_str_has_prefix(text, "drew ")) {
    g_file_set_contents(drawn_path, text, -1, NULL);
    g_free(text);
    JSCValue* done = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
    return TRUE;
  }
  g_free(text);
  mark("first command");
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kRows);
  mark("first answer");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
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
  mark("main");
  const char* pipes = NULL;
  int x = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--pipes") == 0) pipes = argv[i + 1];
    if (strcmp(argv[i], "--x") == 0) x = atoi(argv[i + 1]);
  }
  gchar* scene = NULL;
  if (pipes && !g_file_get_contents(pipes, &scene, NULL, NULL)) {
    fprintf(stderr, "webkit_floor: can't read %s\n", pipes);
    return 1;
  }
  if (scene) drawn_path = g_strconcat(pipes, ".drawn", NULL);
  if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  mark("gtk ready");
  g_unix_signal_add(SIGTERM, quit, NULL);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
  if (scene) {
    // The pipes reach the page before its script runs, as a value it reads.
    char* source = g_strconcat("window.floorScene = ", scene, ";", NULL);
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
    g_free(scene);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  if (x > 0) gtk_window_move(GTK_WINDOW(window), x, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/index.html");
  mark("pages loading");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
