// The end-to-end program's controls, on a simulated machine of the test's own: the
// frame stamp the viewer reads back, and the socket the driver speaks to.
#include "control_client.h"
#include "e2e_control.h"
#include "fixtures.h"
#include "platform/win/desktop/input.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace pexolan::testing {
namespace {

// Round-trips each number through stamped_frame and read_frame_stamp, then probes each quadrant to
// show that the blocks stay inside their strip. The numbers cover no bit, all bits, each end of
// the strip and a mixed pattern: 0x8000 whitens only the leftmost block and 1 only the rightmost,
// so a reversed bit order would show.
TEST(E2eFrameStamp, ReadsBackEveryNumberAndKeepsTheQuadrants) {
  const auto colours = frame_quadrant_colours();
  for (const std::uint16_t frame : {0, 1, 2, 0x00FF, 0x8000, 12345, 0xFFFF}) {
    const win::Image picture = stamped_frame(1280, 720, static_cast<std::uint16_t>(frame));
    EXPECT_EQ(read_frame_stamp(picture), frame);
    // The 16 blocks of 32 px cover x 0 to 511 and y 0 to 31. A probe at (320, 220) therefore lies
    // below the strip and still above the middle line at y 360, and the other three probes are
    // clear of it too.
    EXPECT_EQ(picture.pixel(320, 180 + 40), colours[0]) << frame;
    EXPECT_EQ(picture.pixel(960, 180), colours[1]) << frame;
    EXPECT_EQ(picture.pixel(320, 540), colours[2]) << frame;
    EXPECT_EQ(picture.pixel(960, 540), colours[3]) << frame;
    // The painter restamps its last frame: the same picture as one made anew.
    win::Image restamped = stamped_frame(1280, 720, 0x5A5A);
    // Restamping has to paint the black blocks as well as the white ones. 0x5A5A has eight bits
    // set, so going to 0 must clear eight blocks and going to 0xFFFF must fill the other eight.
    restamp_frame(restamped, frame);
    EXPECT_TRUE(restamped == picture) << frame;
  }
}

// Serves the controls over a simulated machine with one primary 1920 × 1080 monitor, through a
// socket in the test's own temporary folder. The tests act on one side, socket or machine, and
// check the effect on the other.
class E2eControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    win::MonitorSettings display;
    display.rect = {0, 0, 1920, 1080};
    display.primary = true;
    machine_.add_monitor(display);
    E2eControlOptions options;
    options.machine = &machine_;
    options.socket_path = dir_ / "control.sock";
    options.capture_sessions = [] { return std::vector<std::string>{"default", "screen:0"}; };
    // The list above names two sessions but only screen:0 has a token, so a request for the token
    // of default reaches the error path.
    options.capture_token = [](const std::string& id) -> std::optional<std::string> {
      if (id == "screen:0") return "f00d";
      return std::nullopt;
    };
    auto started = E2eControl::start(std::move(options));
    // A fatal failure here makes GoogleTest skip the test's body, so the tests may use control_
    // and the socket without checking them again.
    ASSERT_TRUE(started) << started.error().text();
    control_ = std::move(*started);
  }

  TempDir dir_;
  win::Machine machine_;
  // Declared last so that it is destroyed first: the controls hold a pointer to machine_, which
  // must outlive them, and their socket lies in dir_.
  std::unique_ptr<E2eControl> control_;
};

