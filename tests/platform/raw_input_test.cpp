// Window classes, message-only windows and their procedures, raw mouse input as
// WM_INPUT records, and the keyboard's Alt state as the low-level hooks see it.
#include "platform/win/desktop/hooks.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/raw_input.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "platform/win/desktop/window_class.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

using namespace pexolan::win;

namespace {

// Fits in 32 bits, so the cast to the record's extra field loses nothing.
constexpr std::uint64_t kRawMarker = 0x5045584Full;

// The parts of a 48-byte mouse record that the tests compare: type and size from the 24-byte
// header, then flags, motion and extra information. Bytes 8 to 23 and 26 to 35 are not looked at.
struct RawMouse {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::uint16_t flags = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t extra = 0;
  bool operator==(const RawMouse&) const = default;
};

// Uses memcpy because the byte array promises no alignment for T. The offset plus sizeof(T) must
// stay within 48; the furthest read here is 44 + 4.
template <class T>
T read_at(const std::array<std::uint8_t, 48>& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A message-only window of a registered class on the test's thread, with the mouse's
// raw input sent to it.
class RawSink : public ::testing::Test {
 protected:
  RawSink() {
    MonitorSettings monitor;
    monitor.rect = Rect{0, 0, 1920, 1080};
    monitor.primary = true;
    machine.add_monitor(monitor);
    // The first case of the mouse table counts from this position.
    machine.move_cursor(Point{100, 100});
    (void)peek_message(machine, kPmNoRemove);
    WindowClass sink_class;
    sink_class.name = "TestRawSink";
    sink_class.module = *get_module_handle(machine);
    // Logs each message and returns 7, which drain() takes as the sign that a message went through
    // this procedure. The last Msg field is stored as 0, so comparisons do not depend on it. The
    // lambda holds this, so the fixture must outlast its use.
    sink_class.proc = [this](Hwnd window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
      seen.push_back(Msg{window, message, wparam, lparam, 0});
      return std::int64_t{7};
    };
    // A fatal ASSERT returns from the function, which a constructor does not allow, hence EXPECT.
    // The class must be registered before the window that names it.
    EXPECT_TRUE(register_class(machine, sink_class));
    WindowSettings settings;
    settings.class_name = "TestRawSink";
    settings.parent = kHwndMessage;
    sink = *create_window(machine, settings);
  }

  // Kept out of the constructor so that tests can look at the state before registration. 16 is the
  // size of one device record on 64-bit Windows, and the call refuses a different size.
  void sink_raw_input() {
    const RawInputDevice mouse{kHidUsagePageGeneric, kHidUsageMouse, kRidevInputSink, sink};
    ASSERT_TRUE(register_raw_input_devices(machine, std::span(&mouse, 1), 16));
  }

  // Dispatches what is queued; the records of the WM_INPUT messages.
  std::vector<RawMouse> drain() {
    std::vector<RawMouse> out;
    while (auto msg = peek_message(machine, kPmRemove)) {
      // A message for the sink gives the procedure's 7. One without a window, such as a thread
      // message, reaches no procedure and gives 0.
      EXPECT_EQ(dispatch_message(machine, *msg), msg->hwnd == sink ? 7 : 0);
      if (msg->message != kWmInput) continue;
      std::array<std::uint8_t, 48> bytes{};
      // The lparam of WM_INPUT is the handle of the record, not the record itself. 24 is the
      // header size, which the call checks.
      auto got = get_raw_input_data(machine, msg->lparam, kRidInput, bytes, false, 24);
      EXPECT_EQ(got.size, 48u);
      out.push_back(RawMouse{read_at<std::uint32_t>(bytes, 0), read_at<std::uint32_t>(bytes, 4),
                             read_at<std::uint16_t>(bytes, 24), read_at<std::int32_t>(bytes, 36),
                             read_at<std::int32_t>(bytes, 40), read_at<std::uint32_t>(bytes, 44)});
    }
    return out;
  }

  Machine machine;
  Hwnd sink{};
  std::vector<Msg> seen;
};

TEST_F(RawSink, EveryMouseReportReachesTheSinkAsTheDeviceMadeIt) {
  sink_raw_input();
  struct Case {
    const char* name;
    std::function<void()> act;
    RawMouse expected;
    Point cursor;
  };
  // The cases share one machine and run in order, each from the cursor the last one left.
  // (100,100) plus (5,-3) is (105,97), and the second case leads back to (100,100). The fourth
  // goes from (1919,0) to (1909,10), hence its motion of (-10,10). Moving or dropping a case
  // changes what the later ones must expect.
  const Case cases[] = {
      {"relative device",
       [&] { machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseDelta, .point = {5, -3}}); },
       RawMouse{0, 48, kMouseMoveRelative, 5, -3, 0}, Point{105, 97}},
      {"relative device with extra info",
       [&] {
         machine.hardware_input(
             HardwareEvent{.kind = HardwareEvent::Kind::MouseDelta, .point = {-5, 3}, .extra_info = 0x1234});
       },
       RawMouse{0, 48, kMouseMoveRelative, -5, 3, 0x1234}, Point{100, 100}},
      {"absolute device",
       [&] {
         // Absolute coordinates run from 0 to 65535 across the screen, so 65535 lands on the last
         // of 1920 columns, 1919. The record keeps the unscaled 65535.
         machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseAbsolute, .point = {65535, 0}});
       },
       RawMouse{0, 48, kMouseMoveAbsolute, 65535, 0, 0}, Point{1919, 0}},
      {"a move to a point is its motion",
       [&] { machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseMove, .point = {1909, 10}}); },
       RawMouse{0, 48, kMouseMoveRelative, -10, 10, 0}, Point{1909, 10}},
      {"injected relative move carries its marker",
       [&] {
         // The cursor stands at 1909, so 11 more would be 1920. It stops at the edge, 1919, while
         // the record keeps the full 11.
         const auto record = mouse_input(11, 0, 0, kMouseEventMove, kRawMarker);
         // 40 is the size of one input record on 64-bit Windows. A failure here leaves only the
         // lambda, so the checks in the loop below still run.
         ASSERT_EQ(send_input(machine, std::span(&record, 1), 40).inserted, 1u);
       },
       RawMouse{0, 48, kMouseMoveRelative, 11, 0, static_cast<std::uint32_t>(kRawMarker)}, Point{1919, 10}},
      {"injected absolute move over the virtual desktop",
       [&] {
         // With a single monitor the virtual desktop is that monitor, so (0,65535) ends at
         // (0,1079).
         const auto record =
             mouse_input(0, 65535, 0, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk, kRawMarker);
         ASSERT_EQ(send_input(machine, std::span(&record, 1), 40).inserted, 1u);
       },
       RawMouse{0, 48, kMouseMoveAbsolute | kMouseVirtualDesktop, 0, 65535, static_cast<std::uint32_t>(kRawMarker)},
       Point{0, 1079}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied so that the count below covers this case alone: one report must give
    // exactly one message.
    seen.clear();
    c.act();
    EXPECT_EQ(drain(), std::vector<RawMouse>{c.expected});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hwnd, sink);
    // This value marks input that arrived while the window was not in the foreground.
    EXPECT_EQ(seen[0].wparam, kRimInputSink);
    EXPECT_EQ(machine.cursor().position, c.cursor);
  }
}

