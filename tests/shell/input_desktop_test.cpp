// Following the input desktop: attaching the calling thread to it, and telling
// whether the calling thread is on it, across desktop switches.
#include "platform/win/desktop/desktop.h"
#include "platform/win/desktop/hooks.h"
#include "platform/win/desktop/thread_messages.h"
#include "platform/win/desktop/window.h"
#include "system/windows_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

using namespace pexolan;
using pexolan::system::attach_input_desktop;
using pexolan::system::is_thread_on_input_desktop;

namespace {

win::MachineOptions with_secure_access(bool allowed) {
  win::MachineOptions options;
  options.secure_desktop_access = allowed;
  return options;
}

// Runs `body` on a fresh thread (every thread starts on "Default") and waits.
void on_new_thread(const std::function<void()>& body) { std::thread(body).join(); }

struct SwitchCase {
  const char* name;
  bool service;              // the process may open the secure desktop
  std::string input;         // the input desktop when the thread calls
  bool on_before;            // is_thread_on_input_desktop before attaching
  bool attached;             // attach_input_desktop's result
  bool on_after;             // is_thread_on_input_desktop after attaching
  std::string thread_after;  // the thread's desktop after attaching
};

class InputDesktopSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(InputDesktopSwitch, ThreadFollowsTheInputDesktopWhereAllowed) {
  const SwitchCase& c = GetParam();
  win::Machine machine(with_secure_access(c.service));
  machine.add_desktop("default");
  machine.add_desktop(std::string(256, 'L'));  // 514 bytes as a name: longer than the buffer
  ASSERT_TRUE(machine.switch_input_desktop(c.input));
  on_new_thread([&] {
    EXPECT_EQ(is_thread_on_input_desktop(machine), c.on_before);
    EXPECT_EQ(attach_input_desktop(machine), c.attached);
    EXPECT_EQ(is_thread_on_input_desktop(machine), c.on_after);
    EXPECT_EQ(machine.thread_desktop(win::get_current_thread_id()), c.thread_after);
  });
  EXPECT_EQ(machine.open_desktop_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputDesktopSwitch,
    ::testing::Values(
        SwitchCase{"already_on_default", false, "Default", true, true, true, "Default"},
        SwitchCase{"secure_desktop_ordinary_process", false, "Winlogon", false, false, false, "Default"},
        SwitchCase{"secure_desktop_service", true, "Winlogon", false, true, true, "Winlogon"},
        // Names are compared exactly: "default" is another desktop than "Default".
        SwitchCase{"name_differs_in_case_only", false, "default", false, true, true, "default"},
        // The switch works, but the name no longer fits the buffer, so the check fails.
        SwitchCase{"name_longer_than_the_buffer", false, std::string(256, 'L'), false, true, false,
                   std::string(256, 'L')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputDesktop, TwoAttachesInARowBothSucceed) {
  win::Machine machine;
  on_new_thread([&] {
    EXPECT_TRUE(attach_input_desktop(machine));
    EXPECT_TRUE(attach_input_desktop(machine));
    EXPECT_TRUE(is_thread_on_input_desktop(machine));
  });
}

TEST(InputDesktop, FollowsTheSecureDesktopAndBack) {
  win::Machine machine(with_secure_access(true));
  on_new_thread([&] {
    ASSERT_TRUE(machine.switch_input_desktop(win::kSecureDesktop));
    EXPECT_FALSE(is_thread_on_input_desktop(machine));
    EXPECT_TRUE(attach_input_desktop(machine));
    EXPECT_TRUE(is_thread_on_input_desktop(machine));
    ASSERT_TRUE(machine.switch_input_desktop(win::kDefaultDesktop));
    EXPECT_FALSE(is_thread_on_input_desktop(machine));
    EXPECT_TRUE(attach_input_desktop(machine));
    EXPECT_TRUE(is_thread_on_input_desktop(machine));
  });
}

struct OwnerCase {
  const char* name;
  std::function<void(win::Machine&)> acquire;  // makes the calling thread own something
};

class ThreadThatOwns : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ThreadThatOwns, CannotAttachAndStaysWhereItWas) {
  win::Machine machine(with_secure_access(true));
  ASSERT_TRUE(machine.switch_input_desktop(win::kSecureDesktop));
  on_new_thread([&] {
    GetParam().acquire(machine);
    EXPECT_FALSE(attach_input_desktop(machine));
    EXPECT_EQ(machine.thread_desktop(win::get_current_thread_id()), "Default");
    EXPECT_FALSE(is_thread_on_input_desktop(machine));
  });
  EXPECT_EQ(machine.open_desktop_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ThreadThatOwns,
    ::testing::Values(OwnerCase{"a_window", [](win::Machine& m) { ASSERT_TRUE(win::create_window(m, {})); }},
                      OwnerCase{"a_hook",
                                [](win::Machine& m) {
                                  ASSERT_TRUE(win::set_windows_hook_ex(
                                      m, win::kWhMouseLl, [](int, std::uint64_t, std::int64_t) { return std::int64_t{0}; },
                                      0));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  win::Call call;
  bool attached;  // attach_input_desktop with the call failing
  bool on;        // is_thread_on_input_desktop with the call failing
};

class FailingCall : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FailingCall, GivesFalseWithoutSayingWhy) {
  const FaultCase& c = GetParam();
  win::Machine machine;
  on_new_thread([&] {
    machine.faults().fail(c.call, win::kErrorAccessDenied, 0);
    EXPECT_EQ(attach_input_desktop(machine), c.attached);
    EXPECT_EQ(is_thread_on_input_desktop(machine), c.on);
  });
  // The opened input desktop is given back in every case.
  EXPECT_EQ(machine.open_desktop_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCall,
    ::testing::Values(FaultCase{"open_input_desktop", win::Call::OpenInputDesktop, false, false},
                      FaultCase{"set_thread_desktop", win::Call::SetThreadDesktop, false, true},
                      // A failed close is ignored.
                      FaultCase{"close_desktop", win::Call::CloseDesktop, true, true},
                      FaultCase{"get_thread_desktop", win::Call::GetThreadDesktop, true, false},
                      FaultCase{"get_user_object_information", win::Call::GetUserObjectInformation, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputDesktop, ThreadsMoveOnlyThemselves) {
  win::Machine machine(with_secure_access(true));
  ASSERT_TRUE(machine.switch_input_desktop(win::kSecureDesktop));
  std::vector<std::thread> threads;
  std::vector<int> attached(8, 0);
  for (std::size_t i = 0; i < attached.size(); ++i) {
    threads.emplace_back([&, i] {
      attached[i] = attach_input_desktop(machine) && is_thread_on_input_desktop(machine) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(attached, std::vector<int>(8, 1));
  EXPECT_EQ(machine.thread_desktop(win::get_current_thread_id()), "Default");
  EXPECT_EQ(machine.open_desktop_handles(), 0u);
}

}  // namespace