TEST_F(E2eControlSocket, OnlyThisUserReachesTheSocket) {
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "control.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits, which the line before has checked, and leaves the
  // permissions: read and write for the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(E2eControlSocket, BadRequestsGetAnErrorAndTheSocketGoesOnServing) {
  ControlClient client(dir_ / "control.sock");
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string line;
    std::string error;
  };
  // The range cases include values just outside the limits: 19 and 20001 Hz against 20 to 20000. A
  // missing field gets the same message as one out of range.
  const Case cases[] = {
      {"not json", "not JSON"},
      {"[1]", "no op"},
      {R"({"op":"fly"})", "unknown op fly"},
      {R"({"op":"monitor","width":10,"height":720})", "width and height are 64 to 8192"},
      {R"({"op":"monitor","width":-5,"height":720})", "width and height are 64 to 8192"},
      {R"({"op":"paint","rate":1000})", "rate is 0 to 240"},
      {R"({"op":"setClipboard","text":5})", "text is a string"},
      {R"({"op":"captureToken"})", "id is a string"},
      {R"({"op":"captureToken","id":"default"})", "no capture session default"},
      {R"({"op":"tone","amplitude":0.5})", "frequency is 20 to 20000"},
      {R"({"op":"tone","frequency":19,"amplitude":0.5})", "frequency is 20 to 20000"},
      {R"({"op":"tone","frequency":20001,"amplitude":0.5})", "frequency is 20 to 20000"},
      {R"({"op":"tone","frequency":440})", "amplitude is 0 to 1"},
      {R"({"op":"tone","frequency":440,"amplitude":-0.1})", "amplitude is 0 to 1"},
      {R"({"op":"tone","frequency":440,"amplitude":1.5})", "amplitude is 0 to 1"},
  };
  // An answer without an error reads as an empty string here, so a bad request that was accepted
  // fails the comparison too.
  for (const auto& c : cases) EXPECT_EQ(client.ask(c.line).value("error", ""), c.error) << c.line;
  // The same client asks again after the fifteen refusals, which shows that none of them stopped
  // the serving.
  EXPECT_EQ(client.ask(R"({"op":"captureSessions"})")["result"], Json::parse(R"(["default","screen:0"])"));
  EXPECT_EQ(client.ask(R"({"op":"captureToken","id":"screen:0"})")["result"], "f00d");
  EXPECT_EQ(client.ask(R"({"op":"process"})")["result"]["pid"], ::getpid());
}

// Each record carries the wall-clock time its batch was accepted at, so that a
// driver measures how long input took to reach the machine.
TEST_F(E2eControlSocket, InputRecordsCarryTheWallClockTimeOfTheirBatch) {
  ControlClient client(dir_ / "control.sock");
  ASSERT_TRUE(client.connected());
  const auto wall_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The three readings bracket the batches: the first falls between before and between, the second
  // between between and after.
  const std::int64_t before = wall_ns();
  const win::InputRecord move = win::mouse_input(100, 200, 0, win::kMouseEventMove, 0);
  ASSERT_EQ(win::send_input(machine_, std::span(&move, 1), 40).inserted, 1u);
  const std::int64_t between = wall_ns();
  // Pacing: the batches 20 ms apart, so that a second batch stamped with the first's time shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const win::InputRecord keys[] = {win::keyboard_input(0x41, 0x1E, 0, 0),
                                   win::keyboard_input(0x41, 0x1E, win::kKeyEventKeyUp, 0)};
  ASSERT_EQ(win::send_input(machine_, keys, 40).inserted, 2u);
  const std::int64_t after = wall_ns();

  const Json records = client.ask(R"({"op":"input"})")["result"];
  // One mouse record and two key records, in the order the machine accepted them.
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0]["dx"], 100);
  EXPECT_EQ(records[1]["vk"], 0x41);
  const auto at = [&](std::size_t i) { return records[i]["realtimeNs"].get<std::int64_t>(); };
  // A millisecond of slack for the two clocks' readings.
  constexpr std::int64_t kSlack = 1'000'000;
  EXPECT_GE(at(0), before - kSlack);
  EXPECT_LE(at(0), between + kSlack);
  // The lower bound is between + 19 ms. Had the second batch been given the first one's time, it
  // would read at most between + 1 ms and fail by 18 ms.
  EXPECT_GE(at(1), between + 20'000'000 - kSlack);
  EXPECT_LE(at(1), after + kSlack);
  // The key's press and release went in with one call, so they share one stamp exactly, with no
  // slack.
  EXPECT_EQ(at(1), at(2));
}

