// What the process-level tests need of a desktop without having one: a
// StatusNotifier host and a notification service on the session bus, a
// Secret Service that never answers, the tray menu's clicks, and the window
// manager's close button and key presses on an X display.
//
//   desktop_probe host                  serve the tray host and notifications; print what arrives
//   desktop_probe click-tray <label>    click the tray menu item with that label
//   desktop_probe hang-secrets          own the Secret Service's name and answer nothing
//   desktop_probe file-manager          serve the file manager's ShowItems; print what it is shown
//   desktop_probe state <title>         print "shown", "hidden" or "none" for the window
//   desktop_probe close <title>         ask the window to close, as a close button does
//   desktop_probe ctrl-key <title> <k>  focus the window and press Ctrl+<k>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays one part of a desktop per process, picked by the first argument in main. The serving modes
// put objects or a filter on the session bus, claim their names, print "ready" and then run a GLib
// loop until SIGTERM, with host_call printing a line for what arrives. The click-tray mode is a
// client: it asks the watcher for a registered item, so a host must already be running. The window
// modes find a window by title on the X display, do one thing and exit. Exit code 0 means done, 1
// that the target was missing or failed, 2 no bus, no display or bad usage.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// GDBus checks incoming calls against this description before passing them on, so host_call can
// read the arguments of Notify by position: 0 is the application, 3 the summary, 4 the body and 6
// the hints. Changing the order here means changing those numbers too.
constexpr char kNotificationsXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Only the first argument, the list of URIs, is read by host_call; the second is accepted because
// the interface has it.
constexpr char kFileManagerXml[] = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// The registered tray items in order of arrival, written by host_call and read by host_property.
// Both run on the main loop's thread, so there is no lock. Entries are never taken out, and
// click_tray uses the first.
std::vector<std::string> items;

// Flushes each line, because output to a pipe is otherwise held back in a buffer and a test
// waiting for "ready" would not see it.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One handler for all the interfaces served, told apart by interface and then by method. Each path
// has to answer the invocation exactly once, or the caller is left waiting for a reply.
void host_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(interface, "org.freedesktop.Notifications") == 0) {
    if (std::strcmp(method, "Notify") == 0) {
      const char* app = nullptr;
      const char* summary = nullptr;
      const char* body = nullptr;
      // The lookup leaves this untouched when the hint is absent, so it starts as an empty text
      // and not as null.
      const char* entry = "";
      // The "&s" format lends a pointer into the message instead of copying, so these texts are
      // not freed.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      GVariant* hints = g_variant_get_child_value(params, 6);
      g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      // Gives two lines, such as "notify Done|3 files" and "notify-from App app-id". The entry
      // text points into the hints, so they are released only after printing.
      say(std::string("notify ") + summary + "|" + body);
      say(std::string("notify-from ") + app + " " + entry);
      g_variant_unref(hints);
      // Every notification gets the id 1; nothing here keeps them apart.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
      // The "@as" fixes the type as an array of strings, and the trailing comma makes the
      // one-element tuple a reply must be.
      g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as ['body'],)"));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "probe", "vantrel", "1", "1.2"));
    } else {
      // Reached by CloseNotification, which has no result: null stands for an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    return;
  }
  if (std::strcmp(interface, "org.freedesktop.FileManager1") == 0) {
    GVariant* uris = g_variant_get_child_value(params, 0);
    std::string line = "show-items";
    for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
      const char* uri = nullptr;
      g_variant_get_child(uris, i, "&s", &uri);
      line += std::string(" ") + uri;
    }
    g_variant_unref(uris);
    say(line);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item may register with only an object path, and is then reached through its sender:
    // "/Item" from ":1.7" becomes ":1.7/Item". A bus name is kept as it is. click_tray takes this
    // form apart again.
    std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    items.push_back(item);
    say("item " + item);
  }
  // Also answers RegisterStatusNotifierHost, which needs no action because the host property below
  // is constantly true.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* host_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains of the declared properties is the list of items. The builder is given its type up
  // front, so an empty list is still a valid array of strings.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
  return g_variant_builder_end(&list);
}

