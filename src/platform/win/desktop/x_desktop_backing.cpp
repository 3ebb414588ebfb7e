#include "common/panic.h"
#include "platform/win/desktop/gdi.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/x_keys.h"
#include "platform/win/graphics/pixel_rows.h"

#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pexolan::win::x11desk {

namespace {

using Clock = std::chrono::steady_clock;

// Xvfb sends no event when `xrandr --setmonitor` changes the monitor list.
constexpr auto kMonitorReread = std::chrono::seconds(1);
// Spare key codes keep their character this long after the last one typed: a
// program that reads a key late looks its code up in the map of that moment.
constexpr auto kSpareKeyHold = std::chrono::seconds(30);
// More damage rectangles than this count as their bounding box.
constexpr std::size_t kDamageRectangles = 64;

int ignore_error(Display*, XErrorEvent*) { return 0; }
int ignore_io_error(Display*) { return 0; }
void mark_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

Rotation rotation_of(::Rotation r) {
  switch (r & 0x0F) {
    case RR_Rotate_90: return Rotation::Rotate90;
    case RR_Rotate_180: return Rotation::Rotate180;
    case RR_Rotate_270: return Rotation::Rotate270;
    default: return Rotation::Identity;
  }
}

bool same_settings(const MonitorSettings& a, const MonitorSettings& b) {
  return a.rect == b.rect && a.primary == b.primary && a.rotation == b.rotation && a.friendly_name == b.friendly_name;
}

// Straight alpha from the premultiplied ARGB of a cursor image.
std::uint8_t unpremultiply(unsigned long channel, unsigned long alpha) {
  if (alpha == 0) return 0;
  return static_cast<std::uint8_t>(std::min<unsigned long>(255, (channel * 255 + alpha / 2) / alpha));
}

// Gathers the changed rectangles of one pass over the events, as one bounding box
// once there are many.
void add_damage(std::vector<Rect>& damaged, const Rect& area) {
  if (area.empty()) return;
  if (damaged.size() < kDamageRectangles) {
    damaged.push_back(area);
    return;
  }
  Rect bounds = area;
  for (const Rect& r : damaged) bounds = bounds.unite(r);
  damaged.assign(1, bounds);
}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

std::optional<PropertyValue> read_property(Display* d, Window w, Atom property, Atom type, long max_longs,
                                           bool remove) {
  PropertyValue value;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, max_longs, remove ? True : False, type, &value.type, &value.format,
                         &value.items, &after, &data) != Success) {
    return std::nullopt;
  }
  if (value.type == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  const std::size_t unit = value.format == 32 ? sizeof(long) : value.format == 16 ? sizeof(short) : 1;
  if (data != nullptr) value.bytes.assign(data, data + value.items * unit);
  value.complete = after == 0;
  if (data != nullptr) XFree(data);
  return value;
}

std::vector<long> PropertyValue::longs() const {
  std::vector<long> out;
  if (format != 32) return out;
  out.resize(bytes.size() / sizeof(long));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(long));
  return out;
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
  install_error_handlers();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) {
    const char* env = std::getenv("DISPLAY");
    return fail(fmt::format("cannot open the X display {}", name.empty() ? (env && *env ? env : "(unset)") : name));
  }
  auto connection = std::unique_ptr<Connection>(new Connection(d));
  XSetIOErrorExitHandler(d, mark_dead, &connection->dead_);
  return connection;
}

Connection::~Connection() {
  if (!dead_) XCloseDisplay(display_);
}

// ---- Wake-ups ----

Result<std::shared_ptr<WakeSignal>> WakeSignal::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail("eventfd failed");
  return std::shared_ptr<WakeSignal>(new WakeSignal(fd));
}

WakeSignal::~WakeSignal() { ::close(fd_); }

