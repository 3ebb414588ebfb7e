// The GPU frame path with the real encoders (the NVENC driver stand-in over x264,
// TurboJPEG): output sizes, the pacing gate and the frame it holds back, the encoder
// choice and its give-up to JPEG, readback failures, still refreshes, and the exact
// log lines.
#include "capture/screen_sources_frame.h"
#include "capture/screen_sources_resize.h"
#include "capture/video_frame_pool.h"
#include "platform/win/machine/clock.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/media/nvenc_driver.h"
#include "frame_messages.h"
#include "session_log_lines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pexolan::capture {
namespace {

using namespace std::chrono_literals;
using testing::SessionLogLines;

// Follows a source size through both steps: first the output size, then the size the GPU scales to
// within it.
TEST(FrameSizes, OutputAndGpuTargets) {
  struct Case {
    // The source size, then the size the viewer asked for, where 0 x 0 sets no limit. The level
    // shrinks the result: level 1 turns 1280 x 720 into 1088 x 612 (85 percent), and level 2 turns
    // 1920 x 1080 into 1344 x 756 (70 percent).
    std::uint32_t w, h, rw, rh;
    std::uint8_t level;
    std::uint32_t out_w, out_h;
    std::uint32_t hw_w, hw_h;      // GPU target with hardware encoding
    std::uint32_t jpeg_w, jpeg_h;  // GPU target for JPEG
  };
  // The GPU target keeps the source's proportions inside the output. For 1921 x 1081 in 1920 x
  // 1080 the height decides: 1921 * 1080 / 1081 is 1919.2, so JPEG gets 1919 and hardware encoding
  // the even 1918. The 1 x 1 row shows that rounding down to even must not reach zero.
  const Case cases[] = {
      {1921, 1081, 0, 0, 0, 1920, 1080, 1918, 1080, 1919, 1080},
      {1366, 768, 0, 0, 2, 956, 536, 952, 536, 953, 536},
      {2560, 1440, 1280, 720, 1, 1088, 612, 1088, 612, 1088, 612},
      {1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1},
      {1920, 1080, 0, 0, 0, 1920, 1080, 1920, 1080, 1920, 1080},
      {3840, 2160, 1920, 1080, 2, 1344, 756, 1344, 756, 1344, 756},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " level " << int(c.level));
    std::uint32_t ow = 0, oh = 0;
    frame_output_size(c.w, c.h, c.rw, c.rh, c.level, ow, oh);
    EXPECT_EQ(ow, c.out_w);
    EXPECT_EQ(oh, c.out_h);
    std::uint32_t tw = 0, th = 0;
    gpu_scale_target(c.w, c.h, ow, oh, true, tw, th);
    EXPECT_EQ(tw, c.hw_w);
    EXPECT_EQ(th, c.hw_h);
    gpu_scale_target(c.w, c.h, ow, oh, false, tw, th);
    EXPECT_EQ(tw, c.jpeg_w);
    EXPECT_EQ(th, c.jpeg_h);
  }
}

// Plays the part of the capture thread: tests hand in textures themselves, move a manual clock,
// and read what arrives at the receiving end of the frame channel.
class FramePath : public ::testing::Test {
 protected:
  FramePath() {
    auto created =
        win::d3d11_create_device(*graphics_, nullptr, win::DriverType::Hardware, win::kCreateDeviceBgraSupport, {});
    device_ = created->device;
    context_ = created->context;
    // The channel is made once and outlives remake_session, so receiver_ goes on hearing sessions
    // made later.
    auto [tx, rx] = broadcast::channel<FrameChannelMessage>(64);
    receiver_.emplace(std::move(rx));
    setup_.session_id = "s1";
    setup_.clock = clock_;
    setup_.feedback_token = "tok";
    setup_.wishes = {true, true};
    // With legacy pacing the frames reach the channel directly, where drain() finds them. Tests
    // that turn it off have frames waiting in the pacer's queue instead.
    setup_.legacy_pacing = true;
    // Must follow the settings above, since the session is built from setup_ as it stands at this
    // moment.
    remake_session();
    ctx_.frame_sender = std::move(tx);
  }