// Runs the main loop, serving what was set up on the bus, until SIGTERM.
int run_until_terminated() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // GLib delivers the signal as a callback of the loop, not inside a signal handler, so quitting
  // the loop from it is allowed. The source removes itself after the first signal.
  g_unix_signal_add(SIGTERM, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

// Owns the file manager's name and prints the items it is asked to show.
int serve_file_manager() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 2;
  // No property getter is given, as the interface declares no properties.
  static const GDBusInterfaceVTable vtable = {host_call, nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  // The registration holds the interface it serves.
  g_dbus_node_info_unref(info);
  // The name is claimed after the object is registered, so a caller that finds the name also finds
  // the object. "ready" is printed once the name is really held.
  g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                               [](GDBusConnection*, const gchar*, gpointer) { say("ready"); }, nullptr, nullptr,
                               nullptr);
  return run_until_terminated();
}

int serve_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 2;
  static const GDBusInterfaceVTable vtable = {host_call, host_property, nullptr, {}};
  // Each description holds one interface, and each is served at its own path by the same pair of
  // handlers.
  for (auto [xml, path] : {std::pair{kWatcherXml, "/StatusNotifierWatcher"},
                           std::pair{kNotificationsXml, "/org/freedesktop/Notifications"}}) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
  }
  // Counts the names acquired, so "ready" comes once, when both are held. The callbacks write to
  // this local from inside the loop, which is fine because the function stays in
  // run_until_terminated for as long as the loop runs.
  int owned = 0;
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                 [](GDBusConnection*, const gchar*, gpointer data) {
                                   if (++*static_cast<int*>(data) == 2) say("ready");
                                 },
                                 nullptr, &owned, nullptr);
  }
  return run_until_terminated();
}

// Finds the menu item labelled `label` in a dbusmenu layout; 0 when none.
gint32 find_item(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // A layout node is an id, its properties and its children; the "@" forms hand back references
  // that are released at the end.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  // Zero can mean "not found" because it is the id of the menu's root, which is not an item to
  // click.
  gint32 found = 0;
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) {
    std::string plain;
    // dbusmenu marks access keys with underscores, so they are dropped before comparing: "_Quit"
    // matches "Quit". The label asked for is compared as given and should have none.
    for (const char* c = text; *c; ++c) {
      if (*c != '_') plain += *c;
    }
    if (plain == label) found = id;
  }
  // Searches submenus depth first and stops at the first match, so of two items with the same
  // label the earlier one wins.
  for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
    // Children travel as an array of variants, so each has to be unwrapped before it has the node
    // type that find_item expects.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_item(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

// The probe's calls wait as long as the program takes to answer: the test's
// time limit bounds them (G_MAXINT is no time-out to GDBus).
int click_tray(const std::string& label) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 2;
  // Reads one property over the bus. The value comes wrapped in a variant inside the reply; the
  // caller gets its own reference, or null when the call failed.
  auto get = [bus](const char* dest, const char* path, const char* interface, const char* name) -> GVariant* {
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  };
  GVariant* list = get("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                       "RegisteredStatusNotifierItems");
  // Covers both a watcher that didn't answer and one that has no items.
  if (!list || g_variant_n_children(list) == 0) {
    std::fprintf(stderr, "no tray item is registered\n");
    return 1;
  }
  const char* first = nullptr;
  g_variant_get_child(list, 0, "&s", &first);
  std::string item = first;
  // Splits at the first slash: ":1.7/Item" gives the destination ":1.7" and the path "/Item". With
  // no slash the whole text is the destination, and the path is the customary one for tray items.
  auto slash = item.find('/');
  std::string dest = item.substr(0, slash);
  std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  GVariant* menu = get(dest.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Menu");
  if (!menu) {
    std::fprintf(stderr, "the tray item has no menu\n");
    return 1;
  }
  std::string menu_path = g_variant_get_string(menu, nullptr);
  // A null-terminated list with nothing in it, which asks GetLayout for all properties, labels
  // included. The 0 and -1 beside it ask for the tree from the root to its full depth.
  const char* no_properties[] = {nullptr};
  GVariant* layout = g_dbus_connection_call_sync(
      bus, dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
      nullptr, nullptr);
  if (!layout) {
    std::fprintf(stderr, "the tray menu can't be read\n");
    return 1;
  }
  // Child 0 of the reply is the layout's revision; the tree itself is child 1.
  GVariant* root = g_variant_get_child_value(layout, 1);
  gint32 id = find_item(root, label);
  if (id == 0) {
    std::fprintf(stderr, "the tray menu has no item \"%s\"\n", label.c_str());
    return 1;
  }
  // Sends the event a menu host sends for a click and waits for the reply, so exit code 0 means
  // the program has answered it.
  GVariant* done = g_dbus_connection_call_sync(
      bus, dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
      nullptr, nullptr);
  return done ? 0 : 1;
}

int hang_secrets() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 2;
  // Every call that reaches us is dropped, so its caller waits as on a
  // keyring whose unlock prompt nobody answers; the first is told, so the
  // test knows its caller is waiting.
  g_dbus_connection_add_filter(
      bus,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        // Only incoming method calls are swallowed. Replies and signals must pass, since claiming
        // the name below depends on the bus's own answers.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          // The filter runs on GDBus's worker thread, not on the main loop, and may be called many
          // times; the flag keeps "asked" to a single line.
          static std::once_flag told;
          std::call_once(told, [] { say("asked"); });
          // A filter owns the message it is given, so one that isn't passed on has to be released
          // here.
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  // Claimed only after the filter is in place, so no call to this name can slip past it and get an
  // error as its answer.
  g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                               [](GDBusConnection*, const gchar*, gpointer) { say("ready"); }, nullptr, nullptr,
                               nullptr);
  return run_until_terminated();
}

