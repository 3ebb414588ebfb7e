/*
 * Drives the NVENC encoder at two levels against a simulated machine whose driver can be told to
 * fail, change its abilities and record its sessions. The lower level is the handle interface:
 * probe, create, encode and destroy, which report failures as text in a caller's buffer. The upper
 * level is encode_with_nvenc, which keeps an encoder in an NvencSlot across frames and wraps the
 * output in a packet with a header. The tests check the results, the exact error texts and the
 * driver's counts of sessions and library references, so a leaked resource shows up as a failure.
 * Encoded pictures are also decoded with ffmpeg and compared with their source.
 */
#include "capture/video_nvenc.h"
#include "nvenc_module.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/nvenc_driver.h"

#include "media_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>

namespace pexolan::capture {
namespace {

namespace nv = win::nvenc;
using pexolan::testing::ffmpeg_decode;
using pexolan::testing::moving_frame;
using pexolan::testing::psnr_rgb;

// A packet split into header fields and H.264 bytes. A rejected header leaves valid false and the
// other fields zero.
struct Packet {
  bool valid = false, keyframe = false;
  std::uint32_t width = 0, height = 0, sequence = 0;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> payload;
};

// The header takes 28 bytes: a four-byte tag, version 1, the key frame flag, two zero bytes, width
// at 8, height at 12, sequence at 16 and timestamp at 20. Requiring 29 bytes also rejects a packet
// with no payload.
Packet parse(const std::vector<std::uint8_t>& b) {
  Packet p;
  if (b.size() < 29 || std::memcmp(b.data(), "KBNV", 4) != 0 || b[4] != 1 || b[6] != 0 || b[7] != 0) return p;
  // Reads n bytes as little-endian by starting at the highest one. The bytes 40 01 00 00 (hex)
  // give 0x140, which is a width of 320.
  auto get = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
  };
  // A flag above 1 makes the packet invalid, though the remaining fields are still filled in.
  p.valid = b[5] <= 1;
  p.keyframe = b[5] == 1;
  p.width = static_cast<std::uint32_t>(get(8, 4));
  p.height = static_cast<std::uint32_t>(get(12, 4));
  p.sequence = static_cast<std::uint32_t>(get(16, 4));
  p.timestamp = get(20, 8);
  p.payload.assign(b.begin() + 28, b.end());
  return p;
}

// Builds a new machine and device for each test, so faults, settings and session records don't
// carry over from one test to the next.
class Nvenc : public ::testing::Test {
 protected:
  Nvenc() : machine_(win::GraphicsMachine::standard()) {
    device_ = win::d3d11_create_device(*machine_, nullptr, win::DriverType::Hardware, 0, {})->device;
  }
  nv::NvencDriverInstall& driver() { return *machine_->nvenc_driver; }
  // The pixels come from moving_frame with the same arguments, so a test can build them again
  // later to compare with the decoded picture. The format changes only the texture description,
  // not the bytes supplied.
  std::shared_ptr<win::Texture2D> frame(std::uint32_t w, std::uint32_t h, std::uint32_t n,
                                        win::DxgiFormat format = win::DxgiFormat::R8G8B8A8Unorm) {
    win::TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = format;
    return *device_->create_texture_2d(d, moving_frame(w, h, n));
  }
  // nvenc_create's result and error text.
  std::pair<NvencEncoder*, std::string> create(std::uint32_t w = 320, std::uint32_t h = 180, std::uint32_t fps = 60,
                                               std::uint32_t bitrate = 2'000'000) {
    // Zero-filled, so the returned text is empty when nothing is written. A non-null encoder
    // belongs to the caller, who must pass it to nvenc_destroy.
    std::array<char, 256> error{};
    NvencEncoder* e = nvenc_create(device_.get(), w, h, fps, bitrate, error.data(), error.size());
    return {e, error.data()};
  }
  std::shared_ptr<win::GraphicsMachine> machine_;
  std::shared_ptr<win::Device> device_;
};

// Sends twelve frames through one slot. The shared counter starts at 0 and the first packet
// carries 1, hence the n + 1 below.
TEST_F(Nvenc, FramesBecomePacketsThatDecodeToTheInputWithIdrWhereAsked) {
  const std::uint32_t w = 320, h = 180, count = 12;
  NvencSlot slot(std::make_shared<std::atomic<std::uint32_t>>(0));
  std::vector<std::uint8_t> stream;
  std::vector<bool> asked;
  for (std::uint32_t n = 0; n < count; ++n) {
    // Only frame 6 asks for a key frame; frame 0 must be one without asking.
    const bool key = n == 6;
    auto bytes = encode_with_nvenc(slot, *device_, *frame(w, h, n), w, h, 60, 3'000'000, 1000 + n * 16'667, key);
    ASSERT_TRUE(bytes) << bytes.error().text();
    Packet p = parse(*bytes);
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.sequence, n + 1);
    EXPECT_EQ(p.timestamp, 1000 + n * 16'667u);
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    EXPECT_EQ(p.keyframe, n == 0 || key) << n;
    // Payloads are joined in order because predicted pictures need the earlier ones to decode.
    stream.insert(stream.end(), p.payload.begin(), p.payload.end());
    asked.push_back(n == 0 || key);
  }
  auto decoded = ffmpeg_decode(stream, "h264", w, h);
  ASSERT_EQ(decoded.frames.size(), count) << decoded.error;
  EXPECT_EQ(decoded.width, w);
  EXPECT_EQ(decoded.height, h);
  // Checks the header flags against the key frames that the decoder itself found.
  EXPECT_EQ(decoded.key_frames, asked);
  // H.264 is lossy here, so the pictures are held to a PSNR above 30 dB and not to equality.
  for (std::uint32_t n = 0; n < count; ++n)
    EXPECT_GT(psnr_rgb(decoded.frames[n], moving_frame(w, h, n)), 30.0) << "frame " << n;
  ASSERT_EQ(driver().sessions().size(), 1u) << "one encoder for the whole run";
}

// The request gets past the caller's own geometry check and fails at encoder initialisation, after
// a session has been opened. The slot must then stay empty and the session must be closed.
TEST_F(Nvenc, OddSizesAreRefusedByTheDriver) {
  NvencSlot slot(std::make_shared<std::atomic<std::uint32_t>>(0));
  auto r = encode_with_nvenc(slot, *device_, *frame(101, 57, 0), 101, 57, 30, 1'000'000, 0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Initialize H264 encoder failed (NVENC status 8)");
  EXPECT_FALSE(slot.has_encoder());
  EXPECT_EQ(driver().open_sessions(), 0u);
}

TEST_F(Nvenc, SessionAsksForTheLowLatencyHighProfileConfiguration) {
  // The average is 92% of the requested bitrate and the maximum is 1.5 times the average, capped
  // at 50,000,000. The buffer is the larger of 300 ms of the maximum and eight average frames. For
  // 10,000,000 that gives 9,200,000, then 13,800,000, then 4,140,000. For 50,000,000 the maximum
  // would be 69,000,000, so the cap applies.
  struct Rate {
    std::uint32_t bitrate, fps, average, maximum, vbv;
  };
  const Rate rates[] = {
      {10'000'000, 60, 9'200'000, 13'800'000, 4'140'000},
      {50'000'000, 60, 46'000'000, 50'000'000, 15'000'000},
      {100'000, 15, 92'000, 138'000, 49'064},  // 8 x (92,000 / 15) beats 300 ms of the maximum
  };
  for (const Rate& r : rates) {
    auto [e, text] = create(320, 180, r.fps, r.bitrate);
    ASSERT_NE(e, nullptr) << text;
    nvenc_destroy(e);
    // Copied after the encoder is destroyed: the driver keeps the record of a closed session,
    // which also lets the destroyed flag be checked below.
    const nv::SessionRecord s = driver().sessions().back();
    EXPECT_EQ(s.preset, nv::kPresetP4);
    EXPECT_EQ(s.tuning, nv::Tuning::UltraLowLatency);
    EXPECT_EQ(s.profile, nv::kProfileH264High);
    EXPECT_EQ(s.config.rc.mode, nv::RateControl::Vbr);
    EXPECT_EQ(s.config.rc.average_bitrate, r.average) << r.bitrate;
    EXPECT_EQ(s.config.rc.max_bitrate, r.maximum) << r.bitrate;
    EXPECT_EQ(s.config.rc.vbv_buffer_size, r.vbv) << r.bitrate;
    EXPECT_EQ(s.config.rc.vbv_initial_delay, r.vbv);
    // No periodic key frames are placed, so they come from the first picture or from a request.
    EXPECT_EQ(s.config.gop_length, nv::kInfiniteGop);
    // A distance of 1 between P pictures means no B pictures, which would add delay through
    // reordering.
    EXPECT_EQ(s.config.frame_interval_p, 1);
    EXPECT_EQ(s.config.rc.max_qp.p, 34u);
    EXPECT_EQ(s.config.rc.aq_strength, 6u);
    EXPECT_EQ(s.config.rc.multi_pass, nv::MultiPass::FullResolution);
    // Repeating the parameter sets with key frames lets a decoder start at a later one.
    EXPECT_TRUE(s.config.h264.repeat_sps_pps);
    EXPECT_EQ(s.config.h264.entropy, nv::Entropy::Cabac);
    EXPECT_EQ(s.config.h264.level, 51u);
    EXPECT_TRUE(s.destroyed);
  }
  EXPECT_EQ(driver().loaded_references(), 0);
}

// Without P4 the encoder falls back to P1 and keeps the High profile. Without High it ends at P1
// with Baseline, even though P4 is available again.
TEST_F(Nvenc, PresetAndProfileFallbacks) {
  driver().settings().p4_preset = false;
  auto [e, text] = create();
  ASSERT_NE(e, nullptr) << text;
  nvenc_destroy(e);
  EXPECT_EQ(driver().sessions().back().preset, nv::kPresetP1);
  EXPECT_EQ(driver().sessions().back().profile, nv::kProfileH264High);

  driver().settings().p4_preset = true;
  driver().settings().high_profile = false;
  std::tie(e, text) = create();
  ASSERT_NE(e, nullptr) << text;
  nv::SessionRecord s = driver().sessions().back();
  EXPECT_EQ(s.preset, nv::kPresetP1);
  EXPECT_EQ(s.profile, nv::kProfileH264Baseline);
  // Baseline has no CABAC, so the entropy coder must change with the profile.
  EXPECT_EQ(s.config.h264.entropy, nv::Entropy::Cavlc);
  EXPECT_FALSE(s.config.rc.enable_aq);
  EXPECT_EQ(s.config.rc.multi_pass, nv::MultiPass::Disabled);
  // The 92% rule holds in the fallback too: 2,000,000 becomes 1,840,000.
  EXPECT_EQ(s.config.rc.average_bitrate, 1'840'000u);
  // The Baseline stream still decodes.
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  int key = 0;
  std::array<char, 256> error{};
  ASSERT_EQ(nvenc_encode(e, frame(320, 180, 1).get(), 0, 1, &data, &length, &key, error.data(), error.size()), 1)
      << error.data();
  EXPECT_EQ(key, 1);
  // The caller doesn't free the returned bytes, so they are copied here while the encoder still
  // exists.
  auto decoded = ffmpeg_decode(std::vector<std::uint8_t>(data, data + length), "h264", 320, 180);
  EXPECT_EQ(decoded.frames.size(), 1u) << decoded.error;
  nvenc_destroy(e);
}

// One way to break creation. The arrange function changes the machine, driver or device before the
// call, and the text is the exact message expected.
struct CreateFailure {
  const char* name;
  void (*arrange)(nv::NvencDriverInstall&, win::GraphicsMachine&, win::Device&);
  const char* text;
  bool probe_fails;  // the probe reaches this step too
};

// The rows follow the order of the steps in creation. The probe stops after loading the function
// table, so rows from the session onwards don't apply to it. The preset row fails two queries
// because P1 stands in when P4 is refused.
const CreateFailure kCreateFailures[] = {
    {"library absent", [](auto&, auto& m, auto&) { m.nvenc_driver.reset(); },
     "NVENC driver library unavailable in System32 (Win32 error 126)", true},
    {"entry points missing", [](auto& d, auto&, auto&) { d.settings().entry_points = false; },
     "NVENC driver API entrypoints missing (NvEncodeAPIGetMaxSupportedVersion/NvEncodeAPICreateInstance)", true},
    {"version query fails", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::GetMaxSupportedVersion, 20); },
     "Query driver API version failed (NVENC status 20)", true},
    {"driver too old", [](auto& d, auto&, auto&) { d.settings().max_version = 0xC0; },
     "NVENC driver API unsupported (maximum=0xc0 required=0xc1)", true},
    {"function table", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::CreateInstance, 15); },
     "Load NVENC function table failed (NVENC status 15)", true},
    {"open session", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::OpenEncodeSessionEx, 3); },
     "Open D3D11 session failed (NVENC status 3)", false},
    {"format count query", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::GetInputFormatCount, 20); },
     "Query H264 formats failed (NVENC status 20)", false},
    {"no formats", [](auto& d, auto&, auto&) { d.settings().input_formats.clear(); },
     "NVENC input format count invalid", false},
    {"65 formats", [](auto& d, auto&, auto&) { d.settings().input_format_count_override = 65; },
     "NVENC input format count invalid", false},
    {"format list query", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::GetInputFormats, 8); },
     "Query RGBA input failed (NVENC status 8)", false},
    {"no RGBA input", [](auto& d, auto&, auto&) { d.settings().input_formats = {nv::BufferFormat::Nv12}; },
     "NVENC RGBA texture input unsupported", false},
    {"no preset", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::GetEncodePresetConfigEx, 8, 2); },
     "Query low-latency preset failed (NVENC status 8)", false},
    {"initialisation", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::InitializeEncoder, 12, 0); },
     "Initialize H264 encoder failed (NVENC status 12)", false},
    {"input texture", [](auto&, auto&, auto& dev) { dev.faults().fail(win::GpuCall::CreateTexture2D, win::kEOutOfMemory); },
     "NVENC input texture allocation failed (HRESULT=0x8007000e size=320x180)", false},
    {"register", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::RegisterResource, 8); },
     "Register GPU texture failed (NVENC status 8)", false},
    {"bitstream", [](auto& d, auto&, auto&) { d.faults().fail(nv::Call::CreateBitstreamBuffer, 10); },
     "Allocate H264 output failed (NVENC status 10)", false},
};