  // The number n selects the picture, so a test can later tell which frame it got by comparing the
  // decoded result with moving_frame of the same n.
  std::shared_ptr<win::Texture2D> texture(std::uint32_t w, std::uint32_t h, std::uint32_t n = 1) {
    win::TextureDesc d;
    d.width = w;
    d.height = h;
    d.bind_flags = win::kBindShaderResource | win::kBindRenderTarget;
    return *device_->create_texture_2d(d, testing::moving_frame(w, h, n));
  }
  // A new session of `setup_` (its settings are fixed once it is made).
  void remake_session() {
    // Call this before handler(), so that the handler is made for the new session. The statistics
    // start afresh, and the bitrate belongs to the session, so it has to be stored again.
    ctx_.session = std::make_shared<CaptureSessionState>(setup_);
    ctx_.session->encoder_bitrate.store(4'000'000);
  }
  FrameHandler handler() {
    // The 60 is the frame rate that appears as fps=60 in the expected log lines.
    auto h = create_frame_handler(ctx_, 60, 90);
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  // Hands a frame over after the frame interval has passed.
  Result<void> frame(FrameHandler& h, win::Texture2D& t) {
    // At 60 frames per second the interval is 16.7 ms, so 17 ms is just enough for the pacing gate
    // to let the frame in.
    clock_->advance(17ms);
    return handle_captured_frame(h, *device_, *context_, t, t.desc().width, t.desc().height);
  }
  std::vector<FrameChannelMessage> drain() { return testing::drain_frames(*receiver_); }

  std::shared_ptr<win::GraphicsMachine> graphics_ = win::GraphicsMachine::standard();
  std::shared_ptr<win::ManualClock> clock_ = std::make_shared<win::ManualClock>();
  std::shared_ptr<win::Device> device_;
  std::shared_ptr<win::DeviceContext> context_;
  std::optional<FrameReceiver> receiver_;
  CaptureSessionSetup setup_;
  CaptureThreadContext ctx_;
};

// Calls handle_captured_frame directly because frame() would move the clock past the interval, and
// the second frame has to come too soon.
TEST_F(FramePath, NvencPacketsDecodeToThePictureAndTheSecondFrameOfAMillisecondIsGated) {
  SessionLogLines log;
  FrameHandler h = handler();
  EXPECT_EQ(ctx_.session->stats->capture_backend.load(), kBackendWgc);
  auto t = texture(320, 180);
  ASSERT_TRUE(handle_captured_frame(h, *device_, *context_, *t, 320, 180));
  clock_->advance(1ms);
  ASSERT_TRUE(handle_captured_frame(h, *device_, *context_, *t, 320, 180));
  EXPECT_EQ(ctx_.session->stats->gated.load(), 1u);
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 1u);
  // An encoded frame fills the budget for still refreshes, and the frame that was turned away must
  // not use any of it.
  EXPECT_EQ(h.budget, kStillRefreshBudget);
  EXPECT_FALSE(ctx_.session->refresh_requested.load());

  auto messages = drain();
  ASSERT_EQ(messages.size(), 1u);
  auto packet = read_video_frame_packet(messages[0].bytes);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->keyframe);
  EXPECT_EQ(packet->width, 320u);
  EXPECT_EQ(packet->sequence, 1u);
  // Only the payload goes to ffmpeg. The packet's own header in front of it is not part of the
  // H.264 stream.
  auto decoded = testing::ffmpeg_decode({packet->payload.begin(), packet->payload.end()}, "h264", 320, 180);
  ASSERT_EQ(decoded.frames.size(), 1u) << decoded.error;
  // H.264 loses detail, so the picture is compared by PSNR and not byte for byte.
  EXPECT_GT(testing::psnr_rgb(decoded.frames[0], testing::moving_frame(320, 180, 1)), 30.0);
  EXPECT_TRUE(log.has("[capture.encoder] session=s1 encoder=NVENC/H264 output=320x180 fps=60 elapsed_ms="));
}

// Once the first frames are out, every packet is written into a buffer that an
// earlier frame gave back when its last reader let go.
TEST_F(FramePath, SteadyFramesReuseTheBuffersOfFramesAlreadySent) {
  FrameHandler h = handler();
  for (std::uint32_t n = 1; n <= 40; ++n) {
    auto t = texture(320, 180, n);
    ASSERT_TRUE(frame(h, *t));
    // The messages are dropped at the end of each turn, which lets go of the test's hold on the
    // buffer. Collecting them over the loop would force the pool to make new buffers.
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u) << "frame " << n;
    ASSERT_TRUE(read_video_frame_packet(messages[0].bytes)) << "frame " << n;
  }
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 40u);
  // The frame just sent and the one the still refresh holds are out; the rest came back.
  EXPECT_LE(h.frames->buffers_made(), 3u);
}

