// The route table and the frame sender on a real capture session (its frames real
// x264 H.264 from a test capture backend, through the session's pacer), with the
// sender's writes recorded instead of sent.
#include "fixtures.h"
#include "native_video/native_rtc.h"

#include "common/runtime.h"
#include "h264_capture_backend.h"
#include "platform/win/machine/machine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace pexolan::native_video {
namespace {

using namespace std::chrono_literals;

using pexolan::testing::eventually;

// Builds a route from just the fields these tests read back or feed to the table and sender.
// Routes given the same cell share one encoder bitrate, so a rebalance over any of them writes
// where the others see it.
std::shared_ptr<NativeRoute> bare_route(std::string session, std::string token, std::uint32_t budget, std::uint32_t cap,
                                        std::shared_ptr<std::atomic<std::uint32_t>> cell) {
  auto r = std::make_shared<NativeRoute>();
  r->session_id = std::move(session);
  r->feedback_token = std::move(token);
  r->budget = budget;
  r->cap = cap;
  r->encoder_bitrate = std::move(cell);
  return r;
}

class TableTest : public ::testing::Test {
 protected:
  // Asks may_insert and inserts under one setup lock, so the answer still holds when the insert
  // happens. The checks are EXPECT because the plain return inside ASSERT does not compile in a
  // coroutine.
  void add(const std::string& id, std::shared_ptr<NativeRoute> route) {
    // The coroutine reads id and route through the temporary lambda. That works because block_on
    // returns only when the coroutine has ended; spawning this same expression would leave it with
    // dangling captures.
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto setup = co_await table.lock_for_setup();
      EXPECT_TRUE(setup.may_insert(id));
      setup.insert(id, route);
    }());
  }
  Runtime runtime{2, 2};
  NativeRouteTable table{runtime};
  // Starts at a value that no route here has as budget or cap, so an untouched cell can be told
  // from a rewritten one.
  std::shared_ptr<std::atomic<std::uint32_t>> cell = std::make_shared<std::atomic<std::uint32_t>>(15000000);
};

// A route counts with the smaller of its budget and cap, and the session takes the smallest of
// those: a gives min(8000000, 6000000) = 6000000, b gives min(3000000, 5000000) = 3000000, so the
// cell gets 3000000.
TEST_F(TableTest, SlowestRouteSetsTheEncoderBitrate) {
  auto a = bare_route("s", "t", 8000000, 6000000, cell);
  auto b = bare_route("s", "t", 3000000, 5000000, cell);
  add("a", a);
  add("b", b);
  runtime.block_on(table.rebalance_session_bitrate("s", "t"));
  EXPECT_EQ(cell->load(), 3000000u);
  // Another token or session leaves this cell alone.
  auto other = std::make_shared<std::atomic<std::uint32_t>>(15000000);
  // These two share neither the full session and token pair nor the cell with a and b. That other
  // still reads 15000000 afterwards also shows that inserting a route does not write a bitrate by
  // itself.
  add("c", bare_route("s", "other", 200000, 200000, other));
  add("d", bare_route("s2", "t", 150000, 150000, other));
  runtime.block_on(table.rebalance_session_bitrate("s", "t"));
  EXPECT_EQ(cell->load(), 3000000u);
  EXPECT_EQ(other->load(), 15000000u);
  // With no matching route there is no minimum to take; the call just has to come back.
  runtime.block_on(table.rebalance_session_bitrate("nobody", "t"));
  // Closing one of two routes leaves the other's min; the last one leaves its budget.
  EXPECT_TRUE(runtime.block_on(table.close_native_route("b", "t")));
  EXPECT_FALSE(b->active->load());
  EXPECT_EQ(cell->load(), 6000000u);
  // When the last route goes, the cell gets a's budget of 8000000 and not its cap of 6000000, so a
  // cap lowered for one viewer does not outlive that viewer.
  EXPECT_TRUE(runtime.block_on(table.close_native_route("a", "t")));
  EXPECT_EQ(cell->load(), 8000000u);
}

