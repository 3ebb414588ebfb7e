/*
 * Checks the probe that decides whether native NVENC encoding can be offered, and the creation of
 * the Direct3D device used for capture. Where the hardware matters, a test alters a simulated
 * graphics machine, wraps it in a win::Machine and runs the code on that. The two share the
 * graphics machine, so the test can afterwards look at the driver's sessions and references, or
 * swap an adapter between two calls. The remaining tests fix the switch in the environment and the
 * exact text of the JSON record and the log line.
 */
#include "capture/screen_sources_encoder.h"
#include "platform/win/machine/clock.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/nvenc_driver.h"

#include "fixtures.h"
#include "machine_with_graphics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pexolan::capture {
namespace {

namespace nv = win::nvenc;

// One way to break the machine and the reason expected for it; no reason means the probe must
// succeed. The arrange step is a plain function pointer, so its lambdas cannot capture.
struct ProbeCase {
  const char* name;
  void (*arrange)(win::GraphicsMachine&);
  std::optional<std::string> reason;
};

TEST(EncoderProbe, AnswersWithTheFirstFailingStepAndLeavesNothingBehind) {
  const ProbeCase cases[] = {
      {"working driver", [](win::GraphicsMachine&) {}, std::nullopt},
      {"no driver", [](win::GraphicsMachine& m) { m.nvenc_driver.reset(); },
       "NVENC driver library unavailable in System32 (Win32 error 126)"},
      {"old driver", [](win::GraphicsMachine& m) { m.nvenc_driver->settings().max_version = 0xB0; },
       "NVENC driver API unsupported (maximum=0xb0 required=0xc1)"},
      {"no hardware adapter",
       [](win::GraphicsMachine& m) { m.adapters.erase(m.adapters.begin()); },
       win::hresult_text(win::kDxgiErrorUnsupported)},
      {"trial session refused",
       [](win::GraphicsMachine& m) { m.nvenc_driver->faults().fail(nv::Call::OpenEncodeSessionEx, 2); },
       "Open D3D11 session failed (NVENC status 2)"},
  };
  for (const ProbeCase& c : cases) {
    auto machine = win::GraphicsMachine::standard();
    c.arrange(*machine);
    win::Machine desktop(testing::with_graphics(machine));
    // Unsets the variable for this case, so a value in the developer's own environment cannot
    // change the expected flag.
    testing::ScopedEnv env("KIMBRASK_NATIVE_NVENC", std::nullopt);
    win::ManualClock clock;
    NativeEncoderSupport support = run_native_encoder_probe(desktop, clock);
    // Availability and reason go together: a reason is present exactly when the driver cannot be
    // used.
    EXPECT_EQ(support.driver_api_available, !c.reason) << c.name;
    EXPECT_EQ(support.reason, c.reason) << c.name;
    EXPECT_TRUE(support.experimental_enabled);
    EXPECT_EQ(support.transport, "native_h264_rtp");
    // The case without a driver has nothing to inspect. In the others, failed ones included, the
    // probe must have closed its session and released the library.
    if (machine->nvenc_driver) {
      EXPECT_EQ(machine->nvenc_driver->loaded_references(), 0) << c.name;
      EXPECT_EQ(machine->nvenc_driver->open_sessions(), 0u) << c.name;
    }
  }
}

TEST(EncoderProbe, TrialSessionIsSmallAndShort) {
  auto machine = win::GraphicsMachine::standard();
  win::Machine desktop(testing::with_graphics(machine));
  ASSERT_TRUE(probe_native_encoder(desktop));
  // The driver keeps a record of a session after it is destroyed, which is how its settings can
  // still be read here.
  auto sessions = machine->nvenc_driver->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].config.rc.average_bitrate, 1'840'000u);
  EXPECT_TRUE(sessions[0].destroyed);
}

TEST(EncoderProbe, OnlyExactlyZeroSwitchesTheFeatureOff) {
  win::Machine desktop;
  win::ManualClock clock;
  // The value must equal "0" as a whole, so "00" and the empty string leave the feature on. The
  // \xff entries are not valid UTF-8 and must be handled without being taken for zero.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"0", false}, {"00", true}, {"false", true}, {"", true}, {std::nullopt, true}, {std::string("0\xff"), true},
      {std::string("\xff"), true}};
  for (const auto& [value, enabled] : cases) {
    testing::ScopedEnv env("KIMBRASK_NATIVE_NVENC", value);
    EXPECT_EQ(run_native_encoder_probe(desktop, clock).experimental_enabled, enabled) << value.value_or("<unset>");
  }
}

TEST(EncoderProbe, RecordKeysAndLogLine) {
  NativeEncoderSupport ok;
  ok.driver_api_available = true;
  // The keys come out in alphabetical order, and a missing reason is written as null, not left
  // out.
  EXPECT_EQ(ok.to_json().dump(),
            R"({"driver_api_available":true,"experimental_enabled":true,"reason":null,"transport":"native_h264_rtp"})");
  NativeEncoderSupport off;
  off.experimental_enabled = false;
  off.reason = "x";
  EXPECT_EQ(off.to_json().dump(),
            R"({"driver_api_available":false,"experimental_enabled":false,"reason":"x","transport":"native_h264_rtp"})");

  EXPECT_EQ(probe_log_message(true, 12, std::nullopt), "available=true elapsed_ms=12 reason=None");
  EXPECT_EQ(probe_log_message(false, 3, std::string("NVENC driver library unavailable in System32 (Win32 error 126)")),
            "available=false elapsed_ms=3 reason=Some(\"NVENC driver library unavailable in System32 (Win32 error "
            "126)\")");
  // Quotes, backslashes and control characters are escaped, so a reason containing a line break
  // still gives a single log line.
  EXPECT_EQ(probe_log_message(false, 0, std::string("a\"b\\c\nd\x01")),
            "available=false elapsed_ms=0 reason=Some(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

TEST(CaptureDevice, IsAHardwareDeviceOfLevel11OrHigher) {
  auto machine = win::GraphicsMachine::standard();
  win::Machine desktop(testing::with_graphics(machine));
  auto device = create_capture_device(desktop);
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(device->device->adapter(), machine->adapters[0]);
  EXPECT_EQ(device->device->feature_level(), win::FeatureLevel::Level11_1);
  EXPECT_EQ(device->context, device->device->immediate_context());

  // The settings are copied, changed and put into a new adapter in the same slot. The desktop sees
  // it because it shares the graphics machine.
  win::AdapterSettings old = machine->adapters[0]->settings();
  old.max_feature_level = win::FeatureLevel::Level10_1;
  machine->adapters[0] = std::make_shared<win::Adapter>(old);
  auto refused = create_capture_device(desktop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "D3D11 feature level 10.1 is below 11.0");
}

}  // namespace
}  // namespace pexolan::capture
