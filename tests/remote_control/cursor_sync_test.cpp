// The host cursor reports: position on the streamed source, visibility, the pointer
// lock rules, the image cache and its animation steps, and when syncs go out.
#include "host_fixture.h"

#include "platform/win/desktop/cursor.h"
#include "platform/win/desktop/gdi.h"
#include "remote_control/remote_control_cursor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pexolan::remote_control {
namespace {

using testing::Emitted;
using testing::HostFixture;

// Runs the host cursor reports one monitor pass at a time on the fixture's simulated machine and
// reads back the events each pass sent. A pass builds a draft under the host state lock and then
// publishes it together with the memory of earlier passes, so repeat intervals and change
// detection span several passes. Two stores matter: the memory kept in the fixture, which tests
// clear to make the next pass send again, and the host state, which keeps hidden times and sent
// image ids across such a clear. Time moves only when a test advances the clock.
class CursorSync : public ::testing::Test {
 protected:
  CursorSync() {
    // Publishing is handed no emitter, so the host has to know one before the first pass.
    f.host().remember_emitter(f.emitter());
    f.stream_sessions(false);
    f.activate_state();
  }

  // One monitor pass: the events it sent.
  std::vector<Emitted> pass(bool busy = false) {
    // The fixture's event list keeps growing over a test, so its size before the pass marks where
    // the new events start.
    const std::size_t before = f.emitted().size();
    CursorSyncDraft draft;
    {
      // The guard covers the build alone. It is gone before publishing, which receives the host
      // and the finished draft instead of the guarded state.
      auto guard = f.host().state.lock();
      draft = build_cursor_sync(f.host(), **guard, busy);
    }
    publish_cursor_sync(f.host(), std::move(draft), memory);
    auto all = f.emitted();
    return std::vector<Emitted>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // The sync of a pass, which must send one.
  nlohmann::json sync_of_pass() {
    auto events = pass();
    EXPECT_FALSE(events.empty());
    // EXPECT lets the test go on, so a pass without events returns null here; back() on an empty
    // vector would be undefined.
    if (events.empty()) return nullptr;
    // The sync is taken from the back because an image event, when there is one, is sent before
    // the sync that names it.
    EXPECT_EQ(events.back().event, "remote-control-cursor-sync");
    EXPECT_EQ(events.back().label, "main");
    return nlohmann::json::parse(events.back().payload);
  }
  // A source window of another process at (left, top), w x h.
  void stream_window(std::int32_t left, std::int32_t top, std::int32_t w, std::int32_t h) {
    win::WindowSettings settings;
    settings.process_id = 4242;
    settings.normal = win::Rect::from_size(left, top, w, h);
    const win::Hwnd window = f.machine().add_window(settings);
    // Setting "s1" again points the same session at the new window, which lets a table test move
    // its source from row to row.
    f.set_session("s1", "window:" + std::to_string(win::handle_value(window)));
  }
  win::Hicon animated(std::size_t steps) {
    win::IconDesign design;
    for (std::size_t i = 0; i < steps; ++i) {
      win::IconFrame frame;
      frame.width = frame.height = 4;
      // Each frame is 16 opaque BGRA pixels of one colour whose blue is 40 times the step. Three
      // steps give blue 0, 40 and 80, so the pictures differ and get different image ids.
      for (int p = 0; p < 16; ++p)
        frame.color_bgra.insert(frame.color_bgra.end(), {static_cast<std::uint8_t>(40 * i), 0, 0, 255});
      design.frames.push_back(frame);
    }
    return win::create_icon(f.machine(), design).value();
  }

  HostFixture f;
  CursorSyncMemory memory;
};

TEST_F(CursorSync, PositionIsNormalizedOnTheSourceAndVisibleOnlyOnIt) {
  struct Case {
    const char* name;
    std::int32_t width;
    std::int32_t cursor_x;
    double x;
    bool visible;
  };
  // The offset from the edge is divided by the size less one and held within 0 and 1: with left
  // 100 and width 200, x 299 gives 199 / 199 = 1. A source one pixel wide leaves nothing to divide
  // by; it reports 0 on the pixel, 1 beyond it, and no visible cursor in either row.
  const Case cases[] = {
      {"left edge", 200, 100, 0.0, true},
      {"right edge", 200, 299, 1.0, true},
      {"one pixel further", 200, 300, 1.0, false},
      {"left of the source", 200, 50, 0.0, false},
      {"1-pixel source", 1, 100, 0.0, false},
      {"1-pixel source, one further", 1, 101, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The height of 101 puts y 150 exactly halfway: (150 - 100) / (101 - 1) = 0.5.
    stream_window(100, 100, c.width, 101);
    f.machine().move_cursor({c.cursor_x, 150});
    auto sync = sync_of_pass();
    EXPECT_DOUBLE_EQ(sync["x"].get<double>(), c.x);
    EXPECT_DOUBLE_EQ(sync["y"].get<double>(), 0.5);
    EXPECT_EQ(sync["visible"], c.visible);
    // The clock stands still between rows, so the memory is dropped to make the next row send
    // whatever its content.
    memory = {};
  }
}

TEST_F(CursorSync, ClipsAndHiddenCursorsLockThePointer) {
  struct Case {
    const char* name;
    std::optional<win::Rect> clip;
    bool showing;
    bool moved_remotely;
    std::uint64_t hidden_ms;
    bool locked;
  };
  // The rows sit on both sides of each threshold. A clip of 532 - 500 = 32 pixels locks even a
  // showing cursor, while 33 locks only a hidden one. Without a clip, a hidden cursor locks after
  // 350 ms, or at once if it was moved remotely.
  const Case cases[] = {
      {"clip 1 x 1 while showing", win::Rect{500, 500, 501, 501}, true, false, 0, true},
      {"clip 32 x 32 while showing", win::Rect{500, 500, 532, 532}, true, false, 0, true},
      {"clip 33 wide while showing", win::Rect{500, 500, 533, 533}, true, false, 0, false},
      {"clip 33 wide while hidden", win::Rect{500, 500, 533, 533}, false, false, 0, true},
      {"hidden 349 ms", std::nullopt, false, false, 349, false},
      {"hidden 350 ms", std::nullopt, false, false, 350, true},
      {"hidden and moved remotely", std::nullopt, false, true, 0, true},
      {"showing clears a remote move", std::nullopt, true, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a clip pass nullopt, which lifts the clip the row before had set.
    ASSERT_TRUE(win::clip_cursor(f.machine(), c.clip).has_value());
    f.machine().set_cursor_visible(c.showing);
    {
      // These two fields live in the host state and survive a cleared memory. Without the reset, a
      // hidden row would inherit the start time of an earlier one and lock too soon.
      auto guard = f.host().state.lock();
      (*guard)->cursor_hidden_since_ms.reset();
      (*guard)->hidden_pointer_moved = c.moved_remotely;
    }
    auto first = sync_of_pass();
    // The first pass only notes since when the cursor is hidden. The duration can be measured by a
    // second pass after the clock moved, so that later sync is the one checked.
    if (c.hidden_ms > 0) {
      f.advance_ms(c.hidden_ms);
      memory = {};
      first = sync_of_pass();
    }
    EXPECT_EQ(first["mouseLocked"], c.locked);
    // A lock wins over visibility: the 1 x 1 and 32 x 32 clips have a showing cursor and still
    // report it as not visible.
    if (c.locked) {
      EXPECT_EQ(first["visible"], false);
    }
    memory = {};
  }
}

TEST_F(CursorSync, ShapesAreNamedAndCustomCursorsGetTheirOwnImage) {
  f.machine().set_cursor_shape(win::CursorShape::IBeam);
  auto events = pass();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "remote-control-cursor-image");
  auto image = nlohmann::json::parse(events[0].payload);
  auto sync = nlohmann::json::parse(events[1].payload);
  EXPECT_EQ(sync["cursorShape"], "text");
  EXPECT_EQ(sync["imageId"], image["imageId"]);
  EXPECT_EQ(sync["actorControllerId"], "host");

  f.machine().set_cursor_shape(win::CursorShape::SizeNwse);
  EXPECT_EQ(sync_of_pass()["cursorShape"], "nwse-resize");

  // A custom handle matches no named shape, so the sync says "default" and the picture itself has
  // to travel as a new image.
  f.machine().set_cursor_handle(animated(1));
  events = pass();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "remote-control-cursor-image");
  EXPECT_EQ(nlohmann::json::parse(events[1].payload)["cursorShape"], "default");
}

TEST_F(CursorSync, ImagesTravelOnceAndSyncsRepeatAfter450Ms) {
  auto events = pass();
  ASSERT_EQ(events.size(), 2u);  // the image first, then the sync naming it
  const std::string id = nlohmann::json::parse(events[0].payload)["imageId"];
  EXPECT_EQ(nlohmann::json::parse(events[1].payload)["imageId"], id);

  // The interval runs from the last sync sent. The silent pass at 449 ms does not restart it, so
  // one more millisecond is enough.
  f.advance_ms(449);
  EXPECT_TRUE(pass().empty());
  f.advance_ms(1);
  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, f.emitted()[1].payload);  // identical content
  // A still cursor is captured again after a second: the same picture is not sent again.
  f.advance_ms(1000);
  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "remote-control-cursor-sync");
}

