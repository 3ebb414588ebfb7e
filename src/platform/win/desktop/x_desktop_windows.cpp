#include "platform/win/machine/machine.h"

#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pexolan::win::x11desk {

namespace {

// The process id of a window that does not name its own (no _NET_WM_PID).
constexpr std::uint32_t kUnknownProcess = 0xFFFFFFFEu;
constexpr long kListLimit = 4096;
// What the backing selects on a listed window: its title and state, its place.
constexpr long kListedWindowMask = PropertyChangeMask | StructureNotifyMask;

std::vector<long> long_list(Display* d, Window w, Atom property, Atom type) {
  auto value = read_property(d, w, property, type, kListLimit, false);
  return value ? value->longs() : std::vector<long>();
}

std::optional<std::string> utf8_property(Display* d, Window w, Atom property, Atom type) {
  auto value = read_property(d, w, property, type, 1024, false);
  if (!value || value->format != 8) return std::nullopt;
  return std::string(value->bytes.begin(), value->bytes.end());
}

std::string process_name(std::uint32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The parent of a process, from /proc; 0 when it cannot be read.
std::uint32_t parent_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  std::uint32_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Whether the process is this one or one it started (the browser of the shell's
// windows and its helpers).
bool ours(std::uint32_t pid, std::uint32_t own) {
  for (int depth = 0; depth < 32 && pid > 1; ++depth) {
    if (pid == own) return true;
    pid = parent_of(pid);
  }
  return false;
}

bool same_window(const WindowSettings& a, const WindowSettings& b) {
  return a.title == b.title && a.process_id == b.process_id && a.normal == b.normal && a.state == b.state &&
         a.visible == b.visible;
}

}  // namespace

void XDesktop::read_windows() {
  windows_dirty_ = false;
  Display* d = events_->get();
  const Window root = events_->root();
  if (client_list_ == None) {
    client_list_ = events_->atom("_NET_CLIENT_LIST");
    client_stacking_ = events_->atom("_NET_CLIENT_LIST_STACKING");
    wm_pid_ = events_->atom("_NET_WM_PID");
    wm_name_ = events_->atom("_NET_WM_NAME");
    wm_state_ = events_->atom("_NET_WM_STATE");
    state_hidden_ = events_->atom("_NET_WM_STATE_HIDDEN");
  }
  std::vector<long> stacking = long_list(d, root, client_stacking_, XA_WINDOW);
  if (stacking.empty()) stacking = long_list(d, root, client_list_, XA_WINDOW);
  const std::uint32_t own = machine_.process_id();
  std::vector<Window> listed;
  for (long value : stacking) {
    const auto window = static_cast<Window>(value);
    const std::vector<long> pid = long_list(d, window, wm_pid_, XA_CARDINAL);
    const std::uint32_t process = pid.empty() ? kUnknownProcess : static_cast<std::uint32_t>(pid.front());
    // This program's own windows (its browser's too) are the machine's already.
    if (process != kUnknownProcess && ours(process, own)) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes)) continue;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child)) continue;
    listed.push_back(window);
    WindowSettings settings;
    if (auto title = utf8_property(d, window, wm_name_, events_->atom("UTF8_STRING"))) {
      settings.title = std::move(*title);
    } else if (auto plain = utf8_property(d, window, XA_WM_NAME, XA_STRING)) {
      settings.title = std::move(*plain);
    }
    settings.process_id = process;
    const std::vector<long> states = long_list(d, window, wm_state_, XA_ATOM);
    const bool hidden = std::find(states.begin(), states.end(), static_cast<long>(state_hidden_)) != states.end();
    settings.state = hidden ? ShowState::Minimized : ShowState::Normal;
    settings.visible = hidden || attributes.map_state == IsViewable;
    settings.normal = Rect::from_size(x, y, attributes.width, attributes.height);

    auto known = clients_.find(window);
    if (known == clients_.end()) {
      XSelectInput(d, window, kListedWindowMask);
      if (process != kUnknownProcess) settings.process_name = process_name(process);
      auto pixels = std::make_shared<WindowPixels>(pixels_, wake_, window, settings.normal);
      settings.pixels = pixels;
      XClient client{window, machine_.add_window(settings), settings, std::move(pixels), nullptr};
      clients_.emplace(window, std::move(client));
    } else if (!same_window(known->second.settings, settings)) {
      XClient& client = known->second;
      if (client.settings.normal != settings.normal) client.pixels->set_rect(settings.normal);
      settings.pixels = client.settings.pixels;
      settings.process_name = client.settings.process_name;
      client.settings = settings;
      (void)machine_.update_window(client.handle, [&settings](WindowSettings& w) {
        w.title = settings.title;
        w.normal = settings.normal;
        w.state = settings.state;
        w.visible = settings.visible;
      });
    }
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (std::find(listed.begin(), listed.end(), it->first) != listed.end()) {
      ++it;
      continue;
    }
    (void)machine_.remove_window(it->second.handle);
    // A window that left the list but still exists (withdrawn) is redirected no more.
    it->second.pixels->gone();
    it = clients_.erase(it);
  }
  // The machine's z-order follows the stacking order (bottom first) when it differs.
  std::vector<Hwnd> wanted;  // top first
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) wanted.push_back(clients_.at(*it).handle);
  std::vector<Hwnd> present;
  for (Hwnd h : machine_.windows_in_z_order()) {
    if (std::find(wanted.begin(), wanted.end(), h) != wanted.end()) present.push_back(h);
  }
  if (present != wanted) {
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) (void)machine_.bring_to_top(*it);
  }
}

void XDesktop::forget_windows() {
  for (const auto& [window, client] : clients_) {
    (void)machine_.remove_window(client.handle);
    client.pixels->gone();
  }
  clients_.clear();
}

long XDesktop::kept_event_mask(Window window) const {
  if (window == events_->root() || window == clipboard_window_) return PropertyChangeMask;
  return clients_.contains(window) ? kListedWindowMask : NoEventMask;
}

void XDesktop::track_held_windows() {
  Display* d = events_->get();
  bool started = false;
  for (auto& [window, client] : clients_) {
    // Without XComposite a held window is read from the screen, whose damage counts.
    const bool held = pixels_->composite && client.pixels->held();
    if (held && !client.damage) {
      client.damage = std::make_unique<WindowDamage>(*events_, window);
      started = true;
    } else if (!held && client.damage) {
      client.damage.reset();
    }
  }
  if (!started) return;
  // Once the server has the new damage objects, whatever the window drew before is
  // in the next read: counted as one change, so that a capture reads again.
  XSync(d, False);
  for (auto& [window, client] : clients_) {
    if (client.damage) client.pixels->count_change();
  }
}

void XDesktop::on_window_damage(Window window, unsigned long damage) {
  auto found = clients_.find(window);
  if (found == clients_.end() || !found->second.damage || found->second.damage->get() != damage) return;
  found->second.pixels->count_change();
  // Taken back, so that the next drawing is reported again.
  XDamageSubtract(events_->get(), damage, None, None);
}

void XDesktop::on_window_mapped(Window window) {
  auto found = clients_.find(window);
  if (found != clients_.end()) found->second.pixels->mapped();
}

}  // namespace pexolan::win::x11desk
