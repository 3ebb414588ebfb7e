// The overlay commands through the dispatcher's entries on a simulated desktop: two
// monitors, the FakeShell behind the desktop link, capture sessions the test maps.
#include "../shell/desktop_app_fixture.h"

#include "platform/win/desktop/window.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_helper.h"
#include "remote_control/stream_pointer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace pexolan;
using pexolan::testing::DesktopApp;
using pexolan::testing::error_text;
using pexolan::testing::reply_json;
namespace rc = pexolan::remote_control;

namespace {

// The host's clock and the test data share this fixed instant, so expiry times can be compared
// exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;
const win::Rect kFirst{0, 0, 1920, 1080};
// Rectangles are left, top, right, bottom: this monitor is 3200 - 1920 = 1280 wide and 1440 high,
// and starts where the first one ends.
const win::Rect kSecond{1920, 0, 3200, 1440};

// Gives one visual in object form that is still valid at kNow. The drawing key is left out unless
// asked for, and its points are written as pairs, not as x and y objects.
Json visual_json(const std::string& id, bool with_drawing = false) {
  Json v = {{"id", id}, {"name", "Ana"}, {"color", "#ff8800"}, {"x", 0.5}, {"y", 0.25}, {"expires", kNow + 1000}, {"ping", false}};
  if (with_drawing) {
    v["drawing"] = {{"tool", "brush"}, {"color", "#00ff00"}, {"size", 2}, {"points", {{0.1, 0.2}, {0.3, 0.4}}}};
  }
  return v;
}

// Wires a RemoteControl host to the simulated desktop and calls the commands as a window with a
// given label would. The session callback keeps a pointer to this object, so the fixture must stay
// in place while the host can be called.
struct OverlayApp {
  DesktopApp app{{kFirst, kSecond}};
  std::map<std::string, std::string> sessions;

  OverlayApp() {
    rc::RemoteControlOptions options;
    // The machine belongs to app, so the shared pointer gets a deleter that does nothing; a normal
    // one would delete a member object.
    options.machine = std::shared_ptr<win::Machine>(&app.machine, [](win::Machine*) {});
    options.unix_time_ms = [] { return kNow; };
    options.refresh_capture_cursor_modes = [] {};
    // The map is read on each call, so a test can add sessions after construction. An unknown id
    // answers nullopt.
    options.session_source = [this](std::string_view id) -> std::optional<std::string> {
      auto it = sessions.find(std::string(id));
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    };
    app.states.manage(std::make_shared<rc::RemoteControl>(std::move(options)));
    // The default source is set outside the host object, which is why the destructor resets it;
    // otherwise it could carry over into the next test.
    rc::set_pointer_capture_source(std::string("screen:1"));
  }
  ~OverlayApp() {
    // Runs while app and its machine still exist, because members are destroyed only after this
    // body.
    rc::shutdown_remote_control(host());
    rc::set_pointer_capture_source(std::nullopt);
  }
  rc::RemoteControl& host() { return app.states.get<rc::RemoteControl>(); }

