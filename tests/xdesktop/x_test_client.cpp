// A plain Xlib program for the X desktop tests: one top-level window (title and
// _NET_WM_PID set) filled with a colour, which reports the text of the keys it
// receives and can own or read the CLIPBOARD selection. Keys are read as a local
// user's program reads them: through Xlib's own input method in a UTF-8 locale, so
// dead keys compose with the next key (the locale's Compose table).
//
// Usage: x_test_client <title> <x> <y> <width> <height> <RRGGBB>
// Commands arrive as lines on fd 3, answers leave as lines on fd 4:
//   paint RRGGBB  -> "painted"        fills the window and waits for the server
//   text          -> "text <typed>"   the characters typed so far (UTF-8)
//   clear         -> "cleared"        forgets them
//   copy <text>   -> "copied"         owns CLIPBOARD with the text
//   paste         -> "paste <text>"   reads CLIPBOARD as UTF8_STRING ("paste" alone: none)
//   copyas <target> <hex>  -> "copied"      owns CLIPBOARD with the bytes under that target only
//   pasteas <target>       -> "paste <hex>" reads CLIPBOARD as that target
//   pastestart <target>    -> "started <type>"  asks for CLIPBOARD as that target and
//                                           leaves the answer's property as it came
//   focus         -> "focused"        takes the input focus
//   minimize      -> "minimized"      asks the window manager to iconify the window
//   resize W H    -> "resized"        asks for a new size and waits until it has it
//   destroy       -> "destroyed"      destroys the window (the program stays)
// Once its window is mapped it writes "ready <window id>".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <clocale>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Display* d = nullptr;
Window w = 0;
XIC ic = nullptr;
GC gc = nullptr;
unsigned long colour = 0;
int width = 0, height = 0;
std::string typed;
std::string owned;
Atom owned_target = None;
Atom clipboard, utf8, targets, transfer;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(4, out.data(), out.size());
}

void paint() {
  XSetForeground(d, gc, colour);
  XFillRectangle(d, w, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
}

// The text of a key press, controls left out.
void on_key(XKeyEvent& event) {
  char buffer[64];
  KeySym sym = NoSymbol;
  Status status = 0;
  const int length = Xutf8LookupString(ic, &event, buffer, sizeof buffer, &sym, &status);
  if (status != XLookupChars && status != XLookupBoth) return;
  for (int i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(buffer[i]);
    if (byte >= 0x20 && byte != 0x7F) typed.push_back(static_cast<char>(byte));
  }
}

void serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  if (request.target == targets) {
    Atom offered[] = {targets, owned_target};
    XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(offered), 2);
    reply.property = request.property;
  } else if (request.target == owned_target) {
    XChangeProperty(d, request.requestor, request.property, owned_target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(owned.data()), static_cast<int>(owned.size()));
    reply.property = request.property;
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

// Waits for the answer to a conversion; false when the owner refused it.
bool converted(Atom target) {
  XConvertSelection(d, clipboard, target, transfer, w, CurrentTime);
  XFlush(d);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionRequest) serve(event.xselectionrequest);
    if (event.type == SelectionNotify) return event.xselection.property != None;
  }
}

void paste(Atom target, bool as_hex) {
  if (!converted(target)) {
    say("paste");
    return;
  }
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, transfer, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
  const std::string got(data ? reinterpret_cast<char*>(data) : "", count);
  say("paste " + (as_hex ? hex(got) : got));
  if (data) XFree(data);
}