TEST_F(Nvenc, EveryFailedStepOfCreateAndProbeReportsItsTextAndLeavesNothing) {
  for (const CreateFailure& f : kCreateFailures) {
    auto machine = win::GraphicsMachine::standard();
    // This second owner keeps the driver alive when a row removes it from the machine, so its
    // counts can still be read.
    auto driver = machine->nvenc_driver;
    auto device = win::d3d11_create_device(*machine, nullptr, win::DriverType::Hardware, 0, {})->device;
    f.arrange(*driver, *machine, *device);
    std::array<char, 256> error{};
    EXPECT_EQ(nvenc_create(device.get(), 320, 180, 60, 2'000'000, error.data(), error.size()), nullptr) << f.name;
    EXPECT_STREQ(error.data(), f.text) << f.name;
    if (driver) {
      EXPECT_EQ(driver->open_sessions(), 0u) << f.name;
      EXPECT_EQ(driver->loaded_references(), 0) << f.name;
    }
    if (f.probe_fails) {
      f.arrange(*driver, *machine, *device);  // faults are for one call
      // Clears the text left by nvenc_create, so the next comparison can only match what the probe
      // wrote.
      error.fill(0);
      EXPECT_EQ(nvenc_probe(machine.get(), error.data(), error.size()), 0) << f.name;
      EXPECT_STREQ(error.data(), f.text) << f.name;
    }
  }
  std::array<char, 256> error{};
  EXPECT_EQ(nvenc_probe(machine_.get(), error.data(), error.size()), 1);
  EXPECT_EQ(driver().loaded_references(), 0) << "the probe unloads the library";
  EXPECT_TRUE(driver().sessions().empty()) << "the probe opens no session";
}

