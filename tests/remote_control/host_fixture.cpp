/*
 * Wires a remote-control host to a simulated machine and gives tests the means to drive it and see
 * what it injected. Input passed to apply runs in the host's engine under the state lock and lands
 * in the machine's log, which take_batches decodes and empties. The builders at the end make the
 * records a test expects to find there. The host looks up sessions through callbacks that share
 * one mutex-guarded map with the setters, so a change shows at the next lookup.
 */
#include "host_fixture.h"

#include "platform/win/system/process.h"

#include <nlohmann/json.hpp>

namespace pexolan::remote_control::testing {

HostFixture::HostFixture(std::chrono::milliseconds monitor_period) {
  win::MachineOptions machine_options;
  machine_options.clock = clock_;
  // Medium integrity keeps the process from counting as elevated until a test raises it.
  machine_options.process_integrity = win::kSecurityMandatoryMediumRid;
  machine_ = std::make_shared<win::Machine>(machine_options);
  win::MonitorSettings display;
  display.rect = win::Rect::from_size(0, 0, 1920, 1080);
  display.primary = true;
  monitor_ = machine_->add_monitor(display);
  set_session("s1", "screen:0");

  RemoteControlOptions options;
  options.machine = machine_;
  options.unix_time_ms = [this] { return wall_ms_.load(); };
  // The lambda holds its own shared references to the mutex and map, whereas the clock callback
  // above captures the fixture itself.
  options.session_source = [mutex = sessions_mutex_, sessions = sessions_](std::string_view id) {
    std::lock_guard lock(*mutex);
    auto found = sessions->find(std::string(id));
    return found == sessions->end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  options.streamed_source = [mutex = sessions_mutex_, sessions = sessions_, streaming = streaming_](
                                const std::optional<std::string>& preferred) -> std::optional<StreamedSource> {
    std::lock_guard lock(*mutex);
    // Tests whether a value is present, not the flag: a stored false still means streamed, with
    // the pointer outside the video.
    if (!*streaming || sessions->empty()) return std::nullopt;
    auto found = preferred ? sessions->find(*preferred) : sessions->end();
    // With sessions s1 and s2, a preferred s9 is not found and yields s1, the first in key order.
    if (found == sessions->end()) found = sessions->begin();
    return StreamedSource{found->first, found->second, **streaming};
  };
  options.refresh_capture_cursor_modes = [] {};
  options.monitor_period = monitor_period;
  options.gamepad_bus = bus_;
  host_ = std::make_unique<RemoteControl>(std::move(options));
}

HostFixture::~HostFixture() {
  bus_->release_calls();
  shutdown_remote_control(*host_);
  // Destroyed here, while the members its callbacks use still exist.
  host_.reset();
}

void HostFixture::set_session(const std::string& session, const std::string& source) {
  std::lock_guard lock(*sessions_mutex_);
  (*sessions_)[session] = source;
}

void HostFixture::stream_sessions(bool pointer_in_video) {
  std::lock_guard lock(*sessions_mutex_);
  *streaming_ = pointer_in_video;
}

void HostFixture::activate_state() {
  auto guard = host_->state.lock();
  (*guard)->active = true;
}

RemoteInputResult HostFixture::apply(std::string_view controller, const RemoteInputEvent& event,
                                     std::optional<std::string> session) {
  auto guard = host_->state.lock();
  return apply_remote_input_event(*host_, **guard, controller, session, event);
}

// Reading and clearing are separate steps, so no input should be in progress during the call.
std::vector<std::vector<win::InputFields>> HostFixture::take_batches() {
  std::vector<std::vector<win::InputFields>> out;
  for (const auto& batch : machine_->sent_input()) {
    std::vector<win::InputFields> fields;
    for (const auto& r : batch) fields.push_back(win::decode_input(r));
    out.push_back(std::move(fields));
  }
  machine_->clear_sent_input();
  return out;
}

// Batch boundaries are lost: batches of 2 and 1 records give one list of 3. The log is emptied
// here too.
std::vector<win::InputFields> HostFixture::take_records() {
  std::vector<win::InputFields> out;
  for (auto& batch : take_batches()) out.insert(out.end(), batch.begin(), batch.end());
  return out;
}

// The returned function captures the fixture and must not outlive it.
EventEmitter HostFixture::emitter() {
  return [this](std::string_view label, std::string_view event, const OrderedJson& payload) {
    std::lock_guard lock(emitted_mutex_);
    emitted_.push_back({std::string(label), std::string(event), payload.dump()});
  };
}

std::vector<Emitted> HostFixture::emitted() const {
  std::lock_guard lock(emitted_mutex_);
  return emitted_;
}

win::Hwnd HostFixture::foreground_window(std::uint32_t process_id, std::uint32_t integrity) {
  win::WindowSettings settings;
  settings.process_id = process_id;
  settings.normal = win::Rect::from_size(100, 100, 400, 300);
  const win::Hwnd window = machine_->add_window(settings);
  machine_->set_process_integrity(process_id, integrity);
  machine_->set_foreground(window);
  return window;
}

win::InputFields key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  win::InputFields f;
  f.type = win::kInputKeyboard;
  f.vk = vk;
  f.scan = scan;
  f.flags = flags;
  f.extra_info = kInjectedInputMarker;
  return f;
}

// The character unit travels in the scan field with a zero key code: 0xE9 released gives vk 0,
// scan 0xE9 and both flags.
win::InputFields unicode_record(std::uint16_t unit, bool up) {
  return key_record(0, unit, win::kKeyEventUnicode | (up ? win::kKeyEventKeyUp : 0u));
}

win::InputFields mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  win::InputFields f;
  f.type = win::kInputMouse;
  f.dx = dx;
  f.dy = dy;
  f.mouse_data = data;
  f.flags = flags;
  f.extra_info = kInjectedInputMarker;
  return f;
}

// The vk field keeps its default, so a test that needs one sets it afterwards.
Key key_event(std::string code, std::string key, bool down) {
  Key k;
  k.code = std::move(code);
  k.key = std::move(key);
  k.down = down;
  return k;
}

}  // namespace pexolan::remote_control::testing