TEST_F(RawSink, NothingArrivesWhenSwallowedUnregisteredOrAfterRemoval) {
  machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseDelta, .point = {1, 1}});
  EXPECT_TRUE(drain().empty());  // not registered yet
  sink_raw_input();
  {
    // A nonzero result swallows the report before it becomes raw input, even though the sink is
    // registered by now.
    auto hook = set_windows_hook_ex(machine, kWhMouseLl, [](int, std::uint64_t, std::int64_t) { return std::int64_t{1}; }, 0);
    ASSERT_TRUE(hook);
    machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseDelta, .point = {1, 1}});
    EXPECT_TRUE(drain().empty());
    ASSERT_TRUE(unhook_windows_hook_ex(machine, *hook));
  }
  machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseDelta, .point = {2, 2}});
  // One record, not two, also shows that the swallowed report was dropped and not merely delayed.
  EXPECT_EQ(drain().size(), 1u);
  // Removal names no target window; with one it is refused, as the registration table in the next
  // test expects.
  const RawInputDevice remove{kHidUsagePageGeneric, kHidUsageMouse, kRidevRemove, kNoWindow};
  ASSERT_TRUE(register_raw_input_devices(machine, std::span(&remove, 1), 16));
  machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseDelta, .point = {3, 3}});
  EXPECT_TRUE(drain().empty());
}

