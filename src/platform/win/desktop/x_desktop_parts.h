// The parts of the X desktop backing (x_desktop.h). Internal to x_desktop*.cpp and
// their tests: it brings Xlib in, so no other file includes it.
//
// Three connections, each used under its own lock: the event connection belongs to
// the backing's thread (monitors, damage, pointer, raw input, clipboard, windows);
// the pixel connection serves the monitors' and windows' pixel sources; the input
// connection replays input with XTest. Xlib's default error handlers would end the
// process on a BadWindow or a lost server; they are replaced, so errors are ignored
// (every call here tolerates a window that has just gone: a call that waits for its
// reply reports the failure in its status) and a lost server only marks that
// connection dead.
#pragma once

#include "common/result.h"
#include "platform/win/machine/machine.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pexolan::win::x11desk {

// One connection to the server; closed at the end unless the server was lost.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool dead() const { return dead_.load(); }
  int fd() const { return ConnectionNumber(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  explicit Connection(Display* display) : display_(display) {}
  Display* display_;
  std::atomic<bool> dead_{false};
};

// The pixel connection and its lock.
struct PixelLink {
  std::unique_ptr<Connection> connection;
  std::mutex mutex;
  bool shm = false;        // MIT-SHM works with this server (same machine)
  bool composite = false;  // XComposite 0.2 or later: windows can be read from their own storage
};

// Wakes the backing's thread (an eventfd), shared with what asks it for work.
class WakeSignal {
 public:
  static Result<std::shared_ptr<WakeSignal>> make();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  void signal() const;
  void drain() const;
  int fd() const { return fd_; }

 private:
  explicit WakeSignal(int fd) : fd_(fd) {}
  int fd_;
};

// An XImage over a MIT-SHM segment the server has attached; both go together. Made,
// used and destroyed under the connection's lock.
class SharedImage {
 public:
  // None when shared memory cannot be set up (or attached) for this size.
  static std::unique_ptr<SharedImage> create(Connection& connection, int depth, unsigned width, unsigned height);
  ~SharedImage();
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  XImage* get() const { return image_; }
  int depth() const { return image_->depth; }
  MonitorPixelSource::BgraRows rows() const;

 private:
  explicit SharedImage(Connection& connection) : connection_(connection) {}
  Connection& connection_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
};

// Reads a rectangle of a drawable with XGetImage into `storage` as B, G, R, X rows;
// none when the server refuses (the drawable has gone).
std::optional<MonitorPixelSource::BgraRows> read_with_get_image(Display* d, Drawable drawable, const Rect& area,
                                                                std::vector<std::uint8_t>& storage);

// The root window's pixels of one rectangle, through a reused MIT-SHM segment (or
// XGetImage when shared memory does not work with the server).
class RootPixels final : public MonitorPixelSource {
 public:
  RootPixels(std::shared_ptr<PixelLink> link, Rect rect);
  ~RootPixels() override;
  RootPixels(const RootPixels&) = delete;
  RootPixels& operator=(const RootPixels&) = delete;

  void set_rect(const Rect& rect);
  std::optional<BgraRows> read_bgra() override;
  std::optional<Image> read(const Rect& area) override;

 private:
  std::shared_ptr<PixelLink> link_;
  Rect rect_;
  std::unique_ptr<SharedImage> image_;
  std::vector<std::uint8_t> fallback_;  // rows read with XGetImage
};

// A window redirected to off-screen storage for this connection (XComposite,
// automatic: the server still shows it on the screen as before), until the end.
class CompositeRedirect {
 public:
  CompositeRedirect(Connection& connection, Window window);
  ~CompositeRedirect();
  CompositeRedirect(const CompositeRedirect&) = delete;
  CompositeRedirect& operator=(const CompositeRedirect&) = delete;

 private:
  Connection& connection_;
  Window window_;
};

// A pixmap naming a redirected window's current storage, freed at the end.
class NamedPixmap {
 public:
  // None when the server refuses (the window has gone, is not viewable or not
  // redirected).
  static std::unique_ptr<NamedPixmap> name(Connection& connection, Window window);
  ~NamedPixmap();
  NamedPixmap(const NamedPixmap&) = delete;
  NamedPixmap& operator=(const NamedPixmap&) = delete;

  Pixmap get() const { return pixmap_; }
  unsigned width() const { return width_; }
  unsigned height() const { return height_; }
  int depth() const { return depth_; }

 private:
  NamedPixmap(Connection& connection, Pixmap pixmap) : connection_(connection), pixmap_(pixmap) {}
  Connection& connection_;
  Pixmap pixmap_;
  unsigned width_ = 0, height_ = 0;
  int depth_ = 0;
};

// The pixels of another program's top-level window. While a capture holds it and the
// server has XComposite, its client area is read from its own storage (so what lies
// over it does not show); otherwise from the screen area it covers.
class WindowPixels final : public MonitorPixelSource, public std::enable_shared_from_this<WindowPixels> {
 public:
  WindowPixels(std::shared_ptr<PixelLink> link, std::shared_ptr<WakeSignal> wake, Window window, Rect rect);
  ~WindowPixels() override;
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;

  // From the backing's thread: the window's place on the screen (what a read without
  // a hold covers); it was mapped again (its storage is new); it is no longer one of
  // the listed windows (every read fails from then on); its own content changed.
  void set_rect(const Rect& rect);
  void mapped();
  void gone();
  void count_change() { changes_.fetch_add(1); }
  bool held() const { return holds_.load() > 0; }

  std::optional<Image> read(const Rect& area) override;
  std::uint64_t change_count() const override { return changes_.load(); }
  std::shared_ptr<void> hold() override;

 private:
  void let_go();
  void release();                       // lock held
  std::optional<BgraRows> read_own();   // lock held

  std::shared_ptr<PixelLink> link_;
  std::shared_ptr<WakeSignal> wake_;
  const Window window_;
  RootPixels screen_;
  std::atomic<int> holds_{0};
  std::atomic<std::uint64_t> changes_{0};
  // Under the link's lock.
  bool gone_ = false;
  bool stale_ = false;           // the named pixmap may no longer be the window's storage
  bool own_readable_ = true;     // the window's pixels are 32-bit B, G, R, X
  std::unique_ptr<CompositeRedirect> redirect_;
  std::unique_ptr<NamedPixmap> pixmap_;
  std::unique_ptr<SharedImage> image_;
  std::vector<std::uint8_t> fallback_;
};

// RGBA copy of a part of B, G, R, X rows.
Image rgba_from_bgra(const MonitorPixelSource::BgraRows& rows, const Rect& area);

// A monitor of the server as the backing keeps it.
struct XMonitor {
  std::string name;
  Hmonitor handle{};
  MonitorSettings settings;
  std::shared_ptr<RootPixels> pixels;
};

// A DAMAGE object on a window, reporting when the window's own drawing goes from
// none to some (taken back after each report); destroyed at the end. Used on the
// event connection.
class WindowDamage {
 public:
  WindowDamage(Connection& connection, Window window);
  ~WindowDamage();
  WindowDamage(const WindowDamage&) = delete;
  WindowDamage& operator=(const WindowDamage&) = delete;
  unsigned long get() const { return damage_; }

 private:
  Connection& connection_;
  unsigned long damage_;
};

// A top-level window of another program, as mirrored into the machine.
struct XClient {
  Window window = 0;
  Hwnd handle{};
  WindowSettings settings;
  std::shared_ptr<WindowPixels> pixels;
  std::unique_ptr<WindowDamage> damage;  // while a capture holds the window
};

// What the clipboard holds while this program owns the CLIPBOARD selection.
struct OwnedClipboard {
  bool png = false;  // else UTF-8 text
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// Transfers whose requestor takes nothing for this long are dropped.
inline constexpr auto kIncrementalIdle = std::chrono::seconds(10);
// At most this many transfers run at once; a request beyond them is refused.
inline constexpr std::size_t kMaxIncrementalSends = 16;
// The bytes of one chunk, at most (less when the server's requests are smaller).
inline constexpr std::size_t kIncrementalChunk = 256u << 10;

// The bytes one property change can carry on this connection.
std::size_t single_request_limit(Display* d);

// Selection data larger than one request, sent to requestors in chunks (ICCCM INCR):
// the requestor's property first holds INCR with the size; each time the requestor
// deletes it, the next chunk follows, and an empty chunk ends the transfer. A
// requestor that vanishes, or takes nothing for kIncrementalIdle, is dropped. Used
// by the backing's thread on the event connection.
class IncrementalSends {
 public:
  using Clock = std::chrono::steady_clock;
  // `kept_mask` answers the event mask the backing keeps on a window of its own
  // accord, restored there when no transfer needs more.
  IncrementalSends(Connection& connection, Atom incr, std::function<long(Window)> kept_mask);
  ~IncrementalSends();
  IncrementalSends(const IncrementalSends&) = delete;
  IncrementalSends& operator=(const IncrementalSends&) = delete;

  // Sets the requestor's property to INCR with the size (the caller then sends the
  // selection notice). A transfer into the same property replaces the one under way.
  // False, changing nothing, when kMaxIncrementalSends are under way.
  bool start(Window requestor, Atom property, Atom type, std::shared_ptr<const std::vector<std::uint8_t>> data,
             Clock::time_point now);
  // A property of some window changed: true when it was a transfer's (a deletion
  // sends the next chunk, or the empty one that ends the transfer).
  bool on_property(const XPropertyEvent& event, Clock::time_point now);
  // The window was destroyed: its transfers end.
  void on_destroyed(Window window);
  void drop_idle(Clock::time_point now);
  std::size_t size() const { return sends_.size(); }

 private:
  struct Send {
    Window requestor = 0;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::size_t offset = 0;
    Clock::time_point last{};
  };
  void end(std::size_t index, bool restore_mask);

  Connection& connection_;
  Atom incr_;
  std::function<long(Window)> kept_mask_;
  std::size_t chunk_;
  std::vector<Send> sends_;
};

// A selection transfer the backing asked for.
struct ClipboardFetch {
  enum class Stage : std::uint8_t { Targets, Data, Incremental } stage = Stage::Targets;
  Atom target = None;
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point started{};
};

// The server's keyboard layout as XKB describes it, read on the input connection:
// where each character of the active group is (its key code and the modifiers that
// select its level), the keys that make those modifiers, and the key codes that can
// carry a character of their own for a while.
class KeyboardLayout {
 public:
  // None when the server's keyboard description cannot be read.
  static std::optional<KeyboardLayout> read(Display* d);

  struct Place {
    KeyCode code = 0;
    unsigned mods = 0;      // the real modifiers that select the character's level
    unsigned relevant = 0;  // the modifiers the key's type looks at
  };
  // The key of a character: the one needing the fewest modifiers, then the lowest
  // level, then the lowest key code. Only levels that Shift and the level keys reach.
  std::optional<Place> find(char32_t c) const;
  // The key that makes a real modifier (by bit) of those levels need.
  std::optional<KeyCode> level_key(unsigned bit) const;
  // The real modifiers a key makes (the modifier map).
  unsigned modifiers_of(KeyCode code) const { return modmap_[code]; }
  // The symbol of a key's first level in its first group.
  KeySym first_symbol(KeyCode code) const { return first_[code]; }
  // Key codes without any symbol, highest first.
  const std::vector<KeyCode>& empty_codes() const { return empty_; }
  // Key codes that type no character and make no modifier (multimedia and launcher
  // keys), highest first: lent when no code is empty.
  const std::vector<KeyCode>& function_codes() const { return functions_; }
  // The keyboard's group when the layout was read.
  int group() const { return group_; }

 private:
  int group_ = 0;
  std::map<char32_t, Place> places_;
  std::array<KeyCode, 8> level_keys_{};
  std::array<unsigned char, 256> modmap_{};
  std::array<KeySym, 256> first_{};
  std::vector<KeyCode> empty_;
  std::vector<KeyCode> functions_;
};

// Hands the requests Xlib holds for `d` to the server. Unlike XFlush it does not
// read the connection once they are written: a system call on every replay that
// finds nothing the first time, as the server has not answered yet, where the
// replay reads the server's notices itself before the next keys go in.
void send_buffered_requests(Display* d);

// Input replay with XTest on the input connection. Keys by scan code or virtual key
// press the physical key the code names; the server's layout decides what it types.
// A character (a Unicode record) is typed with the key of the server's current layout
// that gives it, the modifiers of its level pressed (and those held that would change
// the level let go) around it; a character the layout lacks goes through a key code
// lent to it for a while (its map changed to the character, given back later).
class InputReplay {
 public:
  explicit InputReplay(std::unique_ptr<Connection> connection);
  ~InputReplay();
  InputReplay(const InputReplay&) = delete;
  InputReplay& operator=(const InputReplay&) = delete;

  // `primary` and `virtual_screen` place absolute coordinates as the machine does.
  void replay(std::span<const InputRecord> records, const Rect& primary, const Rect& virtual_screen);
  // Gives the lent key codes back their own mapping once no character was typed
  // through them for `idle`.
  void restore_idle_keys(std::chrono::steady_clock::duration idle);

 private:
  // All with the lock held.
  // Reads the notices that have come: a changed keymap or group drops the layout
  // read; with `follow_state`, the keyboard's state follows what the notices say.
  void take_layout_notices(bool follow_state);
  const KeyboardLayout* layout();
  // The keyboard's state now, and the layout it is in.
  const KeyboardLayout* current_layout(XkbStateRec& state);
  void type_code_point(char32_t c);
  bool type_with_layout(const KeyboardLayout& layout, const XkbStateRec& state, char32_t c);
  void type_on_lent_code(const KeyboardLayout& layout, char32_t c);
  std::optional<KeyCode> lend_code(const KeyboardLayout& layout, char32_t c);
  void lend_ahead(std::span<const InputRecord> records);
  std::optional<KeyCode> code_to_lend(const KeyboardLayout& layout) const;
  // The lowest and the highest code that can be lent under `layout` or is lent.
  std::pair<KeyCode, KeyCode> lendable_span(const KeyboardLayout& layout) const;
  void restore_keys();

  // A key code carrying a character: what was put there and what it had before.
  struct Lent {
    KeySym symbol = NoSymbol;
    std::vector<KeySym> before;
  };

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  int xkb_event_ = -1;                  // the XKB extension's event code; -1 without it
  // The keyboard's state as last read from the server and followed through its
  // notices since; none when it must be read again (keys this replay pressed may
  // have changed it, and their notices are still to come).
  std::optional<XkbStateRec> state_;
  // The modifier keys a character pressed and let go around it (key, pressed), in
  // order, whose notices are still to come: the state is followed past them, as a
  // character leaves the modifiers as they were.
  std::deque<std::pair<KeyCode, bool>> own_changes_;
  std::optional<KeyboardLayout> layout_;  // none until read, and after a change
  std::set<KeyCode> held_;              // keys replay pressed and has not let go
  std::map<KeyCode, Lent> lent_;
  std::vector<KeyCode> lent_order_;     // the lent codes, least recently lent first
  std::chrono::steady_clock::time_point last_typed_{};
  char16_t pending_high_ = 0;           // a high surrogate waiting for its low half
  std::int32_t wheel_rest_ = 0;
  std::int32_t hwheel_rest_ = 0;
};

class XDesktop final : public DesktopBacking {
 public:
  static Result<std::shared_ptr<XDesktop>> open(Machine& machine, std::string name);
  ~XDesktop() override;
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  void start();

  void replay_input(std::span<const InputRecord> records) override;
  void clipboard_text_set(std::string_view utf8) override;
  void clipboard_png_set(std::span<const std::uint8_t> png) override;

 private:
  XDesktop(Machine& machine, std::unique_ptr<Connection> events, std::shared_ptr<PixelLink> pixels,
           std::unique_ptr<InputReplay> input, std::shared_ptr<WakeSignal> wake);
  Result<void> set_up();
  void run();
  void wake();

  // Event thread (x_desktop_backing.cpp).
  void read_monitors();
  void read_pointer(bool local_motion);
  void read_cursor_image();
  void on_raw_event(XGenericEventCookie& cookie, bool& moved, bool& local_motion);
  void read_xtest_devices();

  // Event thread (x_desktop_clipboard.cpp).
  void set_up_clipboard();
  void on_selection_owner(const XFixesSelectionNotifyEvent& event);
  void on_selection_notify(const XSelectionEvent& event);
  void on_selection_property(const XPropertyEvent& event);
  void on_selection_request(const XSelectionRequestEvent& event);
  void take_pending_ownership();
  void finish_fetch(Atom target, std::vector<std::uint8_t> bytes);

  // Event thread (x_desktop_windows.cpp).
  void read_windows();
  void forget_windows();
  // The event mask the backing keeps on a window (root, clipboard or listed window).
  long kept_event_mask(Window window) const;
  // Counts the own drawing of the windows a capture holds (DAMAGE on each of them).
  void track_held_windows();
  void on_window_damage(Window window, unsigned long damage);
  void on_window_mapped(Window window);

  Machine& machine_;
  std::unique_ptr<Connection> events_;
  std::shared_ptr<PixelLink> pixels_;
  std::unique_ptr<InputReplay> input_;
  std::shared_ptr<WakeSignal> wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Extension numbers.
  int randr_event_ = 0;
  int damage_event_ = 0;
  int fixes_event_ = 0;
  int xi_opcode_ = 0;
  unsigned long damage_ = 0;

  std::vector<XMonitor> monitors_;
  std::chrono::steady_clock::time_point next_monitor_read_{};
  std::set<int> xtest_devices_;
  unsigned long cursor_serial_ = 0;
  std::uint64_t cursor_handle_ = 0;

  // Clipboard.
  Window clipboard_window_ = 0;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_ = None, png_ = None, incr_ = None,
       transfer_ = None;
  std::optional<ClipboardFetch> fetch_;
  bool refetch_ = false;
  std::optional<OwnedClipboard> owned_;
  std::optional<IncrementalSends> sends_;
  std::mutex pending_mutex_;
  std::optional<OwnedClipboard> pending_;  // from the program's threads, taken by the event thread

  // Windows.
  Atom client_list_ = None, client_stacking_ = None, wm_pid_ = None, wm_name_ = None, wm_state_ = None,
       state_hidden_ = None;
  bool windows_dirty_ = true;
  std::map<Window, XClient> clients_;
};

// Installs the error handlers that ignore errors and a lost server (once a process).
void install_error_handlers();

// A window property as read: 8-bit data as its bytes, 16- and 32-bit data as the
// shorts and longs Xlib hands over.
struct PropertyValue {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::vector<std::uint8_t> bytes;
  bool complete = false;  // nothing left beyond `max_longs`
  std::vector<long> longs() const;
};
// Reads (and with `remove` deletes) a property of `type` (AnyPropertyType: any);
// none when the window has no such property.
std::optional<PropertyValue> read_property(Display* d, Window w, Atom property, Atom type, long max_longs,
                                           bool remove);

}  // namespace pexolan::win::x11desk
