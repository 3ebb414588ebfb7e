// SendInput records, the low-level hook events input raises, hardware events and the
// scan-code table of the simulated machine.
#include "platform/win/machine/clock.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/hooks.h"
#include "platform/win/desktop/input.h"
#include "platform/win/desktop/keyboard.h"
#include "platform/win/desktop/window.h"

#include <gtest/gtest.h>

#include <vector>

using namespace pexolan::win;

namespace {

constexpr std::uint64_t kMarker = 0x5045584Full;

// Both hooks write into one list of this common form, so a test can check the order of keyboard
// and mouse events against each other.
struct SeenEvent {
  int type;
  std::uint64_t message;
  std::uint32_t code;   // vk, or the mouse point's x
  std::uint32_t flags;
  std::uint64_t extra;
};

// Installs both low-level hooks and records what they see.
class HookRecorder {
 public:
  // A hook that returns 1 swallows the event, and 0 lets it through. The lambdas capture this, so
  // a recorder has to stay at the same address for as long as its hooks are installed.
  HookRecorder(Machine& machine, bool swallow = false) : machine_(machine) {
    keyboard_ = set_windows_hook_ex(machine, kWhKeyboardLl,
        [this, swallow](int, std::uint64_t wparam, std::int64_t lparam) -> std::int64_t {
          const auto& k = keyboard_hook_data(lparam);
          seen.push_back({kWhKeyboardLl, wparam, k.vk_code, k.flags, k.extra_info});
          return swallow ? 1 : 0;
        }, 0).value();
    mouse_ = set_windows_hook_ex(machine, kWhMouseLl,
        [this, swallow](int, std::uint64_t wparam, std::int64_t lparam) -> std::int64_t {
          const auto& m = mouse_hook_data(lparam);
          seen.push_back({kWhMouseLl, wparam, static_cast<std::uint32_t>(m.pt.x), m.flags, m.extra_info});
          return swallow ? 1 : 0;
        }, 0).value();
  }
  // The hooks are removed before seen is destroyed, so no later event can call a lambda whose
  // recorder is gone.
  ~HookRecorder() {
    (void)unhook_windows_hook_ex(machine_, keyboard_);
    (void)unhook_windows_hook_ex(machine_, mouse_);
  }
  std::vector<SeenEvent> seen;

 private:
  Machine& machine_;
  Hhook keyboard_{};
  Hhook mouse_{};
};

MonitorSettings monitor(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  MonitorSettings m;
  m.rect = Rect::from_size(x, y, w, h);
  return m;
}

// The hook flags keep their default, which marks the event as coming from the user's own device; a
// test sets them to imitate another program.
HardwareEvent key_event(HardwareEvent::Kind kind, std::uint8_t vk) {
  HardwareEvent e;
  e.kind = kind;
  e.vk = vk;
  return e;
}

HardwareEvent move_event(Point p) {
  HardwareEvent e;
  e.kind = HardwareEvent::Kind::MouseMove;
  e.point = p;
  return e;
}

TEST(InputRecords, LayoutIsTheSystemsFortyBytes) {
  // The type takes the first four bytes and the payload starts at 8, aligned for its 64-bit extra
  // info. The mouse form has more fields ahead of that extra info, so it sits at 32 there and at
  // 24 in the keyboard form.
  const InputRecord mouse = mouse_input(-2, 7, 0xFFFFFF88u, kMouseEventWheel, kMarker);
  EXPECT_EQ(mouse[0], 0);
  // -2 is 0xFFFFFFFE, whose lowest byte comes first.
  EXPECT_EQ(mouse[8], 0xFE);    // dx, little-endian two's complement
  EXPECT_EQ(mouse[12], 7);      // dy
  EXPECT_EQ(mouse[16], 0x88);   // mouseData
  EXPECT_EQ(mouse[21], 0x08);   // dwFlags 0x0800
  EXPECT_EQ(mouse[32], 0x4F);   // dwExtraInfo at 32
  const InputRecord key = keyboard_input(0x41, 0x1E, kKeyEventKeyUp, kMarker);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[8], 0x41);      // wVk
  EXPECT_EQ(key[10], 0x1E);     // wScan
  EXPECT_EQ(key[12], 0x02);     // dwFlags
  EXPECT_EQ(key[24], 0x4F);     // dwExtraInfo at 24
  EXPECT_EQ(decode_input(mouse).dx, -2);
  EXPECT_EQ(decode_input(key).scan, 0x1E);
  // Encoding what was decoded must give back the same bytes, which shows that no field of the
  // record gets lost.
  EXPECT_EQ(encode_input(decode_input(key)), key);
}

