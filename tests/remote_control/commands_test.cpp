// Host remote-control commands, the native data-channel entry, the state record's
// thread stop, and the stop at exit.
#include "frame_builder.h"
#include "host_fixture.h"

#include "platform/win/desktop/thread_messages.h"
#include "common/panic.h"
#include "remote_control/remote_control.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace pexolan;
using namespace pexolan::remote_control;
using namespace pexolan::remote_control::testing;

namespace {

constexpr std::uint32_t kUp = win::kKeyEventKeyUp;

// The defaults describe an authorised peer without mouse or keyboard rights. Such a peer still
// gets an entry in native_peers, which the table tests build on. The gamepad right stays unset
// unless given, which is distinct from an explicit false.
NativePeerUpdate peer_update(std::string peer, std::string media, std::optional<std::string> session = std::nullopt,
                             bool authorized = true, bool mouse = false, bool keyboard = false,
                             std::optional<bool> gamepad = std::nullopt) {
  NativePeerUpdate u;
  u.peer_id = std::move(peer);
  u.media_id = std::move(media);
  u.session_id = std::move(session);
  u.authorized = authorized;
  u.mouse_enabled = mouse;
  u.keyboard_enabled = keyboard;
  u.gamepad_enabled = gamepad;
  return u;
}

// The exception leaves the block while the guard is alive, so the guard is destroyed during
// unwinding and marks the lock as poisoned. The exception itself is swallowed here; later commands
// on this host see only the poisoned lock.
void poison(RemoteControl& host) {
  try {
    auto guard = host.state.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(RemoteControlCommands, WindowAndArgumentGuards) {
  HostFixture f;
  RemoteControl& h = f.host();
  // One character over the limit: the next test passes an id of 240 characters and gets through.
  const std::string long_id(241, 'c');
  struct Case {
    const char* name;
    Result<void> result;
    const char* text;
  };
  // The commands return results of different types. This keeps the error and drops the value, so
  // that one table can hold them together.
  auto as_void = [](auto r) -> Result<void> {
    if (!r) return r.error();
    return ok();
  };
  // The calls run while the table is being built, one after another on the same host, and the loop
  // below only looks at the stored results. A call that wrongly changed the host would therefore
  // affect the ones after it.
  const Case cases[] = {
      {"apply_from_pip", as_void(apply_remote_control_input(h, "pip-1", "c", std::nullopt, ReleaseAll{})),
       "Only the main window can apply remote control input"},
      {"apply_empty_id", as_void(apply_remote_control_input(h, "main", "", std::nullopt, ReleaseAll{})), "Invalid controller ID"},
      {"apply_long_id", as_void(apply_remote_control_input(h, "main", long_id, std::nullopt, ReleaseAll{})),
       "Invalid controller ID"},
      {"active_from_pip", set_remote_control_active(h, "pip-1", true, {}), "Only the main window can manage host remote control"},
      {"release_from_pip", release_remote_control_inputs(h, "Main", std::nullopt),
       "Only the main window can release remote control inputs"},
      {"peer_from_pip", set_remote_control_native_peer(h, "pip-1", peer_update("p", "m")), "Only the main window can manage remote control peers"},
      {"peer_empty", set_remote_control_native_peer(h, "main", peer_update("", "m")), "Invalid remote control peer or media ID"},
      {"peer_long", set_remote_control_native_peer(h, "main", peer_update(long_id, "m")), "Invalid remote control peer or media ID"},
      {"media_65", set_remote_control_native_peer(h, "main", peer_update("p", std::string(65, 'm'))), "Invalid remote control peer or media ID"},
      {"priority_from_pip", as_void(set_remote_control_host_priority_enabled(h, "pip-1", false)),
       "Only the main window can manage remote control priority"},
      {"ready_from_pip", as_void(is_remote_control_elevation_ready(h, "pip-1")),
       "Only the main window can inspect administrator remote control"},
      {"elevation_from_pip", set_remote_control_controller_elevation(h, "pip-1", "c", false),
       "Only the main window can manage administrator remote control"},
      {"elevation_long_id", set_remote_control_controller_elevation(h, "main", long_id, false), "Invalid controller ID"},
      {"elevation_without_helper", set_remote_control_controller_elevation(h, "main", "c", true),
       "Windows administrator consent is required first"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }
  // The accepted side of the limit: 64 characters pass where the table's 65 were refused.
  EXPECT_TRUE(set_remote_control_native_peer(h, "main", peer_update("p", std::string(64, 'm'))));
  // Withdrawing elevation needs no helper; only granting it was refused above.
  EXPECT_TRUE(set_remote_control_controller_elevation(h, "main", "c", false));
  EXPECT_TRUE(h.host_priority_enabled.load());  // the refused call changed nothing
}

TEST(RemoteControlCommands, InputIsIgnoredUntilSwitchedOnAndAfterSwitchedOff) {
  HostFixture f;
  auto before = apply_remote_control_input(f.host(), "main", std::string(240, 'c'), std::nullopt, key_event("KeyA", "a", true));
  ASSERT_TRUE(before);
  // Being switched off is not an error. The command succeeds and reports through three false flags
  // that nothing was done.
  EXPECT_EQ(*before, (RemoteInputResult{false, false, false}));

  ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
  f.host().host_priority_enabled.store(false);
  EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c1", std::nullopt, key_event("KeyA", "a", true))->accepted);
  // A second controller holds a key of its own, so switching off has to release keys for both and
  // not just for the latest.
  EXPECT_TRUE(apply_remote_control_input(f.host(), "main", "c2", std::nullopt, key_event("KeyB", "b", true))->accepted);
  ASSERT_TRUE(set_remote_control_controller_elevation(f.host(), "main", "c1", false));
  {
    // Written straight into the state because the command refuses to grant elevation without the
    // helper. The scope drops the guard before the next command needs the same lock.
    auto guard = f.host().state.lock();
    (*guard)->elevated_controllers.insert("kept");
  }
  ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", peer_update("peer", "m", std::nullopt, true, true, true)));
  // Empties the record list, so that the check after switching off sees the key releases alone and
  // not the presses.
  f.take_records();

  ASSERT_TRUE(set_remote_control_active(f.host(), "main", false, f.emitter()));
  // Every controller's keys come up; native peers are forgotten; elevation stays.
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x41, 0x1E, kUp), key_record(0x42, 0x30, kUp)}));
  auto guard = f.host().state.lock();
  EXPECT_TRUE((*guard)->native_peers.empty());
  EXPECT_EQ((*guard)->elevated_controllers, (std::set<std::string>{"kept"}));
  EXPECT_FALSE((*guard)->active);
}