// The window's title as UTF-8: the EWMH name, else the older one.
std::string window_title(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts units of 32 bits, so up to 4096 bytes are read. Success is also returned for
  // a window without the property, with null data, which is why data and format are checked before
  // the text is used.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 8) {
    title.assign(reinterpret_cast<char*>(data), items);
  } else {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  if (data) XFree(data);
  return title;
}

// The top-level windows titled `title`, viewable ones first.
std::vector<Window> windows_titled(Display* display, const std::string& title) {
  // Two lists keep the X stacking order within each group while putting viewable windows first, so
  // callers can take front() and get a shown window whenever there is one.
  std::vector<Window> shown;
  std::vector<Window> hidden;
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Returns the direct children of the root, from bottom to top; windows nested deeper are not
  // compared.
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return {};
  for (unsigned i = 0; i < count; ++i) {
    if (window_title(display, children[i]) != title) continue;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, children[i], &attributes);
    (attributes.map_state == IsViewable ? shown : hidden).push_back(children[i]);
  }
  if (children) XFree(children);
  shown.insert(shown.end(), hidden.begin(), hidden.end());
  return shown;
}

KeySym keysym_of(char c) {
  switch (c) {
    case '/': return XK_slash;
    case '.': return XK_period;
    case '-': return XK_minus;
    case '_': return XK_underscore;
    case ' ': return XK_space;
    // The cast through unsigned char keeps a byte above 127 from turning negative and becoming a
    // huge keysym.
    default: return static_cast<KeySym>(static_cast<unsigned char>(c));  // Latin-1 keysyms equal their codes
  }
}