TEST_F(CursorSync, AnimatedCursorStepsAtMostEvery75Ms) {
  f.machine().set_cursor_handle(animated(3));
  auto events = pass();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> ids{nlohmann::json::parse(events[0].payload)["imageId"]};
  // The passes come 74, 149, 224 and 299 ms after the first one. Each interval of 75 ms allows one
  // step, and the changed image id sends a sync long before the 450 ms repeat is due.
  f.advance_ms(74);
  EXPECT_TRUE(pass().empty());
  for (int step = 1; step <= 2; ++step) {
    f.advance_ms(75);
    events = pass();
    ASSERT_EQ(events.size(), 2u) << step;
    EXPECT_EQ(events[0].event, "remote-control-cursor-image");
    ids.push_back(nlohmann::json::parse(events[0].payload)["imageId"]);
    EXPECT_EQ(nlohmann::json::parse(events[1].payload)["imageId"], ids.back());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  // Back at the first frame: only the sync, its image was sent already.
  f.advance_ms(75);
  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].payload)["imageId"], ids[0]);
}

TEST_F(CursorSync, BusyHostIsTheActorAndTheVideoFlagIsPassedOn) {
  {
    auto guard = f.host().state.lock();
    (*guard)->actor_controller_id = "peer:cam";
  }
  EXPECT_EQ(sync_of_pass()["actorControllerId"], "peer:cam");
  memory = {};
  // The peer set above is still in the state, so this pass shows that a busy host takes its place
  // as the actor.
  auto events = pass(true);
  auto sync = nlohmann::json::parse(events.back().payload);
  EXPECT_EQ(sync["actorControllerId"], "host");
  EXPECT_EQ(sync["hostBusy"], true);
  EXPECT_EQ(sync["embeddedInVideo"], false);
  f.stream_sessions(true);
  memory = {};
  EXPECT_EQ(sync_of_pass()["embeddedInVideo"], true);
}