void WakeSignal::signal() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::drain() const {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

// ---- Pixels ----

std::unique_ptr<SharedImage> SharedImage::create(Connection& connection, int depth, unsigned width,
                                                 unsigned height) {
  if (width == 0 || height == 0) return nullptr;
  Display* d = connection.get();
  // The image keeps a pointer to its segment's description: both live in the object.
  auto made = std::unique_ptr<SharedImage>(new SharedImage(connection));
  made->image_ = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), static_cast<unsigned>(depth), ZPixmap,
                                 nullptr, &made->segment_, width, height);
  if (made->image_ == nullptr || made->image_->bits_per_pixel != 32) return nullptr;
  const std::size_t size = static_cast<std::size_t>(made->image_->bytes_per_line) * height;
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* address = ::shmat(id, nullptr, 0);
  // Marked for removal at once: the segment goes when both sides have let go of it.
  ::shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return nullptr;
  made->segment_.shmid = id;
  made->segment_.shmaddr = made->image_->data = static_cast<char*>(address);
  made->segment_.readOnly = False;
  if (!XShmAttach(d, &made->segment_)) return nullptr;
  made->attached_ = true;
  return made;
}

SharedImage::~SharedImage() {
  if (attached_ && !connection_.dead()) XShmDetach(connection_.get(), &segment_);
  if (image_ != nullptr) XDestroyImage(image_);  // the XImage only: its data is the segment's
  if (segment_.shmaddr != nullptr) ::shmdt(segment_.shmaddr);
}

MonitorPixelSource::BgraRows SharedImage::rows() const {
  return MonitorPixelSource::BgraRows{reinterpret_cast<const std::uint8_t*>(image_->data),
                                      static_cast<std::size_t>(image_->bytes_per_line), image_->width,
                                      image_->height};
}

std::optional<MonitorPixelSource::BgraRows> read_with_get_image(Display* d, Drawable drawable, const Rect& area,
                                                                std::vector<std::uint8_t>& storage) {
  XImage* got = XGetImage(d, drawable, area.left, area.top, static_cast<unsigned>(area.width()),
                          static_cast<unsigned>(area.height()), AllPlanes, ZPixmap);
  if (got == nullptr) return std::nullopt;
  if (got->bits_per_pixel != 32) {
    XDestroyImage(got);
    return std::nullopt;
  }
  const std::size_t pitch = static_cast<std::size_t>(area.width()) * 4;
  storage.resize(pitch * static_cast<std::size_t>(area.height()));
  for (std::int32_t y = 0; y < area.height(); ++y) {
    std::memcpy(storage.data() + pitch * static_cast<std::size_t>(y),
                got->data + static_cast<std::size_t>(got->bytes_per_line) * static_cast<std::size_t>(y), pitch);
  }
  XDestroyImage(got);
  return MonitorPixelSource::BgraRows{storage.data(), pitch, area.width(), area.height()};
}

RootPixels::RootPixels(std::shared_ptr<PixelLink> link, Rect rect) : link_(std::move(link)), rect_(rect) {}

RootPixels::~RootPixels() {
  std::lock_guard lock(link_->mutex);
  image_.reset();
}

void RootPixels::set_rect(const Rect& rect) {
  std::lock_guard lock(link_->mutex);
  if (rect.width() != rect_.width() || rect.height() != rect_.height()) image_.reset();
  rect_ = rect;
}

std::optional<MonitorPixelSource::BgraRows> RootPixels::read_bgra() {
  std::lock_guard lock(link_->mutex);
  Connection& c = *link_->connection;
  if (c.dead() || rect_.empty()) return std::nullopt;
  Display* d = c.get();
  if (link_->shm && !image_) {
    image_ = SharedImage::create(c, DefaultDepth(d, DefaultScreen(d)), static_cast<unsigned>(rect_.width()),
                                 static_cast<unsigned>(rect_.height()));
  }
  if (image_) {
    if (!XShmGetImage(d, c.root(), image_->get(), rect_.left, rect_.top, AllPlanes)) return std::nullopt;
    return image_->rows();
  }
  return read_with_get_image(d, c.root(), rect_, fallback_);
}

std::optional<Image> RootPixels::read(const Rect& area) {
  auto rows = read_bgra();
  if (!rows) return std::nullopt;
  return rgba_from_bgra(*rows, area);
}