TEST(FramePool, BuffersComeBackAfterTheirLastReaderUpToTheKeptNumber) {
  // The pool keeps at most two returned buffers for reuse.
  auto pool = FramePool::make(2);
  std::vector<SharedFrame> out;
  // All three frames are held in out, so no buffer can come back in between and three have to be
  // made.
  for (int i = 0; i < 3; ++i) {
    FrameBytes bytes = pool->take();
    bytes.assign(1000, static_cast<std::uint8_t>(i));
    out.push_back(pool->share(std::move(bytes)));
  }
  EXPECT_EQ(pool->buffers_made(), 3u);
  // A second owner of the first frame. Clearing out then returns just the other two buffers.
  SharedFrame second_reader = out[0];
  out.clear();
  // Two kept (one reader still holds the first); a third buffer would be dropped.
  for (int i = 0; i < 2; ++i) EXPECT_GE(pool->take().capacity(), 1000u);
  EXPECT_EQ(pool->buffers_made(), 3u);
  // The two buffers taken above were never shared, so they did not return to the pool. This take
  // starts with an empty one.
  EXPECT_EQ(pool->take().capacity(), 0u) << "nothing left to reuse";
  // The first frame was filled with zeros. Its last byte is still zero, so its buffer was not
  // handed out while a reader held it.
  EXPECT_EQ((*second_reader)[999], 0);

  // A frame that outlives its pool frees its buffer on its own.
  pool.reset();
  second_reader.reset();
}

TEST_F(FramePath, NvencFailingMidStreamHandsOverToTheWindowsEncoderForGood) {
  SessionLogLines log;
  FrameHandler h = handler();
  auto t = texture(320, 180);
  ASSERT_TRUE(frame(h, *t));
  // The fault hits the second picture. The handler must pass that same picture to the Windows
  // encoder, so three frames in still give three messages out.
  graphics_->nvenc_driver->faults().fail(win::nvenc::Call::EncodePicture, 20);
  ASSERT_TRUE(frame(h, *texture(320, 180, 2)));
  ASSERT_TRUE(frame(h, *texture(320, 180, 3)));
  // Hardware encoding stays allowed, because Media Foundation has taken over and the path has not
  // fallen back to JPEG.
  EXPECT_TRUE(ctx_.session->hardware_encode_allowed.load());
  EXPECT_FALSE(h.encoders->nvenc.has_value());
  EXPECT_EQ(h.encoders->last_kind, EncoderKind::MediaFoundation);
  EXPECT_EQ(graphics_->nvenc_driver->faults().count(win::nvenc::Call::EncodePicture), 2u);  // not tried again
  EXPECT_EQ(log.count("[capture.hardware] NVENC unavailable; trying Windows hardware encoder: Encode GPU image failed"),
            1u);
  EXPECT_TRUE(log.has("[capture.encoder] session=s1 encoder=MediaFoundation/H264 output=320x180 fps=60"));

  auto messages = drain();
  ASSERT_EQ(messages.size(), 3u);
  std::vector<std::uint8_t> stream;
  std::uint32_t sequence = 0;
  // Starts at the second message: the first came from NVENC and belongs to another H.264 stream.
  // What follows must decode without it.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    auto packet = read_video_frame_packet(messages[i].bytes);
    ASSERT_TRUE(packet);
    EXPECT_GT(packet->sequence, sequence);  // one counter across both encoders
    sequence = packet->sequence;
    if (i == 1) {
      EXPECT_TRUE(packet->keyframe);  // a new encoder starts with a keyframe
    }
    stream.insert(stream.end(), packet->payload.begin(), packet->payload.end());
  }
  auto decoded = testing::ffmpeg_decode(stream, "h264", 320, 180);
  ASSERT_EQ(decoded.frames.size(), 2u) << decoded.error;
  // The stream holds pictures 2 and 3, so index 1 is the third frame.
  EXPECT_GT(testing::psnr_rgb(decoded.frames[1], testing::moving_frame(320, 180, 3)), 30.0);
}