// Twelve bytes hold eleven characters and the terminating NUL. Filling the buffer with 'x' first
// would expose a missing NUL. A null buffer of size 0 is accepted, and the probe still returns 0.
TEST_F(Nvenc, ErrorTextIsCutToTheCallersBuffer) {
  machine_->nvenc_driver.reset();
  std::array<char, 12> small;
  small.fill('x');
  EXPECT_EQ(nvenc_probe(machine_.get(), small.data(), small.size()), 0);
  EXPECT_STREQ(small.data(), "NVENC drive");
  EXPECT_EQ(nvenc_probe(machine_.get(), nullptr, 0), 0);
}

// A null machine gives Win32 error 87, an invalid parameter, where a machine without the library
// gives 126.
TEST_F(Nvenc, ProbeWithoutAMachineFindsNoLibrary) {
  std::array<char, 256> error{};
  EXPECT_EQ(nvenc_probe(nullptr, error.data(), error.size()), 0);
  EXPECT_STREQ(error.data(), "NVENC driver library unavailable in System32 (Win32 error 87)");
}

// A row sets either the driver call that fails or the output size the driver reports, and leaves
// the other empty.
struct EncodeFailure {
  const char* name;
  std::optional<nv::Call> call;
  std::optional<std::uint32_t> size;
  const char* text;
  bool recovers;  // the next encode on the handle succeeds
};