TEST_F(RawSink, RegistrationAndRecordReadsRefuseWhatTheSystemRefuses) {
  struct Registration {
    const char* name;
    RawInputDevice device;
    std::uint32_t size;
    std::uint32_t error;
  };
  // The valid form is a mouse, kRidevInputSink, a live window and size 16. Apart from the removal
  // row, each row spoils one of these, so its error belongs to that part.
  const Registration registrations[] = {
      {"sink without a target", {kHidUsagePageGeneric, kHidUsageMouse, kRidevInputSink, kNoWindow}, 16,
       kErrorInvalidParameter},
      {"removal with a target", {kHidUsagePageGeneric, kHidUsageMouse, kRidevRemove, sink}, 16, kErrorInvalidParameter},
      {"wrong structure size", {kHidUsagePageGeneric, kHidUsageMouse, kRidevInputSink, sink}, 12, kErrorInvalidParameter},
      {"a keyboard", {kHidUsagePageGeneric, 0x06, kRidevInputSink, sink}, 16, kErrorInvalidParameter},
      {"an unknown target", {kHidUsagePageGeneric, kHidUsageMouse, kRidevInputSink, Hwnd{999}}, 16,
       kErrorInvalidWindowHandle},
  };
  for (const auto& r : registrations) {
    auto done = register_raw_input_devices(machine, std::span(&r.device, 1), r.size);
    ASSERT_FALSE(done) << r.name;
    EXPECT_EQ(done.error().code(), r.error) << r.name;
  }

  sink_raw_input();
  machine.hardware_input(HardwareEvent{.kind = HardwareEvent::Kind::MouseDelta, .point = {4, 4}});
  // The message is taken but not dispatched. Its handle stays usable for all the reads below,
  // failed ones included.
  auto msg = peek_message(machine, kPmRemove);
  ASSERT_TRUE(msg);
  std::array<std::uint8_t, 48> buffer{};
  struct Read {
    const char* name;
    std::int64_t handle;
    std::uint32_t command;
    std::size_t room;
    bool size_only;
    std::uint32_t header;
    RawInputDataResult expected;
  };
  // A record is 24 header bytes and 24 mouse bytes, so 48 fits and 47 is one short. A size query
  // needs no room at all, and a header read returns 24 even when there is room for more.
  const Read reads[] = {
      {"size query", msg->lparam, kRidInput, 0, true, 24, {48, 0}},
      {"header only", msg->lparam, kRidHeader, 48, false, 24, {24, 0}},
      {"whole record", msg->lparam, kRidInput, 48, false, 24, {48, 0}},
      {"buffer too small", msg->lparam, kRidInput, 47, false, 24, {kRawInputError, kErrorInsufficientBuffer}},
      {"wrong header size", msg->lparam, kRidInput, 48, false, 16, {kRawInputError, kErrorInvalidParameter}},
      {"unknown command", msg->lparam, 0x12, 48, false, 24, {kRawInputError, kErrorInvalidParameter}},
      {"unknown handle", msg->lparam + 1, kRidInput, 48, false, 24, {kRawInputError, kErrorInvalidHandle}},
  };
  for (const auto& r : reads) {
    // The span is cut to the room of the case, so the call sees the short buffer although the
    // array behind it has 48 bytes.
    auto got = get_raw_input_data(machine, r.handle, r.command, std::span(buffer).first(r.room), r.size_only, r.header);
    EXPECT_EQ(got.size, r.expected.size) << r.name;
    EXPECT_EQ(got.error, r.expected.error) << r.name;
  }
  // The same read succeeded in the table, so this error can come only from the injected failure.
  machine.faults().fail(Call::GetRawInputData, kErrorAccessDenied);
  EXPECT_EQ(get_raw_input_data(machine, msg->lparam, kRidInput, buffer, false, 24).error, kErrorAccessDenied);
  machine.faults().fail(Call::RegisterRawInputDevices, kErrorAccessDenied);
  const RawInputDevice mouse{kHidUsagePageGeneric, kHidUsageMouse, kRidevInputSink, sink};
  EXPECT_EQ(register_raw_input_devices(machine, std::span(&mouse, 1), 16).error().code(), kErrorAccessDenied);
}