  Result<shell::CommandReply> update(Json args, std::string label = "main") {
    return app.call_async("update_stream_pointer_overlay", std::move(label), std::move(args),
                          shell::find_command("update_stream_pointer_overlay")->async);
  }
  // The calling label picks the overlay whose list comes back: stream-pointer for the default
  // source, stream-pointer-s1 for session s1.
  Result<shell::CommandReply> ask(std::string label = "stream-pointer") {
    return app.call_async("get_stream_pointer_visuals", std::move(label), Json::object(),
                          shell::find_command("get_stream_pointer_visuals")->async);
  }
  // A missing window and a hidden one both give false; tests that need to tell them apart look the
  // window up themselves.
  bool shown(std::string_view label = "stream-pointer") {
    auto w = app.fake.window(label);
    return w && w->visible;
  }
  // The overlay events that reached one overlay's window (none goes to all windows).
  std::vector<std::string> overlay_payloads(std::string_view label = "stream-pointer") {
    std::vector<std::string> out;
    for (const auto& e : app.fake.emitted()) {
      if (e.event == rc::kOverlayEvent && e.label && *e.label == label) out.push_back(e.payload.dump());
    }
    return out;
  }
  std::size_t overlay_events_to_all() {
    std::size_t n = 0;
    for (const auto& e : app.fake.emitted()) n += e.event == rc::kOverlayEvent && !e.label ? 1 : 0;
    return n;
  }
};

TEST(StreamPointerOverlay, ShownOnlyOnceThePageAskedAndAWindowStepRanInEitherOrder) {
  const Json one = {{"visuals", {visual_json("a")}}};
  {
    SCOPED_TRACE("update first, then the page asks");
    OverlayApp f;
    // The message operand is evaluated only on failure, so the passing path runs a single update
    // here.
    ASSERT_TRUE(f.update(one)) << error_text(f.update(one));
    EXPECT_FALSE(f.shown());
    EXPECT_TRUE(f.update(one));
    EXPECT_FALSE(f.shown());
    auto asked = f.ask();
    ASSERT_TRUE(asked) << error_text(asked);
    EXPECT_TRUE(f.shown());
    EXPECT_EQ(reply_json(asked).size(), 1u);
  }
  {
    SCOPED_TRACE("the page asks first, then an update");
    OverlayApp f;
    auto asked = f.ask();
    ASSERT_TRUE(asked) << error_text(asked);
    // The early request has nothing to return, yet it is remembered: the next update shows the
    // window without a second one.
    EXPECT_EQ(reply_json(asked), Json::array());
    ASSERT_TRUE(f.update(one));
    EXPECT_TRUE(f.shown());
  }
}

TEST(StreamPointerOverlay, TheWindowLiesOverItsMonitorAndCaptureDoesNotSeeIt) {
  OverlayApp f;
  ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
  ASSERT_TRUE(f.ask());
  auto window = f.app.fake.window("stream-pointer");
  ASSERT_TRUE(window);
  // screen:1 is the second monitor, so the corners (1920, 0) and (3200, 1440) become a position
  // and a size of 1280 by 1440.
  EXPECT_EQ(window->normal, (webview::WindowRect{1920, 0, 1280, 1440}));
  EXPECT_EQ(window->config.url, "index.html?pointerOverlay=1");
  EXPECT_EQ(window->config.title, "Kimbrask pointers");
  EXPECT_FALSE(window->config.decorations);
  EXPECT_FALSE(window->config.focus);
  EXPECT_TRUE(window->config.transparent);
  EXPECT_TRUE(window->config.always_on_top);
  EXPECT_TRUE(window->config.skip_taskbar);
  EXPECT_TRUE(window->ignore_cursor);
  EXPECT_TRUE(window->content_protected);
  const auto hwnd = f.app.hwnd("stream-pointer");
  EXPECT_EQ(f.app.machine.window(hwnd)->settings.display_affinity, win::kWdaExcludeFromCapture);
  const auto payloads = f.overlay_payloads();
  // The update sends one event; the page's request is answered through its reply and adds none.
  ASSERT_EQ(payloads.size(), 1u);
  // The prefix is 18 characters long and also pins the key order: visuals opens the object and id
  // opens the entry.
  EXPECT_EQ(payloads[0].substr(0, 18), R"({"visuals":[{"id":)");
}

TEST(StreamPointerOverlay, ListsAndSourcesDecideWhatTheWindowDoes) {
  struct Case {
    const char* name;
    std::function<void(OverlayApp&)> then;  // after an update shown by the page
    bool window_left;
    bool shown_after;
    std::string last_payload;
  };
  const std::vector<Case> cases = {
      {"an empty list clears and keeps the window",
       [](OverlayApp& f) { ASSERT_TRUE(f.update({{"visuals", Json::array()}})); }, true, true, "[]"},
      {"no source tears the overlay down",
       [](OverlayApp& f) {
         rc::set_pointer_capture_source(std::nullopt);
         ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
       },
       false, false, "[]"},
      {"a source without a rectangle hides",
       [](OverlayApp& f) {
         rc::set_pointer_capture_source(std::string("screen:9"));
         ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
       },
       true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayApp f;
    ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
    ASSERT_TRUE(f.ask());
    ASSERT_TRUE(f.shown());
    c.then(f);
    (void)f.app.fake.drain();
    // The queue is drained first so that a requested teardown has been carried out before the
    // window is looked up.
    EXPECT_EQ(f.app.fake.window("stream-pointer").has_value(), c.window_left);
    EXPECT_EQ(f.shown(), c.shown_after);
    if (!c.last_payload.empty()) {
      // A clear is sent as a bare array, not as an object with a visuals key.
      EXPECT_EQ(f.overlay_payloads().back(), c.last_payload);
    }
  }
}

TEST(StreamPointerOverlay, AfterATearDownTheNewWindowWaitsForItsPageAgain) {
  OverlayApp f;
  ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
  ASSERT_TRUE(f.ask());
  rc::set_pointer_capture_source(std::nullopt);
  ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
  ASSERT_TRUE(f.app.fake.drain());
  rc::set_pointer_capture_source(std::string("screen:0"));
  // The earlier request belonged to the window torn down above. This update creates a new one on
  // the first monitor, which stays hidden until a page asks again.
  ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
  ASSERT_TRUE(f.app.fake.window("stream-pointer"));
  EXPECT_FALSE(f.shown());
  EXPECT_EQ(f.app.fake.window("stream-pointer")->normal, (webview::WindowRect{0, 0, 1920, 1080}));
}

TEST(StreamPointerOverlay, AnUpdateWithoutDrawingsKeepsTheStoredOnes) {
  OverlayApp f;
  ASSERT_TRUE(f.update({{"visuals", {visual_json("a", true)}}}));
  // b has no drawing and is sent on; c carries one in an update that says drawings are not
  // included, so it is neither sent nor stored.
  ASSERT_TRUE(f.update({{"visuals", {visual_json("b"), visual_json("c", true)}}, {"drawingsIncluded", false}}));
  const auto payload = Json::parse(f.overlay_payloads().back());
  EXPECT_EQ(payload["drawingsIncluded"], false);
  ASSERT_EQ(payload["visuals"].size(), 1u);
  EXPECT_EQ(payload["visuals"][0]["id"], "b");
  const Json stored = reply_json(f.ask());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["id"], "b");
  EXPECT_EQ(stored[1]["id"], "a");
  // a arrived with kNow + 1000; being kept by the second update moved its expiry to kNow + 3000.
  EXPECT_EQ(stored[1]["expires"], kNow + 3000);
  EXPECT_EQ(stored[1]["drawing"]["points"].size(), 2u);
}

TEST(StreamPointerOverlay, SettingTheSourceEmptiesTheDefaultListOnly) {
  OverlayApp f;
  f.sessions["s1"] = "screen:0";
  ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
  ASSERT_TRUE(f.update({{"visuals", {visual_json("b")}}, {"sessionId", "s1"}}));
  // The source changes to the monitor that session s1 already uses, yet only the default list is
  // emptied: lists are kept per overlay, not per monitor.
  rc::set_pointer_capture_source(std::string("screen:0"));
  EXPECT_EQ(reply_json(f.ask("stream-pointer")), Json::array());
  const Json session = reply_json(f.ask("stream-pointer-s1"));
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0]["id"], "b");
  // The window stays where it was until the next update.
  EXPECT_EQ(f.app.fake.window("stream-pointer")->normal, (webview::WindowRect{1920, 0, 1280, 1440}));
}