TEST(RemoteControlCommands, ReleaseWorksWhileOff) {
  HostFixture f;
  f.activate_state();
  f.host().host_priority_enabled.store(false);
  f.apply("a", key_event("KeyA", "a", true));
  f.apply("b", MouseButton{"left", true, {}, {}});
  f.take_records();
  {
    // The flag is cleared by hand because set_remote_control_active would release the held inputs
    // itself and leave nothing for the release command to do.
    auto guard = f.host().state.lock();
    (*guard)->active = false;
  }
  // Naming a controller releases its inputs only: b's mouse button comes up while a's key stays
  // down until the call without an id.
  ASSERT_TRUE(release_remote_control_inputs(f.host(), "main", std::string("b")));
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{mouse_record(0, 0, 0, win::kMouseEventLeftUp)}));
  ASSERT_TRUE(release_remote_control_inputs(f.host(), "main", std::nullopt));
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0x41, 0x1E, kUp)}));
}

TEST(RemoteControlCommands, SwitchingOnTwiceStartsOneHookThreadAndOneMonitor) {
  HostFixture f;
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
  EXPECT_TRUE(f.host().hooks_installed.load());
  std::uint32_t first = 0;
  {
    auto slot = f.host().hook_thread_slot.lock();
    ASSERT_TRUE((*slot)->has_value());
    // Kept to prove that the second switch-on leaves the running thread in the slot instead of
    // putting a new one there.
    first = (**slot)->thread_id;
  }
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
  // Two is what a single hook thread installs. A second thread would have raised the count to
  // four.
  EXPECT_EQ(f.machine().faults().count(win::Call::SetWindowsHookEx), 2u);
  {
    auto slot = f.host().hook_thread_slot.lock();
    EXPECT_EQ((**slot)->thread_id, first);
    auto guard = f.host().state.lock();
    EXPECT_TRUE((*guard)->monitor_running);
  }
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", false, f.emitter()));
  EXPECT_FALSE(f.host().hooks_installed.load());
  auto slot = f.host().hook_thread_slot.lock();
  // Switching off both removes the two hooks and empties the slot.
  EXPECT_FALSE((*slot)->has_value());
  EXPECT_EQ(f.machine().faults().count(win::Call::UnhookWindowsHookEx), 2u);
}