void command(const std::string& line) {
  if (line.rfind("paint ", 0) == 0) {
    colour = std::strtoul(line.c_str() + 6, nullptr, 16);
    paint();
    say("painted");
  } else if (line == "text") {
    say("text " + typed);
  } else if (line == "clear") {
    typed.clear();
    say("cleared");
  } else if (line.rfind("copy ", 0) == 0 || line.rfind("copyas ", 0) == 0) {
    if (line[4] == ' ') {
      owned = line.substr(5);
      owned_target = utf8;
    } else {
      const std::size_t space = line.find(' ', 7);
      owned_target = XInternAtom(d, line.substr(7, space - 7).c_str(), False);
      owned = unhex(line.substr(space + 1));
    }
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    say("copied");
  } else if (line == "paste") {
    paste(utf8, false);
  } else if (line.rfind("pasteas ", 0) == 0) {
    paste(XInternAtom(d, line.substr(8).c_str(), False), true);
  } else if (line.rfind("pastestart ", 0) == 0) {
    std::string type = "none";
    if (converted(XInternAtom(d, line.substr(11).c_str(), False))) {
      Atom actual;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, transfer, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after, &data);
      if (data) XFree(data);
      if (char* name = actual != None ? XGetAtomName(d, actual) : nullptr) {
        type = name;
        XFree(name);
      }
    }
    say("started " + type);
  } else if (line.rfind("resize ", 0) == 0) {
    const int wanted_width = std::atoi(line.c_str() + 7);
    const int wanted_height = std::atoi(line.c_str() + line.rfind(' ') + 1);
    XResizeWindow(d, w, static_cast<unsigned>(wanted_width), static_cast<unsigned>(wanted_height));
    XFlush(d);
    while (width != wanted_width || height != wanted_height) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ConfigureNotify) {
        width = event.xconfigure.width;
        height = event.xconfigure.height;
      } else if (event.type == Expose) {
        paint();
      }
    }
    paint();
    say("resized");
  } else if (line == "destroy") {
    XDestroyWindow(d, w);
    XSync(d, False);
    w = 0;
    say("destroyed");
  } else if (line == "minimize") {
    XIconifyWindow(d, w, DefaultScreen(d));
    XSync(d, False);
    say("minimized");
  } else if (line == "focus") {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    say("focused");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  // Xlib's built-in input method (no input method server), in a UTF-8 locale.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr || !XSupportsLocale()) return 4;
  XSetLocaleModifiers("@im=none");
  d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  width = std::atoi(argv[4]);
  height = std::atoi(argv[5]);
  colour = std::strtoul(argv[6], nullptr, 16);
  w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, 0, colour);
  XStoreName(d, w, argv[1]);
  const long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Placed where asked, not where the window manager would put it.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, w, &hints);
  clipboard = XInternAtom(d, "CLIPBOARD", False);
  utf8 = XInternAtom(d, "UTF8_STRING", False);
  targets = XInternAtom(d, "TARGETS", False);
  transfer = XInternAtom(d, "CLIENT_SELECTION", False);
  gc = XCreateGC(d, w, 0, nullptr);
  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  if (im == nullptr) return 5;
  ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w, XNFocusWindow, w,
                 nullptr);
  if (ic == nullptr) return 5;
  long im_events = 0;
  XGetICValues(ic, XNFilterEvents, &im_events, nullptr);
  XSelectInput(d, w, ExposureMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask | im_events);
  XSetICFocus(ic);
  // The keyboard map is read before the window shows. Left to the first key, Xlib
  // reads it then and asks for notice of changes only afterwards: a key code lent to
  // a character between the two stays unknown to the program for good, and the
  // character's key types nothing. No other client can close that gap, so the
  // program the tests type into is past it before its first key.
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  (void)XkbKeycodeToKeysym(d, static_cast<KeyCode>(min_code), 0, 0);
  XSync(d, False);
  XMapWindow(d, w);
  XFlush(d);
  bool ready = false;
  unsigned unmapped_polls = 0;
  std::string pending;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (XFilterEvent(&event, None)) continue;  // a key of a sequence the input method composes
      if (event.type == MapNotify && !ready) {
        ready = true;
        paint();
        say("ready " + std::to_string(w));
      } else if (event.type == Expose) {
        paint();
      } else if (event.type == ConfigureNotify && event.xconfigure.window == w) {
        width = event.xconfigure.width;
        height = event.xconfigure.height;
      } else if (event.type == KeyPress) {
        on_key(event.xkey);
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == SelectionRequest) {
        serve(event.xselectionrequest);
      }
    }
    if (!ready) {
      // Asked too, in case the window manager mapped the window before it selected
      // our structure events' road (a window manager still starting).
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) {
        ready = true;
        paint();
        say("ready " + std::to_string(w));
      } else if (attributes.map_state == IsUnmapped && ++unmapped_polls % 5 == 0) {
        // Still not shown half a second on: a window manager that was starting took
        // the map request without managing the window; ask again.
        XMapWindow(d, w);
        XFlush(d);
      }
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {3, POLLIN, 0}};
    if (::poll(fds, 2, ready ? -1 : 100) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      const ssize_t n = ::read(3, buffer, sizeof buffer);
      if (n <= 0) return 0;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        command(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }
}