TEST(SendInput, AbsoluteVirtualDeskMovesSpanAllMonitors) {
  Machine machine;
  machine.add_monitor(monitor(0, 0, 1920, 1080));
  machine.add_monitor(monitor(1920, 0, 1280, 1024));  // virtual screen 3200 x 1080
  struct Case { std::int32_t dx, dy; Point expected; };
  // An absolute coordinate is scaled as value * size / 65536, rounded down. For a width of 3200,
  // 32768 gives 1600 and 65535 gives 3199, the last column, so the far end never falls off the
  // desktop.
  const Case cases[] = {{0, 0, {0, 0}}, {65535, 65535, {3199, 1079}}, {32768, 0, {1600, 0}}};
  for (const auto& c : cases) {
    const InputRecord r = mouse_input(c.dx, c.dy, 0, kMouseEventMove | kMouseEventVirtualDesk | kMouseEventAbsolute, 0);
    ASSERT_EQ(send_input(machine, std::span(&r, 1), 40).inserted, 1u);
    EXPECT_EQ(get_cursor_pos(machine).value(), c.expected) << c.dx;
  }
  // Relative to where the last case left the cursor: (1600, 0) moved by (-100, 30) is (1500, 30).
  // Changing the order of the cases changes this result.
  const InputRecord rel = mouse_input(-100, 30, 0, kMouseEventMove, 0);
  send_input(machine, std::span(&rel, 1), 40);
  EXPECT_EQ(get_cursor_pos(machine).value(), (Point{1500, 30}));
}

TEST(SendInput, KeysAndButtonsChangeKeyStateAndTheLastInputTick) {
  // Time moves only when the test advances this clock, which makes the tick difference below
  // exact.
  auto clock = std::make_shared<ManualClock>();
  MachineOptions options;
  options.clock = clock;
  Machine machine(options);
  const std::uint32_t before = get_last_input_info(machine).value();
  clock->advance(std::chrono::milliseconds(250));
  const InputRecord batch[] = {keyboard_input(0xA2, 0x1D, 0, kMarker),
                               mouse_input(0, 0, 0, kMouseEventRightDown, kMarker),
                               mouse_input(0, 0, kXButton2, kMouseEventXDown, kMarker)};
  EXPECT_EQ(send_input(machine, batch, 40).inserted, 3u);
  EXPECT_NE(get_async_key_state(machine, 0xA2), 0);
  // Only the left Control, 0xA2, was sent; the general Control key 0x11 has to follow it.
  EXPECT_NE(get_async_key_state(machine, 0x11), 0);  // either Control
  EXPECT_NE(get_async_key_state(machine, 0x02), 0);  // right button
  EXPECT_NE(get_async_key_state(machine, 0x06), 0);  // X2
  EXPECT_EQ(get_last_input_info(machine).value(), before + 250);
  const InputRecord up = keyboard_input(0xA2, 0x1D, kKeyEventKeyUp, kMarker);
  send_input(machine, std::span(&up, 1), 40);
  EXPECT_EQ(get_async_key_state(machine, 0xA2), 0);
  // The log keeps one entry per call, not per record: a batch of three and a batch of one make two
  // entries and four records.
  ASSERT_EQ(machine.sent_input().size(), 2u);
  EXPECT_EQ(machine.sent_input()[0].size(), 3u);
  EXPECT_EQ(machine.sent_input_records(), 4u);
}