Image rgba_from_bgra(const MonitorPixelSource::BgraRows& rows, const Rect& area) {
  const Rect part = area.intersect(Rect{0, 0, rows.width, rows.height});
  Image out = Image::filled(part.width(), part.height(), Rgba{});
  const PixelRowCopy how{true, true, false};
  for (std::int32_t y = 0; y < part.height(); ++y) {
    copy_pixel_row(rows.data + rows.pitch * static_cast<std::size_t>(part.top + y) + std::size_t{4} * part.left,
                   out.rgba.data() + std::size_t{4} * part.width() * y, static_cast<std::size_t>(part.width()), how);
  }
  return out;
}

// ---- The backing ----

XDesktop::XDesktop(Machine& machine, std::unique_ptr<Connection> events, std::shared_ptr<PixelLink> pixels,
                   std::unique_ptr<InputReplay> input, std::shared_ptr<WakeSignal> wake)
    : machine_(machine),
      events_(std::move(events)),
      pixels_(std::move(pixels)),
      input_(std::move(input)),
      wake_(std::move(wake)) {}

Result<std::shared_ptr<XDesktop>> XDesktop::open(Machine& machine, std::string name) {
  auto events = Connection::open(name);
  if (!events) return events.error();
  auto pixel_connection = Connection::open(name);
  if (!pixel_connection) return pixel_connection.error();
  auto input_connection = Connection::open(name);
  if (!input_connection) return input_connection.error();
  const std::string shown = name.empty() ? DisplayString((*events)->get()) : name;

  auto pixels = std::make_shared<PixelLink>();
  pixels->connection = std::move(*pixel_connection);
  {
    Display* d = pixels->connection->get();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    int formats = 0;
    XPixmapFormatValues* list = XListPixmapFormats(d, &formats);
    int bits = 0;
    for (int i = 0; i < formats; ++i) {
      if (list[i].depth == DefaultDepth(d, screen)) bits = list[i].bits_per_pixel;
    }
    if (list != nullptr) XFree(list);
    if (DefaultDepth(d, screen) != 24 || bits != 32 || visual->red_mask != 0xFF0000 ||
        visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
      return fail(fmt::format("the X display {} has no 24-bit true-colour screen of 32-bit pixels", shown));
    }
    pixels->shm = XShmQueryExtension(d) == True;
    int event = 0, error = 0, major = 0, minor = 2;
    // Naming a window's storage came with 0.2.
    pixels->composite = XCompositeQueryExtension(d, &event, &error) == True &&
                        XCompositeQueryVersion(d, &major, &minor) != 0 && (major > 0 || minor >= 2);
  }
  {
    Display* d = (*input_connection)->get();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
      return fail(fmt::format("the X display {} lacks the XTEST extension", shown));
    }
  }
  auto input = std::make_unique<InputReplay>(std::move(*input_connection));
  auto wake = WakeSignal::make();
  if (!wake) return wake.error();
  auto desktop = std::shared_ptr<XDesktop>(
      new XDesktop(machine, std::move(*events), std::move(pixels), std::move(input), std::move(*wake)));
  if (auto set = desktop->set_up(); !set) return fail(fmt::format("the X display {} {}", shown, set.error().text()));
  return desktop;
}

Result<void> XDesktop::set_up() {
  Display* d = events_->get();
  const Window root = events_->root();
  int error = 0;
  int major = 0, minor = 0;
  if (!XRRQueryExtension(d, &randr_event_, &error) || !XRRQueryVersion(d, &major, &minor) ||
      major * 100 + minor < 105) {
    return fail("lacks RandR 1.5");
  }
  if (!XDamageQueryExtension(d, &damage_event_, &error)) return fail("lacks the DAMAGE extension");
  if (!XFixesQueryExtension(d, &fixes_event_, &error)) return fail("lacks the XFIXES extension");
  major = 5, minor = 0;
  if (!XFixesQueryVersion(d, &major, &minor) || major < 2) return fail("lacks XFIXES 2");
  int first_event = 0;
  if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &first_event, &error)) return fail("lacks XInput 2");
  major = 2, minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success) return fail("lacks XInput 2");
  XRRSelectInput(d, root, RRScreenChangeNotifyMask);
  // Every change comes with its rectangle: no round trip to learn where it was.
  damage_ = XDamageCreate(d, root, XDamageReportRawRectangles);
  XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
  // Raw input of every device through its master; the device list's changes can only
  // be selected for all devices (for the masters the whole request fails, BadValue).
  unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw_bits, XI_RawMotion);
  XISetMask(raw_bits, XI_RawKeyPress);
  XISetMask(raw_bits, XI_RawKeyRelease);
  XISetMask(raw_bits, XI_RawButtonPress);
  XISetMask(raw_bits, XI_RawButtonRelease);
  unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy_bits, XI_HierarchyChanged);
  XIEventMask masks[] = {{XIAllMasterDevices, static_cast<int>(sizeof raw_bits), raw_bits},
                         {XIAllDevices, static_cast<int>(sizeof hierarchy_bits), hierarchy_bits}};
  XISelectEvents(d, root, masks, 2);
  XSelectInput(d, root, PropertyChangeMask);
  read_xtest_devices();
  set_up_clipboard();

  read_monitors();
  read_pointer(false);
  read_cursor_image();
  read_windows();
  XFlush(d);
  if (events_->dead()) return fail("was lost");
  return ok();
}