TEST_F(RawSink, ClassesWindowProceduresAndPostedWindowMessages) {
  WindowClass again;
  // The fixture has already registered this name.
  again.name = "TestRawSink";
  again.proc = [](Hwnd, std::uint32_t, std::uint64_t, std::int64_t) { return std::int64_t{0}; };
  EXPECT_EQ(register_class(machine, again).error().code(), kErrorClassAlreadyExists);
  again.name = "";
  EXPECT_EQ(register_class(machine, again).error().code(), kErrorInvalidParameter);
  WindowSettings unknown;
  unknown.class_name = "NoSuchClass";
  unknown.parent = kHwndMessage;
  EXPECT_EQ(create_window(machine, unknown).error().code(), kErrorCannotFindWndClass);

  // A message-only window is never shown, enumerated or hit.
  EXPECT_FALSE(is_window_visible(machine, sink));
  EXPECT_EQ(std::count(machine.windows_in_z_order().begin(), machine.windows_in_z_order().end(), sink), 0);
  EXPECT_EQ(get_ancestor(machine, sink, kGaRoot), kNoWindow);

  // Neither message is WM_INPUT, so drain() returns nothing, yet it still dispatches both. That is
  // what puts the window's message into the log.
  ASSERT_TRUE(post_message(machine, sink, kWmUser + 1, 2, 3));
  ASSERT_TRUE(post_thread_message(machine, get_current_thread_id(), kWmUser + 2, 0, 0));
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(seen.size(), 1u);  // the thread message reaches no procedure
  EXPECT_EQ(seen[0], (Msg{sink, kWmUser + 1, 2, 3, 0}));

  // A window of a thread that has ended is gone, and posts to it fail.
  Hwnd theirs{};
  // The window belongs to the thread that makes it, so it has to be made on one that ends. The
  // post inside succeeds while the thread lives, which ties the later failure to its end. The join
  // also makes it sound to read the handle afterwards without a lock.
  std::thread([&] {
    WindowSettings settings;
    settings.class_name = "TestRawSink";
    settings.parent = kHwndMessage;
    EXPECT_FALSE(machine.has_message_queue(get_current_thread_id()));
    theirs = *create_window(machine, settings);
    // Making a window gives the thread its queue: posts reach it before its first peek.
    EXPECT_TRUE(machine.has_message_queue(get_current_thread_id()));
    EXPECT_TRUE(post_message(machine, theirs, kWmUser, 0, 0));
  }).join();
  EXPECT_EQ(post_message(machine, theirs, kWmUser, 0, 0).error().code(), kErrorInvalidWindowHandle);
  machine.faults().fail(Call::RegisterClass, kErrorAccessDenied);
  // A fresh name is needed because the empty one left from above would be refused even without the
  // injected failure.
  again.name = "Another";
  EXPECT_EQ(register_class(machine, again).error().code(), kErrorAccessDenied);
  machine.faults().fail(Call::GetModuleHandle, kErrorAccessDenied);
  EXPECT_FALSE(get_module_handle(machine));
}