TEST(SendInput, EachKeptBatchCarriesTheTimeItWasAcceptedAt) {
  auto clock = std::make_shared<ManualClock>();
  MachineOptions options;
  options.clock = clock;
  Machine machine(options);
  machine.add_monitor(monitor(0, 0, 800, 600));
  const InputRecord move = mouse_input(5, 6, 0, kMouseEventMove, 0);
  const InputRecord keys[] = {keyboard_input(0x41, 0x1E, 0, 0), keyboard_input(0x41, 0x1E, kKeyEventKeyUp, 0)};
  const auto first = clock->now();
  send_input(machine, std::span(&move, 1), 40);
  clock->advance(std::chrono::milliseconds(7));
  send_input(machine, keys, 40);
  // A refused batch is not kept and takes no time.
  clock->advance(std::chrono::milliseconds(5));
  // The last argument is the size of a record. Anything but 40 refuses the whole call, even though
  // the record itself is valid.
  EXPECT_EQ(send_input(machine, std::span(&move, 1), 41).inserted, 0u);

  const auto batches = machine.sent_input_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].at, first);
  EXPECT_EQ(batches[0].records, std::vector<InputRecord>{move});
  EXPECT_EQ(batches[1].at, first + std::chrono::milliseconds(7));
  EXPECT_EQ(batches[1].records, std::vector<InputRecord>(std::begin(keys), std::end(keys)));
  EXPECT_EQ(machine.sent_input(), (std::vector<std::vector<InputRecord>>{batches[0].records, batches[1].records}));

  // Past the limit the oldest batch goes, and the kept ones keep their own times.
  for (std::size_t i = 0; i < Machine::kSentInputKept; ++i) {
    // Advancing before each send gives every batch its own time, one microsecond apart. The loop
    // sends as many batches as the log keeps, so the two earlier ones are pushed out.
    clock->advance(std::chrono::microseconds(1));
    send_input(machine, std::span(&move, 1), 40);
  }
  const auto kept = machine.sent_input_batches();
  ASSERT_EQ(kept.size(), Machine::kSentInputKept);
  EXPECT_EQ(kept.back().at, clock->now());
  // The newest batch is at the present time and the oldest one limit - 1 steps before it. With a
  // limit of 3 the kept times would be now - 2, now - 1 and now.
  EXPECT_EQ(kept.front().at, clock->now() - std::chrono::microseconds(Machine::kSentInputKept - 1));
  EXPECT_EQ(kept.front().records, std::vector<InputRecord>{move});
}

TEST(SendInput, RefusalsInsertNothing) {
  Machine machine;
  machine.add_monitor(monitor(0, 0, 800, 600));
  const InputRecord key = keyboard_input(0x41, 0x1E, 0, 0);
  InputRecord bad_type = key;
  // Byte 0 holds the record's type, and 7 is neither mouse, keyboard nor any other known type.
  bad_type[0] = 7;

  EXPECT_EQ(send_input(machine, std::span(&key, 1), 41).error, kErrorInvalidParameter);
  EXPECT_EQ(send_input(machine, std::span(&bad_type, 1), 40).error, kErrorInvalidParameter);
  machine.faults().fail(Call::SendInput, kErrorAccessDenied);
  EXPECT_EQ(send_input(machine, std::span(&key, 1), 40).inserted, 0u);

  // A foreground window of a higher-integrity process refuses lower-integrity input.
  WindowSettings admin;
  admin.process_id = 4242;
  admin.normal = Rect::from_size(10, 10, 100, 100);
  const Hwnd window = machine.add_window(admin);
  // The sender runs at 0x2000, medium integrity, and the window's process at 0x3000, high, so the
  // input would go upwards and is denied.
  machine.set_process_integrity(machine.process_id(), 0x2000);
  machine.set_process_integrity(4242, 0x3000);
  machine.set_foreground(window);
  const auto refused = send_input(machine, std::span(&key, 1), 40);
  EXPECT_EQ(refused.inserted, 0u);
  EXPECT_EQ(refused.error, kErrorAccessDenied);
  machine.set_process_integrity(machine.process_id(), 0x3000);  // same level: allowed
  EXPECT_EQ(send_input(machine, std::span(&key, 1), 40).inserted, 1u);
  // The four refused calls above left no trace in the log; only the accepted one is there.
  EXPECT_EQ(machine.sent_input().size(), 1u);
  // The high bit means the key is down now. The cast is needed because the state is a signed
  // 16-bit value, in which 0x8000 is negative.
  EXPECT_EQ(get_async_key_state(machine, 0x41), static_cast<std::int16_t>(0x8000));
}