void XDesktop::start() {
  thread_ = spawn_thread("x-desktop", [this] { run(); });
}

XDesktop::~XDesktop() {
  stopping_.store(true);
  wake();
  if (thread_.joinable()) thread_.join();
  forget_windows();
  if (cursor_handle_ != 0) {
    machine_.set_cursor_handle(0);
    (void)destroy_icon(machine_, cursor_handle_);
  }
  // The monitors were the server's: they go with it.
  for (const auto& m : monitors_) (void)machine_.remove_monitor(m.handle);
  monitors_.clear();
  if (!events_->dead()) {
    Display* d = events_->get();
    if (damage_ != 0) XDamageDestroy(d, damage_);
    sends_.reset();
    if (clipboard_window_ != 0) XDestroyWindow(d, clipboard_window_);
    XFlush(d);
  }
}

void XDesktop::wake() { wake_->signal(); }

void XDesktop::run() {
  Display* d = events_->get();
  next_monitor_read_ = Clock::now() + kMonitorReread;
  while (!stopping_.load() && !events_->dead()) {
    const auto now = Clock::now();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_monitor_read_ - now).count();
    pollfd fds[2] = {{events_->fd(), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    if (XPending(d) == 0) (void)::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    if (fds[1].revents & POLLIN) wake_->drain();
    if (stopping_.load()) break;
    take_pending_ownership();
    bool moved = false, local_motion = false, monitors_changed = false;
    std::vector<Rect> damaged;
    while (XPending(d) > 0 && !events_->dead()) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_ + XDamageNotify) {
        const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
        if (notify.damage == damage_) {
          add_damage(damaged, Rect::from_size(notify.area.x, notify.area.y, notify.area.width, notify.area.height));
        } else {
          on_window_damage(notify.drawable, notify.damage);
        }
      } else if (event.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        monitors_changed = true;
      } else if (event.type == fixes_event_ + XFixesCursorNotify) {
        read_cursor_image();
      } else if (event.type == fixes_event_ + XFixesSelectionNotify) {
        on_selection_owner(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
      } else if (event.type == SelectionNotify) {
        on_selection_notify(event.xselection);
      } else if (event.type == SelectionRequest) {
        on_selection_request(event.xselectionrequest);
      } else if (event.type == SelectionClear) {
        if (event.xselectionclear.window == clipboard_window_) owned_.reset();
      } else if (event.type == PropertyNotify) {
        if (event.xproperty.window == clipboard_window_) {
          on_selection_property(event.xproperty);
        } else if (!sends_->on_property(event.xproperty, Clock::now())) {
          windows_dirty_ = true;
        }
      } else if (event.type == ConfigureNotify || event.type == MapNotify || event.type == UnmapNotify ||
                 event.type == DestroyNotify) {
        if (event.type == MapNotify) on_window_mapped(event.xmap.window);
        if (event.type == DestroyNotify) sends_->on_destroyed(event.xdestroywindow.window);
        windows_dirty_ = true;
      } else if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
        if (XGetEventData(d, &event.xcookie)) {
          on_raw_event(event.xcookie, moved, local_motion);
          XFreeEventData(d, &event.xcookie);
        }
      }
    }
    for (const Rect& area : damaged) machine_.touch_screen_area(area);
    if (moved) read_pointer(local_motion);
    if (monitors_changed || Clock::now() >= next_monitor_read_) {
      read_monitors();
      next_monitor_read_ = Clock::now() + kMonitorReread;
      input_->restore_idle_keys(kSpareKeyHold);
      if (fetch_ && Clock::now() - fetch_->started > std::chrono::seconds(5)) fetch_.reset();
      sends_->drop_idle(Clock::now());
    }
    if (windows_dirty_) read_windows();
    track_held_windows();
    XFlush(d);
  }
}