// Lookup and close treat an absent route differently: lookup fails, while close succeeds, so
// closing twice or closing an id that was never there does no harm. A wrong token is an error for
// both.
TEST_F(TableTest, LookupAndCloseByIdAndToken) {
  auto a = bare_route("s", "t", 8000000, 6000000, cell);
  add("a", a);
  EXPECT_EQ(runtime.block_on(table.lookup_native_route("a", "x")).error().text(), "Native route token mismatch");
  EXPECT_EQ(runtime.block_on(table.close_native_route("a", "x")).error().text(), "Native route token mismatch");
  // The refused close must leave the route running.
  EXPECT_TRUE(a->active->load());
  EXPECT_EQ(*runtime.block_on(table.lookup_native_route("a", "t")), a);
  EXPECT_TRUE(runtime.block_on(table.close_native_route("never", "t")));
  EXPECT_TRUE(runtime.block_on(table.close_native_route("a", "t")));
  EXPECT_TRUE(runtime.block_on(table.close_native_route("a", "t")));
  EXPECT_EQ(runtime.block_on(table.lookup_native_route("a", "t")).error().text(), "Native route no longer exists");
  EXPECT_EQ(runtime.block_on(table.route_count()), 0u);
}

TEST_F(TableTest, HoldsAtMost128Routes) {
  for (int i = 0; i < 128; ++i) add("r" + std::to_string(i), bare_route("s", "t", 1000000, 1000000, cell));
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto setup = co_await table.lock_for_setup();
    EXPECT_FALSE(setup.may_insert("r999"));
    // r5 is already in the table. With the table full, a known id is refused just like a new one,
    // so it gives no way to replace a route.
    EXPECT_FALSE(setup.may_insert("r5"));
  }());
  EXPECT_EQ(runtime.block_on(table.route_count()), 128u);
}

