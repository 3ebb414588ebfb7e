/*
 * Talks to an X11 server over its own Xlib connection to find windows by title, read their state,
 * change their properties and ask the window manager to act on them. Loss of the server sets a
 * flag instead of ending the process, and operations then turn into no-ops or empty results. Reads
 * go through one property helper, and requests the window manager must carry out go through one
 * client message sent to the root window. Event use starts with selecting a window's events and
 * then draining the queue into a callback. A free function combines these steps to bring an
 * already running instance's window to the front.
 */
#include "platform/webview/chromium_shell_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace pexolan::webview::x11 {

namespace {

// Errors from requests on windows that have just gone are expected; nothing to do.
int ignore_error(Display*, XErrorEvent*) { return 0; }
// Xlib goes on to the display's exit handler once this returns. The default one ends the process,
// which is why open() installs mark_dead for its display.
int ignore_io_error(Display*) { return 0; }

void mark_dead(Display*, void* user_data) { *static_cast<bool*>(user_data) = true; }

// Xlib's error handlers are global to the process, so this affects other Xlib users in it too, and
// setting them once is enough.
void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

// One property read with XGetWindowProperty, freed on scope exit.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data != nullptr) XFree(data);
  }
};

// max_items counts 32-bit units whatever the property's format: 4096 allows 16384 bytes of text.
// Longer values are cut, since the remaining size in after is dropped. Pass a fresh Property each
// time, because data is overwritten without being freed. A zero-length property or one of another
// type can still give non-null data with count 0, so callers check format and count before
// indexing.
bool read_property(Display* d, Window w, Atom name, Atom type, long max_items, Property& out) {
  unsigned long after = 0;
  return XGetWindowProperty(d, w, name, 0, max_items, False, type, &out.type, &out.format, &out.count, &after,
                            &out.data) == Success &&
         out.data != nullptr;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(std::string_view display) {
  install_error_handlers();
  const std::string name(display);
  // A null name makes Xlib use DISPLAY, which is why the error text below reports that variable
  // when no name was given.
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) {
    const char* env = std::getenv("DISPLAY");
    return fail(fmt::format("cannot open the X display {}", name.empty() ? (env ? env : "(unset)") : name));
  }
  auto connection = std::unique_ptr<Connection>(new Connection(d));
  // Xlib keeps the address of dead_, so the Connection must stay at one place in memory while the
  // display is open. Holding it by unique_ptr lets ownership move without moving the object.
  XSetIOErrorExitHandler(d, mark_dead, &connection->dead_);
  return connection;
}

Connection::Connection(_XDisplay* display) : display_(display) {}

Connection::~Connection() {
  // Closing talks to the server, so it is skipped once the connection is lost.
  if (!dead_) XCloseDisplay(display_);
}

// For waiting in a poll loop. Calls that wait for a reply may already have moved events from the
// socket into Xlib's queue, so events can be pending while the descriptor is not readable.
int Connection::fd() const { return ConnectionNumber(display_); }

void Connection::flush() {
  if (!dead_) XFlush(display_);
}

void Connection::drain(const std::function<void(const Event&)>& on_event) {
  // XPending flushes output and counts queued events without blocking, so XNextEvent below returns
  // at once. dead_ is tested again on each pass because the connection may fail during the loop or
  // in the callback.
  while (!dead_ && XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    Event out;
    switch (e.type) {
      case ConfigureNotify:
        out.kind = Event::Kind::Configure;
        out.window = e.xconfigure.window;
        break;
      case MapNotify:
        out.kind = Event::Kind::Map;
        out.window = e.xmap.window;
        break;
      case UnmapNotify:
        out.kind = Event::Kind::Unmap;
        out.window = e.xunmap.window;
        break;
      case DestroyNotify:
        out.kind = Event::Kind::Destroy;
        out.window = e.xdestroywindow.window;
        break;
      case PropertyNotify: {
        out.kind = Event::Kind::Property;
        out.window = e.xproperty.window;
        // Looking up the name costs a round trip to the server. An atom that cannot be resolved is
        // reported as an empty property name.
        out.property = atom_name(e.xproperty.atom).value_or("");
        break;
      }
      default: continue;
    }
    on_event(out);
  }
}