void XDesktop::read_monitors() {
  Display* d = events_->get();
  const Window root = events_->root();
  std::vector<std::pair<std::string, MonitorSettings>> found;
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &count);
  XRRScreenResources* resources = nullptr;
  for (int i = 0; list != nullptr && i < count; ++i) {
    const XRRMonitorInfo& info = list[i];
    if (info.width <= 0 || info.height <= 0) continue;
    MonitorSettings settings;
    settings.rect = Rect::from_size(info.x, info.y, info.width, info.height);
    settings.primary = info.primary != 0;
    if (char* atom_name = XGetAtomName(d, info.name)) {
      settings.friendly_name = atom_name;
      XFree(atom_name);
    }
    if (info.noutput > 0) {
      if (resources == nullptr) resources = XRRGetScreenResourcesCurrent(d, root);
      if (resources != nullptr) {
        if (XRROutputInfo* output = XRRGetOutputInfo(d, resources, info.outputs[0])) {
          if (output->crtc != None) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, output->crtc)) {
              settings.rotation = rotation_of(crtc->rotation);
              XRRFreeCrtcInfo(crtc);
            }
          }
          XRRFreeOutputInfo(output);
        }
      }
    }
    std::string key = settings.friendly_name.empty() ? fmt::format("monitor {}", i) : settings.friendly_name;
    found.emplace_back(std::move(key), std::move(settings));
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  if (list != nullptr) XRRFreeMonitors(list);
  if (found.empty() && !events_->dead()) {
    // No monitor list: the whole screen is the one monitor.
    MonitorSettings settings;
    const int screen = DefaultScreen(d);
    settings.rect = Rect::from_size(0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen));
    settings.primary = true;
    settings.friendly_name = "screen";
    found.emplace_back("screen", settings);
  }
  if (events_->dead()) return;

  // Gone monitors first, so that a new primary never meets an old one.
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    const bool kept = std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == it->name; });
    if (kept) {
      ++it;
      continue;
    }
    (void)machine_.remove_monitor(it->handle);
    it = monitors_.erase(it);
  }
  for (auto& [name, settings] : found) {
    auto known = std::find_if(monitors_.begin(), monitors_.end(), [&](const XMonitor& m) { return m.name == name; });
    if (known == monitors_.end()) {
      XMonitor monitor;
      monitor.name = name;
      monitor.settings = settings;
      monitor.settings.fill = Rgba{0, 0, 0, 255};
      monitor.pixels = std::make_shared<RootPixels>(pixels_, settings.rect);
      monitor.handle = machine_.add_monitor(monitor.settings);
      (void)machine_.set_pixel_source(monitor.handle, monitor.pixels);
      monitors_.push_back(std::move(monitor));
    } else if (!same_settings(known->settings, settings)) {
      settings.fill = known->settings.fill;
      known->settings = settings;
      known->pixels->set_rect(settings.rect);
      (void)machine_.update_monitor(known->handle, settings);
    }
  }
}

void XDesktop::read_pointer(bool local_motion) {
  Display* d = events_->get();
  Window root_return = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int buttons = 0;
  if (!XQueryPointer(d, events_->root(), &root_return, &child, &x, &y, &wx, &wy, &buttons)) return;
  if (local_motion) {
    HardwareEvent event;
    event.kind = HardwareEvent::Kind::MouseMove;
    event.point = Point{x, y};
    machine_.hardware_input(event);
  }
  // The server's pointer is where it is, whatever a hook made of the motion.
  machine_.place_cursor(Point{x, y});
}

