// Another program's copy, as password managers make it: owns CLIPBOARD with
// text and the extra targets named on the command line, each answering
// "secret". Prints "ready" once it owns the selection; ends when it loses it.
//   vantrel_clipboard_probe <text> [target...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

// Exits with 2 if no text is given, with 1 if there is no display or the selection can't be taken,
// and with 0 after another program takes it.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  // Never shown; it is there because a selection needs a window as its owner, and requests arrive
  // as that window's events.
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets_atom = XInternAtom(display, "TARGETS", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  std::vector<Atom> offered = {targets_atom, utf8};
  for (int i = 2; i < argc; ++i) offered.push_back(XInternAtom(display, argv[i], False));
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  // XSetSelectionOwner doesn't report failure, so ownership is asked for before "ready" is
  // printed.
  if (XGetSelectionOwner(display, clipboard) != window) return 1;
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a test waiting for the line would hang.
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) break;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Older clients may leave the property empty; by X convention the target's name is then used.
    reply.property = request.property == None ? request.target : request.property;
    if (request.target == targets_atom) {
      // Xlib takes 32-bit items as an array of longs, which is how Atom is stored, so the vector
      // can be passed as it is.
      XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    } else if (request.target == utf8) {
      XChangeProperty(display, request.requestor, reply.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(argv[1]), static_cast<int>(std::strlen(argv[1])));
    } else if (std::find(offered.begin(), offered.end(), request.target) != offered.end()) {
      const char secret[] = "secret";
      // Six bytes leave out the closing zero.
      XChangeProperty(display, request.requestor, reply.property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(secret), 6);
    } else {
      // A reply without a property tells the asker that this target was refused.
      reply.property = None;
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
  XCloseDisplay(display);
  return 0;
}