TEST_F(FramePath, TwoTimeoutsRetryAndTheThirdGivesTheSameFrameToJpeg) {
  // Without NVENC the Windows encoder is the first choice, so its time-outs are what the handler
  // has to deal with.
  setup_.wishes.nvenc_requested = false;
  remake_session();
  FrameHandler h = handler();
  // Every new transform asks for no input: its first encode times out.
  graphics_->h264_encoders.at(0).second->settings().initial_input_requests = 0;
  SessionLogLines log;
  // The first two time-outs cost their frame and are retried with the next one. The third counts
  // as a failure, and its frame goes on to JPEG at once.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(frame(h, *texture(320, 180, i)));
  EXPECT_TRUE(log.has("[capture.hardware] session=s1 transient hardware encode timeout (1/3) output=320x180 fps=60"));
  EXPECT_TRUE(log.has("transient hardware encode timeout (2/3)"));
  EXPECT_TRUE(log.has("retrying_hw error=hardware input timeout (HRESULT=0x80070102)"));
  // The last attempt is reported as a hardware failure, not as one more transient time-out.
  EXPECT_FALSE(log.has("(3/3)"));
  EXPECT_TRUE(log.has("[capture.hardware] session=s1 hardware encode/init failed output=320x180 fps=60 attempt_ms="));
  EXPECT_TRUE(log.has("fallback=libjpeg-turbo/JPEG error=hardware input timeout (HRESULT=0x80070102)"));
  EXPECT_FALSE(ctx_.session->hardware_encode_allowed.load());
  EXPECT_EQ(ctx_.session->stats->nvenc_fallbacks.load(), 1u);
  EXPECT_FALSE(h.encoders.has_value());
  auto messages = drain();
  ASSERT_EQ(messages.size(), 1u);  // the two retried frames were dropped
  ASSERT_EQ(recognise_frame_message(messages[0]), FrameMessageType::JpegImage);
  auto decoded = testing::ffmpeg_decode(messages[0].bytes, "mjpeg", 320, 180);
  ASSERT_EQ(decoded.frames.size(), 1u) << decoded.error;
  // Matching picture 3 shows that the JPEG was made from the frame whose encode had just failed.
  EXPECT_GT(testing::psnr_rgb(decoded.frames[0], testing::moving_frame(320, 180, 3)), 30.0);
  // Hardware stays off: the next frame is JPEG too, and no encoder is made again.
  ASSERT_TRUE(frame(h, *texture(320, 180, 4)));
  EXPECT_FALSE(h.encoders.has_value());
  // With the hardware encoders gone there is nothing to refresh, so the caller is told to stop
  // asking.
  EXPECT_FALSE(refresh_still_frame(h, *device_));
}

