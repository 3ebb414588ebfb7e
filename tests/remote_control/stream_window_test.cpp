// The stream windows' input capture on a simulated machine with the real clock:
// immersive keys through the machine's keyboard hook chain, the raw mouse lock with
// its message-only window and raw input, and the cursor clip.
#include "fixtures.h"
#include "common/log.h"
#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_engine.h"
#include "remote_control/remote_control_stream_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace pexolan;
using namespace pexolan::remote_control;
using pexolan::testing::eventually;

namespace {

// The log sink is a plain function with no object behind it, so the lines it keeps live in
// globals. They outlast a single test, which is why a test that reads them empties them first,
// under this mutex.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// Joins the three parts with single spaces, so a test can compare a whole line, such as "WARN
// remote_control immersive keyboard hook active=false window=main".
void keep_line(std::string_view level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.push_back(std::string(level) + " " + std::string(target) + " " + std::string(message));
}

// One emitted event. The payload is kept as its JSON text, so equality also depends on the order
// of the keys in it.
struct Sent {
  std::string label;
  std::string event;
  std::string payload;
  bool operator==(const Sent&) const = default;
};

// Lets a failed gtest comparison print the event's text instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Sent& s) { return out << s.label << " " << s.event << " " << s.payload; }

// The events the page windows get; a closed gate holds the sender inside its call.
class Recorder {
 public:
  // The returned function holds a plain pointer to this recorder, so the recorder must outlive
  // every thread that may still send. The fixture sees to that by destroying the host before the
  // recorder.
  EventEmitter emitter() {
    return [this](std::string_view label, std::string_view event, const OrderedJson& payload) {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so that wait_entered can see a sender that is held at the closed
      // gate and has recorded nothing yet.
      ++entered_;
      changed_.notify_all();
      // The wait gives up the mutex while the gate is closed; otherwise set_open could never get
      // in to open it.
      changed_.wait(lock, [this] { return open_; });
      sent_.push_back(Sent{std::string(label), std::string(event), payload.dump()});
      changed_.notify_all();
    };
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Also restarts the count that wait_entered looks at, but leaves the gate as it is.
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    entered_ = 0;
  }
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  // Returns true once that many calls have entered since the last clear, whether or not they got
  // through the gate, and false after ten seconds.
  bool wait_entered(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }
  // The sum of the raw deltas so far and how many lost events came.
  std::pair<std::int64_t, std::int64_t> delta_sum() const {
    std::lock_guard lock(mutex_);
    // Adds up dx and dy over the raw delta events and skips the other events. Comparing sums keeps
    // the tests independent of how the motions are split over events. The sums are 64 bits wide.
    std::int64_t dx = 0, dy = 0;
    for (const auto& s : sent_) {
      if (s.event != kRawDeltaEvent) continue;
      auto j = Json::parse(s.payload);
      dx += j["dx"].get<std::int64_t>();
      dy += j["dy"].get<std::int64_t>();
    }
    return {dx, dy};
  }
  std::size_t count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.event == event; }));
  }

 private:
  // Mutable so that the const readers can lock it too; it guards all the fields below.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
  // Calls that entered the emitter. It runs ahead of sent_.size() while the gate holds a sender.
  std::size_t entered_ = 0;
  bool open_ = true;
};

// "main" at the screen's origin (1000 x 800), "pip-1" beside it, and another program's
// window; "main" is in front.
class StreamWindows : public ::testing::Test {
 protected:
  // The cursor starts at (10, 10), inside "main" but outside the small box a mouse lock puts
  // around the centre, so a test can see the lock move it. The machine has its monitor and windows
  // before the host is built on it.
  StreamWindows() {
    win::MonitorSettings monitor;
    monitor.rect = win::Rect{0, 0, 1920, 1080};
    monitor.primary = true;
    machine->add_monitor(monitor);
    main = add(win::Rect{0, 0, 1000, 800}, 0);
    pip = add(win::Rect{1100, 100, 1500, 400}, 0);
    other = add(win::Rect{1000, 600, 1900, 1000}, 777);
    machine->set_foreground(main);
    machine->move_cursor(win::Point{10, 10});
    RemoteControlOptions options;
    options.machine = machine;
    host = std::make_unique<RemoteControl>(std::move(options));
  }

  // The host is shut down while the recorder and the machine are still alive, since its threads
  // may be using both. The log sink is global and has to be taken out, or it would stay in place
  // for the next test.
  ~StreamWindows() override {
    shutdown_remote_control(*host);
    set_log_sink(nullptr, LogLevel::Off);
  }

  win::Hwnd add(const win::Rect& rect, std::uint32_t process) {
    win::WindowSettings settings;
    settings.normal = rect;
    settings.process_id = process;
    return machine->add_window(settings);
  }

  // Builds the window argument the commands take. The handle and the scale are callbacks that can
  // fail; kNoWindow makes the handle callback fail with a fixed text, which the tests expect to
  // see unchanged in the command's error.
  StreamWindowCall call(std::string label, win::Hwnd handle, double scale = 1.0) {
    StreamWindowCall window;
    window.label = std::move(label);
    window.native_handle = [handle]() -> Result<win::Hwnd> {
      if (handle == win::kNoWindow) return fail("window `x` not found");
      return handle;
    };
    window.scale_factor = [scale]() -> Result<double> { return scale; };
    window.emitter = recorder.emitter();
    return window;
  }