// The command sets the budget outright but only pulls the cap down: the new cap is the smaller of
// the old cap and the requested bitrate.
TEST_F(TableTest, BitrateCommandLowersButNeverRaisesTheCap) {
  auto a = bare_route("s", "t", 8000000, 6000000, cell);
  add("a", a);
  EXPECT_EQ(runtime.block_on(set_native_video_bitrate(table, "a", "t", 99999)).error().text(), "Invalid bitrate");
  // The id is unknown as well, yet the bitrate error wins, so the range is checked before the
  // lookup. The next call uses 100000, the lowest allowed value, and gets as far as the lookup.
  EXPECT_EQ(runtime.block_on(set_native_video_bitrate(table, "zz", "t", 50000001)).error().text(), "Invalid bitrate");
  EXPECT_EQ(runtime.block_on(set_native_video_bitrate(table, "zz", "t", 100000)).error().text(),
            "Native route no longer exists");
  EXPECT_TRUE(runtime.block_on(set_native_video_bitrate(table, "a", "t", 2000000)));
  EXPECT_EQ(a->budget.load(), 2000000u);
  EXPECT_EQ(a->cap.load(), 2000000u);
  EXPECT_EQ(cell->load(), 2000000u);
  // The budget returns to 8000000 but the cap stays at 2000000, so the encoder stays at
  // min(8000000, 2000000) = 2000000.
  EXPECT_TRUE(runtime.block_on(set_native_video_bitrate(table, "a", "t", 8000000)));
  EXPECT_EQ(a->budget.load(), 8000000u);
  EXPECT_EQ(a->cap.load(), 2000000u);
  EXPECT_EQ(cell->load(), 2000000u);
  // Size limits come before the lookup.
  EXPECT_EQ(runtime.block_on(answer_native_video(table, "zz", "t", std::string(131073, 'v'))).error().text(),
            "Answer too large");
  EXPECT_EQ(runtime.block_on(answer_native_video(table, "zz", "t", std::string(131072, 'v'))).error().text(),
            "Native route no longer exists");
  // The route and token are valid here, so only the size can be the reason for the refusal.
  // Neither candidate counter moves for it.
  IceCandidateInit big{std::string(4097, 'c'), std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(runtime.block_on(add_native_video_ice(table, "a", "t", big)).error().text(), "Candidate too large");
  EXPECT_EQ(a->candidate_errors.load() + a->applied_candidates.load(), 0u);
}

// ---- the frame sender -------------------------------------------------------------------

struct Recorded {
  // Guards the three vectors, which the sender fills from runtime threads while the test reads
  // them. The counters are atomics so that tests can poll them without the lock.
  std::mutex mutex;
  std::vector<rtc::RtpHeader> headers;
  std::vector<std::size_t> sizes;
  std::vector<std::string> signals;
  std::atomic<int> refreshes{0};
  std::atomic<int> closes{0};
};

// Frames ordered from the backend pass through the capture session and its channel to a sender
// running on the runtime. The sender's callbacks either record what it does or answer from flags
// the test sets, and the tests wait on the route's counters to know how far it has got.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture::StartCaptureArgs start;
    start.session_id = "sender-session";
    start.source_id = "screen:0";
    start.feedback_token = "tok";
    ASSERT_TRUE(capture::start_capture_session(*table, std::move(start)));
    auto sub = capture::subscribe_capture_session(*table, "sender-session", "tok");
    ASSERT_TRUE(sub) << sub.error().text();
    feedback = sub->session->feedback;
    // An aliasing shared_ptr: it points at the session's encoder_bitrate member but shares
    // ownership of the whole session, so the cell stays valid for as long as the route holds it.
    route = bare_route("sender-session", "tok", 8000000, 6000000,
                       std::shared_ptr<std::atomic<std::uint32_t>>(sub->session, &sub->session->encoder_bitrate));
    // Only the receiver is moved out of sub. Its session is still read in this line and captured
    // by the refresh callback below.
    FrameSenderArgs args{"r1", std::move(sub->receiver), sub->session->running_flag(), sub->session->feedback, route, {}};
    args.io.connection_state = [this] {
      if (connected.load()) return rtc::ConnectionState::Connected;
      frames_while_connecting.fetch_add(1);  // asked once per frame read
      return rtc::ConnectionState::Connecting;
    };
    // The recorded size is that of the payload alone; the RTP header is kept separately.
    args.io.write = [this](const rtc::RtpHeader& h, std::span<const std::uint8_t> p) -> Result<void> {
      std::lock_guard lock(rec.mutex);
      rec.headers.push_back(h);
      rec.sizes.push_back(p.size());
      return ok();
    };
    // Counts the request and then passes it to the real session, so a test can follow it to the
    // capture thread. The session is captured by value because sub ends with SetUp.
    args.io.request_refresh = [this, session = sub->session] {
      rec.refreshes.fetch_add(1);
      capture::request_capture_refresh(*session);
    };
    args.io.emit_signal = [this](const OrderedJson& s) {
      std::lock_guard lock(rec.mutex);
      rec.signals.push_back(s.dump());
    };
    // There is no route table in this fixture, so the callback clears active itself. It does so
    // before counting, so a test that has seen the count also sees the route inactive.
    args.io.close_route = [this]() -> asio::awaitable<void> {
      route->active->store(false);
      rec.closes.fetch_add(1);
      co_return;
    };
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine frame. It can therefore run on after the temporary lambda is gone.
    runtime.spawn([](FrameSenderArgs a, std::atomic<bool>* ended) -> asio::awaitable<void> {
      co_await run_native_frame_sender(std::move(a));
      // Set only once the sender has returned. This shows its end even when it never calls the
      // close callback.
      ended->store(true);
    }(std::move(args), &sender_ended));
  }
  void TearDown() override {
    if (route) route->active->store(false);
    (void)capture::stop_native_screen_capture(*table);
    eventually([&] { return ended(); }, 3s);
  }
  bool ended() { return rec.closes.load() > 0 || !route->active->load(); }

  // Reads the same feedback object that the sender was given, so stamps made from it are on the
  // clock by which the sender judges lateness.
  std::uint64_t capture_now_us() const { return feedback->elapsed_us(); }
  // A frame stamped with the capture clock's present (so it is on time) unless told otherwise.
  void frame(bool key, std::uint32_t seq, std::size_t filler = 0, std::uint32_t w = 640, std::uint32_t h = 360,
             std::optional<std::uint64_t> ts = std::nullopt) {
    backend.order({key, seq, w, h, ts, filler});
  }
  // The session's frame channel itself, for what no capture thread sends.
  void publish(capture::FrameChannelMessage message) {
    // A failed ASSERT here returns from publish only; the calling test runs on with the failure
    // recorded.
    auto sessions = table->lock();
    ASSERT_TRUE(sessions);
    (**sessions).at("sender-session").frame_channel.send(std::move(message));
  }
  // Waits until both totals match at once, which shows that the frames ordered so far have been
  // handled. A dropped duplicate moves neither total, so it cannot be waited for this way.
  bool counted(std::uint64_t frames, std::uint64_t gaps) {
    return eventually([&] { return route->frames.load() == frames && route->gaps.load() == gaps; });
  }

  // The order of these members matters: the table's initializer runs during construction and
  // already uses the backend and the machine, so both must be declared above it.
  testing::H264CaptureBackend backend;
  std::shared_ptr<win::Machine> machine = std::make_shared<win::Machine>();
  std::unique_ptr<capture::CaptureSessionTable> table = [this] {
    capture::CaptureSessionTableOptions options;
    options.machine = machine;
    options.backends = backend.backends();
    options.preferred_bridge_port = 0;
    return std::make_unique<capture::CaptureSessionTable>(std::move(options));
  }();
  std::shared_ptr<const capture::CaptureFeedback> feedback;
  std::shared_ptr<NativeRoute> route;
  std::atomic<bool> connected{true};
  std::atomic<int> frames_while_connecting{0};
  std::atomic<bool> sender_ended{false};
  Recorded rec;
  Runtime runtime{2, 2};  // last: its tasks end before the rest goes
};