TEST_F(FramePath, WithoutWindowsEncoderAnNvencFailureIsTheError) {
  // With Media Foundation not wanted, no second encoder is tried. The log must carry NVENC's own
  // error, and the frame is still sent, as JPEG.
  setup_.wishes.mf_requested = false;
  remake_session();
  FrameHandler h = handler();
  graphics_->nvenc_driver->faults().fail(win::nvenc::Call::OpenEncodeSessionEx, 3);
  SessionLogLines log;
  ASSERT_TRUE(frame(h, *texture(64, 64)));
  EXPECT_TRUE(log.has("fallback=libjpeg-turbo/JPEG error=Open D3D11 session failed")) << log.text();
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(FramePath, ReadbackFailuresLogAtPowersOfTwoAndTheThirdInARowEndsThePath) {
  // With hardware encoding off, each frame is read back to the CPU, which makes the Map call the
  // one to fail.
  ctx_.session->hardware_encode_allowed.store(false);
  FrameHandler h = handler();
  auto t = texture(64, 48);
  SessionLogLines log;
  // Eight failures and three successes, never more than two failures in a row. A success resets
  // the run of failures but not the total that chooses the log lines, which is why that total
  // reaches 8.
  const std::vector<bool> outcome = {false, false, true, false, false, true, false, false, true, false, false};
  for (bool ok : outcome) {
    if (!ok) device_->faults().fail(win::GpuCall::Map, win::kEOutOfMemory);
    // A single failed readback drops the frame and still reports success, so the capture goes on.
    ASSERT_TRUE(frame(h, *t));
  }
  // Failures 1..8 made; lines at 1, 2, 4 and 8 only.
  EXPECT_EQ(log.count("[capture.readback] session=s1 failures="), 4u);
  for (int n : {1, 2, 4, 8}) EXPECT_TRUE(log.has(fmt::format("failures={} legacy=false error=", n)));
  // The space after the number ends the match, so that a longer number starting with 3 would not
  // count.
  EXPECT_FALSE(log.has("failures=3 "));
  EXPECT_EQ(ctx_.session->stats->images.load(), 3u);

  // The list above ends with two failures, so this one is the third in a row. It is returned as an
  // error, which tells the caller to leave this path.
  device_->faults().fail(win::GpuCall::Map, win::kEOutOfMemory);
  auto third = frame(h, *t);
  ASSERT_FALSE(third);
  EXPECT_TRUE(log.has("reusable GPU readback failed three times; fallback=legacy readback error="));
}

TEST_F(FramePath, OversizedFramesWithoutGpuScalingGoToJpegWithACpuResize) {
  // The viewer asks for half of the 640 x 360 source, so the frame has to be scaled down
  // somewhere.
  ctx_.session->feedback->requested_width.store(320);
  ctx_.session->feedback->requested_height.store(180);
  FrameHandler h = handler();
  // The scaler draws into a render target. When that view cannot be made, the frame keeps its full
  // size on the GPU.
  device_->faults().fail(win::GpuCall::CreateRenderTargetView, win::kEOutOfMemory, 0);
  SessionLogLines log;
  ASSERT_TRUE(frame(h, *texture(640, 360)));
  EXPECT_TRUE(log.has("[capture.scaling] session=s1 GPU downscaling failed; fallback=CPU resize error="));
  EXPECT_TRUE(log.has("[capture.hardware] session=s1 native H264 disabled: GPU scaling unavailable for source bounds; "
                      "fallback=libjpeg-turbo/JPEG"));
  // Hardware encoding relies on the GPU to bring the picture within bounds, so it is switched off
  // for the session, while JPEG can take a picture resized on the CPU.
  EXPECT_FALSE(ctx_.session->hardware_encode_allowed.load());
  EXPECT_EQ(ctx_.session->stats->nvenc_fallbacks.load(), 1u);
  // The published output size is the one after the CPU resize, matching the picture that the
  // viewer decodes.
  EXPECT_EQ(ctx_.session->feedback->output_width.load(), 320u);
  EXPECT_EQ(ctx_.session->feedback->output_height.load(), 180u);
  auto messages = drain();
  ASSERT_EQ(messages.size(), 1u);
  auto decoded = testing::ffmpeg_decode(messages[0].bytes, "mjpeg", 320, 180);
  EXPECT_EQ(decoded.width, 320u);
  EXPECT_EQ(decoded.height, 180u);
}

TEST_F(FramePath, StillRefreshReencodesTheRetainedFrameUntilTheBudgetIsSpent) {
  FrameHandler h = handler();
  ASSERT_TRUE(frame(h, *texture(128, 72)));
  // Empties the channel, so that the count further down covers the refreshes alone.
  drain();
  clock_->advance(10ms);
  EXPECT_TRUE(refresh_still_frame(h, *device_));  // too soon: nothing encoded
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 1u);
  int refreshes = 0;
  // The limit of 20 ends the loop even if the budget were never spent.
  for (int i = 0; i < 20; ++i) {
    clock_->advance(40ms);
    // The call that spends the last of the budget still encodes but already returns false. The
    // eighth call ends the loop, and the count is 1 + 8 = 9 pictures.
    const bool more = refresh_still_frame(h, *device_);
    ++refreshes;
    if (!more) break;
  }
  EXPECT_EQ(refreshes, 8);
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 9u);
  EXPECT_EQ(drain().size(), 8u);
  clock_->advance(40ms);
  // Once the budget is gone, further calls encode nothing, however much time has passed.
  EXPECT_FALSE(refresh_still_frame(h, *device_));
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 9u);
}

TEST_F(FramePath, BusyPacerDropsHardwareFramesBeforeEncoding) {
  // The test runs nothing that empties the pacer's queue. Two frames fill it, and the third is
  // turned away before any encoding work is spent on it.
  setup_.legacy_pacing = false;
  remake_session();
  FrameHandler h = handler();
  auto t = texture(64, 64);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame(h, *t));
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 2u);
  EXPECT_EQ(ctx_.session->stats->gated.load(), 1u);
}

