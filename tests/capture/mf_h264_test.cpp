/*
 * Runs the hardware H.264 encoder's create, encode and destroy calls against a GraphicsMachine
 * whose settings and fault points the tests arrange. The fixture owns the machine, a device made
 * from it and one encoder handle, and turns the C-style out-parameters into a string or a Unit.
 * Results are checked from two sides: the records the machine's transforms keep, and real ffmpeg
 * and ffprobe reading the bytes. Order matters throughout: what creation should meet is arranged
 * before create(), what an encode should meet after it, and the encoder is destroyed before the
 * leftovers are counted.
 */
#include "mf_h264_module.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/media_foundation.h"

#include "media_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

namespace pexolan::capture {
namespace {

namespace mf = win::mf;
using pexolan::testing::ffmpeg_decode;
using pexolan::testing::moving_frame;
using pexolan::testing::psnr_rgb;

using Machine = std::shared_ptr<win::GraphicsMachine>;

// NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const std::uint8_t* p, std::size_t n) {
  // Scans for the three-byte start code 0 0 1, which also finds the four-byte form exactly once:
  // in 0 0 0 1 0x67 the match is at index 1 and the type read is 7.
  std::vector<int> types;
  // The sum is on the left because n is unsigned: n - 3 would wrap for streams shorter than three
  // bytes. The bound also keeps the header byte p[i + 3] readable.
  for (std::size_t i = 0; i + 3 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      // The low five bits of the NAL header are the type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR
      // slice).
      types.push_back(p[i + 3] & 0x1F);
      // Together with the loop's own step this lands on the header byte, so the bytes of one start
      // code are not looked at again.
      i += 2;
    }
  return types;
}

// Asks ffprobe for the profile written in the stream itself, which can differ from the one the
// module negotiated.
std::string ffprobe_profile(const std::vector<std::uint8_t>& stream) {
  testing::TempDir dir;
  auto file = dir.path() / "in.h264";
  testing::write_file(file, std::string(stream.begin(), stream.end()));
  auto r = testing::run_process("/usr/bin/ffprobe", {"-v", "error", "-f", "h264", "-show_entries", "stream=profile",
                                                     "-of", "csv=p=0", file.string()});
  // ffprobe ends its line with a newline; it is cut off so that callers can compare with a plain
  // profile name.
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What one encode call gave back. The defaults are what a failed call shows: no bytes, timestamp 0
// and keyframe -1, a value distinct from both the 0 and the 1 of a delivered unit.
struct Unit {
  int ok = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t timestamp = 0;
  int keyframe = -1;
  std::string error;
};

// Holds one machine, device and encoder per test. Tests that replace machine_ must make device_
// anew from it, since the device belongs to the machine it was created on.
class MfH264 : public ::testing::Test {
 public:
  // The device is made in the body because hardware_device() reads machine_, which must be set by
  // then.
  MfH264() : machine_(win::GraphicsMachine::standard()) { device_ = hardware_device(); }
  ~MfH264() override {
    // The body runs before the members go, so the encoder ends while its device and machine still
    // exist. A test that destroys the encoder itself must set encoder_ to null or create again, or
    // the handle would be destroyed twice here.
    if (encoder_) mf_h264_destroy(encoder_);
  }

  // Uses whatever machine_ points to at the time of the call, so settings changed on its adapters
  // beforehand are what the device sees.
  std::shared_ptr<win::Device> hardware_device() const {
    return win::d3d11_create_device(*machine_, nullptr, win::DriverType::Hardware, 0, {})->device;
  }
  // The first installed transform. The reference lives inside machine_, so it must be fetched
  // again after machine_ is replaced; at() throws if the list was emptied.
  mf::H264TransformInstall& transform() { return *machine_->h264_encoders.at(0).second; }
  mf::FaultPoints& faults() { return machine_->media->faults(); }
  // The picture depends on w, h and n alone, so a test can rebuild the same pixels with
  // moving_frame and compare them with the decoded frame. The format changes the texture's
  // description, not the bytes put in it.
  std::shared_ptr<win::Texture2D> frame(std::uint32_t w, std::uint32_t h, std::uint32_t n,
                                        win::DxgiFormat format = win::DxgiFormat::R8G8B8A8Unorm) {
    win::TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = format;
    return *device_->create_texture_2d(d, moving_frame(w, h, n));
  }
  // Returns the module's error text; the zeroed buffer makes an untouched one read as "". The old
  // encoder_ is overwritten without being destroyed, so callers destroy it first. A null device
  // means the fixture's own, so this helper cannot pass a null device on.
  std::string create(std::uint32_t w = 320, std::uint32_t h = 180, std::uint32_t fps = 60,
                     std::uint32_t bitrate = 2'000'000, win::Device* device = nullptr) {
    std::array<char, 256> text{};
    encoder_ = mf_h264_create(device ? device : device_.get(), w, h, fps, bitrate, text.data(), text.size());
    return text.data();
  }
  // The default bitrate equals that of create(), so a plain encode brings no rate change with it.
  Unit encode(win::Texture2D* texture, std::uint64_t ts, bool key, std::uint32_t bitrate = 2'000'000) {
    Unit u;
    std::array<char, 256> text{};
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    u.ok = mf_h264_encode(encoder_, texture, ts, key ? 1 : 0, bitrate, &data, &length, &u.timestamp, &u.keyframe,
                          text.data(), text.size());
    // Copied so that the Unit keeps its bytes whatever happens to the encoder afterwards. On
    // failure data stays null and must not be read.
    if (u.ok) u.bytes.assign(data, data + length);
    u.error = text.data();
    return u;
  }
  // Nothing of a torn-down or refused encoder is left: runtime, COM, libraries, transforms.
  void expect_nothing_left(const std::string& context) {
    // These counters must be back at zero, so each startup, COM initialization and library load
    // needs its counterpart. COM is counted per thread, so the check has to run on the thread that
    // created and destroyed the encoder.
    EXPECT_EQ(machine_->media->startups(), 0) << context;
    EXPECT_EQ(mf::com_initializations_on_this_thread(), 0) << context;
    EXPECT_EQ(machine_->media->loaded_libraries(), 0) << context;
    // Covers the refused candidates as well as the chosen one, because a transform that was
    // activated and then rejected must be let go too. With no encoder installed the loop has
    // nothing to check.
    for (const auto& [luid, install] : machine_->h264_encoders) {
      EXPECT_EQ(install->live_transforms(), 0u) << context;
      for (const auto& r : install->records()) EXPECT_TRUE(r.released) << context;
    }
  }

  // Declared first and so destroyed last, after the device made from it.
  Machine machine_;
  std::shared_ptr<win::Device> device_;
  // An owning raw handle; null when there is nothing for the destructor to destroy.
  MfH264Encoder* encoder_ = nullptr;
};

// The plain path from end to end: twelve frames go in, and the bytes are checked by NAL type, by
// decoding and against the transform's own record.
TEST_F(MfH264, FramesDecodeToTheInputWithIdrWhereAskedAndHeadersInFront) {
  const std::uint32_t w = 320, h = 180, count = 12;
  ASSERT_EQ(create(w, h), "");
  ASSERT_NE(encoder_, nullptr);
  std::vector<std::uint8_t> stream;
  std::vector<bool> asked;
  for (std::uint32_t n = 0; n < count; ++n) {
    // A second key frame in mid-stream shows that the request decides, not merely the position at
    // the start.
    const bool key = n == 0 || n == 7;
    // Steps of 16,667 starting at 5,000, so frame 1 carries 21,667. The offset keeps the first
    // timestamp apart from a default of 0.
    const std::uint64_t ts = 5'000 + n * 16'667;
    Unit u = encode(frame(w, h, n).get(), ts, key);
    ASSERT_EQ(u.ok, 1) << u.error;
    // The unit belongs to the frame just submitted: the encoder holds nothing back when the
    // transform keeps pace.
    EXPECT_EQ(u.timestamp, ts);
    EXPECT_EQ(u.keyframe, key ? 1 : 0) << n;
    // The transform writes IDR pictures bare; the module puts SPS and PPS in front once.
    const std::vector<int> types = nal_types(u.bytes.data(), u.bytes.size());
    ASSERT_FALSE(types.empty());
    if (key) {
      EXPECT_EQ(types[0], 7) << n;
      // Exactly one SPS: a second would mean the headers were added twice. IDR slices are counted
      // with "at least" because one picture may be split into several slices.
      EXPECT_EQ(std::count(types.begin(), types.end(), 7), 1) << n;
      EXPECT_GE(std::count(types.begin(), types.end(), 5), 1) << n;
    } else {
      EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << n;
    }
    stream.insert(stream.end(), u.bytes.begin(), u.bytes.end());
    asked.push_back(key);
  }
  // The units are joined with nothing between them, as Annex B allows, and decoded as one stream.
  // This also proves that the ordinary frames refer correctly to the key frames before them.
  auto decoded = ffmpeg_decode(stream, "h264", w, h);
  ASSERT_EQ(decoded.frames.size(), count) << decoded.error;
  EXPECT_EQ(decoded.width, w);
  EXPECT_EQ(decoded.height, h);
  EXPECT_EQ(decoded.key_frames, asked);
  // 30 dB means a mean squared error of about 65 (255 * 255 / 1000), or roughly 8 steps per
  // channel. Compression stays well within that, while swapped channels, a wrong colour matrix or
  // the wrong frame would raise the error.
  for (std::uint32_t n = 0; n < count; ++n)
    EXPECT_GT(psnr_rgb(decoded.frames[n], moving_frame(w, h, n)), 30.0) << "frame " << n;
  EXPECT_EQ(ffprobe_profile(stream), "Main");

  const mf::TransformRecord r = transform().records().at(0);
  // One profile in the list means the High request was accepted at once and Baseline was not
  // tried. The transform still emits Main, which is why ffprobe reports Main above.
  EXPECT_EQ(r.output_profiles, std::vector<std::uint32_t>{mf::kProfileHigh}) << "High asked for first";
  EXPECT_EQ(r.emitted_profile, win::H264Profile::Main);
  EXPECT_EQ(r.frames_in, count);
  EXPECT_EQ(r.frames_out, count);
  EXPECT_EQ(r.d3d_device, device_);
  // The transform gets 92 percent of the requested rate: 2,000,000 * 0.92 = 1,840,000.
  EXPECT_EQ(r.output_avg_bitrate, 1'840'000u);
  // Destroyed here rather than by the fixture so that the leftovers can be checked. The install
  // keeps its records after the transform is gone, so shut_down can still be read.
  mf_h264_destroy(encoder_);
  encoder_ = nullptr;
  expect_nothing_left("after destroy");
  EXPECT_TRUE(transform().records().at(0).shut_down);
}

// Covers the other branch of two choices: the profile fallback, and output samples supplied by the
// transform instead of by the module. Both settings are in place before create(), where the
// profile is negotiated.
TEST_F(MfH264, BaselineWhenTheTransformRefusesHighAndTransformSamplesWork) {
  transform().settings().high_profile = false;
  transform().settings().provides_samples = true;
  ASSERT_EQ(create(160, 90, 30, 500'000), "");
  std::vector<std::uint8_t> stream;
  for (std::uint32_t n = 0; n < 5; ++n) {
    Unit u = encode(frame(160, 90, n).get(), n * 33'333, n == 0, 500'000);
    ASSERT_EQ(u.ok, 1) << u.error;
    stream.insert(stream.end(), u.bytes.begin(), u.bytes.end());
  }
  auto decoded = ffmpeg_decode(stream, "h264", 160, 90);
  ASSERT_EQ(decoded.frames.size(), 5u) << decoded.error;
  EXPECT_EQ(ffprobe_profile(stream), "Constrained Baseline");
  const mf::TransformRecord r = transform().records().at(0);
  // High is asked for first, refused, and followed by Baseline; the record keeps both attempts in
  // order.
  EXPECT_EQ(r.output_profiles, (std::vector<std::uint32_t>{mf::kProfileHigh, mf::kProfileBaseline}));
  EXPECT_EQ(r.emitted_profile, win::H264Profile::Baseline);
}

// Two derived numbers are checked at three bitrates: the mean rate is 92 percent of the requested
// one, and the buffer holds 37.5 ms of that mean. For 100,000 this gives 92,000 and 92,000 *
// 0.0375 = 3,450.
TEST_F(MfH264, CodecIsSetForLowDelayAndRateFollowsTheBitrate) {
  ASSERT_EQ(create(320, 180, 60, 100'000), "");
  using P = mf::PropVariant;
  // Compared as a sequence, so the order of the calls counts as well as the values. No B pictures
  // means output needs no reordering, and the huge GOP size leaves key frames to explicit
  // requests.
  const std::vector<std::pair<mf::Key, P>> at_create = {
      {mf::Key::CodecLowLatencyMode, P::boolean(true)}, {mf::Key::CodecRateControlMode, P::ui4(0)},
      {mf::Key::CodecQualityVsSpeed, P::ui4(33)},      {mf::Key::CodecGopSize, P::ui4(0xFFFFFFFF)},
      {mf::Key::CodecRealTime, P::boolean(true)},      {mf::Key::CodecBufferSize, P::ui4(3'450)},
      {mf::Key::CodecMeanBitRate, P::ui4(92'000)},      {mf::Key::CodecDefaultBPictureCount, P::ui4(0)}};
  EXPECT_EQ(transform().records().at(0).codec_values, at_create);

  ASSERT_EQ(encode(frame(320, 180, 0).get(), 0, true, 100'000).ok, 1);
  // The encode uses the bitrate given at creation, so no rate values are sent again.
  EXPECT_EQ(transform().records().at(0).codec_values.size(), at_create.size() + 1) << "the keyframe request only";
  ASSERT_EQ(encode(frame(320, 180, 1).get(), 1, false, 4'000'000).ok, 1);
  ASSERT_EQ(encode(frame(320, 180, 2).get(), 2, false, 4'000'000).ok, 1);
  auto values = transform().records().at(0).codec_values;
  // Three more than at creation: the key frame request, then the buffer size and mean rate of the
  // second encode. The third encode repeats 4,000,000 and adds none.
  ASSERT_EQ(values.size(), at_create.size() + 3) << "a new rate once, the same rate again changes nothing";
  // The buffer is set before the mean rate, as at creation: 4,000,000 * 0.92 = 3,680,000, and
  // 3,680,000 * 0.0375 = 138,000.
  EXPECT_EQ(values[values.size() - 2], std::make_pair(mf::Key::CodecBufferSize, P::ui4(138'000)));
  EXPECT_EQ(values[values.size() - 1], std::make_pair(mf::Key::CodecMeanBitRate, P::ui4(3'680'000)));

  // The largest encoder passes the checks; its rate is set before anything else
  // can refuse it (here the output type, so no 8K encoder is started).
  mf_h264_destroy(encoder_);
  faults().fail(mf::Fault::at(mf::Call::SetOutputType), 0x80004005, 0);
  // Creation fails, so encoder_ becomes null and the handle destroyed above is not left for the
  // destructor.
  EXPECT_EQ(create(8192, 8192, 120, 50'000'000), "H264 output negotiation (HRESULT=0x80004005)");
  // The newest record is the one of this failed creation; indexes 5 and 6 are the buffer size and
  // mean rate in the order listed in at_create. The buffer is again 37.5 ms at 120 fps (46,000,000
  // * 0.0375 = 1,725,000), so it does not depend on the frame rate.
  auto big = transform().records().back().codec_values;
  EXPECT_EQ(big[5], std::make_pair(mf::Key::CodecBufferSize, P::ui4(1'725'000)));
  EXPECT_EQ(big[6], std::make_pair(mf::Key::CodecMeanBitRate, P::ui4(46'000'000)));
  faults().clear(mf::Fault::at(mf::Call::SetOutputType));
}

// A rejected argument must cost nothing: the runtime is not left started and no transform is
// activated.
TEST_F(MfH264, ArgumentsOutsideTheLimitsAreRefusedFirst) {
  struct Case {
    std::uint32_t w, h, fps, bitrate;
    bool null_device;
  };
  // Each row breaks one rule and keeps the other values valid: odd width, zero height, frame rate
  // just below and above the range, bitrate one off either end, width over 8192, odd height, null
  // device. The test before this one shows that 8192 x 8192, 120 fps, 100,000 and 50,000,000 are
  // still accepted.
  const Case cases[] = {{1921, 1080, 60, 2'000'000, false}, {320, 0, 60, 2'000'000, false},
                        {320, 180, 14, 2'000'000, false},   {320, 180, 121, 2'000'000, false},
                        {320, 180, 60, 99'999, false},      {320, 180, 60, 50'000'001, false},
                        {8194, 180, 60, 2'000'000, false},  {320, 181, 60, 2'000'000, false},
                        {320, 180, 60, 2'000'000, true}};
  for (const Case& c : cases) {
    std::array<char, 256> text{};
    // Called directly because the create() helper replaces a null device with the fixture's.
    MfH264Encoder* e = mf_h264_create(c.null_device ? nullptr : device_.get(), c.w, c.h, c.fps, c.bitrate, text.data(),
                                      text.size());
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(text.data(), "hardware encoder limits (HRESULT=0x80070057)") << c.w << "x" << c.h << "@" << c.fps;
  }
  EXPECT_TRUE(transform().records().empty());
  expect_nothing_left("limits");
}

// The exact text expected, HRESULT included, and the change to a fresh machine that provokes it.
// arrange runs before the device is made.
struct CreateCase {
  const char* text;
  std::function<void(win::GraphicsMachine&)> arrange;
};

// skip lets that many matching calls through before the failure, which is how a step that uses the
// same call or key twice is reached: FrameSize with skip 1 fails on the input type instead of the
// output type.
void media_fault(win::GraphicsMachine& m, mf::Fault f, std::uint32_t skip = 0, win::HResult hr = 0x80004005) {
  m.media->faults().fail(f, hr, 1, skip);
}
// The same for the adapter's calls: CheckVideoProcessorFormat with skip 0 hits the RGBA check,
// with skip 1 the NV12 check after it. The error code differs from the default of media_fault, so
// the text shows which side failed.
void gpu_fault(win::GraphicsMachine& m, win::GpuCall call, std::uint32_t skip = 0) {
  m.adapters[0]->faults().fail(call, 0x887A0005, 1, skip);
}
mf::H264TransformSettings& first_transform(win::GraphicsMachine& m) { return m.h264_encoders.at(0).second->settings(); }

// Breaks creation at one step after another. Since each step has more to undo than the one before,
// the leftover check after each row covers the cleanup from that point.
TEST_F(MfH264, EveryFailedCreateStepReportsItsTextAndLeavesNothing) {
  using mf::Call;
  using mf::Fault;
  using mf::Key;
  using mf::Message;
  // The rows follow the order in which creation takes its steps. Some texts appear twice because
  // two calls share them, or because one helper serves both the output and the input type.
  const CreateCase cases[] = {
      {"hardware event handles (HRESULT=0x8007000e)", [](auto& m) { media_fault(m, Fault::at(Call::CreateEvent)); }},
      {"Windows media runtime unavailable (HRESULT=0x8007007e)", [](auto& m) { m.media_foundation = false; }},
      {"COM initialization (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::CoInitialize)); }},
      {"Media Foundation startup (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::Startup)); }},
      {"capture DXGI device (HRESULT=0x887a0005)", [](auto& m) { gpu_fault(m, win::GpuCall::QueryDxgiDevice); }},
      {"capture adapter (HRESULT=0x887a0005)", [](auto& m) { gpu_fault(m, win::GpuCall::GetAdapter); }},
      {"capture adapter description (HRESULT=0x887a0005)", [](auto& m) { gpu_fault(m, win::GpuCall::GetAdapterDesc); }},
      {"D3D11 video processor device (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::QueryVideoDevice); }},
      {"D3D11 video processor context (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::QueryVideoContext); }},
      {"video processor enumeration (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::CreateVideoProcessorEnumerator); }},
      {"RGBA processor support (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::CheckVideoProcessorFormat); }},
      {"NV12 processor support (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::CheckVideoProcessorFormat, 1); }},
      {"GPU RGBA conversion unsupported (HRESULT=0xc00d6d76)",
       [](auto& m) {
         // The settings are copied, changed and put into a new adapter. This works because the
         // loop makes the device only after arrange has run.
         auto s = m.adapters[0]->settings();
         s.video_rgba_input = false;
         m.adapters[0] = std::make_shared<win::Adapter>(s);
       }},
      {"GPU NV12 conversion unsupported (HRESULT=0xc00d6d76)",
       [](auto& m) {
         auto s = m.adapters[0]->settings();
         s.video_nv12_output = false;
         m.adapters[0] = std::make_shared<win::Adapter>(s);
       }},
      {"GPU color converter (HRESULT=0x887a0005)", [](auto& m) { gpu_fault(m, win::GpuCall::CreateVideoProcessor); }},
      {"GPU conversion input (HRESULT=0x887a0005)", [](auto& m) { gpu_fault(m, win::GpuCall::CreateTexture2D); }},
      {"GPU conversion input view (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::CreateVideoProcessorInputView); }},
      {"DXGI device manager (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::CreateDxgiDeviceManager)); }},
      {"bind DXGI manager (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::ResetDevice)); }},
      {"adapter filter (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::CreateAttributes)); }},
      {"adapter LUID (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::EnumAdapterLuid)); }},
      {"enumerate hardware H264 MFTs (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::EnumTransforms)); }},
      {"no H264 hardware encoder on capture adapter (HRESULT=0xc00d5212)", [](auto& m) { m.h264_encoders.clear(); }},
      {"no H264 hardware encoder on capture adapter (HRESULT=0xc00d5212)",
       [](auto& m) { m.h264_encoders[0].first = win::Luid{0x9999, 0}; }},  // on another adapter
      {"activate hardware MFT (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::ActivateObject)); }},
      {"MFT attributes (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::GetTransformAttributes)); }},
      {"hardware MFT must support asynchronous D3D11 input (HRESULT=0xc00d6d76)",
       [](auto& m) { first_transform(m).async = false; }},
      {"hardware MFT must support asynchronous D3D11 input (HRESULT=0xc00d6d76)",
       [](auto& m) { first_transform(m).d3d11_aware = false; }},
      {"unlock hardware MFT (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::TransformAsyncUnlock)); }},
      {"bind capture GPU (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_message(Message::SetD3DManager)); }},
      {"hardware codec controls (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::QueryCodecApi)); }},
      {"enable low latency (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::CodecSetValue, Key::CodecLowLatencyMode)); }},
      {"low-delay hardware rate control (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::CodecSetValue, Key::CodecBufferSize)); }},
      {"low-delay hardware rate control (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::CodecSetValue, Key::CodecMeanBitRate)); }},
      {"output media type (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::CreateMediaType)); }},
      {"video major type (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::MajorType)); }},
      {"video subtype (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::Subtype)); }},
      {"frame size (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::FrameSize)); }},
      {"frame rate (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::FrameRate)); }},
      {"pixel aspect (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::PixelAspectRatio)); }},
      {"progressive input (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::InterlaceMode)); }},
      {"output bitrate (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::AvgBitrate)); }},
      {"high profile (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::Mpeg2Profile)); }},
      {"baseline profile fallback (HRESULT=0x80004005)",
       [](auto& m) {
         // With High refused the profile is set twice; skip 1 lets the High value through and
         // fails the Baseline one.
         first_transform(m).high_profile = false;
         media_fault(m, Fault::of_key(Call::SetAttribute, Key::Mpeg2Profile), 1);
       }},
      {"H264 output negotiation (HRESULT=0xc00d36b4)",
       [](auto& m) {
         // The first SetOutputType call is the High attempt, which the transform refuses by
         // itself. The fault is meant for the second, so the Baseline attempt fails too and no
         // profile is left to try.
         first_transform(m).high_profile = false;
         media_fault(m, Fault::at(Call::SetOutputType), 1, win::kMfEInvalidMediaType);
       }},
      {"input media type (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::CreateMediaType), 1); }},
      {"frame size (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::FrameSize), 1); }},
      {"NV12 input negotiation (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::SetInputType)); }},
      {"create GPU sample pool (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::CreateSampleAllocator)); }},
      {"sample GPU manager (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::SetDirectXManager)); }},
      {"sample pool attributes (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::CreateAttributes), 1); }},
      {"sample pool attributes (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::SetAttribute, Key::D3D11BindFlags)); }},
      {"allocate bounded NV12 samples (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::InitializeSampleAllocator)); }},
      {"hardware event channel (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::QueryEventGenerator)); }},
      {"subscribe hardware events (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::BeginGetEvent)); }},
      {"begin hardware streaming (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_message(Message::NotifyBeginStreaming)); }},
      {"start hardware stream (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_message(Message::NotifyStartOfStream)); }},
  };
  for (const CreateCase& c : cases) {
    // A new machine for each row, so no fault, setting or record carries over. The device must
    // come after arrange, or it would still belong to the adapter that a row replaces.
    machine_ = win::GraphicsMachine::standard();
    c.arrange(*machine_);
    device_ = hardware_device();
    EXPECT_EQ(create(), c.text);
    // Null on failure, so there is no handle to destroy and the module has to have cleaned up by
    // itself.
    EXPECT_EQ(encoder_, nullptr) << c.text;
    device_.reset();
    expect_nothing_left(c.text);
  }
}

TEST_F(MfH264, SoftwareAdapterIsRefused) {
  // The device is software, but the machine still has its hardware transform: the refusal comes
  // from the adapter, not from a lack of encoders.
  auto warp = win::d3d11_create_device(*machine_, nullptr, win::DriverType::Warp, 0, {})->device;
  EXPECT_EQ(create(320, 180, 60, 2'000'000, warp.get()),
            "software capture adapter is not a hardware encoder (HRESULT=0xc00d6d76)");
  expect_nothing_left("software adapter");
}

// The counterpart of the failure table: these values are optional, so a refusal must leave an
// encoder that still encodes. Other values set through the same two calls, such as CodecBufferSize
// or FrameSize, do end creation.
TEST_F(MfH264, FailuresOfValueStepsWhoseResultIsIgnoredDoNotStopCreation) {
  using mf::Call;
  using mf::Fault;
  using mf::Key;
  for (Fault f : {Fault::of_key(Call::SetAttribute, Key::LowLatency), Fault::of_key(Call::CodecSetValue, Key::CodecGopSize),
                  Fault::of_key(Call::CodecSetValue, Key::CodecDefaultBPictureCount),
                  Fault::of_key(Call::SetAttribute, Key::YuvMatrix)}) {
    faults().fail(f, 0x80004005);
    ASSERT_EQ(create(), "");
    EXPECT_EQ(encode(frame(320, 180, 0).get(), 0, true).ok, 1);
    mf_h264_destroy(encoder_);
    encoder_ = nullptr;
  }
}

TEST_F(MfH264, CandidatesAreTriedInOrderAndTheLastTextStays) {
  auto second = std::make_shared<mf::H264TransformInstall>();
  // The same LUID as the capture adapter, so the adapter filter lets it through; being appended,
  // it is tried second.
  machine_->h264_encoders.emplace_back(machine_->adapters[0]->settings().desc.luid, second);
  transform().settings().async = false;
  // The result is not compared with "" because success is judged by the handle here.
  create();  // the refused candidate's text may stay in the buffer
  ASSERT_NE(encoder_, nullptr);
  EXPECT_EQ(encode(frame(320, 180, 0).get(), 0, true).ok, 1);
  EXPECT_EQ(second->records().size(), 1u);
  EXPECT_TRUE(transform().records().at(0).released) << "the refused candidate is let go at once";
  mf_h264_destroy(encoder_);
  encoder_ = nullptr;

  faults().fail(mf::Fault::of_message(mf::Message::NotifyStartOfStream), 0x80004005);
  // The first candidate is still refused for not being asynchronous, so the fault meets the second
  // one, and its text replaces the earlier one.
  EXPECT_EQ(create(), "start hardware stream (HRESULT=0x80004005)");
  EXPECT_TRUE(second->records().back().shut_down);

  // A fresh event state after a refused candidate that cannot be had ends the search.
  faults().fail(mf::Fault::at(mf::Call::CreateSemaphore), 0x80004005, 1, 2);
  // The skip of 2 lets the first event state be built; the failure comes when a fresh one is made
  // after the first candidate was refused. The module reports out of memory (0x8007000e), not the
  // code of the fault.
  EXPECT_EQ(create(), "hardware event handles (HRESULT=0x8007000e)");
  // The two records come from the two creations above; a third would mean the search went on
  // without a usable event state.
  EXPECT_EQ(second->records().size(), 2u) << "the second candidate is not tried";
  expect_nothing_left("candidates");
}

TEST_F(MfH264, WithoutAdapterFilteredEnumerationEveryTransformIsACandidate) {
  machine_->mftenum2 = false;
  // With filtered enumeration this foreign LUID ends in "no H264 hardware encoder on capture
  // adapter", as the table of creation failures shows. Without it the LUID is not used to exclude
  // the transform.
  machine_->h264_encoders[0].first = win::Luid{0x9999, 0};
  ASSERT_EQ(create(), "");
  EXPECT_EQ(encode(frame(320, 180, 0).get(), 0, true).ok, 1);
}

TEST_F(MfH264, ComAlreadyInAnotherApartmentIsAcceptedAndLeftAsItWas) {
  // The thread enters a single-threaded apartment first, so the module's own request for another
  // kind is turned down by COM. That must not count as a failure.
  ASSERT_EQ(mf::co_initialize_ex(*machine_, mf::Apartment::ApartmentThreaded), win::kSOk);
  ASSERT_EQ(create(), "");
  EXPECT_EQ(encode(frame(320, 180, 0).get(), 0, true).ok, 1);
  mf_h264_destroy(encoder_);
  encoder_ = nullptr;
  // The one initialization left is the test's own. A refused request adds nothing to the count, so
  // an extra uninitialize in destroy would take this one away and give 0.
  EXPECT_EQ(mf::com_initializations_on_this_thread(), 1);
  // Balances the call above; otherwise later tests on this thread would find COM still
  // initialized.
  mf::co_uninitialize();
}

// Same shape as CreateCase, but arrange runs on a machine whose encoder already exists.
struct EncodeCase {
  const char* text;
  std::function<void(win::GraphicsMachine&)> arrange;
};

// Besides the text, this pins down the contract for callers: after a return of 0 none of the four
// outputs was written.
TEST_F(MfH264, EveryFailedEncodeStepReportsItsTextAndWritesNoOutput) {
  using mf::Call;
  using mf::Fault;
  // In the order an encode takes its steps. The last two rows separate the format checks: 0 0 1
  // alone is too short, and 0 1 0 0 1 0x65 contains a start code, but at offset 2 instead of at
  // the front.
  const EncodeCase cases[] = {
      {"hardware event wait failed (HRESULT=0x8000ffff)",
       [](auto& m) { media_fault(m, Fault::at(Call::WaitForMultipleObjects)); }},
      {"bounded NV12 sample allocation (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::AllocateSample)); }},
      {"NV12 sample buffer (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::GetBufferByIndex)); }},
      {"GPU sample buffer (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::QueryDxgiBuffer)); }},
      {"NV12 sample texture (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::GetResource)); }},
      {"NV12 subresource (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::GetSubresourceIndex)); }},
      {"NV12 conversion output view (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::CreateVideoProcessorOutputView); }},
      {"GPU RGB to NV12 conversion (HRESULT=0x887a0005)",
       [](auto& m) { gpu_fault(m, win::GpuCall::VideoProcessorBlt); }},
      {"capture timestamp (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::SetSampleTime)); }},
      {"capture duration (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::SetSampleDuration)); }},
      {"request recovery IDR (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::of_key(Call::CodecSetValue, mf::Key::CodecForceKeyFrame)); }},
      {"submit GPU frame (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::ProcessInput)); }},
      {"H264 output allocation model (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::GetOutputStreamInfo)); }},
      {"H264 output limit (HRESULT=0x80070057)", [](auto& m) { first_transform(m).output_buffer_size = 0x1000001; }},
      {"H264 output sample (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::CreateSample)); }},
      {"H264 output buffer (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::CreateAlignedMemoryBuffer)); }},
      {"H264 output sample buffer (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::AddBuffer)); }},
      {"retrieve H264 frame (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::ProcessOutput)); }},
      {"retrieve H264 frame (HRESULT=0xc00d36b1)", [](auto& m) { first_transform(m).output_buffer_size = 16; }},
      {"empty H264 output sample (HRESULT=0x8000ffff)",
       [](auto& m) {
         // Both are needed: the transform promises to supply the output sample and then delivers
         // none.
         first_transform(m).provides_samples = true;
         first_transform(m).omit_output_sample = true;
       }},
      {"encoded capture timestamp (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::GetSampleTime)); }},
      {"negative encoded timestamp (HRESULT=0x80070057)", [](auto& m) { first_transform(m).output_time = -10; }},
      {"compressed H264 bytes (HRESULT=0x80004005)",
       [](auto& m) { media_fault(m, Fault::at(Call::ConvertToContiguousBuffer)); }},
      {"lock H264 bytes (HRESULT=0x80004005)", [](auto& m) { media_fault(m, Fault::at(Call::LockBuffer)); }},
      {"invalid H264 output length (HRESULT=0x80070057)",
       [](auto& m) { first_transform(m).output_bytes = std::vector<std::uint8_t>{}; }},
      {"hardware H264 output is not Annex B (HRESULT=0xc00d36b4)",
       [](auto& m) { first_transform(m).output_bytes = std::vector<std::uint8_t>{0, 0, 1}; }},
      {"hardware H264 output is not Annex B (HRESULT=0xc00d36b4)",
       [](auto& m) { first_transform(m).output_bytes = std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0x65}; }},
  };
  for (const EncodeCase& c : cases) {
    machine_ = win::GraphicsMachine::standard();
    device_ = hardware_device();
    // Faults are armed once the encoder exists, so they hit the encode.
    std::array<char, 256> text{};
    encoder_ = mf_h264_create(device_.get(), 320, 180, 60, 2'000'000, text.data(), text.size());
    ASSERT_NE(encoder_, nullptr) << text.data();
    c.arrange(*machine_);
    const std::uint8_t* data = nullptr;
    // 77 is a marker that no successful encode of this frame would leave in all three places, so
    // any write on the failure path shows up.
    std::uint32_t length = 77;
    std::uint64_t ts = 77;
    int key = 77;
    // Asks for a key frame so that the row for the IDR request reaches its call.
    EXPECT_EQ(mf_h264_encode(encoder_, frame(320, 180, 0).get(), 1000, 1, 2'000'000, &data, &length, &ts, &key,
                             text.data(), text.size()),
              0);
    EXPECT_STREQ(text.data(), c.text);
    EXPECT_EQ(data, nullptr) << c.text;
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(ts, 77u);
    EXPECT_EQ(key, 77);
    // Destroying after a failed encode must also give back samples and buffers taken before the
    // failing step.
    mf_h264_destroy(encoder_);
    encoder_ = nullptr;
    device_.reset();
    expect_nothing_left(c.text);
  }
}

// Errors in a single call must not stick, unlike the transform failures tested further down.
TEST_F(MfH264, GeometryAndBitrateFailuresLeaveTheEncoderUsable) {
  ASSERT_EQ(create(), "");
  // Two pixels wider than the encoder was created for; the next call keeps the size and changes
  // just the pixel format. Either one is refused, since the conversion was set up for a fixed
  // input.
  EXPECT_EQ(encode(frame(322, 180, 0).get(), 0, true).error, "capture texture geometry changed (HRESULT=0x80070057)");
  EXPECT_EQ(encode(frame(320, 180, 0, win::DxgiFormat::B8G8R8A8Unorm).get(), 0, true).error,
            "capture texture geometry changed (HRESULT=0x80070057)");
  faults().fail(mf::Fault::of_key(mf::Call::CodecSetValue, mf::Key::CodecMeanBitRate), 0x80004005);
  // 3,000,000 differs from the rate at creation, so the encode has to set new values and meets the
  // fault.
  EXPECT_EQ(encode(frame(320, 180, 0).get(), 0, true, 3'000'000).error,
            "live hardware bitrate/burst budget (HRESULT=0x80004005)");
  // The same rate again, now without a fault: the failed change must not block this encode.
  Unit u = encode(frame(320, 180, 0).get(), 0, true, 3'000'000);
  ASSERT_EQ(u.ok, 1) << u.error;
  // The key frame request is the last value sent, so any rate values of this encode come before
  // it.
  EXPECT_EQ(transform().records().at(0).codec_values.back(),
            std::make_pair(mf::Key::CodecForceKeyFrame, mf::PropVariant::ui4(1)));
  // A single unit decodes on its own, so it carries its headers and refers to no earlier frame.
  auto decoded = ffmpeg_decode(u.bytes, "h264", 320, 180);
  ASSERT_EQ(decoded.frames.size(), 1u) << decoded.error;
  EXPECT_GT(psnr_rgb(decoded.frames[0], moving_frame(320, 180, 0)), 30.0);
}

// Headers that cannot be used are left out without failing the encode; the stream then lacks the
// parameter sets a decoder needs.
TEST_F(MfH264, SequenceHeadersGoInFrontOnlyWhenTheyCanBeReadAndLookLikeAnnexB) {
  struct Case {
    const char* name;
    // Takes the fixture rather than the machine, because rows change either the transform's
    // settings or the fault points.
    std::function<void(MfH264&)> arrange;
    bool headers;
  };
  const Case cases[] = {
      {"readable", [](MfH264&) {}, true},
      {"no blob", [](MfH264& t) { t.transform().settings().sequence_header = std::vector<std::uint8_t>{}; }, false},
      {"shorter than 4 bytes",
       [](MfH264& t) { t.transform().settings().sequence_header = std::vector<std::uint8_t>{0, 0, 1}; }, false},
      {"no start code",
       [](MfH264& t) { t.transform().settings().sequence_header = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}; },
       false},
      {"output type unreadable",
       [](MfH264& t) { t.faults().fail(mf::Fault::at(mf::Call::GetOutputCurrentType), 0x80004005); }, false},
      {"blob unreadable",
       [](MfH264& t) {
         t.faults().fail(mf::Fault::of_key(mf::Call::GetAttribute, mf::Key::MpegSequenceHeader), 0x80004005);
       },
       false},
  };
  for (const Case& c : cases) {
    machine_ = win::GraphicsMachine::standard();
    device_ = hardware_device();
    // Arranged before create(), so the condition holds whether the headers are read at creation or
    // at the first key frame.
    c.arrange(*this);
    ASSERT_EQ(create(), "") << c.name;
    Unit key = encode(frame(320, 180, 0).get(), 0, true);
    Unit next = encode(frame(320, 180, 1).get(), 16'667, false);
    ASSERT_EQ(key.ok, 1) << c.name << ": " << key.error;
    ASSERT_EQ(next.ok, 1) << c.name << ": " << next.error;
    const auto types = nal_types(key.bytes.data(), key.bytes.size());
    EXPECT_EQ(types.front() == 7, c.headers) << c.name;
    // Type 1 is a slice of an ordinary picture: a frame that is not a key frame gets no headers in
    // any of the cases.
    for (int type : nal_types(next.bytes.data(), next.bytes.size())) EXPECT_EQ(type, 1) << c.name;
    std::vector<std::uint8_t> stream = key.bytes;
    stream.insert(stream.end(), next.bytes.begin(), next.bytes.end());
    // With SPS and PPS both pictures decode; without them ffmpeg has no picture size or coding
    // parameters and yields no frame.
    EXPECT_EQ(ffmpeg_decode(stream, "h264", 320, 180).frames.size(), c.headers ? 2u : 0u) << c.name;
    mf_h264_destroy(encoder_);
    encoder_ = nullptr;
    device_.reset();
  }
}

// A timeout does not take back the frame already submitted. Its unit comes out of the next call,
// so callers must go by the returned timestamp and key flag and not by what they just passed in.
TEST_F(MfH264, StalledTransformTimesOutAndALateUnitComesWithTheNextEncode) {
  ASSERT_EQ(create(), "");
  transform().hold_next_output();
  // The transform accepts the input but keeps its output, so the wait for output runs out.
  EXPECT_EQ(encode(frame(320, 180, 0).get(), 1'000, true).error, "hardware output timeout (HRESULT=0x80070102)");
  transform().release_held_output();
  Unit late = encode(frame(320, 180, 1).get(), 2'000, false);
  ASSERT_EQ(late.ok, 1) << late.error;
  EXPECT_EQ(late.timestamp, 1'000u) << "the older unit";
  // This call asked for no key frame; the flag describes the unit delivered, which is the one
  // requested at 1,000.
  EXPECT_EQ(late.keyframe, 1);
  Unit next = encode(frame(320, 180, 2).get(), 3'000, false);
  ASSERT_EQ(next.ok, 1) << next.error;
  // The encoder stays one unit behind: the third call, at 3,000, returns the frame of 2,000.
  EXPECT_EQ(next.timestamp, 2'000u);
  mf_h264_destroy(encoder_);

  // The transform now never asks for input, so the first encode ends in the input wait, before
  // anything is submitted.
  transform().settings().initial_input_requests = 0;
  ASSERT_EQ(create(), "");
  EXPECT_EQ(encode(frame(320, 180, 0).get(), 0, true).error, "hardware input timeout (HRESULT=0x80070102)");
}

// An error event is remembered by the encoder, and recovery takes a new one. The second row
// creates on the same machine after the first row's failure, which shows that the state belongs to
// the encoder.
TEST_F(MfH264, AFailureTheTransformReportsFailsEveryLaterEncode) {
  struct Case {
    const char* name;
    std::function<void(MfH264&)> cause;
    const char* text;
  };
  const Case cases[] = {
      {"failed event", [](MfH264& t) { t.transform().report_failure(0x887A0005); },
       "hardware encoder event (HRESULT=0x887a0005)"},
      {"more input requests than the semaphore holds", [](MfH264& t) { t.transform().request_inputs(70); },
       "hardware encoder event (HRESULT=0x8000ffff)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(create(), "") << c.name;
    ASSERT_EQ(encode(frame(320, 180, 0).get(), 0, true).ok, 1) << c.name;
    c.cause(*this);
    EXPECT_EQ(encode(frame(320, 180, 1).get(), 1, false).error, c.text) << c.name;
    // The cause happened once; the second encode still gets the same text.
    EXPECT_EQ(encode(frame(320, 180, 2).get(), 2, false).error, c.text) << c.name;
    mf_h264_destroy(encoder_);
    encoder_ = nullptr;
  }
  // A failure ending an event request is recorded the same way.
  ASSERT_EQ(create(), "");
  faults().fail(mf::Fault::at(mf::Call::EndGetEvent), 0xC00D36B2);
  EXPECT_EQ(encode(frame(320, 180, 0).get(), 0, true).error, "hardware encoder event (HRESULT=0xc00d36b2)");
}

// Six samples stay with the transform, so the seventh encode finds the pool empty and fails
// instead of allocating more GPU memory.
TEST_F(MfH264, PoolIsBoundedWhileTheTransformHoldsItsSamples) {
  transform().settings().retained_input_samples = 6;
  ASSERT_EQ(create(), "");
  for (std::uint32_t n = 0; n < 6; ++n) ASSERT_EQ(encode(frame(320, 180, n).get(), n, n == 0).ok, 1) << n;
  EXPECT_EQ(encode(frame(320, 180, 6).get(), 6, false).error,
            "bounded NV12 sample allocation (HRESULT=0xc00d4a3e)");
}

// An event request is still outstanding when the encoder goes, because the module keeps listening
// for the transform's next event.
TEST_F(MfH264, DestroyWithARequestPendingEndsQuietly) {
  for (bool offers_shutdown : {true, false}) {
    transform().settings().offers_shutdown = offers_shutdown;
    ASSERT_EQ(create(), "");
    ASSERT_EQ(encode(frame(320, 180, 0).get(), 0, true).ok, 1);
    mf_h264_destroy(encoder_);
    encoder_ = nullptr;
    const mf::TransformRecord r = transform().records().back();
    EXPECT_TRUE(r.released);
    EXPECT_EQ(r.shut_down, offers_shutdown);
    // Shutting down answers the outstanding request, so one callback still arrives during destroy
    // and must find its state alive. Without shutdown support no answer comes.
    EXPECT_EQ(r.callbacks_after_shutdown, offers_shutdown ? 1u : 0u) << "the answered request does nothing";
  }
  expect_nothing_left("destroy");
}

// Null handles are turned away without touching the error buffer, and error texts are cut to the
// size given.
TEST_F(MfH264, NullHandlesAndSmallErrorBuffers) {
  char text[8] = "keep";
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  std::uint64_t ts = 0;
  int key = 0;
  // A null encoder returns 0 and leaves the text as it was, so callers cannot count on a message
  // here; the null texture below behaves the same.
  EXPECT_EQ(mf_h264_encode(nullptr, frame(320, 180, 0).get(), 0, 1, 2'000'000, &data, &length, &ts, &key, text, 8), 0);
  EXPECT_STREQ(text, "keep");
  ASSERT_EQ(create(), "");
  EXPECT_EQ(mf_h264_encode(encoder_, nullptr, 0, 1, 2'000'000, &data, &length, &ts, &key, text, 8), 0);
  EXPECT_STREQ(text, "keep");
  mf_h264_destroy(nullptr);

  // Filled with x and without a terminator, so the comparison below holds only if the module
  // writes one itself.
  char small[10];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(mf_h264_create(device_.get(), 1, 1, 60, 2'000'000, small, sizeof small), nullptr);
  // Ten bytes hold nine characters and the terminator: "hardware encoder limits..." is cut after
  // the space.
  EXPECT_STREQ(small, "hardware ");
  std::memset(small, 'x', sizeof small);
  // A size of 0 leaves no room even for the terminator, so the first byte must keep its x.
  EXPECT_EQ(mf_h264_create(device_.get(), 1, 1, 60, 2'000'000, small, 0), nullptr);
  EXPECT_EQ(small[0], 'x');
  // A null buffer is accepted even with a non-zero size; the error text is dropped.
  EXPECT_EQ(mf_h264_create(device_.get(), 1, 1, 60, 2'000'000, nullptr, 256), nullptr);
}

}  // namespace
}  // namespace pexolan::capture