  // Plays one key event into the machine. The flags and the extra info let a test mark the event
  // as injected, either with the system's flag or with the program's own marker.
  void key(std::uint8_t vk, bool down, std::uint32_t flags = 0, std::uint64_t extra = 0) {
    win::HardwareEvent event;
    event.kind = down ? win::HardwareEvent::Kind::KeyDown : win::HardwareEvent::Kind::KeyUp;
    event.vk = vk;
    event.hook_flags = flags;
    event.extra_info = extra;
    machine->hardware_input(event);
  }

  // For MouseDelta, x and y are the distance moved; for MouseAbsolute they are the device's
  // position, from which the lock has to work out a difference.
  void motion(win::HardwareEvent::Kind kind, std::int32_t x, std::int32_t y, std::uint64_t extra = 0) {
    win::HardwareEvent event;
    event.kind = kind;
    event.point = win::Point{x, y};
    event.extra_info = extra;
    machine->hardware_input(event);
  }

  // Members are destroyed in reverse order, so the host goes first, then the recorder its emitters
  // point to, and this reference to the machine last. Keep the host at the end.
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  win::Hwnd main{}, pip{}, other{};
  Recorder recorder;
  std::unique_ptr<RemoteControl> host;
};

// ---- Immersive keyboard capture ----

std::string key_json(int vk, const char* code, const char* key, bool down, bool ctrl, bool alt, bool shift) {
  // The payloads are compared as text, so the keys must be added in the same order as the
  // forwarded events have them. The Windows key has no modifier field of its own.
  OrderedJson j = OrderedJson::object();
  j["vk"] = vk;
  j["code"] = code;
  j["key"] = key;
  j["down"] = down;
  j["ctrlKey"] = ctrl;
  j["altKey"] = alt;
  j["shiftKey"] = shift;
  return j.dump();
}

