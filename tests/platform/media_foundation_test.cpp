/*
 * Pins down the behaviour of the simulated graphics machine's wait objects and Media Foundation
 * parts, which code under test relies on in place of the real system. Every test starts from a
 * standard GraphicsMachine, whose encoder list and switches are changed before the objects that
 * depend on them are created. The encoder tests follow the order a client must keep: activate,
 * unlock, hand over the device manager, set the output and then the input type, start streaming,
 * and feed samples only on request. Failures are compared by their exact result code, as callers
 * branch on it.
 */
#include "platform/win/graphics/graphics_system.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/graphics/system_library.h"
#include "platform/win/media/wait_objects.h"

#include <gtest/gtest.h>

namespace pexolan::win {
namespace {

TEST(WaitObjects, SemaphoreKeepsItsMaximumAndAWaitTakesTheFirstSignalledObject) {
  auto machine = GraphicsMachine::standard();
  Semaphore semaphore(0, 2);
  ManualResetEvent event;
  EXPECT_TRUE(semaphore.release(2));
  // A release that would pass the maximum is refused as a whole: the count stays at 2 and is
  // neither raised nor cut.
  EXPECT_FALSE(semaphore.release(1)) << "past the maximum";
  EXPECT_EQ(semaphore.count(), 2);
  WaitableObject* both[] = {&event, &semaphore};
  // The result is kWaitObject0 plus the index in the array. The event at index 0 is not set, so
  // the semaphore at index 1 satisfies the wait and drops from 2 to 1.
  EXPECT_EQ(wait_for_multiple_objects(*machine, both, 0), kWaitObject0 + 1);
  EXPECT_EQ(semaphore.count(), 1) << "the wait took one count";
  event.set();
  EXPECT_EQ(wait_for_multiple_objects(*machine, both, 0), kWaitObject0) << "the lower index wins";
  // The semaphore was ready too, but a wait consumes only the object it reports, so no count is
  // lost.
  EXPECT_EQ(semaphore.count(), 1);
  EXPECT_TRUE(event.is_set()) << "a manual-reset event stays set";
  Semaphore empty(0, 1);
  WaitableObject* none[] = {&empty};
  EXPECT_EQ(wait_for_multiple_objects(*machine, none, 20), kWaitTimeout);
}

class MediaStandIn : public ::testing::Test {
 protected:
  MediaStandIn() : machine_(GraphicsMachine::standard()) {
    device_ = d3d11_create_device(*machine_, nullptr, DriverType::Hardware, 0, {})->device;
  }
  // Builds a 64 by 32 type at 30 frames a second; each pair of numbers is packed into one 64-bit
  // value. The profile is set for H264 only, so an Nv12 type ignores that argument.
  std::shared_ptr<mf::MediaType> video_type(mf::TypeId subtype, std::uint32_t profile = mf::kProfileHigh) {
    auto t = *mf::mf_create_media_type(*machine_);
    (void)t->set_guid(mf::Key::MajorType, mf::TypeId::Video);
    (void)t->set_guid(mf::Key::Subtype, subtype);
    (void)t->set_uint64(mf::Key::FrameSize, mf::pack_2u32(64, 32));
    (void)t->set_uint64(mf::Key::FrameRate, mf::pack_2u32(30, 1));
    if (subtype == mf::TypeId::H264) (void)t->set_uint32(mf::Key::Mpeg2Profile, profile);
    return t;
  }
  std::shared_ptr<GraphicsMachine> machine_;
  std::shared_ptr<Device> device_;
};

TEST_F(MediaStandIn, EnumerationFiltersByAdapterOnlyThroughMfTEnum2) {
  // Joins the standard machine's own encoder on a different adapter, so that a filtered and an
  // unfiltered search give different counts.
  machine_->h264_encoders.emplace_back(Luid{0x77, 0}, std::make_shared<mf::H264TransformInstall>());
  // Kept in an optional so that the library can be released in the middle of the test, before the
  // count of loaded libraries is checked.
  std::optional<SystemLibrary> mfplat = *SystemLibrary::load_system32(*machine_, "mfplat.dll");
  auto enum2 = mfplat->procedure<mf::MftEnum2Fn>(mf::kMftEnum2);
  ASSERT_TRUE(enum2);
  auto filter = *mf::mf_create_attributes(*machine_, 1);
  // The bytes are little-endian, low part first: 0x00 + 0x10 * 256 = 0x1000, with a high part of
  // 0.
  const std::uint8_t luid[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};  // the standard adapter's 0x1000
  ASSERT_TRUE(filter->set_blob(mf::Key::EnumAdapterLuid, luid));
  const mf::RegisterTypeInfo h264{};
  std::vector<std::shared_ptr<mf::Activate>> found;
  ASSERT_EQ(enum2(mf::Category::VideoEncoder, mf::kEnumFlagHardware, nullptr, &h264, filter.get(), &found), kSOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->install(), machine_->h264_encoders[0].second);
  // This older call takes no attributes, so it cannot filter and finds both encoders. It replaces
  // the list: appending would leave three entries.
  ASSERT_EQ(mf::mft_enum_ex(*machine_, mf::Category::VideoEncoder, mf::kEnumFlagHardware, nullptr, &h264, &found), kSOk);
  EXPECT_EQ(found.size(), 2u);
  machine_->mftenum2 = false;
  // The function pointer goes before the library it came from, as it must not outlive the load.
  // The switch above makes the next lookup of the same name fail, as on a system that lacks the
  // export.
  enum2 = {};
  mfplat.reset();
  EXPECT_EQ(machine_->media->loaded_libraries(), 0);
  EXPECT_FALSE(SystemLibrary::load_system32(*machine_, "mfplat.dll")->procedure<mf::MftEnum2Fn>(mf::kMftEnum2));
}

TEST_F(MediaStandIn, TransformRefusesCallsUntilUnlockedAndInputUntilItAsks) {
  // With no initial requests the transform never asks for input, which is what makes process_input
  // fail below. It has to be set before activation.
  machine_->h264_encoders[0].second->settings().initial_input_requests = 0;
  auto transform = *mf::Activate(machine_->media->fault_plan(), machine_->h264_encoders[0].second).activate_object();
  auto output = video_type(mf::TypeId::H264);
  EXPECT_EQ(transform->set_output_type(0, output.get(), 0).error().hr, kMfETransformAsyncLocked);
  // An asynchronous transform stays locked until its client sets this attribute, which shows that
  // the client knows the event-driven model.
  ASSERT_TRUE((*transform->get_attributes())->set_uint32(mf::Key::TransformAsyncUnlock, 1));
  auto manager = *mf::mf_create_dxgi_device_manager(*machine_);
  // The reset token ties the device to this manager; the manager must hold a device before the
  // transform and the sample pool receive it.
  ASSERT_TRUE(manager.manager->reset_device(device_, manager.reset_token));
  ASSERT_TRUE(transform->process_message(mf::Message::SetD3DManager, manager.manager));
  auto input = video_type(mf::TypeId::Nv12);
  EXPECT_EQ(transform->set_input_type(0, input.get(), 0).error().hr, kMfETransformTypeNotSet) << "output first";
  ASSERT_TRUE(transform->set_output_type(0, output.get(), 0));
  ASSERT_TRUE(transform->set_input_type(0, input.get(), 0));
  ASSERT_TRUE(transform->process_message(mf::Message::NotifyBeginStreaming));
  ASSERT_TRUE(transform->process_message(mf::Message::NotifyStartOfStream));

  auto pool = *mf::mf_create_video_sample_allocator_ex(*machine_);
  ASSERT_TRUE(pool->set_direct_x_manager(manager.manager));
  // The pool may hold from one to two samples, so a third allocation while two are held has to
  // fail.
  ASSERT_TRUE(pool->initialize_sample_allocator_ex(1, 2, nullptr, *input));
  auto sample = *pool->allocate_sample();
  ASSERT_TRUE(sample->set_sample_time(0));
  EXPECT_EQ(transform->process_input(0, sample, 0).error().hr, kMfENotAccepting) << "no input was asked for";
  auto second = *pool->allocate_sample();
  EXPECT_EQ(pool->allocate_sample().error().hr, kMfESampleAllocatorEmpty) << "both held";
  // Only the address is kept, for comparison; the pointer is not followed after the sample is
  // given back.
  const mf::Sample* released = second.get();
  second.reset();
  auto again = pool->allocate_sample();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), released) << "a released sample returns to the pool";
  EXPECT_EQ(pool->allocated(), 2u);