// A frame turned away for coming too soon is the newest picture until another
// comes: it is sent once due (its own copy, though the capture writes its surface
// again), unless a newer frame is taken first.
TEST_F(FramePath, AFrameTurnedAwayIsSentWhenDueUnlessANewerOneIsTakenFirst) {
  for (const bool hardware : {true, false}) {
    SCOPED_TRACE(hardware ? "H.264" : "JPEG");
    // A new session resets the counters, so the same numbers hold for both passes.
    remake_session();
    ctx_.session->hardware_encode_allowed.store(hardware);
    FrameHandler h = handler();
    // Collects everything sent in this pass. Later H.264 packets build on earlier ones and cannot
    // be decoded alone, while for JPEG the last message is enough.
    std::vector<FrameChannelMessage> sent;
    auto last_picture_psnr = [&](std::uint32_t n) {
      return testing::last_picture_psnr(sent, hardware, 128, 72, testing::moving_frame(128, 72, n));
    };
    auto surface = texture(128, 72, 1);
    auto paint = [&](std::uint32_t n) {  // rows are tight in a default texture
      const auto pixels = testing::moving_frame(128, 72, n);
      std::copy(pixels.begin(), pixels.end(), surface->bytes().begin());
    };
    ASSERT_TRUE(handle_captured_frame(h, *device_, *context_, *surface, 128, 72));
    clock_->advance(1ms);
    paint(2);
    // Picture 2 comes 1 ms after picture 1, so it is counted as gated and a copy of it is kept.
    ASSERT_TRUE(handle_captured_frame(h, *device_, *context_, *surface, 128, 72));
    EXPECT_EQ(ctx_.session->stats->gated.load(), 1u);
    // The capture draws its next picture into the same surface; the held copy keeps its own.
    paint(3);
    clock_->advance(1ms);
    // True means a frame is still held and the caller should try again; false means none is left.
    EXPECT_EQ(send_held_frame(h, *device_, *context_).value(), true) << "not due yet";
    sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    clock_->advance(17ms);
    EXPECT_EQ(send_held_frame(h, *device_, *context_).value(), false);
    auto more = drain();
    ASSERT_EQ(more.size(), 1u);
    sent.insert(sent.end(), more.begin(), more.end());
    // A match with picture 2, not 3, shows that the held frame was copied before the surface was
    // painted again.
    EXPECT_GT(last_picture_psnr(2), 30.0);
    EXPECT_EQ(ctx_.session->stats->images.load(), 2u);
    // Sending the held frame counts as an image but not as another callback, since it already
    // counted when the capture delivered it.
    EXPECT_EQ(ctx_.session->stats->callbacks.load(), 2u);
    EXPECT_EQ(ctx_.session->stats->gated.load(), 1u);

    // Turned away, then a newer frame is taken: the held one is not sent after it.
    clock_->advance(1ms);
    // Picture 4 is turned away and held. Picture 5 is then accepted and must discard it, or the
    // viewer would see the older picture last.
    ASSERT_TRUE(handle_captured_frame(h, *device_, *context_, *texture(128, 72, 4), 128, 72));
    ASSERT_TRUE(frame(h, *texture(128, 72, 5)));
    clock_->advance(40ms);
    EXPECT_EQ(send_held_frame(h, *device_, *context_).value(), false);
    more = drain();
    ASSERT_EQ(more.size(), 1u);
    sent.insert(sent.end(), more.begin(), more.end());
    EXPECT_GT(last_picture_psnr(5), 30.0);
  }
}

TEST_F(FramePath, AHardwareFrameTurnedAwayByABusyPacerWaitsForRoom) {
  setup_.legacy_pacing = false;
  remake_session();
  FrameHandler h = handler();
  // The first two frames fill the pacer. The third is on time for the clock but finds no room, so
  // it is held.
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(frame(h, *texture(64, 64, n)));
  EXPECT_EQ(ctx_.session->stats->gated.load(), 1u);
  clock_->advance(40ms);
  EXPECT_EQ(send_held_frame(h, *device_, *context_).value(), true) << "the pacer still holds two";
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 2u);
  // Trying the held frame again does not count it as gated a second time.
  EXPECT_EQ(ctx_.session->stats->gated.load(), 1u);
  // The pacer thread sends its frames on.
  ASSERT_TRUE(ctx_.session->pacer->with_state([](CapturePacerState& s) { s.queue.clear(); }));
  // With room in the queue the held frame is encoded now, as the third image, and nothing remains
  // held.
  EXPECT_EQ(send_held_frame(h, *device_, *context_).value(), false);
  EXPECT_EQ(ctx_.session->stats->nvenc_images.load(), 3u);
  std::size_t queued = 0;
  // The queue is read through with_state because it belongs to the pacer. The single entry is the
  // frame just sent, as the earlier two were cleared.
  ASSERT_TRUE(ctx_.session->pacer->with_state([&](CapturePacerState& s) { queued = s.queue.size(); }));
  EXPECT_EQ(queued, 1u);
}

}  // namespace
}  // namespace pexolan::capture