TEST_F(CursorSync, NoStreamedSourceOrNoPositionSendsNothing) {
  f.machine().faults().fail(win::Call::GetCursorPos, win::kErrorAccessDenied);
  EXPECT_TRUE(pass().empty());
  // The fixture's own session has a usable source, so the pass above failed on the position alone;
  // this one has a source id of a kind that is neither screen nor window.
  f.set_session("s1", "unknown:1");
  EXPECT_TRUE(pass().empty());
}

TEST_F(CursorSync, InactiveSyncHasFixedContent) {
  emit_inactive_cursor_sync(f.host());
  // The payload is compared as text, which fixes key order and number format too. embeddedInVideo
  // is true here although the constructor switched the sessions' flag off: the content does not
  // follow the sessions.
  EXPECT_EQ(f.emitted().back().payload,
            R"({"sessionId":"","active":false,"visible":false,"x":0.0,"y":0.0,"cursorShape":"default",)"
            R"("imageId":"","mouseLocked":false,"hostBusy":false,"elevationBlocked":false,)"
            R"("actorControllerId":"","embeddedInVideo":true})");
}

TEST_F(CursorSync, SentIdsAreBoundedByEvictingTheOldest) {
  std::vector<CursorImage> frame(1);
  // Five ids more than the limit are added, so id0 to id4 have to go and id5 becomes the oldest
  // one kept.
  for (std::size_t i = 0; i < kMaxSentImageIds + 5; ++i) {
    frame[0].image_id = "id" + std::to_string(i);
    // A millisecond between entries gives each id its own time, which makes "oldest" unambiguous.
    f.advance_ms(1);
    auto [id, first] = cache_cursor_image(f.host(), 0, frame);
    EXPECT_TRUE(first.has_value());
  }
  auto guard = f.host().state.lock();
  EXPECT_EQ((*guard)->sent_image_ids.size(), kMaxSentImageIds);
  EXPECT_FALSE((*guard)->sent_image_ids.contains("id4"));
  EXPECT_TRUE((*guard)->sent_image_ids.contains("id5"));
}

}  // namespace
}  // namespace pexolan::remote_control