  // The stream's parameter sets are the sequence header of the output type.
  auto current = *transform->get_output_current_type(0);
  auto header = *current->get_blob(mf::Key::MpegSequenceHeader);
  ASSERT_GE(header.size(), 8u);
  // The header opens with the four-byte start code 00 00 00 01, so the NAL unit begins at index 4.
  // The low five bits of that byte are its type, and 7 is a sequence parameter set.
  EXPECT_EQ(header[3], 1);
  EXPECT_EQ(header[4] & 0x1F, 7);
  // The output type asked for High by default, yet Main is recorded as emitted: the requested
  // profile and the one in the stream can differ.
  EXPECT_EQ(*machine_->h264_encoders[0].second->records().at(0).emitted_profile, H264Profile::Main);
}

TEST_F(MediaStandIn, EventGeneratorTakesOneRequestAtATime) {
  struct Count : mf::AsyncCallback {
    // Media Foundation lets a callback answer "not implemented" here and then uses its default
    // behaviour.
    HResult get_parameters(std::uint32_t*, std::uint32_t*) override { return kENotImpl; }
    HResult invoke(mf::AsyncResult&) override { return kSOk; }
  };
  auto transform = *mf::Activate(machine_->media->fault_plan(), machine_->h264_encoders[0].second).activate_object();
  auto generator = *transform->query_event_generator();
  ASSERT_TRUE(generator->begin_get_event(std::make_shared<Count>()));
  // No event has arrived to complete the first request, so it is still pending and a second one is
  // refused.
  EXPECT_EQ(generator->begin_get_event(std::make_shared<Count>()).error().hr, kMfEMultipleBegin);
  ASSERT_TRUE(transform->shutdown());
  // After the shutdown the two calls fail differently: the type query says that no type is set,
  // while a message gets the shutdown code.
  EXPECT_EQ(transform->get_output_current_type(0).error().hr, kMfETransformTypeNotSet);
  EXPECT_EQ(transform->process_message(mf::Message::NotifyBeginStreaming).error().hr, kMfEShutdown);
}

}  // namespace
}  // namespace pexolan::win