// Each case plays a series of steps and then checks both sides: what was forwarded to the page,
// and what got past the hook to the system. A key may show up on both sides, as the release of Alt
// does after Alt+Tab.
TEST_F(StreamWindows, ImmersiveKeysAreSwallowedAndForwardedAsTheSequencesDemand) {
  using K = win::Machine::SystemKeyEvent;
  // One action in a case. Inject stands for a press and a release together; the other kinds do a
  // single thing.
  struct Step {
    enum Kind { Press, Release, Front, Cursor, Inject } kind;
    int value = 0;  // a key, or 0 main / 1 other in front, or a cursor x
  };
  struct Case {
    const char* name;
    // Whether the cursor resting over the stream window is enough for capture while another
    // program is in front.
    bool hover;
    std::vector<Step> steps;
    // The expected payloads in the order they are sent; the label and the event name are added
    // when comparing.
    std::vector<std::string> forwarded;
    // The keys that were not swallowed, as key, down and injected. The last is true just for
    // events that carried the system's injected flag, not for those with our marker.
    std::vector<K> reached;
  };
  // In the Alt+Tab case the press of Alt passes and is not forwarded. Tab is swallowed and sent
  // with altKey true, and then the release of Alt goes both ways, so the remote side does not keep
  // Alt down. The release of Tab is still captured after the front has changed, because its press
  // was. A lone Windows key differs: once the front has moved away, its release goes to the system
  // and is not forwarded.
  const Case cases[] = {
      {"Alt+Tab with Alt released first",
       false,
       {{Step::Press, 0xA4}, {Step::Press, 0x09}, {Step::Release, 0xA4}, {Step::Front, 1}, {Step::Release, 0x09}},
       {key_json(0x09, "Tab", "Tab", true, false, true, false), key_json(0xA4, "AltLeft", "Alt", false, false, false, false),
        key_json(0x09, "Tab", "Tab", false, false, false, false)},
       {{0xA4, true, false}, {0xA4, false, false}}},
      {"Ctrl+Escape",
       false,
       {{Step::Press, 0xA2}, {Step::Press, 0x1B}, {Step::Release, 0xA2}, {Step::Release, 0x1B}},
       {key_json(0x1B, "Escape", "Escape", true, true, false, false),
        key_json(0xA2, "ControlLeft", "Control", false, false, false, false),
        key_json(0x1B, "Escape", "Escape", false, false, false, false)},
       {{0xA2, true, false}, {0xA2, false, false}}},
      {"Windows key released after the focus moved away",
       false,
       {{Step::Press, 0x5B}, {Step::Front, 1}, {Step::Release, 0x5B}},
       {key_json(0x5B, "MetaLeft", "Meta", true, false, false, false)},
       {{0x5B, false, false}}},
      {"Windows key while another program is in front",
       false,
       {{Step::Front, 1}, {Step::Press, 0x5B}, {Step::Release, 0x5B}},
       {},
       {{0x5B, true, false}, {0x5B, false, false}}},
      {"Windows key with the cursor over the stream window and hover on",
       true,
       {{Step::Front, 1}, {Step::Cursor, 500}, {Step::Press, 0x5C}, {Step::Release, 0x5C}},
       {key_json(0x5C, "MetaRight", "Meta", true, false, false, false),
        key_json(0x5C, "MetaRight", "Meta", false, false, false, false)},
       {}},
      {"Windows key with hover on but the cursor elsewhere",
       true,
       {{Step::Front, 1}, {Step::Cursor, 1500}, {Step::Press, 0x5C}, {Step::Release, 0x5C}},
       {},
       {{0x5C, true, false}, {0x5C, false, false}}},
      {"letters, F4 without Alt and the modifiers pass",
       false,
       {{Step::Press, 0x41}, {Step::Release, 0x41}, {Step::Press, 0x73}, {Step::Release, 0x73}, {Step::Press, 0xA0},
        {Step::Release, 0xA0}},
       {},
       {{0x41, true, false}, {0x41, false, false}, {0x73, true, false}, {0x73, false, false}, {0xA0, true, false},
        {0xA0, false, false}}},
      {"PrintScreen and Applications with Shift held",
       false,
       {{Step::Press, 0xA0}, {Step::Press, 0x2C}, {Step::Release, 0x2C}, {Step::Press, 0x5D}, {Step::Release, 0x5D},
        {Step::Release, 0xA0}},
       {key_json(0x2C, "PrintScreen", "PrintScreen", true, false, false, true),
        key_json(0x2C, "PrintScreen", "PrintScreen", false, false, false, true),
        key_json(0x5D, "ContextMenu", "ContextMenu", true, false, false, true),
        key_json(0x5D, "ContextMenu", "ContextMenu", false, false, false, true)},
       {{0xA0, true, false}, {0xA0, false, false}}},
      {"Alt+Space and Alt+F4",
       false,
       {{Step::Press, 0xA5}, {Step::Press, 0x20}, {Step::Release, 0x20}, {Step::Press, 0x73}, {Step::Release, 0x73},
        {Step::Release, 0xA5}},
       {key_json(0x20, "Space", " ", true, false, true, false), key_json(0x20, "Space", " ", false, false, true, false),
        key_json(0x73, "F4", "F4", true, false, true, false), key_json(0x73, "F4", "F4", false, false, true, false),
        key_json(0xA5, "AltRight", "Alt", false, false, false, false)},
       {{0xA5, true, false}, {0xA5, false, false}}},
      {"keys injected by any program, or carrying our marker, pass",
       false,
       {{Step::Inject, 0x5B}, {Step::Inject, 0x1B}},
       {},
       {{0x5B, true, true}, {0x5B, false, true}, {0x1B, true, false}, {0x1B, false, false}}},
  };
  const auto target = call("main", main);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left another window in front or the cursor elsewhere, so both are
    // put back before capture is switched on.
    machine->set_foreground(main);
    machine->move_cursor(win::Point{10, 10});
    ASSERT_TRUE(set_remote_control_immersive(*host, target, true, c.hover));
    ASSERT_TRUE(host->immersive->active.load());
    // Cleared after switching on, so both records hold nothing but this case's steps.
    recorder.clear();
    machine->clear_system_key_events();
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Press: key(static_cast<std::uint8_t>(step.value), true); break;
        case Step::Release: key(static_cast<std::uint8_t>(step.value), false); break;
        case Step::Front: machine->set_foreground(step.value == 0 ? main : other); break;
        // At y = 700 the x alone picks the window: 500 lies in "main", 1500 in the other program's
        // window, which spans 1000 to 1900.
        case Step::Cursor: machine->move_cursor(win::Point{step.value, 700}); break;
        case Step::Inject: {
          const auto vk = static_cast<std::uint8_t>(step.value);
          // The Windows key is injected with the system's flag, any other key with our marker and
          // no flag, so both ways of recognising injected input are covered.
          if (vk == 0x5B) {
            key(vk, true, win::kLlkhfInjected);
            key(vk, false, win::kLlkhfInjected);
          } else {
            key(vk, true, 0, kInjectedInputMarker);
            key(vk, false, 0, kInjectedInputMarker);
          }
          break;
        }
      }
    }
    // Switching off closes the queue; the emitter ends after sending what it holds.
    ASSERT_TRUE(set_remote_control_immersive(*host, target, false, false));
    // The emitter runs on a thread of its own; without this join the recorder could be read before
    // the last events arrive.
    join_immersive_emitters(*host, std::chrono::seconds(10));
    std::vector<Sent> expected;
    for (const auto& payload : c.forwarded) expected.push_back(Sent{"main", std::string(kImmersiveKeyEvent), payload});
    EXPECT_EQ(recorder.sent(), expected);
    EXPECT_EQ(machine->system_key_events(), c.reached);
    // No captured key may stay noted as held once the case is over, even where its release went to
    // the system.
    EXPECT_EQ(host->immersive->pending_keys.load(), 0u);
  }
}