TEST(RemoteControlCommands, HooksThatCannotBeInstalledStillFillTheSlot) {
  HostFixture f;
  // Without a count the fault covers one call, so just the first of the two hooks fails. That is
  // enough to keep hooks_installed false, yet the command succeeds and the thread keeps its slot.
  f.machine().faults().fail(win::Call::SetWindowsHookEx, win::kErrorAccessDenied);
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
  EXPECT_FALSE(f.host().hooks_installed.load());
  auto slot = f.host().hook_thread_slot.lock();
  EXPECT_TRUE((*slot)->has_value());
  EXPECT_EQ(f.machine().faults().count(win::Call::SetWindowsHookEx), 2u);  // the second is tried anyway
}

// ---- Native peers and their frames ----

class NativeFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    f.activate_state();
    f.host().host_priority_enabled.store(false);
  }
  // The peer and the route's session are fixed; media is the one the route names, which may differ
  // from the media id written inside the frame. Returns whether the frame was applied.
  bool frame_in(const Bytes& bytes, std::string_view media = "M", bool datagram = false) {
    return handle_native_input_frame(f.host(), "peer", media, "s1", datagram, filter, bytes);
  }
  // Goes through the real command. Granting again for the same media replaces the earlier rights
  // rather than adding to them.
  void grant(std::string media, bool mouse, bool keyboard, std::optional<bool> gamepad = std::nullopt) {
    NativePeerUpdate update = peer_update("peer", std::move(media), std::nullopt, true, mouse, keyboard, gamepad);
    ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", update));
  }
  HostFixture f;
  // Remembers sequence numbers from one frame to the next, so a test must number its frames
  // upwards unless it wants a stale one.
  RemoteInputSequenceFilter filter;
};