// Each frame ends up as sent (frames), as a gap, or, if its number repeats the last one, in
// neither. After a break, predicted frames stay gaps until a keyframe arrives, and that keyframe
// may carry any new number.
TEST_F(SenderTest, GatesPredictedFramesAfterBreaksUntilAKeyframe) {
  frame(false, 1);  // before any keyframe
  frame(false, 2);
  ASSERT_TRUE(counted(0, 2));
  // Only a lower bound: the test does not rely on one request for each gap.
  EXPECT_GE(rec.refreshes.load(), 1);
  // The request reached the capture thread as its refresh-now message.
  EXPECT_TRUE(eventually([&] { return backend.refresh_messages() >= 1; }));
  frame(true, 7);
  frame(false, 8);
  frame(false, 8);  // duplicate: dropped silently
  frame(false, 9);
  ASSERT_TRUE(counted(3, 2));
  frame(false, 11);  // a gap
  ASSERT_TRUE(counted(3, 3));
  frame(true, 12);
  frame(false, 13, 2000, 1280, 720);  // new size, predicted
  ASSERT_TRUE(counted(4, 4));
  frame(true, 14, 2000, 1280, 720);  // new size, keyframe
  frame(false, 4294967295u, 100, 1280, 720);  // a break
  // The number is compared with the last frame read, even though that one was a gap. So this
  // keyframe is dropped as a repeat and does not end the wait for a keyframe.
  frame(true, 4294967295u, 100, 1280, 720);   // duplicate of the break frame: dropped
  ASSERT_TRUE(counted(5, 5));
  // The keyframes sent are 7, 12 and 14.
  EXPECT_EQ(route->keyframes.load(), 3u);
  // One-byte ticks and text messages change nothing.
  const std::uint8_t tick = capture::kRepeatTickByte;
  publish(capture::FrameChannelMessage::binary(std::span<const std::uint8_t>(&tick, 1)));
  publish(capture::FrameChannelMessage::text(R"({"type":"x"})"));
  frame(true, 20);
  // Accepted as the direct successor of 20, which brings the total to 7 sent. The tick and the
  // text message have neither used up a number nor added a gap.
  frame(false, 21);
  ASSERT_TRUE(counted(7, 5));
  EXPECT_FALSE(ended());
}

// The successor is computed modulo 2^32, so 0 directly follows 4294967295 and needs no new
// keyframe.
TEST_F(SenderTest, WrapOfTheFrameSequenceIsNoBreak) {
  frame(true, 4294967295u);
  frame(false, 0);
  ASSERT_TRUE(counted(2, 0));
}