// The label must be exactly "main" or begin with "pip-"; the bare prefix "pip-" is accepted, while
// "pip" and "mainx" are not. A refused label and a missing handle both come back as errors, each
// with its own text.
TEST_F(StreamWindows, ImmersiveModeIsOnlyForStreamWindowsWithAHandle) {
  struct Case {
    const char* label;
    std::string error;  // empty: accepted
  };
  const std::string refused = "Only application stream windows can enable immersive mode";
  const Case cases[] = {{"main", ""},        {"pip-", ""},          {"pip-7f", ""}, {"mainx", refused},
                        {"pip", refused},     {"", refused},         {"ma", refused}};
  for (const Case& c : cases) {
    auto done = set_remote_control_immersive(*host, call(c.label, pip), true, false);
    EXPECT_EQ(done ? std::string() : done.error().text(), c.error) << c.label;
  }
  // The label is fine here, so the error is the one from the handle callback, passed on as it is.
  auto no_handle = set_remote_control_immersive(*host, call("main", win::kNoWindow), true, false);
  ASSERT_FALSE(no_handle);
  EXPECT_EQ(no_handle.error().text(), "window `x` not found");
  // A further call while the hook runs only re-targets: the same thread keeps going.
  const std::uint32_t hooks = machine->faults().count(win::Call::SetWindowsHookEx);
  ASSERT_TRUE(set_remote_control_immersive(*host, call("main", main), true, true));
  EXPECT_EQ(machine->faults().count(win::Call::SetWindowsHookEx), hooks);
  EXPECT_EQ(host->immersive->target_window.load(), win::handle_value(main));
  EXPECT_TRUE(host->immersive->hover_active.load());
}

// The page falling behind must not let system keys through: keys that find the queue full are lost
// to the page but still kept from the system.
TEST_F(StreamWindows, WithTheQueueFullKeysAreStillSwallowedButNotForwarded) {
  const auto target = call("main", main);
  ASSERT_TRUE(set_remote_control_immersive(*host, target, true, false));
  // Closed before the first key, so that the emitter is sure to get stuck on it.
  recorder.set_open(false);
  key(0x2C, true);
  // Without this wait the first event might still take up a slot in the queue, and the final count
  // would be uncertain.
  ASSERT_TRUE(recorder.wait_entered(1));  // the emitter holds the first event
  machine->clear_system_key_events();
  // PrintScreen is already down, so each round releases it and presses it again. That makes 200
  // events for 128 slots, with nobody taking any out, so 72 of them find no room.
  for (int i = 0; i < 100; ++i) {
    key(0x2C, false);
    key(0x2C, true);
  }
  EXPECT_TRUE(machine->system_key_events().empty());
  // The gate has to open before the join, or the emitter would stay in its call and never drain
  // the queue.
  recorder.set_open(true);
  stop_immersive_capture(*host);
  join_immersive_emitters(*host, std::chrono::seconds(10));
  // One event was held by the emitter and a full queue stood behind it: 1 + 128 = 129. This also
  // shows that events queued before the stop are still sent.
  EXPECT_EQ(recorder.sent().size(), 1 + kImmersiveQueueCapacity);
}

// Two producers (the hook is one, but the queue takes many) each keep at most 32
// events outstanding, so the 128 slots are never all taken while the emitter pops as
// fast as it can: every offer must be taken and received, in each producer's order.
TEST(ImmersiveQueue, EveryOfferIsTakenWhileThereIsRoom) {
  constexpr std::uint16_t kProducers = 2;
  constexpr std::size_t kOffers = 100'000;  // per producer
  constexpr std::size_t kOutstanding = 32;
  static_assert(kProducers * kOutstanding < kImmersiveQueueCapacity);
  ImmersiveKeyQueue queue;
  // Counted up by the consumer with release and read by the producer with acquire. The difference
  // to taken cannot go below zero, because a producer compares the two only after counting its own
  // accepted offer.
  std::array<std::atomic<std::size_t>, kProducers> received{};
  std::atomic<std::size_t> out_of_order{0};
  std::thread consumer([&] {
    std::array<std::optional<std::size_t>, kProducers> last{};
    // pop waits for an event and returns empty once the queue is closed and drained, which ends
    // this thread.
    while (auto event = queue.pop()) {
      // The event's fields are borrowed for bookkeeping: vk holds the producer's number and code
      // its running index.
      const std::uint16_t producer = event->vk;
      const std::size_t index = std::stoul(event->code);
      // Catches swapped and repeated events. A gap is not counted here; it shows up later as
      // received falling short of taken.
      if (last[producer] && index <= *last[producer]) out_of_order.fetch_add(1);
      last[producer] = index;
      received[producer].fetch_add(1, std::memory_order_release);
    }
  });
  // Plain numbers are enough: each producer writes its own element, and the test reads them after
  // the joins.
  std::array<std::size_t, kProducers> taken{};
  std::atomic<bool> hung{false};
  std::vector<std::thread> producers;
  for (std::uint16_t p = 0; p < kProducers; ++p) {
    // p is copied, because the loop variable changes while the threads run.
    producers.emplace_back([&, p] {
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      for (std::size_t i = 0; i < kOffers; ++i) {
        // Polls the consumer's count; the deadline only guards against a hang.
        while (taken[p] - received[p].load(std::memory_order_acquire) >= kOutstanding) {
          if (std::chrono::steady_clock::now() > guard) {
            hung.store(true);
            return;
          }
          std::this_thread::yield();
        }
        // A refused offer is not tried again, so it leaves taken below kOffers and fails the test.
        if (queue.try_push(ImmersiveKeyEvent{p, std::to_string(i), "Tab", true, false, false, false})) ++taken[p];
      }
    });
  }
  // The order matters: closing before the producers are done would refuse their offers, and the
  // consumer cannot finish until the queue is closed.
  for (auto& t : producers) t.join();
  queue.close();
  consumer.join();
  // Checked after all joins, since leaving the test early with a running std::thread would end the
  // whole process.
  ASSERT_FALSE(hung.load());
  for (std::uint16_t p = 0; p < kProducers; ++p) {
    EXPECT_EQ(taken[p], kOffers) << "offers refused by producer " << p << ": " << kOffers - taken[p];
    EXPECT_EQ(received[p].load(), taken[p]) << "producer " << p;
  }
  EXPECT_EQ(out_of_order.load(), 0u);
  // Closed: offers are refused and nothing more comes out.
  EXPECT_FALSE(queue.try_push(ImmersiveKeyEvent{}));
  // On a closed, empty queue pop must return at once; if it waited, the test would hang here.
  EXPECT_FALSE(queue.pop().has_value());
}