// One key press, with Shift when the key's plain symbol is another one.
void press(Display* display, KeySym sym, bool control) {
  KeyCode key = XKeysymToKeycode(display, sym);
  // Compares with the key's unshifted symbol in the first layout. On a US keyboard "_" shares a
  // key whose plain symbol is "-", so Shift is held; for "a" the two are equal and it isn't.
  bool shift = XkbKeycodeToKeysym(display, key, 0, 0) != sym;
  KeyCode shift_key = XKeysymToKeycode(display, XK_Shift_L);
  KeyCode control_key = XKeysymToKeycode(display, XK_Control_L);
  if (control) XTestFakeKeyEvent(display, control_key, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shift_key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  // Modifiers are let go in the reverse order of pressing, and none may stay down, or it would
  // alter the next key.
  if (shift) XTestFakeKeyEvent(display, shift_key, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, control_key, False, CurrentTime);
  XSync(display, False);
  // A short pause between keys gives the program time to take them in.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Needs argv[2] to be there, which main checks. Commands that take a further argument test argc
// themselves, and without it end at the unknown command message.
int on_window(Display* display, int argc, char** argv) {
  std::string command = argv[1];
  std::string title = argv[2];
  auto windows = windows_titled(display, title);
  // Handled before the check for an empty list, because "none" is a valid answer here and not a
  // failure.
  if (command == "state") {
    const char* state = "none";
    if (!windows.empty()) {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, windows.front(), &attributes);
      state = attributes.map_state == IsViewable ? "shown" : "hidden";
    }
    say(state);
    return 0;
  }
  if (windows.empty()) {
    std::fprintf(stderr, "no window titled \"%s\"\n", title.c_str());
    return 1;
  }
  Window window = windows.front();
  if (command == "position") {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    // Coordinates are relative to the parent, which is the root for these windows, so they are
    // positions on the screen.
    say(std::to_string(attributes.x) + " " + std::to_string(attributes.y));
    return 0;
  }
  // Whether the window is stacked above the other one (root's children run
  // bottom to top).
  if (command == "above" && argc > 3) {
    auto others = windows_titled(display, argv[3]);
    if (others.empty()) {
      std::fprintf(stderr, "no window titled \"%s\"\n", argv[3]);
      return 1;
    }
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, root, &root, &parent, &children, &count);
    // Places in the stacking order. With mine at 5 and theirs at 3 the window is above and the
    // answer is "yes"; a window no longer in the list keeps -1.
    int mine = -1, theirs = -1;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == window) mine = static_cast<int>(i);
      if (children[i] == others.front()) theirs = static_cast<int>(i);
    }
    if (children) XFree(children);
    say(mine > theirs ? "yes" : "no");
    return 0;
  }
  if (command == "close") {
    XEvent event{};
    // The message a window manager sends for its close button. It only asks: the program decides
    // whether to quit, hide or stay open, and the probe doesn't wait to see which.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
  }
  if (command == "ctrl-key" && argc > 3) {
    // XTest presses go to whichever window has the focus, so it is set first, and the pause lets
    // the program notice before the keys arrive.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    // Takes a keysym name, such as "w" or "comma", not a character. Shift is never added here,
    // unlike in press.
    KeyCode key = XKeysymToKeycode(display, XStringToKeysym(argv[3]));
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    return 0;
  }
  // What the window shows on screen: its pixel count, how many of them are
  // within 6 of the colour "rrggbb" in each channel, and how many colours it has.
  if (command == "pixels" && argc > 3) {
    const unsigned long want = std::strtoul(argv[3], nullptr, 16);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    // The server refuses this request for a window that isn't viewable, so the window has to be
    // shown.
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) {
      std::fprintf(stderr, "the window's pixels can't be read\n");
      return 1;
    }
    // Moves a channel down to bit 0 by its mask: with the mask ff0000 the pixel 336699 gives 33.
    // An empty mask gives 0. Values aren't scaled, so the comparison with "rrggbb" fits channels
    // of eight bits.
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      return static_cast<long>((pixel >> shift) & mask);
    };
    long near = 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        const long r = channel(pixel, image->red_mask), g = channel(pixel, image->green_mask),
                   b = channel(pixel, image->blue_mask);
        // Built from the three channels only, so bits outside the masks, such as padding, don't
        // make one colour count as two.
        colours.insert((r << 16) | (g << 8) | b);
        // A difference of 5 still counts and 6 doesn't: for a wanted 128, the values 123 to 133
        // match.
        if (std::labs(r - long((want >> 16) & 255)) < 6 && std::labs(g - long((want >> 8) & 255)) < 6 &&
            std::labs(b - long(want & 255)) < 6) {
          ++near;
        }
      }
    }
    XDestroyImage(image);
    say(std::to_string(long(attributes.width) * attributes.height) + " " + std::to_string(near) + " " +
        std::to_string(colours.size()));
    return 0;
  }
  if (command == "type-path" && argc > 3) {
    // A file dialog's name field has the focus: replace its text with the path.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Ctrl+A selects the text already in the field, so the first key typed replaces it; Return
    // then confirms the dialog.
    press(display, XK_a, true);
    for (const char* c = argv[3]; *c; ++c) press(display, keysym_of(*c), false);
    press(display, XK_Return, false);
    XSync(display, False);
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}

// Opens the display around the other overload, so that its many returns all lead to one place that
// closes it.
int on_window(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const int code = on_window(display, argc, argv);
  XCloseDisplay(display);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the command is empty, matches nothing and ends at the usage text. A command
  // that lacks its label or title ends there too.
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "host") return serve_host();
  if (command == "hang-secrets") return hang_secrets();
  if (command == "file-manager") return serve_file_manager();
  if (command == "click-tray" && argc > 2) return click_tray(argv[2]);
  if ((command == "state" || command == "position" || command == "above" || command == "close" ||
       command == "ctrl-key" || command == "type-path" || command == "pixels") &&
      argc > 2) {
    return on_window(argc, argv);
  }
  std::fprintf(stderr,
               "usage: desktop_probe host|hang-secrets|file-manager|click-tray <label>|state|position|close|ctrl-key "
               "<title> [key]|above <title> <other title>|type-path <title> <path>|pixels <title> <rrggbb>\n");
  return 2;
}