// Records the key events the keyboard hook sees; swallows the keys it is told to.
class KeyHook {
 public:
  // The hook keeps a pointer to this object, so the object must stay where it is while hooked, and
  // the machine must outlive it.
  KeyHook(Machine& machine, std::vector<std::uint32_t> swallowed) : machine_(machine) {
    hook_ = set_windows_hook_ex(machine, kWhKeyboardLl,
        [this, swallowed](int, std::uint64_t wparam, std::int64_t lparam) -> std::int64_t {
          const auto& k = keyboard_hook_data(lparam);
          // Masked to the three flags the test compares, so other bits cannot upset it. The event
          // is logged before the decision to swallow, so swallowed keys are listed too.
          seen.push_back({k.vk_code, wparam, k.flags & (kLlkhfAltDown | kLlkhfUp | kLlkhfInjected)});
          return std::count(swallowed.begin(), swallowed.end(), k.vk_code) ? 1 : 0;
        }, 0).value();
  }
  // The destructor body runs before the members are destroyed, so the hook is gone before the
  // vector it writes to.
  ~KeyHook() { (void)unhook_windows_hook_ex(machine_, hook_); }
  struct Seen {
    std::uint32_t vk;
    std::uint64_t message;
    std::uint32_t flags;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;

 private:
  Machine& machine_;
  Hhook hook_{};
};

TEST(KeyboardState, AltMakesSystemKeysAndOnlyKeysNoHookSwallowedReachTheSystem) {
  Machine machine;
  KeyHook hook(machine, {0x09});
  auto key = [&](std::uint8_t vk, bool down) {
    HardwareEvent event;
    event.kind = down ? HardwareEvent::Kind::KeyDown : HardwareEvent::Kind::KeyUp;
    event.vk = vk;
    machine.hardware_input(event);
  };
  key(0xA4, true);   // left Alt
  key(0x09, true);   // Tab, swallowed
  // Alt already counts as released when the hook sees this event, so it is a plain key-up without
  // the Alt flag.
  key(0xA4, false);
  key(0x09, false);  // swallowed
  key(0xA2, true);   // left Control
  // With Control held, pressing Alt gives a plain key-down instead of a system one, but the Alt
  // flag is still set.
  key(0xA4, true);
  key(0x41, true);   // Ctrl+Alt+A: not a system key
  // Sent while Control and Alt are both still down, so the injected key carries the Alt flag
  // beside its own injected flag.
  const auto injected = keyboard_input(0x42, 0, 0, kRawMarker);
  ASSERT_EQ(send_input(machine, std::span(&injected, 1), 40).inserted, 1u);
  using S = KeyHook::Seen;
  const std::vector<S> expected = {
      {0xA4, kWmSysKeyDown, kLlkhfAltDown},
      {0x09, kWmSysKeyDown, kLlkhfAltDown},
      {0xA4, kWmKeyUp, kLlkhfUp},
      {0x09, kWmKeyUp, kLlkhfUp},
      {0xA2, kWmKeyDown, 0},
      {0xA4, kWmKeyDown, kLlkhfAltDown},
      {0x41, kWmKeyDown, kLlkhfAltDown},
      {0x42, kWmKeyDown, kLlkhfAltDown | kLlkhfInjected},
  };
  EXPECT_EQ(hook.seen, expected);
  using K = Machine::SystemKeyEvent;
  // Each entry is the key, whether it went down and whether it was injected. Of the eight events
  // the hook saw, six are here: both Tab events were swallowed.
  const std::vector<K> reached = {{0xA4, true, false}, {0xA4, false, false}, {0xA2, true, false},
                                  {0xA4, true, false}, {0x41, true, false},  {0x42, true, true}};
  EXPECT_EQ(machine.system_key_events(), reached);
  machine.clear_system_key_events();
  EXPECT_TRUE(machine.system_key_events().empty());
}

}  // namespace