// The command reports success even though the system refused the hook. The state shows it as
// inactive, hover included, and one warning is logged.
TEST_F(StreamWindows, AFailedHookIsNoCommandErrorButAWarning) {
  set_log_sink(keep_line, LogLevel::Off);
  {
    std::lock_guard lock(g_lines_mutex);
    g_lines.clear();
  }
  // Makes the next hook call fail. The failure is used up by that one call, which is why the last
  // start in this test succeeds without any reset.
  machine->faults().fail(win::Call::SetWindowsHookEx, win::kErrorAccessDenied);
  EXPECT_TRUE(set_remote_control_immersive(*host, call("main", main), true, true));
  EXPECT_FALSE(host->immersive->active.load());
  EXPECT_FALSE(host->immersive->hover_active.load());
  {
    std::lock_guard lock(g_lines_mutex);
    EXPECT_EQ(g_lines, std::vector<std::string>{"WARN remote_control immersive keyboard hook active=false window=main"});
  }
  // Keys pass while no hook runs; the next call starts afresh.
  key(0x5B, true);
  key(0x5B, false);
  // Both the press and the release got to the system, so nothing was swallowed.
  EXPECT_EQ(machine->system_key_events().size(), 2u);
  EXPECT_TRUE(set_remote_control_immersive(*host, call("main", main), true, false));
  EXPECT_TRUE(host->immersive->active.load());
  // The failed start took a generation as well, so the one that works is the second.
  EXPECT_EQ(host->immersive->generation.load(), 2u);
}

// ---- Raw mouse lock and cursor clip ----

TEST(ClipBoxes, ClientRectanglesBecomeScreenRectanglesAndCentredBoxes) {
  win::Machine machine;
  win::MonitorSettings monitor;
  monitor.rect = win::Rect{0, 0, 1920, 1080};
  machine.add_monitor(monitor);
  win::WindowSettings settings;
  // A client origin of (100, 50) shows up in each expected rectangle for this window, unlike the
  // window at the origin.
  settings.normal = win::Rect{100, 50, 1100, 850};
  const win::Hwnd at_origin = machine.add_window(win::WindowSettings{});
  const win::Hwnd placed = machine.add_window(settings);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    win::Hwnd window;
    double scale;
    CursorClipRectPayload rect;
    std::optional<win::Rect> screen;
    std::optional<win::Rect> box;
  };
  // Edges are rounded, not sizes: at scale 1.5, {1, 3, 5, 7} has its left edge at 1.5, rounded to
  // 2, and its right edge at (1 + 5) * 1.5 = 9, giving 102 and 109. The box takes half of each
  // side, kept between 2 and 64, around the centre: 7 / 2 = 3 wide from 104 to 107. For 1000 x 800
  // the limit gives 500 - 32 = 468. The minimum of 2 applies to the rectangle as passed in, so
  // 1.99 is refused, while 2 at scale 0.1 is widened back to 2.
  const Case cases[] = {
      {"1000 x 800 at the origin", at_origin, 1.0, {0, 0, 1000, 800}, win::Rect{0, 0, 1000, 800},
       win::Rect{468, 368, 532, 432}},
      {"3 x 3 at the origin", at_origin, 1.0, {0, 0, 3, 3}, win::Rect{0, 0, 3, 3}, win::Rect{0, 0, 2, 2}},
      {"2 x 2, the smallest", at_origin, 1.0, {0, 0, 2, 2}, win::Rect{0, 0, 2, 2}, win::Rect{0, 0, 2, 2}},
      {"scaled, halves away from zero", placed, 1.5, {1, 3, 5, 7}, win::Rect{102, 55, 109, 65},
       win::Rect{104, 58, 107, 63}},
      {"negative halves away from zero", placed, 1.0, {-0.5, -2.5, 10, 10}, win::Rect{99, 47, 110, 58},
       win::Rect{102, 50, 107, 55}},
      {"scaled below 2 pixels keeps 2", placed, 0.1, {0, 0, 2, 2}, win::Rect{100, 50, 102, 52},
       win::Rect{100, 50, 102, 52}},
      {"far away saturates", placed, 1.0, {3e12, -3e12, 1e12, 1e12},
       win::Rect{2147483647, -2147483598, 2147483647, -2147483596},
       win::Rect{2147483647, -2147483598, 2147483647, -2147483596}},
      {"narrower than 2", at_origin, 1.0, {0, 0, 1.99, 100}, std::nullopt, std::nullopt},
      {"lower than 2", at_origin, 1.0, {0, 0, 100, 1}, std::nullopt, std::nullopt},
      {"not finite", at_origin, 1.0, {std::nan(""), 0, 100, 100}, std::nullopt, std::nullopt},
      {"infinite", at_origin, 1.0, {0, 0, inf, 100}, std::nullopt, std::nullopt},
      {"a window that is gone", win::Hwnd{4}, 1.0, {0, 0, 100, 100}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The native handle is passed on its own here, so this call needs no handle callback.
    StreamWindowCall window;
    window.label = "main";
    window.scale_factor = [scale = c.scale]() -> Result<double> { return scale; };
    auto screen = client_rect_to_screen(machine, window, c.window, c.rect);
    EXPECT_EQ(screen, c.screen);
    if (screen && c.box) {
      EXPECT_EQ(center_clip_box(*screen), *c.box);
    }
  }
  // A scale the shell cannot give counts as 1.
  StreamWindowCall unscaled;
  unscaled.scale_factor = []() -> Result<double> { return fail("no scale"); };
  EXPECT_EQ(client_rect_to_screen(machine, unscaled, placed, {0, 0, 10, 10}), (win::Rect{100, 50, 110, 60}));
  // The full 32-bit range is 4294967295 wide, more than an int32 holds, so the arithmetic must be
  // wider. The centre comes out at -1, and 32 to either side gives -33 and 31.
  EXPECT_EQ(center_clip_box(win::Rect{-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647}),
            (win::Rect{-33, -33, 31, 31}));
}

