// A route's remote-control channels on a real host remote control over the simulated
// machine: what reaches SendInput, what is dropped, and that each channel keeps its
// own stale-event filter with its own datagram flag.
#include "frame_builder.h"

#include "native_video/native_rtc.h"
#include "platform/win/desktop/input.h"
#include "platform/win/machine/machine.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_input_road.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pexolan::native_video {
namespace {

namespace rc = remote_control;
using rc::testing::Bytes;
using rc::testing::frame;
using rc::testing::key_payload;
using rc::testing::move_frame;

class RouteInputTest : public ::testing::Test {
 protected:
  RouteInputTest() {
    win::MachineOptions machine_options;
    machine_options.process_integrity = 0x2000;  // not elevated, whoever runs the tests
    machine = std::make_shared<win::Machine>(machine_options);
    win::MonitorSettings display;
    display.rect = win::Rect::from_size(0, 0, 1920, 1080);
    display.primary = true;
    machine->add_monitor(display);
    rc::RemoteControlOptions options;
    options.machine = machine;
    options.refresh_capture_cursor_modes = [] {};
    options.session_source = [](std::string_view id) {
      return id == "cap-1" ? std::optional<std::string>("screen:0") : std::nullopt;
    };
    host = std::make_unique<rc::RemoteControl>(std::move(options));
    host->host_priority_enabled.store(false);  // local input never holds remote input back here
  }
  ~RouteInputTest() override { rc::shutdown_remote_control(*host); }

  void SetUp() override {
    ASSERT_TRUE(rc::set_remote_control_active(*host, "main", true, [](auto, auto, const auto&) {}));
    rc::NativePeerUpdate update;
    update.peer_id = "viewer";
    update.media_id = "stream-1";
    update.authorized = true;
    update.mouse_enabled = true;
    update.keyboard_enabled = true;
    ASSERT_TRUE(rc::set_remote_control_native_peer(*host, "main", update));
  }

  RemoteInputChannel channel(bool datagram) {
    return RemoteInputChannel{host.get(),   "viewer",      "stream-1", "cap-1",
                              route_active, std::make_shared<Poisonable<rc::RemoteInputSequenceFilter>>(),
                              datagram};
  }

  std::vector<win::InputFields> take_records() {
    std::vector<win::InputFields> out;
    for (const auto& batch : machine->sent_input()) {
      for (const auto& record : batch) out.push_back(win::decode_input(record));
    }
    machine->clear_sent_input();
    return out;
  }

  std::shared_ptr<win::Machine> machine;
  std::unique_ptr<rc::RemoteControl> host;
  std::shared_ptr<std::atomic<bool>> route_active = std::make_shared<std::atomic<bool>>(true);
};

Bytes key_down(std::uint32_t seq) { return frame(4, "stream-1", seq, key_payload(1, 0, "KeyA", "a")); }

TEST_F(RouteInputTest, AFrameOfAnActiveRouteReachesSendInput) {
  const auto input = channel(false);
  forward_remote_input_message(input, key_down(1));
  const auto records = take_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, win::kInputKeyboard);
  EXPECT_EQ(records[0].vk, 0x41);
  EXPECT_EQ(records[0].flags & win::kKeyEventKeyUp, 0u);
  auto guard = host->state.lock();
  EXPECT_TRUE((*guard)->held_keys["viewer:stream-1"].contains(0x41));
}

TEST_F(RouteInputTest, MessagesAreDroppedWhereTheyMustNotApply) {
  struct Case {
    const char* name;
    std::function<RemoteInputChannel()> make;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"route set up without host remote control",
       [&] {
         auto c = channel(false);
         c.host = nullptr;
         return c;
       },
       [] {}},
      {"route no longer active", [&] { return channel(false); }, [&] { route_active->store(false); }},
      {"host remote control switched off", [&] { return channel(false); },
       [&] { host->remote_control_active.store(false); }},
      {"poisoned filter",
       [&] {
         auto c = channel(false);
         try {
           auto held = c.filter->lock();
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
         return c;
       },
       [] {}},
  };
  for (const Case& c : cases) {
    route_active->store(true);
    host->remote_control_active.store(true);
    const auto input = c.make();
    c.before();
    forward_remote_input_message(input, key_down(1));
    EXPECT_TRUE(take_records().empty()) << c.name;
  }
  // The same message on a sound channel of an active route is applied.
  route_active->store(true);
  host->remote_control_active.store(true);
  forward_remote_input_message(channel(false), key_down(1));
  EXPECT_EQ(take_records().size(), 1u);
}

TEST_F(RouteInputTest, EachChannelFiltersWithItsOwnStateAndDatagramFlag) {
  const auto datagram = channel(true);
  const auto reliable = channel(false);
  // On the datagram channel an older pointer move is stale; the reliable channel
  // does not order moves, and its filter has not seen the datagram channel's.
  forward_remote_input_message(datagram, move_frame("stream-1", 5, 0.5f, 0.5f));
  forward_remote_input_message(datagram, move_frame("stream-1", 3, 1.0f, 1.0f));
  EXPECT_EQ(take_records().size(), 1u);
  forward_remote_input_message(reliable, move_frame("stream-1", 3, 1.0f, 1.0f));
  forward_remote_input_message(reliable, move_frame("stream-1", 2, 0.0f, 0.0f));
  EXPECT_EQ(take_records().size(), 2u);
  // Keys are ordered on the reliable channel: a press older than the last one is stale.
  forward_remote_input_message(reliable, key_down(9));
  forward_remote_input_message(reliable, frame(4, "stream-1", 8, key_payload(0, 0, "KeyA", "a")));
  EXPECT_EQ(take_records().size(), 1u);
  // A text message is only its bytes: not a frame, nothing applied.
  const std::string text = "hello kb_rc_input";
  forward_remote_input_message(reliable, Bytes(text.begin(), text.end()));
  EXPECT_TRUE(take_records().empty());
}

TEST_F(RouteInputTest, PostedMessagesApplyOnHostInputsThreadInArrivalOrder) {
  const auto reliable = std::make_shared<const RemoteInputChannel>(channel(false));
  for (std::uint32_t seq = 1; seq <= 20; ++seq) {
    const bool down = seq % 2 == 1;
    post_remote_input_message(reliable, frame(4, "stream-1", seq, key_payload(down ? 1 : 0, 0, "KeyA", "a")));
  }
  host->input_road->flush();
  const auto records = take_records();
  ASSERT_EQ(records.size(), 20u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].flags & win::kKeyEventKeyUp, i % 2 == 0 ? 0u : win::kKeyEventKeyUp) << i;
  }
  // Once the route is no longer active, nothing it posts applies.
  route_active->store(false);
  post_remote_input_message(reliable, key_down(21));
  host->input_road->flush();
  EXPECT_TRUE(take_records().empty());
}

}  // namespace
}  // namespace pexolan::native_video