TEST_F(Nvenc, FailedEncodeStepsReportTheirTextAndTheEncoderGoesOn) {
  const EncodeFailure failures[] = {
      {"map", nv::Call::MapInputResource, {}, "Map NVENC texture failed (NVENC status 20)", true},
      {"encode", nv::Call::EncodePicture, {}, "Encode GPU image failed (NVENC status 20)", true},
      {"lock", nv::Call::LockBitstream, {}, "Read H264 output failed (NVENC status 20)", true},
      {"unlock", nv::Call::UnlockBitstream, {}, "Unlock H264 output failed (NVENC status 20)", false},
      {"unmap", nv::Call::UnmapInputResource, {}, "Unmap NVENC texture failed (NVENC status 20)", false},
      {"empty output", {}, 0u, "NVENC output allocation or size invalid", true},
      {"16 MiB + 1", {}, 16u * 1024 * 1024 + 1, "NVENC output allocation or size invalid", true},
  };
  auto source = frame(320, 180, 1);
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  int key = 0;
  std::array<char, 256> error{};
  for (const EncodeFailure& f : failures) {
    // Each row gets its own encoder, so an earlier failure can't affect the result.
    auto [e, text] = create();
    ASSERT_NE(e, nullptr) << text;
    if (f.call) driver().faults().fail(*f.call, 20);
    // Rows without a size assign an empty optional, which leaves the driver's real output size in
    // place. Both 0 and 16,777,217 bytes must be refused.
    driver().settings().size_override = f.size;
    error.fill(0);
    // A recovered row leaves this pointing at the output of an encoder since destroyed, so it is
    // cleared before the null check below.
    data = nullptr;
    EXPECT_EQ(nvenc_encode(e, source.get(), 5, 0, &data, &length, &key, error.data(), error.size()), 0) << f.name;
    EXPECT_STREQ(error.data(), f.text) << f.name;
    EXPECT_EQ(data, nullptr) << f.name << ": nothing is written on failure";
    // Must be cleared before the second encode, or the same size would be refused again.
    driver().settings().size_override.reset();
    if (f.recovers) {
      EXPECT_EQ(nvenc_encode(e, source.get(), 6, 0, &data, &length, &key, error.data(), error.size()), 1)
          << f.name << ": " << error.data();
    }
    nvenc_destroy(e);
    EXPECT_EQ(driver().open_sessions(), 0u) << f.name;
  }
}