TEST(RawRecords, TheReaderTakesTheHeaderAndMouseFieldsItWasGiven) {
  // The 64-bit layout of a raw mouse record: a 24-byte header that starts with the type, then the
  // flags at 24, the motion at 36 and 40, and the extra information at 44.
  std::array<std::uint8_t, 48> bytes{};
  auto put = [&](std::size_t offset, auto value) { std::memcpy(bytes.data() + offset, &value, sizeof(value)); };
  put(24, std::uint16_t{1});
  put(36, std::int32_t{-7});
  put(40, std::int32_t{9});
  put(44, std::uint32_t{0xABCD});
  struct Case {
    const char* name;
    std::size_t written;
    std::uint32_t type;
    std::optional<RawMouseRecord> expected;
  };
  // A field that is not there in full reads as zero: with 42 bytes, the y motion at 40 to 44 is
  // cut, so it and the extra information become 0, while the flags and x are kept. Less than a
  // whole header, or a type other than mouse, gives no record.
  const Case cases[] = {
      {"whole record", 48, 0, RawMouseRecord{1, -7, 9, 0xABCD}},
      {"header only", 24, 0, RawMouseRecord{}},
      {"cut inside lLastY", 42, 0, RawMouseRecord{1, -7, 0, 0}},
      {"shorter than the header", 23, 0, std::nullopt},
      {"a keyboard's record", 48, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // The buffer is shared by the cases, so the type is written anew each time.
    put(0, c.type);
    EXPECT_EQ(read_raw_mouse_record(std::span(bytes).first(c.written)), c.expected) << c.name;
  }
}

class MouseLock : public StreamWindows {
 protected:
  // The client area of "main", whose centre box is {468, 368, 532, 432}.
  static constexpr CursorClipRectPayload kWhole{0, 0, 1000, 800};
  // Stops the lock and with it its thread, so that what it sent is all there is.
  void finish() { stop_raw_mouse_lock(*host); }
};

TEST_F(MouseLock, RawMotionIsReportedUntilTheWindowLosesTheFront) {
  auto locked = set_remote_control_mouse_lock(*host, call("main", main), true, kWhole);
  ASSERT_TRUE(locked);
  // Two results in one: the outer one says the command worked, the inner one that the lock is now
  // held.
  EXPECT_TRUE(*locked);
  EXPECT_EQ(machine->cursor().clip, (win::Rect{468, 368, 532, 432}));
  EXPECT_EQ(machine->cursor().position, (win::Point{500, 400}));  // moved into the box
  EXPECT_TRUE(clip_applied().load());
  motion(win::HardwareEvent::Kind::MouseDelta, 40, -3);
  motion(win::HardwareEvent::Kind::MouseDelta, 7, 5);
  motion(win::HardwareEvent::Kind::MouseDelta, -2, 0);
  // The deltas arrive from the lock's own thread, hence the polling: 40 + 7 - 2 = 45 and -3 + 5 +
  // 0 = 2.
  ASSERT_TRUE(eventually([&] { return recorder.delta_sum() == std::pair<std::int64_t, std::int64_t>{45, 2}; }));
  // The cursor stayed in the box all along.
  EXPECT_TRUE((win::Rect{468, 368, 532, 432}).contains(machine->cursor().position));

  machine->set_foreground(other);
  // The lost event and the release of the clip are waited for one by one, so the test does not
  // depend on which comes first.
  ASSERT_TRUE(eventually([&] { return recorder.count(kRawLockLostEvent) == 1; }));
  ASSERT_TRUE(eventually([&] { return !machine->cursor().clip.has_value(); }));
  // Motion after the loss must not be reported; the sum checked below is still (45, 2).
  motion(win::HardwareEvent::Kind::MouseDelta, 5, 5);
  finish();
  EXPECT_EQ(recorder.count(kRawLockLostEvent), 1u);
  EXPECT_EQ(recorder.delta_sum(), (std::pair<std::int64_t, std::int64_t>{45, 2}));
  EXPECT_FALSE(host->raw_mouse_lock->active.load());
  for (const auto& s : recorder.sent()) EXPECT_EQ(s.label, "main");
  // The lost event has to be the last one sent, with JSON null as its payload.
  const auto lost = recorder.sent().back();
  EXPECT_EQ(lost, (Sent{"main", std::string(kRawLockLostEvent), "null"}));
}

// Positions from an absolute device become differences to the previous sample, each axis limited
// to 4096 either way. Input with our own marker counts as no motion, whether it comes from
// hardware or through send_input.
TEST_F(MouseLock, AbsoluteDevicesGiveClampedDifferencesAndMarkedInputNone) {
  ASSERT_TRUE(set_remote_control_mouse_lock(*host, call("main", main), true, kWhole));
  using Kind = win::HardwareEvent::Kind;
  motion(Kind::MouseAbsolute, 1000, 1000);   // first sample: no motion
  motion(Kind::MouseAbsolute, 1010, 995);    // (10, -5)
  motion(Kind::MouseAbsolute, 9000, 995);    // 7990: reported as 4096
  motion(Kind::MouseAbsolute, 9000, -9000);  // (0, -4096)
  motion(Kind::MouseDelta, 2, 2);            // relative: ends the absolute run
  motion(Kind::MouseAbsolute, 100, 100);     // a first sample again
  motion(Kind::MouseDelta, 3, 0, kInjectedInputMarker);
  const auto marked = win::mouse_input(3, 0, 0, win::kMouseEventMove, kInjectedInputMarker);
  ASSERT_EQ(win::send_input(*machine, std::span(&marked, 1), 40).inserted, 1u);
  // The first sample, the restart at (100, 100) and the marked input add nothing. That leaves 10 +
  // 4096 + 2 = 4108 across and -5 - 4096 + 2 = -4099 down.
  const std::pair<std::int64_t, std::int64_t> expected{10 + 4096 + 2, -5 - 4096 + 2};
  ASSERT_TRUE(eventually([&] { return recorder.delta_sum() == expected; }));
  finish();
  // Compared again after the stop, so that a delta sent after the polling ended would be noticed.
  EXPECT_EQ(recorder.delta_sum(), expected);
  EXPECT_EQ(recorder.count(kRawLockLostEvent), 0u);
}

TEST_F(MouseLock, CallsAgainMoveTheBoxAnotherWindowTakesOverAndStopsAreSilent) {
  ASSERT_TRUE(set_remote_control_mouse_lock(*host, call("main", main), true, kWhole));
  // Remembered to prove below that a repeated call reuses the running lock rather than starting
  // another.
  const std::uint32_t registrations = machine->faults().count(win::Call::RegisterRawInputDevices);
  // The same window again: only the box moves.
  auto again = set_remote_control_mouse_lock(*host, call("main", main), true, CursorClipRectPayload{0, 0, 3, 3});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(machine->cursor().clip, (win::Rect{0, 0, 2, 2}));
  EXPECT_EQ(machine->cursor().position, (win::Point{1, 1}));
  EXPECT_EQ(machine->faults().count(win::Call::RegisterRawInputDevices), registrations);
  // The plain clip yields to the lock.
  EXPECT_TRUE(set_remote_control_cursor_clip(*host, call("main", main), kWhole));
  // The clip command reports success but leaves the lock's small box alone; the whole client
  // rectangle would let the cursor wander.
  EXPECT_EQ(machine->cursor().clip, (win::Rect{0, 0, 2, 2}));
  // "pip-1" in front takes the lock over; main's lock ends without a lost event.
  machine->set_foreground(pip);
  ASSERT_TRUE(set_remote_control_mouse_lock(*host, call("pip-1", pip), true, CursorClipRectPayload{0, 0, 400, 300}));
  // The window starts at (1100, 100) and the rectangle is 400 x 300, so the centre is (1300, 250)
  // and the box reaches 32 to each side.
  EXPECT_EQ(machine->cursor().clip, (win::Rect{1268, 218, 1332, 282}));
  motion(win::HardwareEvent::Kind::MouseDelta, 4, 4);
  ASSERT_TRUE(eventually([&] { return recorder.delta_sum() == std::pair<std::int64_t, std::int64_t>{4, 4}; }));
  // Stops by the command give false and no lost event.
  struct Stop {
    const char* name;
    bool enabled;
    std::optional<CursorClipRectPayload> rect;
    win::Hwnd front;
  };
  // In each case one condition for holding the lock is missing: the switch, the rectangle, its
  // minimum size or the front window.
  const Stop stops[] = {{"disabled", false, kWhole, pip},
                        {"no rect", true, std::nullopt, pip},
                        {"too small", true, CursorClipRectPayload{0, 0, 1, 100}, pip},
                        {"not in front", true, kWhole, other}};
  for (const Stop& s : stops) {
    // Each round brings "pip-1" to the front and locks again, since the round before ended the
    // lock.
    machine->set_foreground(pip);
    ASSERT_TRUE(set_remote_control_mouse_lock(*host, call("pip-1", pip), true, kWhole)) << s.name;
    machine->set_foreground(s.front);
    auto result = set_remote_control_mouse_lock(*host, call("pip-1", pip), s.enabled, s.rect);
    ASSERT_TRUE(result) << s.name;
    // A stop is a success that holds false, not an error.
    EXPECT_FALSE(*result) << s.name;
    // Checked without polling: the clip must be gone by the time the command returns.
    EXPECT_FALSE(machine->cursor().clip.has_value()) << s.name;
  }
  finish();
  EXPECT_EQ(recorder.count(kRawLockLostEvent), 0u);
  for (const auto& s : recorder.sent()) EXPECT_EQ(s.label, "pip-1");
}

TEST_F(MouseLock, TheCursorClipReleasesOnlyItsOwnClip) {
  // Another program's clip stays.
  ASSERT_TRUE(win::clip_cursor(*machine, win::Rect{10, 10, 500, 500}));
  // No clip of ours is applied at this point, so a release has nothing to undo and must leave the
  // other program's clip in place.
  EXPECT_TRUE(set_remote_control_cursor_clip(*host, call("main", main), std::nullopt));
  EXPECT_EQ(machine->cursor().clip, (win::Rect{10, 10, 500, 500}));
  // Ours is the whole client rectangle, without moving the cursor.
  machine->move_cursor(win::Point{1500, 900});
  // Takes away the other program's clip, so that the next one seen can be no one's but ours.
  ASSERT_TRUE(win::clip_cursor(*machine, std::nullopt));
  EXPECT_TRUE(set_remote_control_cursor_clip(*host, call("main", main), CursorClipRectPayload{10, 20, 300, 200}));
  // The plain clip uses the full rectangle, not the centre box: 10 + 300 = 310 and 20 + 200 = 220.
  EXPECT_EQ(machine->cursor().clip, (win::Rect{10, 20, 310, 220}));
  EXPECT_TRUE(clip_applied().load());
  // Not in front: released.
  machine->set_foreground(other);
  // A rectangle is given, but the window is not in front, so the call releases our clip and still
  // reports success.
  EXPECT_TRUE(set_remote_control_cursor_clip(*host, call("main", main), CursorClipRectPayload{10, 20, 300, 200}));
  EXPECT_FALSE(machine->cursor().clip.has_value());
  EXPECT_FALSE(clip_applied().load());
  // Label rule and the shell's error.
  EXPECT_EQ(set_remote_control_cursor_clip(*host, call("stream-pointer", main), std::nullopt).error().text(),
            "Only application stream windows can manage cursor clip");
  EXPECT_EQ(set_remote_control_mouse_lock(*host, call("mai", main), true, kWhole).error().text(),
            "Only application stream windows can manage mouse lock");
  machine->set_foreground(main);
  EXPECT_EQ(set_remote_control_cursor_clip(*host, call("main", win::kNoWindow), kWhole).error().text(),
            "window `x` not found");
}

TEST_F(MouseLock, AFailedStartGivesTheSystemErrorAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    win::Call call;
  };
  // One system call of the start is made to fail in each round. The command must hand back that
  // system error and leave neither an active lock nor a clip.
  const Case cases[] = {{"module handle", win::Call::GetModuleHandle},
                        {"sink window", win::Call::CreateWindow},
                        {"raw input", win::Call::RegisterRawInputDevices}};
  for (const Case& c : cases) {
    machine->faults().fail(c.call, win::kErrorAccessDenied);
    auto locked = set_remote_control_mouse_lock(*host, call("main", main), true, kWhole);
    ASSERT_FALSE(locked) << c.name;
    EXPECT_EQ(locked.error().text(), win::win_error(win::kErrorAccessDenied).text()) << c.name;
    EXPECT_FALSE(host->raw_mouse_lock->active.load()) << c.name;
    EXPECT_FALSE(machine->cursor().clip.has_value()) << c.name;
  }
  // The next start works.
  ASSERT_TRUE(set_remote_control_mouse_lock(*host, call("main", main), true, kWhole));
  motion(win::HardwareEvent::Kind::MouseDelta, 1, 0);
  ASSERT_TRUE(eventually([&] { return recorder.delta_sum() == std::pair<std::int64_t, std::int64_t>{1, 0}; }));
}

}  // namespace