TEST(LowLevelHooks, InjectedInputCarriesItsFlagsAndMarker) {
  Machine machine;
  machine.add_monitor(monitor(0, 0, 800, 600));
  HookRecorder hooks(machine);
  const InputRecord batch[] = {keyboard_input(0x2E, 0x53, kKeyEventExtendedKey | kKeyEventKeyUp, kMarker),
                               mouse_input(5, 6, 0, kMouseEventMove | kMouseEventLeftDown, kMarker)};
  send_input(machine, batch, 40);
  // Two records raise three events, because one mouse record that both moves and presses is split.
  // The move comes first, so the press happens at the new position.
  ASSERT_EQ(hooks.seen.size(), 3u);
  EXPECT_EQ(hooks.seen[0].message, kWmKeyUp);
  EXPECT_EQ(hooks.seen[0].flags, kLlkhfInjected | kLlkhfUp | kLlkhfExtended);
  EXPECT_EQ(hooks.seen[0].extra, kMarker);
  EXPECT_EQ(hooks.seen[1].message, kWmMouseMove);
  EXPECT_EQ(hooks.seen[1].code, 5u);
  EXPECT_EQ(hooks.seen[2].message, kWmLButtonDown);
  EXPECT_EQ(hooks.seen[2].flags, kLlmhfInjected);
}

TEST(LowLevelHooks, HardwareEventsAreTheUsersOwnUnlessSwallowed) {
  Machine machine;
  machine.add_monitor(monitor(0, 0, 800, 600));
  {
    // The inner scope ends this recorder and removes its hooks before the swallowing one is
    // installed, so each sees only its own part of the test.
    HookRecorder hooks(machine);
    machine.hardware_input(key_event(HardwareEvent::Kind::KeyDown, 0x41));
    machine.hardware_input(move_event({40, 50}));
    HardwareEvent other = key_event(HardwareEvent::Kind::KeyDown, 0x42);
    // The hook must be given the flags of the event as they are, so this key counts as injected
    // even though it arrives by way of hardware_input.
    other.hook_flags = kLlkhfInjected;  // another program's injection
    machine.hardware_input(other);
    ASSERT_EQ(hooks.seen.size(), 3u);
    EXPECT_EQ(hooks.seen[0].flags, 0u);
    EXPECT_EQ(hooks.seen[0].message, kWmKeyDown);
    EXPECT_EQ(hooks.seen[1].code, 40u);
    EXPECT_EQ(hooks.seen[2].flags, kLlkhfInjected);
    EXPECT_EQ(get_cursor_pos(machine).value(), (Point{40, 50}));
    EXPECT_NE(get_async_key_state(machine, 0x41), 0);
  }
  HookRecorder swallowing(machine, true);
  machine.hardware_input(move_event({70, 80}));
  EXPECT_EQ(get_cursor_pos(machine).value(), (Point{40, 50}));
  // The hook did see the move, so the unchanged cursor above is due to its return value and not to
  // a lost event.
  EXPECT_EQ(swallowing.seen.size(), 1u);
}

TEST(MapVirtualKey, UsScanCodes) {
  struct Case { std::uint32_t vk; std::uint32_t scan; };
  // Scan codes follow the keyboard's layout, not the order of the keys: F1, 0x70, is 0x3B, but
  // F12, 0x7B, is 0x58 and not 0x3B + 11 = 0x46. Keys without a scan code, here 0xFF and 0x07,
  // give 0.
  const Case cases[] = {{'A', 0x1E}, {'Q', 0x10}, {'Z', 0x2C}, {'1', 0x02}, {'0', 0x0B}, {0x0D, 0x1C},
                        {0x70, 0x3B}, {0x7B, 0x58}, {0x87, 0x76}, {0x2E, 0x53}, {0xBA, 0x27}, {0xA1, 0x36},
                        {0x60, 0x52}, {0xFF, 0}, {0x07, 0}};
  for (const auto& c : cases) EXPECT_EQ(map_virtual_key(c.vk, kMapVkToVsc), c.scan) << c.vk;
  // Mapping kind 1 yields 0 even for a key that has a scan code, so a caller cannot use it to
  // translate back.
  EXPECT_EQ(map_virtual_key('A', 1), 0u);
}

}  // namespace