TEST_F(SenderTest, RtpPacketsOfAFrame) {
  // Both stamps are built from one reading, so their distance is exactly 33333 us however long the
  // test takes between the two orders.
  const std::uint64_t base = capture_now_us();
  frame(true, 1, 5000, 640, 360, base);
  frame(false, 2, 10, 640, 360, base + 33333);
  // Waits for the sum and not for two sent frames: if a slow machine makes one late, the wait
  // still ends and the next check reports the gap.
  ASSERT_TRUE(eventually([&] { return route->frames.load() + route->gaps.load() == 2; }));
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(route->frames.load(), 2u) << "gaps " << route->gaps.load();
  ASSERT_GE(rec.headers.size(), 6u);  // 5 FU-A fragments and one single unit
  const std::uint32_t first_ts = rec.headers.front().timestamp;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < rec.headers.size(); ++i) {
    const auto& h = rec.headers[i];
    // Packets of one frame share a timestamp, so a change of timestamp marks the frame border. The
    // marker bit belongs on the last packet before it, the single header extension on the first
    // one after it.
    const bool last_of_frame = i + 1 == rec.headers.size() || rec.headers[i + 1].timestamp != h.timestamp;
    const bool first_of_frame = i == 0 || rec.headers[i - 1].timestamp != h.timestamp;
    EXPECT_EQ(h.marker, last_of_frame) << i;
    EXPECT_EQ(h.extensions.size(), first_of_frame ? 1u : 0u) << i;
    EXPECT_EQ(h.payload_type, 102);
    EXPECT_EQ(h.ssrc, 0u);
    if (i > 0) {
      // The cast makes the expected number wrap as the 16-bit field does, from 65535 to 0,
      // wherever the sequence starts.
      EXPECT_EQ(h.sequence, static_cast<std::uint16_t>(rec.headers[i - 1].sequence + 1));
    }
    EXPECT_LE(rec.sizes[i], 1188u);
    bytes += rec.sizes[i];
  }
  // 33333 us on the 90 kHz RTP clock is 2999.97 ticks, cut down to 2999.
  EXPECT_EQ(rec.headers.back().timestamp, first_ts + 2999);
  // The route's byte count covers payloads only, without RTP headers.
  EXPECT_EQ(route->bytes.load(), bytes);
}

TEST_F(SenderTest, NothingIsSentWhileNotConnectedAndTheFirstAfterIsAKeyframe) {
  connected = false;
  frame(true, 1);
  frame(false, 2);
  // The state is asked for once per frame, so two calls mean that both frames were read. Without
  // this wait, connected could flip while one is still queued and that frame would be sent.
  ASSERT_TRUE(eventually([&] { return frames_while_connecting.load() == 2; }));
  EXPECT_EQ(route->frames.load() + route->gaps.load(), 0u);
  connected = true;
  // Follows 2 without a break in the numbers, but the viewer never got keyframe 1, so it counts as
  // a gap. Only keyframe 4 goes out.
  frame(false, 3);
  frame(true, 4);
  ASSERT_TRUE(counted(1, 1));
  EXPECT_EQ(route->keyframes.load(), 1u);
}

TEST_F(SenderTest, LateFramesCountAsGaps) {
  // Lets the capture clock pass 150 ms so that a stamp of 0 is certainly beyond the 100 ms limit.
  // On a fresh session, 0 could still be on time.
  ASSERT_TRUE(eventually([&] { return capture_now_us() > 150000; }));
  frame(true, 1, 100, 640, 360, 0);  // older than 100 ms
  ASSERT_TRUE(counted(0, 1));
  frame(true, 2);
  ASSERT_TRUE(counted(1, 1));
}

// The first small keyframe shows that the route works at this rate. Then three large frames in a
// row miss their deadline, and the third failure ends the route.
TEST_F(SenderTest, FramesThatMissTheirDeadlineEndTheRoute) {
  route->encoder_bitrate->store(100000);  // paced at 50 Mbit/s: 1 MB needs about 160 ms
  frame(true, 1);
  ASSERT_TRUE(counted(1, 0));
  // Keyframes (a failed frame makes predicted ones wait for one): 3 MB needs about 480 ms.
  // Stamped ahead of the capture clock, so the time the failures take makes none late.
  const std::uint64_t now_us = capture_now_us();
  // Frames 2, 3 and 4 are stamped 600, 1200 and 1800 ms ahead, which leaves more than the 480 ms
  // each would need.
  for (std::uint32_t s = 2; s <= 4; ++s) frame(true, s, 3000000, 640, 360, now_us + (s - 1) * 600000);
  ASSERT_TRUE(eventually([&] { return rec.closes.load() == 1; }));
  EXPECT_GE(rec.refreshes.load(), 3);
  std::lock_guard lock(rec.mutex);
  // The wait above ends on the close count, so the sender has to emit its signal before it calls
  // close_route.
  ASSERT_EQ(rec.signals.size(), 1u);
  EXPECT_EQ(rec.signals[0], R"({"id":"r1","kind":"failed","candidate":null,"reason":"Native capture ended or selected generic fallback"})");
}