TEST_F(E2eControlSocket, SizesTheMonitorAndPaintsStampedFramesInOrder) {
  ControlClient client(dir_ / "control.sock");
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.ask(R"({"op":"monitor","width":1280,"height":720})")["result"], true);
  // The request resizes the existing monitor; a second one beside it would be an error.
  ASSERT_EQ(machine_.monitors().size(), 1U);
  EXPECT_EQ(machine_.monitors().front().settings.rect.width(), 1280);
  EXPECT_EQ(machine_.monitors().front().settings.rect.height(), 720);

  ASSERT_EQ(client.ask(R"({"op":"paint","rate":100})")["result"], true);
  Json paints;
  ASSERT_TRUE(eventually([&] {
    paints = client.ask(R"({"op":"paints"})")["result"];
    return paints.size() >= 4;
  }));
  // Painting stops before the list is read again, since frames may have been painted after the
  // last poll. Only then is the list's last entry also the frame left on the monitor, which the
  // end of the test compares.
  ASSERT_EQ(client.ask(R"({"op":"paint","rate":0})")["result"], true);
  paints = client.ask(R"({"op":"paints"})")["result"];
  std::set<std::uint16_t> painted;
  for (std::size_t i = 0; i < paints.size(); ++i) {
    painted.insert(paints[i]["frame"].get<std::uint16_t>());
    if (i > 0) {
      // Numbers rise by exactly one, so a skipped or repeated frame fails. Times may be equal but
      // never go back.
      EXPECT_EQ(paints[i]["frame"].get<int>(), paints[i - 1]["frame"].get<int>() + 1);
      EXPECT_GE(paints[i]["realtimeNs"].get<std::int64_t>(), paints[i - 1]["realtimeNs"].get<std::int64_t>());
    }
  }
  const auto view = machine_.capture_view(machine_.monitors().front().handle);
  ASSERT_TRUE(view);
  EXPECT_EQ(read_frame_stamp(*view), paints.back()["frame"].get<std::uint16_t>());
}

TEST_F(E2eControlSocket, ClipboardTextRoundTripsAsUtf8) {
  ControlClient client(dir_ / "control.sock");
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.ask(R"({"op":"clipboard"})")["result"].is_null());
  // The text needs real conversion: its 9 bytes of UTF-8 become 6 UTF-16 units, two of them the
  // emoji's surrogate pair.
  ASSERT_EQ(client.ask(R"({"op":"setClipboard","text":"Olá 😀"})")["result"], true);
  EXPECT_EQ(machine_.clipboard_text(), std::u16string(u"Olá 😀"));
  EXPECT_EQ(client.ask(R"({"op":"clipboard"})")["result"], "Olá 😀");
  // Every write counts once, whoever wrote: the driver tells one write from an echo.
  const auto before = client.ask(R"({"op":"clipboardSequence"})")["result"].get<std::uint32_t>();
  machine_.copy_to_clipboard(u"again");
  EXPECT_EQ(client.ask(R"({"op":"clipboardSequence"})")["result"].get<std::uint32_t>(), before + 1);
}