TEST_F(Nvenc, SourceMustKeepTheEncodersGeometryAndFormat) {
  auto [e, text] = create(64, 32);
  ASSERT_NE(e, nullptr) << text;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  int key = 0;
  std::array<char, 256> error{};
  // The first source differs only in format, the second only in width, so each check is tested
  // alone.
  for (auto source : {frame(64, 32, 0, win::DxgiFormat::B8G8R8A8Unorm), frame(66, 32, 0)}) {
    EXPECT_EQ(nvenc_encode(e, source.get(), 0, 0, &data, &length, &key, error.data(), error.size()), 0);
    EXPECT_STREQ(error.data(), "NVENC source geometry or format changed");
  }
  ASSERT_EQ(nvenc_encode(e, frame(64, 32, 0).get(), 0, 0, &data, &length, &key, error.data(), error.size()), 1);
  EXPECT_EQ(key, 1) << "the first picture is an IDR";
  // The stream starts with a four-byte Annex B start code. The low five bits of the next byte are
  // the NAL unit type, and 7 is an SPS.
  EXPECT_EQ(std::memcmp(data, "\0\0\0\1", 4), 0);
  EXPECT_EQ(data[4] & 0x1F, 7) << "and it starts with its SPS";
  nvenc_destroy(e);
}

// Each row breaks one limit: width, height, frame rate below and above, bitrate below and above.
// All give the same text.
TEST_F(Nvenc, CallerRefusesBadGeometryBeforeAnyDriverCall) {
  struct Bad {
    std::uint32_t w, h, fps, bitrate;
  };
  NvencSlot slot(std::make_shared<std::atomic<std::uint32_t>>(0));
  auto source = frame(64, 32, 0);
  for (Bad b : {Bad{8193, 32, 60, 1'000'000}, Bad{64, 0, 60, 1'000'000}, Bad{64, 32, 14, 1'000'000},
                Bad{64, 32, 121, 1'000'000}, Bad{64, 32, 60, 99'999}, Bad{64, 32, 60, 50'000'001}}) {
    auto r = encode_with_nvenc(slot, *device_, *source, b.w, b.h, b.fps, b.bitrate, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "NVENC geometry or FPS is invalid");
  }
  EXPECT_EQ(driver().loaded_references(), 0);
  // Closed sessions stay in this list, so an empty list shows that none was opened, even briefly.
  EXPECT_TRUE(driver().sessions().empty());
}

TEST_F(Nvenc, CallerReconfiguresForBitrateAndRecreatesForAnythingElse) {
  // Starting at 41 shows that the slot continues the shared counter: the first packet is 42 and
  // the second 43.
  auto seq = std::make_shared<std::atomic<std::uint32_t>>(41);
  NvencSlot slot(seq);
  auto small = frame(64, 32, 0);
  ASSERT_TRUE(encode_with_nvenc(slot, *device_, *small, 64, 32, 60, 1'000'000, 0, false));
  auto second = encode_with_nvenc(slot, *device_, *small, 64, 32, 60, 2'000'000, 1, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(parse(*second).keyframe) << "a bitrate change forces no IDR";
  EXPECT_EQ(parse(*second).sequence, 43u);
  ASSERT_EQ(driver().sessions().size(), 1u);
  ASSERT_EQ(driver().sessions()[0].reconfigurations.size(), 1u);
  EXPECT_EQ(driver().sessions()[0].reconfigurations[0].average_bitrate, 1'840'000u);
  EXPECT_EQ(driver().sessions()[0].reconfigurations[0].low_delay_key_frame_scale, 1u);

  // When the driver refuses the new bitrate, the slot must still report the 2,000,000 that was
  // last accepted.
  driver().faults().fail(nv::Call::ReconfigureEncoder, 20);
  auto refused = encode_with_nvenc(slot, *device_, *small, 64, 32, 60, 3'000'000, 2, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Update H264 bitrate failed (NVENC status 20)");
  EXPECT_EQ(slot.bitrate(), 2'000'000u);

  // Each row differs from the state before it in one respect: width 64 to 66, then 60 to 30 frames
  // per second, then the device. The bitrate stays at 2,000,000, so it can't be what triggers the
  // new encoder.
  struct Change {
    const char* what;
    std::uint32_t w, h, fps;
    bool other_device;
  };
  std::size_t sessions = 1;
  for (Change c : {Change{"size", 66, 32, 60, false}, Change{"frame rate", 66, 32, 30, false},
                   Change{"device", 66, 32, 30, true}}) {
    auto device = c.other_device ? win::d3d11_create_device(*machine_, nullptr, win::DriverType::Hardware, 0, {})->device : device_;
    win::TextureDesc d;
    d.width = c.w;
    d.height = c.h;
    auto tex = *device->create_texture_2d(d, moving_frame(c.w, c.h, 0));
    auto r = encode_with_nvenc(slot, *device, *tex, c.w, c.h, c.fps, 2'000'000, 3, false);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_TRUE(parse(*r).keyframe) << c.what << ": a new encoder starts with an IDR";
    // The total grows to 2, 3 and 4 while one session stays open, so the old encoder is released
    // each time.
    EXPECT_EQ(driver().sessions().size(), ++sessions) << c.what;
    EXPECT_EQ(driver().open_sessions(), 1u) << c.what << ": the old encoder is gone";
    EXPECT_EQ(slot.device(), device);
  }
  slot.reset();
  EXPECT_EQ(driver().open_sessions(), 0u);
  EXPECT_EQ(driver().loaded_references(), 0);
}

TEST(NativeErrorText, ReadsUpToTheFirstNulAndReplacesInvalidBytes) {
  // The byte 0xFF is never valid in UTF-8 and becomes U+FFFD, encoded as EF BF BD. The expected
  // literal is split before "b" because the hex escape would otherwise take in that letter.
  const char buffer[8] = {'a', '\xff', 'b', '\0', 'z', 'z', 'z', 'z'};
  EXPECT_EQ(native_error_text(buffer, sizeof buffer), "a\xEF\xBF\xBD" "b");
  // With no NUL present, the given size is what ends the read.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(native_error_text(unterminated, sizeof unterminated), "xyz");
}

}  // namespace
}  // namespace pexolan::capture