void XDesktop::read_cursor_image() {
  XFixesCursorImage* image = XFixesGetCursorImage(events_->get());
  if (image == nullptr) return;
  if (image->cursor_serial == cursor_serial_ && cursor_handle_ != 0) {
    XFree(image);
    return;
  }
  cursor_serial_ = image->cursor_serial;
  IconDesign design;
  IconFrame frame;
  frame.width = std::clamp<std::int32_t>(image->width, 1, 1024);
  frame.height = std::clamp<std::int32_t>(image->height, 1, 1024);
  frame.color_bgra.assign(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 4, 0);
  for (std::int32_t y = 0; y < std::min<std::int32_t>(frame.height, image->height); ++y) {
    for (std::int32_t x = 0; x < std::min<std::int32_t>(frame.width, image->width); ++x) {
      const unsigned long argb = image->pixels[static_cast<std::size_t>(y) * image->width + x] & 0xFFFFFFFFul;
      const unsigned long a = argb >> 24;
      std::uint8_t* out = frame.color_bgra.data() + (static_cast<std::size_t>(y) * frame.width + x) * 4;
      out[0] = unpremultiply(argb & 0xFF, a);
      out[1] = unpremultiply((argb >> 8) & 0xFF, a);
      out[2] = unpremultiply((argb >> 16) & 0xFF, a);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  design.hot_spot = Point{std::clamp<std::int32_t>(image->xhot, 0, frame.width - 1),
                          std::clamp<std::int32_t>(image->yhot, 0, frame.height - 1)};
  design.frames.push_back(std::move(frame));
  XFree(image);
  auto made = create_icon(machine_, design);
  if (!made) return;
  machine_.set_cursor_handle(*made);
  if (cursor_handle_ != 0) (void)destroy_icon(machine_, cursor_handle_);
  cursor_handle_ = *made;
}

void XDesktop::read_xtest_devices() {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(events_->get(), XIAllDevices, &count);
  xtest_devices_.clear();
  for (int i = 0; devices != nullptr && i < count; ++i) {
    if (devices[i].name != nullptr && std::strstr(devices[i].name, "XTEST") != nullptr) {
      xtest_devices_.insert(devices[i].deviceid);
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
}

void XDesktop::on_raw_event(XGenericEventCookie& cookie, bool& moved, bool& local_motion) {
  if (cookie.evtype == XI_HierarchyChanged) {
    read_xtest_devices();
    return;
  }
  const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
  const bool local = !xtest_devices_.contains(raw->sourceid);
  if (cookie.evtype == XI_RawMotion) {
    moved = true;
    local_motion = local_motion || local;
    return;
  }
  // Replayed input has reached the machine already, through SendInput.
  if (!local) return;
  HardwareEvent event;
  switch (cookie.evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      auto scan = scan_for_x_keycode(static_cast<std::uint8_t>(raw->detail));
      if (!scan) return;
      event.vk = static_cast<std::uint8_t>(virtual_key_for_scan(*scan));
      if (event.vk == 0) return;
      event.kind = cookie.evtype == XI_RawKeyPress ? HardwareEvent::Kind::KeyDown : HardwareEvent::Kind::KeyUp;
      break;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      const bool down = cookie.evtype == XI_RawButtonPress;
      switch (raw->detail) {
        case 1: event.button = 0; break;
        case 2: event.button = 2; break;
        case 3: event.button = 1; break;
        case 8: event.button = 3; break;
        case 9: event.button = 4; break;
        case 4: case 5: case 6: case 7:
          if (!down) return;
          event.kind = raw->detail <= 5 ? HardwareEvent::Kind::Wheel : HardwareEvent::Kind::HWheel;
          event.wheel = (raw->detail == 4 || raw->detail == 7) ? 120 : -120;
          machine_.hardware_input(event);
          return;
        default: return;
      }
      event.kind = down ? HardwareEvent::Kind::ButtonDown : HardwareEvent::Kind::ButtonUp;
      break;
    }
    default:
      return;
  }
  machine_.hardware_input(event);
}

void XDesktop::replay_input(std::span<const InputRecord> records) {
  Rect primary;
  for (const auto& m : machine_.monitors()) {
    if (m.settings.primary) primary = m.settings.rect;
  }
  input_->replay(records, primary, machine_.virtual_screen());
}

}  // namespace pexolan::win::x11desk