// The tone plays in one session of a process outside this program's tree, so that a
// capture of everything but the program hears it; a second tone replaces the first,
// and amplitude 0 ends it.
TEST_F(E2eControlSocket, ATonePlaysInOneSessionOutsideTheProgramUntilSilenced) {
  ControlClient client(dir_ / "control.sock");
  ASSERT_TRUE(client.connected());
  ASSERT_FALSE(win::hr_failed(win::mf::co_initialize_ex(machine_.graphics(), win::mf::Apartment::MultiThreaded)));
  // Gives the process ids of the sessions that are playing; those in another state are left out,
  // and a failed count gives an empty list.
  const auto sessions = [&] {
    std::vector<std::uint32_t> pids;
    const auto count = win::audio_session_count(machine_);
    if (!count) return pids;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto session = win::audio_session(machine_, i);
      if (session && session->state == win::kAudioSessionStateActive) pids.push_back(session->pid);
    }
    return pids;
  };
  ASSERT_EQ(sessions().size(), 0u);
  // Both tones are sent without silence between them. One session after the second line means it
  // took the first one's place; playing both would give two.
  for (const char* line : {R"({"op":"tone","frequency":660,"amplitude":0.5})", R"({"op":"tone","frequency":880,"amplitude":1})"}) {
    ASSERT_EQ(client.ask(line)["result"], true) << line;
    const auto pids = sessions();
    ASSERT_EQ(pids.size(), 1u) << line;
    EXPECT_NE(pids[0], static_cast<std::uint32_t>(::getpid()));
    EXPECT_NE(pids[0], static_cast<std::uint32_t>(::getppid()));
  }
  ASSERT_EQ(client.ask(R"({"op":"tone","frequency":880,"amplitude":0})")["result"], true);
  // Checked without waiting: the session must have stopped playing by the time the answer arrives.
  EXPECT_EQ(sessions().size(), 0u);
  win::mf::co_uninitialize();
}

// The pads on a real bus, in plug order: a fifth pad has no XInput slot (null), and
// the sticks keep their sign.
TEST(E2eControlGamepads, ListsThePluggedPadsWithTheirLastReports) {
  TempDir dir;
  win::Machine machine;
  auto bus = std::make_shared<win::GamepadBus>();
  E2eControlOptions options;
  options.machine = &machine;
  options.socket_path = dir / "control.sock";
  // The controls start before any pad is plugged in, so the list has to come from the bus at the
  // time of the request.
  options.gamepad_targets = [bus] { return bus->targets(); };
  auto started = E2eControl::start(std::move(options));
  ASSERT_TRUE(started) << started.error().text();
  auto connection = bus->connect();
  ASSERT_TRUE(connection);
  std::vector<std::unique_ptr<win::BusTarget>> pads;
  for (int i = 0; i < 5; ++i) {
    pads.push_back((*connection)->new_xbox360_target());
    ASSERT_TRUE(pads.back()->plug_in());
    // Each pad is ready before the next is made, which fixes the plug order: serials 1 to 5, with
    // the four XInput slots taken by the first four.
    ASSERT_TRUE(pads.back()->wait_ready());
  }
  // Buttons, the two triggers, then left x, left y, right x and right y. 0x9008 is the 36872
  // expected below, and the extremes -32768 and 32767 would show a lost sign or a clipped range.
  ASSERT_TRUE(pads[4]->submit({0x9008, 128, 255, -32768, 32767, -8192, 1}));
  ControlClient client(dir / "control.sock");
  ASSERT_TRUE(client.connected());
  const Json listed = client.ask(R"({"op":"gamepads"})")["result"];
  ASSERT_EQ(listed.size(), 5u) << listed.dump();
  EXPECT_EQ(listed[0]["slot"], 0);
  EXPECT_EQ(listed[4], Json::parse(R"({"serial":5,"slot":null,"vendor":1118,"product":654,"reports":1,"buttons":36872,
      "leftTrigger":128,"rightTrigger":255,"thumbLx":-32768,"thumbLy":32767,"thumbRx":-8192,"thumbRy":1})"));
}

TEST_F(E2eControlSocket, ReportsTheCursorAndTheKeysHeld) {
  ControlClient client(dir_ / "control.sock");
  ASSERT_TRUE(client.connected());
  machine_.move_cursor({100, 200});
  const Json cursor = client.ask(R"({"op":"cursor"})")["result"];
  EXPECT_EQ(cursor["x"], 100);
  EXPECT_EQ(cursor["y"], 200);
  EXPECT_EQ(client.ask(R"({"op":"keys"})")["result"]["down"], Json::array());
  // The cursor was moved on the machine directly, not through SendInput, so no input record may
  // appear.
  EXPECT_EQ(client.ask(R"({"op":"input"})")["result"], Json::array());
}

}  // namespace
}  // namespace pexolan::testing
