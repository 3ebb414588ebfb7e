// get_native_encoder_support through the dispatcher: the probe's answer as the web
// UI receives it, on machines with and without a working encoder driver.
#include "app_fixture.h"
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/nvenc_driver.h"

#include "machine_with_graphics.h"

#include <gtest/gtest.h>

namespace pexolan::testing {
namespace {

namespace nv = win::nvenc;

// The answers are compared as serialized text in key order, so a renamed key, another order or
// added whitespace fails a case even when the values are right. Each case gets its own machine and
// app, which keeps an injected fault or a removed driver from reaching the next one.
TEST(NativeEncoderCommand, AnswersWithTheProbeAndTheSwitchInKeyOrder) {
  struct Case {
    const char* name;
    void (*arrange)(win::GraphicsMachine&);
    // No value leaves the variable unset. Of the values tried here only "0" turns the switch off:
    // unset, "00" and "false" all answer with experimental_enabled true.
    std::optional<std::string> variable;
    const char* answer;
  };
  const Case cases[] = {
      {"working driver", [](win::GraphicsMachine&) {}, std::nullopt,
       R"j({"driver_api_available":true,"experimental_enabled":true,"reason":null,"transport":"native_h264_rtp"})j"},
      {"switched off", [](win::GraphicsMachine&) {}, "0",
       R"j({"driver_api_available":true,"experimental_enabled":false,"reason":null,"transport":"native_h264_rtp"})j"},
      {"no driver", [](win::GraphicsMachine& m) { m.nvenc_driver.reset(); }, "00",
       R"j({"driver_api_available":false,"experimental_enabled":true,)j"
       R"j("reason":"NVENC driver library unavailable in System32 (Win32 error 126)","transport":"native_h264_rtp"})j"},
      {"trial session refused",
       [](win::GraphicsMachine& m) { m.nvenc_driver->faults().fail(nv::Call::InitializeEncoder, nv::kErrGeneric, 0); },
       "false",
       R"j({"driver_api_available":false,"experimental_enabled":true,)j"
       R"j("reason":"Initialize H264 encoder failed (NVENC status 20)","transport":"native_h264_rtp"})j"},
  };
  for (const Case& c : cases) {
    // The test keeps its own pointer to the graphics machine, because the driver's session and
    // reference counts are read after the command has returned.
    auto machine = win::GraphicsMachine::standard();
    c.arrange(*machine);
    AppFixture f;
    f.states.manage(std::make_shared<win::Machine>(with_graphics(machine)));
    f.env.set("KIMBRASK_NATIVE_NVENC", c.variable);
    auto answer = f.call("main", "get_native_encoder_support");
    EXPECT_EQ(ordered_json_of(answer).dump(), c.answer) << c.name;
    // The case without a driver has reset this pointer, so there are no counts to read. The
    // refused case does reach these checks: the probe must clean up after a failed encoder
    // initialization too.
    if (machine->nvenc_driver) {
      EXPECT_EQ(machine->nvenc_driver->loaded_references(), 0) << c.name << ": the probe unloads the driver";
      EXPECT_EQ(machine->nvenc_driver->open_sessions(), 0u) << c.name;
    }
  }
}

TEST(NativeEncoderCommand, RepeatsTheWholeProbeOnEveryCallFromAnyWindow) {
  webview::WindowConfig pip;
  pip.label = "pip-1";
  AppFixture f({"pexolan"}, {AppFixture::main_window(), pip});
  auto machine = win::GraphicsMachine::standard();
  f.states.manage(std::make_shared<win::Machine>(with_graphics(machine)));
  f.env.set("KIMBRASK_NATIVE_NVENC", std::nullopt);
  EXPECT_EQ(json_of(f.call("main", "get_native_encoder_support"))["driver_api_available"], true);
  EXPECT_EQ(json_of(f.call("pip-1", "get_native_encoder_support", Json{{"ignored", 1}}))["driver_api_available"], true);
  // sessions() counts sessions already closed as well, so two calls leave two entries; a cached
  // answer would leave one.
  EXPECT_EQ(machine->nvenc_driver->sessions().size(), 2u) << "nothing is cached";
}

}  // namespace
}  // namespace pexolan::testing