// Interns on first use and caches the result, so later lookups need no round trip. False tells the
// server to create an atom that does not exist yet. There is no dead_ test here; the public
// operations that use it test first.
unsigned long Connection::atom(std::string_view name) {
  auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  const std::string text(name);
  Atom a = XInternAtom(display_, text.c_str(), False);
  atoms_.emplace(text, a);
  return a;
}

std::optional<std::string> Connection::atom_name(unsigned long a) {
  if (a == None) return std::nullopt;
  char* name = XGetAtomName(display_, a);
  if (name == nullptr) return std::nullopt;
  std::string out(name);
  XFree(name);
  return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME of any type. Bytes are returned as
// stored, without converting the encoding.
std::optional<std::string> Connection::title(WindowId window) {
  if (dead_) return std::nullopt;
  {
    Property p;
    if (read_property(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 4096, p) && p.format == 8) {
      return std::string(reinterpret_cast<const char*>(p.data), p.count);
    }
  }
  Property p;
  if (read_property(display_, window, XA_WM_NAME, AnyPropertyType, 4096, p) && p.format == 8) {
    return std::string(reinterpret_cast<const char*>(p.data), p.count);
  }
  return std::nullopt;
}

// Checks the titles of all children before going down into any of them, so a match nearer the root
// wins over a deeper one. A window that vanishes during the walk fails XQueryTree and just ends
// that branch.
std::optional<WindowId> Connection::search(unsigned long window, std::string_view wanted, int depth) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<WindowId> found;
  // Topmost first.
  for (unsigned int i = count; i-- > 0 && !found;) {
    auto t = title(children[i]);
    if (t && *t == wanted) found = children[i];
  }
  for (unsigned int i = count; i-- > 0 && !found && depth > 1;) found = search(children[i], wanted, depth - 1);
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<WindowId> Connection::find_window_by_title(std::string_view wanted) {
  if (dead_) return std::nullopt;
  // Window managers usually reparent clients into frames, so the root's direct children are often
  // not the titled windows. Depth 3 covers children, grandchildren and great-grandchildren of the
  // root.
  return search(DefaultRootWindow(display_), wanted, 3);
}

std::optional<MapState> Connection::map_state(WindowId window) {
  if (dead_) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
  switch (attributes.map_state) {
    case IsViewable: return MapState::Viewable;
    // The window itself is mapped but an ancestor is not.
    case IsUnviewable: return MapState::Unviewable;
    default: return MapState::Unmapped;
  }
}

std::optional<long> Connection::wm_state(WindowId window) {
  if (dead_) return std::nullopt;
  Property p;
  if (!read_property(display_, window, atom("WM_STATE"), atom("WM_STATE"), 2, p) || p.format != 32 || p.count < 1) {
    return std::nullopt;
  }
  // Xlib hands out format 32 data as an array of long, even where long has 64 bits. The first item
  // is the ICCCM state: 0 withdrawn, 1 normal, 3 iconic.
  return reinterpret_cast<const long*>(p.data)[0];
}

std::vector<std::string> Connection::net_wm_states(WindowId window) {
  std::vector<std::string> out;
  if (dead_) return out;
  Property p;
  if (!read_property(display_, window, atom("_NET_WM_STATE"), XA_ATOM, 64, p) || p.format != 32) return out;
  const auto* atoms = reinterpret_cast<const Atom*>(p.data);
  for (unsigned long i = 0; i < p.count; ++i) {
    if (auto name = atom_name(atoms[i])) out.push_back(*name);
  }
  return out;
}

std::optional<WindowId> Connection::active_window() {
  if (dead_) return std::nullopt;
  Property p;
  if (!read_property(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1, p) ||
      p.format != 32 || p.count < 1) {
    return std::nullopt;
  }
  const auto window = reinterpret_cast<const Window*>(p.data)[0];
  // The window manager stores 0 here when no window has the focus.
  if (window == 0) return std::nullopt;
  return window;
}

// Counts the rectangles that accept pointer input: 0 after set_input_passthrough(window, true),
// normally 1 for a window without an input shape.
std::optional<int> Connection::input_rectangles(WindowId window) {
  if (dead_) return std::nullopt;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
  if (rects != nullptr) XFree(rects);
  return count;
}

std::pair<int, int> Connection::screen_size() {
  if (dead_) return {0, 0};
  const int screen = DefaultScreen(display_);
  return {DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

bool Connection::wm_supports(std::string_view wanted) {
  if (dead_) return false;
  Property p;
  if (!read_property(display_, DefaultRootWindow(display_), atom("_NET_SUPPORTED"), XA_ATOM, 4096, p) ||
      p.format != 32) {
    return false;
  }
  // Comparing atoms needs at most one lookup, instead of a round trip for the name of each listed
  // entry.
  const Atom a = atom(wanted);
  const auto* atoms = reinterpret_cast<const Atom*>(p.data);
  for (unsigned long i = 0; i < p.count; ++i) {
    if (atoms[i] == a) return true;
  }
  return false;
}

void Connection::watch(WindowId window) {
  if (dead_) return;
  // These masks deliver the event kinds that drain() translates. The call replaces the mask this
  // connection had set on the window earlier, so a new event kind must be added here as well as in
  // drain().
  XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
  XFlush(display_);
}

void Connection::withdraw(WindowId window) {
  if (dead_) return;
  // Besides unmapping, this sends the root window a synthetic UnmapNotify, so the window manager
  // also lets go of a window that was iconified and thus already unmapped.
  XWithdrawWindow(display_, window, DefaultScreen(display_));
  XFlush(display_);
}

void Connection::map_raised(WindowId window) {
  if (dead_) return;
  XMapRaised(display_, window);
  XFlush(display_);
}

void Connection::set_decorations(WindowId window, bool on) {
  if (dead_) return;
  // flags = MWM_HINTS_DECORATIONS (2); decorations 0 = none, 1 = all. The property's
  // type must be _MOTIF_WM_HINTS itself or window managers ignore it.
  const long hints[5] = {2, 0, on ? 1 : 0, 0, 0};
  const Atom type = atom("_MOTIF_WM_HINTS");
  XChangeProperty(display_, window, type, type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(display_);
}

void Connection::set_input_passthrough(WindowId window, bool on) {
  if (dead_) return;
  if (on) {
    // Zero rectangles with ShapeSet leave an empty input region, so clicks fall through to
    // whatever is below while the window stays visible.
    XShapeCombineRectangles(display_, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else {
    // A None mask removes the input shape, which restores the default region.
    XShapeCombineMask(display_, window, ShapeInput, 0, 0, None, ShapeSet);
  }
  XFlush(display_);
}

void Connection::set_min_size(WindowId window, int width, int height) {
  if (dead_) return;
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  // Reads the current hints first so that the others survive the write below. If the window has
  // none, the struct stays zeroed from XAllocSizeHints and only the minimum size is set.
  XGetWMNormalHints(display_, window, hints, &supplied);
  hints->flags |= PMinSize;
  hints->min_width = width;
  hints->min_height = height;
  XSetWMNormalHints(display_, window, hints);
  XFree(hints);
  XFlush(display_);
}

void Connection::set_title(WindowId window, std::string_view text) {
  if (dead_) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const int size = static_cast<int>(text.size());
  XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace, bytes, size);
  XChangeProperty(display_, window, XA_WM_NAME, atom("UTF8_STRING"), 8, PropModeReplace, bytes, size);
  XFlush(display_);
}

// Overwrites the whole list on the window itself; an empty vector clears it. Window managers read
// this property when a window is mapped, so it suits an unmapped window. For a mapped one,
// change_net_wm_state asks the window manager instead.
void Connection::set_net_wm_states(WindowId window, const std::vector<std::string_view>& states) {
  if (dead_) return;
  std::vector<Atom> atoms;
  for (std::string_view s : states) atoms.push_back(atom(s));
  XChangeProperty(display_, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  XFlush(display_);
}

// Callers must have tested dead_. The event names the target window but goes to the root with the
// substructure masks, because that is where the window manager listens.
void Connection::client_message(WindowId window, std::string_view type, const long (&data)[5]) {
  XEvent e;
  std::memset(&e, 0, sizeof(e));
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = atom(type);
  e.xclient.format = 32;
  for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(display_);
}

void Connection::change_net_wm_state(WindowId window, std::string_view state, bool add) {
  if (dead_) return;
  // _NET_WM_STATE_REMOVE 0, _NET_WM_STATE_ADD 1; source 1: a normal application.
  const long data[5] = {add ? 1 : 0, static_cast<long>(atom(state)), 0, 1, 0};
  client_message(window, "_NET_WM_STATE", data);
}

void Connection::activate(WindowId window) {
  if (dead_) return;
  // Source 2 (a pager): the user asked for it, so focus-stealing rules do not apply.
  const long data[5] = {2, CurrentTime, 0, 0, 0};
  client_message(window, "_NET_ACTIVE_WINDOW", data);
}

void Connection::start_move(WindowId window) {
  if (dead_) return;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask)) return;
  // Releases the pointer if this connection holds it, since the window manager needs its own grab
  // to follow the drag. It must precede the message, as the server handles requests in order.
  XUngrabPointer(display_, CurrentTime);
  // _NET_WM_MOVERESIZE_MOVE (8) with button 1, source 1.
  const long data[5] = {root_x, root_y, 8, 1, 1};
  client_message(window, "_NET_WM_MOVERESIZE", data);
}

Result<void> Connection::show_window_menu(WindowId window) {
  if (dead_) return fail("the X display is gone");
  if (!wm_supports("_GTK_SHOW_WINDOW_MENU")) return fail("the window manager offers no window menu");
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask);
  // Device id 0, then the pointer position in root coordinates, where the menu opens.
  const long data[5] = {0, root_x, root_y, 0, 0};
  client_message(window, "_GTK_SHOW_WINDOW_MENU", data);
  return ok();
}

void Connection::request_close(WindowId window) {
  if (dead_) return;
  // Here the timestamp comes first and the source second, the reverse of _NET_ACTIVE_WINDOW in
  // activate().
  const long data[5] = {CurrentTime, 2, 0, 0, 0};
  client_message(window, "_NET_CLOSE_WINDOW", data);
}

namespace {
// How long a second start waits for the window manager to map the first instance's window.
constexpr auto kRaiseMapWait = std::chrono::milliseconds(1000);
}  // namespace

// Returns false if the display cannot be opened or no title matches. True means the activation
// request was sent, not that the window manager granted it.
bool raise_window_by_title(std::string_view title, std::string_view display) {
  auto connection = Connection::open(display);
  if (!connection) return false;
  Connection& x = **connection;
  auto window = x.find_window_by_title(title);
  if (!window) return false;
  // Withdrawn (hidden to the tray) or iconified: mapping brings it back (ICCCM).
  // The window manager ignores activation of a window it does not manage yet, so
  // wait (briefly) until the mapping is done; activation then raises and focuses it.
  if (x.map_state(*window) != MapState::Viewable) {
    x.map_raised(*window);
    x.flush();
    const auto deadline = std::chrono::steady_clock::now() + kRaiseMapWait;
    // Each map_state call is a round trip, so it sees the server's current state. A window that
    // disappears gives nullopt, which also differs from Viewable, so the loop then runs until the
    // deadline. Activation is sent even if the wait times out.
    while (x.map_state(*window) != MapState::Viewable && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  x.activate(*window);
  x.flush();
  return true;
}

}  // namespace pexolan::webview::x11