TEST(StreamPointerOverlay, EachOverlayGetsOnlyItsOwnUpdatesAndClears) {
  OverlayApp f;
  f.sessions["s1"] = "screen:0";
  ASSERT_TRUE(f.update({{"visuals", {visual_json("a")}}}));
  ASSERT_TRUE(f.update({{"visuals", {visual_json("b")}}, {"sessionId", "s1"}}));
  ASSERT_TRUE(f.update({{"visuals", Json::array()}, {"sessionId", "s1"}}));
  ASSERT_TRUE(f.app.fake.window("stream-pointer"));
  ASSERT_TRUE(f.app.fake.window("stream-pointer-s1"));
  const auto first = f.overlay_payloads("stream-pointer");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Json::parse(first[0])["visuals"][0]["id"], "a");
  const auto second = f.overlay_payloads("stream-pointer-s1");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(Json::parse(second[0])["visuals"][0]["id"], "b");
  EXPECT_EQ(second[1], "[]");
  // An event without a label would go to all windows and mix the pointers of separate overlays.
  EXPECT_EQ(f.overlay_events_to_all(), 0u);
}

TEST(StreamPointerOverlay, OnlyTheirWindowsMayCallTheCommands) {
  OverlayApp f;
  EXPECT_EQ(error_text(f.update({{"visuals", Json::array()}}, "stream-pointer")),
            "Only the main window can publish stream pointers");
  EXPECT_EQ(error_text(f.ask("main")), "Only pointer overlays can request native pointer visuals");
  // The label is matched by prefix: neither a dash nor a known session is needed after
  // stream-pointer.
  EXPECT_TRUE(f.ask("stream-pointerX"));
  EXPECT_FALSE(f.app.fake.window("stream-pointer"));
  // An unreadable list is refused before anything happens.
  Json bad = visual_json("a");
  bad["ping"] = 1;
  EXPECT_NE(error_text(f.update({{"visuals", {bad}}})).find("expected a boolean"), std::string::npos);
  EXPECT_FALSE(f.app.fake.window("stream-pointer"));
}

}  // namespace
