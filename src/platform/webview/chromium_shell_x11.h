// The window attributes the DevTools protocol cannot set, through the X server:
// finding a browser window by its title, withdrawing and mapping it (hide / show),
// frameless windows (Motif hints), click-through windows (an empty input shape),
// the minimum size, the window title, EWMH states (above, skip-taskbar), activation,
// moves started by the page, and the structure and property changes of the window.
//
// Xlib is not thread-safe: one Connection is used from one thread. Xlib's default
// error handlers would end the process on a BadWindow or a lost server; opening a
// connection replaces them, so errors are ignored (every call here tolerates a window
// that has just gone) and a lost server only marks the connection dead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct _XDisplay;

namespace pexolan::webview::x11 {

using WindowId = std::uint64_t;

enum class MapState { Unmapped, Unviewable, Viewable };

// What happened to a watched window.
struct Event {
  enum class Kind { Configure, Map, Unmap, Property, Destroy } kind = Kind::Configure;
  WindowId window = 0;
  std::string property;  // Property: the atom's name
};

// EWMH window states (_NET_WM_STATE_<name>) this shell uses.
inline constexpr std::string_view kStateAbove = "_NET_WM_STATE_ABOVE";
inline constexpr std::string_view kStateSkipTaskbar = "_NET_WM_STATE_SKIP_TASKBAR";
inline constexpr std::string_view kStateMaximizedVert = "_NET_WM_STATE_MAXIMIZED_VERT";
inline constexpr std::string_view kStateMaximizedHorz = "_NET_WM_STATE_MAXIMIZED_HORZ";

class Connection {
 public:
  // Opens `display` ("" uses $DISPLAY); fails with "cannot open the X display <name>".
  static Result<std::unique_ptr<Connection>> open(std::string_view display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const;
  bool dead() const { return dead_; }
  // Hands every event that has arrived to `on_event`.
  void drain(const std::function<void(const Event&)>& on_event);
  void flush();

  // The first window, in stacking order below the root, whose title is exactly `title`.
  std::optional<WindowId> find_window_by_title(std::string_view title);
  std::optional<std::string> title(WindowId window);
  std::optional<MapState> map_state(WindowId window);
  // ICCCM WM_STATE: 0 withdrawn, 1 normal, 3 iconic; nothing when the property is absent.
  std::optional<long> wm_state(WindowId window);
  std::vector<std::string> net_wm_states(WindowId window);
  // The window the window manager reports as active (_NET_ACTIVE_WINDOW on the root).
  std::optional<WindowId> active_window();
  // The number of rectangles of the window's input shape.
  std::optional<int> input_rectangles(WindowId window);
  std::pair<int, int> screen_size();
  // True when the window manager announces `atom` in _NET_SUPPORTED.
  bool wm_supports(std::string_view atom);

  // Structure (configure, map, unmap, destroy) and property events of the window.
  void watch(WindowId window);
  void withdraw(WindowId window);
  void map_raised(WindowId window);
  void set_decorations(WindowId window, bool on);
  void set_input_passthrough(WindowId window, bool on);
  void set_min_size(WindowId window, int width, int height);
  void set_title(WindowId window, std::string_view title);
  // For a withdrawn window: the _NET_WM_STATE property the window manager reads on map.
  void set_net_wm_states(WindowId window, const std::vector<std::string_view>& states);
  // For a mapped window: asks the window manager to add or remove a state.
  void change_net_wm_state(WindowId window, std::string_view state, bool add);
  void activate(WindowId window);
  // Asks the window manager to move the window with the pointer (_NET_WM_MOVERESIZE).
  void start_move(WindowId window);
  // Asks the window manager for the window's menu at the pointer; fails when it offers none.
  Result<void> show_window_menu(WindowId window);
  // Asks the window manager to close the window, as its close button would.
  void request_close(WindowId window);

 private:
  explicit Connection(_XDisplay* display);
  unsigned long atom(std::string_view name);
  std::optional<std::string> atom_name(unsigned long atom);
  std::optional<WindowId> search(unsigned long window, std::string_view title, int depth);
  void client_message(WindowId window, std::string_view type, const long (&data)[5]);

  _XDisplay* display_;
  bool dead_ = false;
  std::map<std::string, unsigned long, std::less<>> atoms_;
};

// For a second instance, which has no shell of its own: brings forward the window
// titled exactly `title` on `display` ("" uses $DISPLAY) - maps it when it is
// withdrawn, de-iconifies, raises and activates it. False when there is no such window
// or no display. Fits shell::RaiseWindowByTitle.
bool raise_window_by_title(std::string_view title, std::string_view display = {});

}  // namespace pexolan::webview::x11