TEST_F(NativeFrames, PermissionsByKind) {
  grant("M", true, false, false);
  struct Case {
    const char* name;
    Bytes bytes;
    bool applied;
  };
  // The sequence numbers rise from row to row, so no frame is turned away as stale and the outcome
  // depends on the rights, the media id and the form of the frame alone.
  const Case cases[] = {
      {"move", move_frame("M", 1, 0.5f, 0.5f), true},
      {"key_needs_keyboard", frame(4, "M", 2, key_payload(1, 0, "KeyA", "a")), false},
      {"pad_needs_gamepad", frame(8, "M", 3, Bytes(13, 0)), false},
      {"pad_gone_needs_gamepad", frame(9, "M", 4, Bytes{0}), false},
      {"release_always", frame(5, "M", 5, {}), true},
      {"foreign_media", move_frame("Other", 6, 0.5f, 0.5f), false},
      {"malformed", Bytes{0x52, 0x43, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_in(c.bytes), c.applied) << c.name;
  // Swaps the rights: the mouse is now refused and the keyboard allowed, the reverse of the table
  // above.
  grant("M", false, true);
  EXPECT_FALSE(frame_in(move_frame("M", 7, 0.5f, 0.5f)));
  EXPECT_TRUE(frame_in(frame(4, "M", 8, key_payload(1, 0, "KeyA", "a"))));
  const auto records = f.take_records();
  ASSERT_EQ(records.size(), 2u);  // the one move and the key; release had nothing to release
  EXPECT_EQ(records[1], key_record(0x41, 0x1E, 0));
  auto guard = f.host().state.lock();
  // Input from a native peer is booked under the peer id, a colon and the media id, here "peer:M".
  // Releases and elevation use the same form.
  EXPECT_TRUE((*guard)->held_keys["peer:M"].contains(0x41));
}

TEST_F(NativeFrames, DefaultFrameIdUsesItsOwnEntryFirst) {
  grant("M", false, true);
  // No entry called "default" exists yet, so the frame falls back to the route's media and the key
  // is held under "peer:M".
  EXPECT_TRUE(frame_in(frame(4, "default", 1, key_payload(1, 0, "KeyA", "a"))));
  grant("default", false, true);
  // With an entry of its own, the same frame id is no longer redirected, and this key is held
  // under "peer:default".
  EXPECT_TRUE(frame_in(frame(4, "default", 2, key_payload(1, 0, "KeyB", "b"))));
  auto guard = f.host().state.lock();
  EXPECT_TRUE((*guard)->held_keys["peer:M"].contains(0x41));
  EXPECT_TRUE((*guard)->held_keys["peer:default"].contains(0x42));
}

TEST_F(NativeFrames, StaleFramesAndRemovedPeersAreDropped) {
  grant("M", true, true);
  EXPECT_TRUE(frame_in(frame(4, "M", 5, key_payload(1, 0, "KeyA", "a"))));
  EXPECT_FALSE(frame_in(frame(4, "M", 4, key_payload(0, 0, "KeyA", "a"))));  // older than the press
  // An empty media id removes the peer with all its media, even though the update says authorised.
  ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", peer_update("peer", "", std::nullopt, true)));
  EXPECT_FALSE(frame_in(frame(5, "M", 9, {})));  // releaseAll of a removed peer too
  {
    auto guard = f.host().state.lock();
    (*guard)->active = false;
  }
  // The entry is back and sequence 10 is the newest so far, so being switched off is the one
  // reason left to refuse the frame.
  grant("M", true, true);
  EXPECT_FALSE(frame_in(frame(5, "M", 10, {})));  // off
}

TEST_F(NativeFrames, PeerSessionOverridesTheRoutes) {
  f.set_session("own", "screen:0");
  NativePeerUpdate update = peer_update("peer", "M", std::string("own"), true, true, false);
  ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", update));
  // The route names a session that was never set up. The move still lands because the session
  // stored with the peer takes precedence.
  ASSERT_TRUE(handle_native_input_frame(f.host(), "peer", "M", "route-session-gone", true, filter,
                                        move_frame("M", 1, 1.0f, 1.0f)));
  // An x of 1.0 maps to 65535, the right-hand end of the absolute mouse range, which shows that
  // the peer's own screen was found.
  EXPECT_EQ(f.take_records().at(0).dx, 65535);
}

TEST(NativePeerTable, RemovingAPeerTouchesOnlyItsOwnEntries) {
  HostFixture f;
  auto grant = [&](std::string peer, std::string media) {
    ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", peer_update(std::move(peer), std::move(media), std::nullopt, true)));
  };
  grant("a", "1");
  // A colon inside the media id makes the joined text ambiguous: "a:b:2" could also be read as
  // peer "a:b" with media "2".
  grant("a", "b:2");
  grant("a:b", "3");
  grant("ab", "4");
  {
    auto guard = f.host().state.lock();
    (*guard)->elevated_controllers = {"a:1", "a:b:2", "a:b:3", "ab:4", "a:9"};
  }
  // Removes peer "a" as a whole. Matching the text "a:" alone would not do, since it would also
  // take "a:b:3" from the other peer.
  ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", peer_update("a", "", std::nullopt, true)));
  auto guard = f.host().state.lock();
  // a:b:2 is peer a's media "b:2"; a:b:3 belongs to peer "a:b"; a:9 is peer a's (no entry).
  EXPECT_EQ((*guard)->elevated_controllers, (std::set<std::string>{"a:b:3", "ab:4"}));
  EXPECT_EQ((*guard)->native_peers.size(), 2u);
  // The table's key holds peer and media apart, so its entries cannot be confused the way the
  // joined strings can.
  EXPECT_TRUE((*guard)->native_peers.contains(NativePeerKey{"a:b", "3"}));
  EXPECT_TRUE((*guard)->native_peers.contains(NativePeerKey{"ab", "4"}));
}

TEST(NativePeerTable, WithdrawingOneMediaRemovesItsElevation) {
  HostFixture f;
  ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", peer_update("p", "m", std::nullopt, true)));
  {
    auto guard = f.host().state.lock();
    (*guard)->elevated_controllers = {"p:m", "p:n"};
  }
  // Withdrawing authorisation with a media id given affects that one media: "p:n" keeps its
  // elevation, unlike after the removal of the whole peer.
  ASSERT_TRUE(set_remote_control_native_peer(f.host(), "main", peer_update("p", "m", std::nullopt, false)));
  auto guard = f.host().state.lock();
  EXPECT_EQ((*guard)->elevated_controllers, (std::set<std::string>{"p:n"}));
  EXPECT_TRUE((*guard)->native_peers.empty());
}

TEST(PrefixedEntries, ByteComparison) {
  std::set<std::string> entries{"a:1", "a:2", "ab:1", "a"};
  // The colon is part of the prefix, so neither "ab:1" nor the bare "a" matches.
  remove_prefixed_entries(entries, "a:");
  EXPECT_EQ(entries, (std::set<std::string>{"ab:1", "a"}));
  // Every string starts with the empty prefix, so this clears the set. A caller must not pass one
  // unless that is wanted.
  remove_prefixed_entries(entries, "");
  EXPECT_TRUE(entries.empty());
}

// ---- Poisoned lock and shutdown ----

TEST(RemoteControlShutdown, StopsHooksAndHelperEvenWithAPoisonedLock) {
  HostFixture f;
  ASSERT_TRUE(set_remote_control_active(f.host(), "main", true, f.emitter()));
  // Done after switching on, so that a hook thread is really running when the lock becomes
  // unusable.
  poison(f.host());
  EXPECT_EQ(apply_remote_control_input(f.host(), "main", "c", std::nullopt, ReleaseAll{}).error().text(),
            "Remote control lock poisoned");
  EXPECT_EQ(set_remote_control_host_priority_enabled(f.host(), "main", false).error().text(),
            "Remote control lock poisoned");
  // This entry returns a plain bool, so a poisoned lock shows as a frame not applied. The
  // temporary filter lives until the end of the full expression and so outlasts the call.
  EXPECT_FALSE(handle_native_input_frame(f.host(), "p", "m", "s", true, *std::make_unique<RemoteInputSequenceFilter>(),
                                         frame(5, "m", 1, {})));
  shutdown_remote_control(f.host());
  shutdown_remote_control(f.host());  // more than once is fine
  // These checks use atomics and the slot's own lock, because the state lock stays poisoned.
  // Stopping the hooks must not depend on it.
  EXPECT_FALSE(f.host().remote_control_active.load());
  EXPECT_FALSE(f.host().hooks_installed.load());
  auto slot = f.host().hook_thread_slot.lock();
  EXPECT_FALSE((*slot)->has_value());
}

TEST(RemoteControlShutdown, ReleasesEveryControllerAndForgetsPeersAndElevation) {
  HostFixture f;
  f.activate_state();
  f.host().host_priority_enabled.store(false);
  f.apply("x", key_event("AltLeft", "Alt", true));
  f.take_records();
  {
    auto guard = f.host().state.lock();
    (*guard)->elevated_controllers.insert("y");
  }
  shutdown_remote_control(f.host());
  // The held left Alt comes up on shutdown; otherwise the host would be left with the key stuck
  // down.
  EXPECT_EQ(f.take_records(), (std::vector<win::InputFields>{key_record(0xA4, 0x38, kUp)}));
  auto guard = f.host().state.lock();
  // Here shutdown goes further than switching off, which keeps elevated controllers.
  EXPECT_TRUE((*guard)->elevated_controllers.empty());
  EXPECT_FALSE((*guard)->active);
}

// ---- stop_hook_thread ----

TEST(StopHookThread, JoinsAThreadThatQuitsAndLeavesOneThatDoesNot) {
  auto machine = std::make_shared<win::Machine>();
  HookThreadHolder holder(machine);
  auto run = [&](bool obeys) {
    // The flags are shared because the disobeying thread can still be running after this function
    // has returned.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::uint32_t> id;
    auto id_future = id.get_future();
    std::thread thread([machine, stop, finished, release, obeys, id = std::move(id)]() mutable {
      (void)win::peek_message(*machine, win::kPmNoRemove);
      // The id is published only after the peek, which makes Windows create the thread's message
      // queue. A quit message posted any earlier would have no queue to go to.
      id.set_value(win::get_current_thread_id());
      while (true) {
        auto msg = win::get_message(*machine);
        if (obeys && (!msg || msg->message == win::kWmQuit)) break;
        // Looked at only after a message has arrived, since get_message blocks. Setting the flag
        // alone does not end the thread.
        if (!obeys && release->load()) break;
      }
      finished->store(true);
    });
    const std::uint32_t thread_id = id_future.get();
    // The record takes over the std::thread. From here on, joining it is up to stop_hook_thread
    // and the holder, not to this function.
    HookThreadRecord record{stop, finished, std::move(thread), thread_id};
    stop_hook_thread(holder, std::move(record));
    EXPECT_TRUE(stop->load());
    // Read before release is set. Afterwards the disobeying thread could finish at once and look
    // as if it had been joined.
    const bool ended = finished->load();
    release->store(true);
    if (!obeys) {
      // Wake it once more so that the background join completes.
      (void)win::post_thread_message(*machine, thread_id, win::kWmNull, 0, 0);
    }
    return ended;
  };
  EXPECT_TRUE(run(true));
  EXPECT_FALSE(run(false));
}

// ---- construction ----

TEST(RemoteControlState, RefusesToStartWithoutTheApplicationsMachine) {
  std::vector<std::string> panics;
  // The hook applies beyond this test, so the previous one is kept and put back.
  PanicHook previous = take_panic_hook();
  set_panic_hook([&panics](const PanicInfo& info) { panics.push_back(info.message.value_or("")); });
  EXPECT_THROW(RemoteControl(RemoteControlOptions{}), PanicUnwind);
  // Has to happen before the test ends, because the temporary hook refers to the local panics.
  // EXPECT_THROW does not return on failure, so this line is reached in that case too.
  set_panic_hook(std::move(previous));
  EXPECT_EQ(panics, std::vector<std::string>{"remote control started without the application's machine"});
}

}  // namespace