TEST_F(SenderTest, AJpegFrameEndsTheRouteWithOneSignal) {
  // Starts with FF D8, the JPEG start-of-image marker. A single such message is enough to end the
  // route; there is no count of failures as with missed deadlines.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F'};
  publish(capture::FrameChannelMessage::binary(jpeg));
  ASSERT_TRUE(eventually([&] { return rec.closes.load() == 1; }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.signals.size(), 1u);
}

// Whoever clears active has already dealt with the closing, so the sender just returns, without a
// signal and without calling close_route.
TEST_F(SenderTest, ARouteClosedElsewhereEndsWithoutASignal) {
  route->active->store(false);
  frame(true, 1);
  // The sender sees it on this frame, or at the latest after its one-second receive wait.
  ASSERT_TRUE(eventually([&] { return sender_ended.load(); }));
  EXPECT_EQ(rec.closes.load(), 0);
  std::lock_guard lock(rec.mutex);
  EXPECT_TRUE(rec.signals.empty());
}

// ---- RTCP feedback loop ------------------------------------------------------------------

TEST(RtcpLoopTest, KeyframeRequestsAreSpacedAndCapChangesRebalance) {
  Runtime runtime{2, 2};
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto route = bare_route("s", "t", 8000000, 6000000, cell);
  auto [tx, rx] = broadcast::channel<std::vector<rtc::RtcpPacket>>(16);
  auto reader = std::make_shared<broadcast::Receiver<std::vector<rtc::RtcpPacket>>>(std::move(rx));
  std::atomic<int> refreshes{0}, rebalances{0};
  std::atomic<int> reads{0};  // a read asked for is the previous batch fully handled
  // The loop's time moves only through advance, so the one-second limit can be tested to the
  // millisecond without sleeping.
  auto clock = std::make_shared<win::ManualClock>();
  RtcpLoopIo io;
  io.clock = clock;
  io.read = [reader, &reads]() -> asio::awaitable<Result<std::vector<rtc::RtcpPacket>>> {
    // Counted before the wait for data: when the count reaches n + 1, the loop has finished batch
    // n and the test can check its effects.
    reads.fetch_add(1);
    auto got = co_await async_recv(*reader);
    if (auto* m = std::get_if<broadcast::Message<std::vector<rtc::RtcpPacket>>>(&got)) co_return **m;
    // Anything but a message, such as the closed channel at the end of the test, becomes an error,
    // and that is what makes the loop return.
    co_return fail("stopped");
  };
  io.request_refresh = [&] { refreshes.fetch_add(1); };
  io.rebalance = [&]() -> asio::awaitable<void> {
    rebalances.fetch_add(1);
    co_return;
  };
  std::atomic<bool> done{false};
  // The coroutine reaches route, io and done through this lambda, so it is a named local that has
  // to live until the loop is done.
  auto loop = [&]() -> asio::awaitable<void> {
    co_await run_rtcp_feedback_loop(route, io);
    done = true;
  };
  runtime.spawn(loop());
  ASSERT_TRUE(eventually([&] { return reads.load() == 1; }));
  // Two kinds of keyframe request in one batch lead to one refresh.
  tx.send({rtc::PictureLossIndication{1, 2}, rtc::FullIntraRequest{1, {2}}});
  ASSERT_TRUE(eventually([&] { return reads.load() == 2; }));
  EXPECT_EQ(refreshes.load(), 1);
  // Reports within a second of the start (or of the last one used) are left unused.
  const rtc::ReceiverReport lossy{1, {rtc::ReportBlock{2, 20, 0, 0, 0, 0, 0}}};
  tx.send({lossy});
  ASSERT_TRUE(eventually([&] { return reads.load() == 3; }));
  clock->advance(999ms);
  tx.send({lossy});
  ASSERT_TRUE(eventually([&] { return reads.load() == 4; }));
  EXPECT_EQ(route->cap.load(), 6000000u);
  EXPECT_EQ(rebalances.load(), 0);
  // Completes the full second since the start. The next report is used: a loss of 20/256, about
  // 7.8 %, cuts the cap to 6000000 * 0.8 = 4800000 and asks for one rebalance. The keyframe
  // request beside it is far enough from the first to be passed on too.
  clock->advance(1ms);
  tx.send({rtc::PictureLossIndication{1, 2}, lossy});
  ASSERT_TRUE(eventually([&] { return reads.load() == 5; }));
  EXPECT_EQ(rebalances.load(), 1);
  EXPECT_EQ(route->cap.load(), 4800000u);
  EXPECT_EQ(refreshes.load(), 2);
  { auto closing = std::move(tx); }
  // Moving tx into a scope that ends destroys the sender; the pending read then fails and the loop
  // returns.
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace pexolan::native_video
