// The endpoint volume of the simulated Core Audio: the default render endpoint's
// master scalar and mute, each call failable on demand.
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pexolan::win {
namespace {


TEST(EndpointVolume, OnlyTheRenderEndpointHasOneAndTheRoleIsRecorded) {
  Machine machine;
  EXPECT_FALSE(machine.audio().last_volume_role());
  EXPECT_TRUE(activate_default_endpoint_volume(machine, DataFlow::Render, DeviceRole::Multimedia));
  EXPECT_EQ(machine.audio().last_volume_role(), DeviceRole::Multimedia);
  // The role is recorded even when activation is refused: Console replaces Multimedia although the
  // capture endpoint has no volume.
  auto capture = activate_default_endpoint_volume(machine, DataFlow::Capture, DeviceRole::Console);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().hr, kENotFound);
  EXPECT_EQ(machine.audio().last_volume_role(), DeviceRole::Console);
  machine.audio().set_endpoint_present(false);
  auto absent = activate_default_endpoint_volume(machine, DataFlow::Render, DeviceRole::Multimedia);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().hr, kENotFound);
}

TEST(EndpointVolume, ScalarAndMuteReadAndSetTheMachinesEndpoint) {
  Machine machine;
  // A new machine starts at full volume and unmuted.
  EXPECT_EQ(machine.audio().endpoint_volume(), (EndpointVolumeSettings{1.0f, false}));
  auto volume = activate_default_endpoint_volume(machine, DataFlow::Render, DeviceRole::Multimedia);
  ASSERT_TRUE(volume);
  EXPECT_EQ((*volume)->set_master_volume_level_scalar(0.25f), kSOk);
  // 0.25 is exact in binary floating point, so a plain equality check is enough.
  EXPECT_EQ((*volume)->get_master_volume_level_scalar().value(), 0.25f);
  // Outside 0..1 is refused and changes nothing.
  for (float bad : {-0.01f, 1.01f, std::numeric_limits<float>::quiet_NaN()}) {
    // NaN needs its own case because each ordered comparison with it is false, so a test for
    // "below 0 or above 1" alone would let it through.
    EXPECT_EQ((*volume)->set_master_volume_level_scalar(bad), kEInvalidArg) << bad;
  }
  EXPECT_EQ(machine.audio().endpoint_volume().scalar, 0.25f);
  EXPECT_EQ((*volume)->set_mute(true), kSOk);
  // kSFalse is still a success code; it tells the caller that the mute state did not change.
  EXPECT_EQ((*volume)->set_mute(true), kSFalse);  // already muted
  EXPECT_TRUE((*volume)->get_mute().value());
  EXPECT_EQ(machine.audio().endpoint_volume(), (EndpointVolumeSettings{0.25f, true}));
}

TEST(EndpointVolume, EachCallFailsOnDemandAndChangesNothingThen) {
  // These are the three steps that activation goes through. A fault in any one must come out as
  // the error of the whole activation.
  const Call calls[] = {Call::CoCreateAudioEnumerator, Call::GetDefaultAudioEndpoint, Call::ActivateEndpointVolume};
  for (Call call : calls) {
    // A fresh machine per step keeps one armed fault from affecting the next round.
    Machine machine;
    machine.faults().fail(call, kEFail);
    auto volume = activate_default_endpoint_volume(machine, DataFlow::Render, DeviceRole::Multimedia);
    ASSERT_FALSE(volume);
    EXPECT_EQ(volume.error().hr, kEFail);
    // The armed fault is used up by the failed attempt, so the same request now succeeds.
    EXPECT_TRUE(activate_default_endpoint_volume(machine, DataFlow::Render, DeviceRole::Multimedia));  // once only
  }
  Machine machine;
  // Both settings differ from what the failing setters will ask for (0.9 and muted), so a setter
  // that wrote its value before failing would be noticed at the end.
  machine.audio().set_endpoint_volume({0.5f, false});
  auto volume = activate_default_endpoint_volume(machine, DataFlow::Render, DeviceRole::Multimedia);
  ASSERT_TRUE(volume);
  // The faults are armed after activation and are kept per call, so all four can wait at once,
  // each for its own method.
  machine.faults().fail(Call::GetMasterVolumeLevelScalar, kEFail);
  machine.faults().fail(Call::SetMasterVolumeLevelScalar, kEFail);
  machine.faults().fail(Call::GetMute, kEFail);
  machine.faults().fail(Call::SetMute, kEFail);
  EXPECT_EQ((*volume)->get_master_volume_level_scalar().error().hr, kEFail);
  EXPECT_EQ((*volume)->set_master_volume_level_scalar(0.9f), kEFail);
  EXPECT_EQ((*volume)->get_mute().error().hr, kEFail);
  EXPECT_EQ((*volume)->set_mute(true), kEFail);
  EXPECT_EQ(machine.audio().endpoint_volume(), (EndpointVolumeSettings{0.5f, false}));
  // The set_mute call is counted even though it failed.
  EXPECT_EQ(machine.faults().count(Call::SetMute), 1u);
}

}  // namespace
}  // namespace pexolan::win
