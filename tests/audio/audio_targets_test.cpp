/*
 * Checks how capture targets are chosen from names, pids and sub-process keys, which processes are
 * excluded, and how a watcher thread reports the result. Most tests run on one fixed process
 * table, so the expected pids can be traced by hand through its parent links. The later ones start
 * real child processes, or use a simulated machine whose audio sessions and call failures the test
 * sets. Results are compared as vectors, so their order is part of what is checked.
 */
#include "audio/audio_targets.h"
#include "audio_children.h"
#include "audio_fixtures.h"
#include "platform/win/machine/machine.h"
#include "platform/win/media/core_audio.h"
#include "platform/win/media/media_foundation.h"
#include "platform/win/system/process_table.h"

#include <gtest/gtest.h>

#include <thread>

namespace pexolan::audio {
namespace {

using win::ProcessRecord;
using win::ProcessTable;
using Pids = std::vector<std::uint32_t>;
using Texts = std::vector<std::string>;

using testing::proc;

// Built once on the first call, then shared as const by the tests. Parent pid 1 has no record, so
// a walk up from 10, 20, 30, 40 or 50 ends there. Pids 60 and 61 name each other as parent, which
// gives a chain without a top.
const ProcessTable& fixture_table() {
  static const ProcessTable table = ProcessTable::fixture({
      proc(0, std::nullopt, "Idle"),
      proc(4, 0, "System"),
      proc(10, 1, "Discord.exe"),
      proc(11, 10, "Discord.exe", {"Discord.exe", "--type=renderer"}),
      proc(12, 11, "Discord.exe", {"Discord.exe", "--type=utility", "--utility-sub-type=audio.mojom.AudioService"}),
      proc(20, 1, "discordptb.exe"),
      proc(30, 1, "foo.exe"),
      proc(31, 30, "foo.exe"),
      proc(40, 1, "app.exe"),
      proc(41, 40, "App.exe"),
      proc(50, 1, "sh"),
      proc(60, 61, "loop.exe"),
      proc(61, 60, "loop.exe"),
  });
  return table;
}

TEST(AudioTargetResolution, ResolvesPidsNamesAndSubKeysToTopmostRoots) {
  // One call of resolve_audio_targets_in: the three inputs stand in the order of its arguments,
  // and any of them may be empty.
  struct Case {
    const char* what;
    Texts names;
    Pids pids;
    Texts keys;
    // Compared in order: results from pids come before those from names, whatever their numbers.
    Pids expected;
  };
  // Names climb to the topmost process of the same name, while a listed pid stays as it is: pid 31
  // gives 31, although its parent 30 is also foo.exe. Pruning then drops an entry with a listed
  // ancestor, so {12, 10} leaves 10 because 12 climbs through 11 to 10. The number 4294967296 is
  // one more than 32 bits can hold, so that key is read as a stable id and matches nothing.
  const Case cases[] = {
      {"a white-space name is ignored", {" \t "}, {}, {}, {}},
      {"one name takes the topmost of its chain and a longer name too", {"Discord"}, {}, {}, {10, 20}},
      {"a full path matches by containing the name", {"c:\\games\\foo.exe"}, {}, {}, {30}},
      {"\".exe\" matches every name that has it", {".exe"}, {}, {}, {10, 20, 30, 40}},
      {"pid 0 and a missing pid give nothing", {}, {0, 999}, {}, {}},
      {"a listed child is pruned for its listed ancestor", {}, {12, 10}, {}, {10}},
      {"pids are kept without de-duplication, then pruned once", {}, {30, 30}, {}, {30}},
      {"no lower bound for names", {"system"}, {}, {}, {4}},
      {"sub-key by pid with a plus", {}, {}, {"foo.exe:pid:+31"}, {31}},
      {"sub-key pid for another name selects nothing", {}, {}, {"discord.exe:pid:31"}, {}},
      {"a negative, empty or overflowing pid is a stable id", {}, {}, {"foo.exe:pid:-31", "foo.exe:pid:", "foo.exe:pid:4294967296"}, {}},
      {"a key without colon is ignored; an empty sub part selects nothing", {}, {}, {"foo.exe", "foo.exe:"}, {}},
      {"stable ids, pruned to the topmost", {}, {}, {"discord.exe:chat_media", " Discord.exe : voice_audio "}, {11}},
      {"stable id of a member alone", {}, {}, {"discord.exe:chat_media"}, {12}},
      {"a parent differing in case makes a root", {}, {}, {"app.exe:main"}, {40}},
      {"a child that is a root by case alone", {}, {41}, {"app.exe:pid:41"}, {41}},
      {"window-title ids never select here", {}, {}, {"foo.exe:title:foo"}, {}},
      {"a cycle in the parent links ends the walk", {"loop"}, {}, {}, {}},
      {"pids first, then names", {"sh"}, {31}, {}, {31, 50}},
  };
  for (const Case& c : cases) {
    // Adds the case's text to a failure message; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolve_audio_targets_in(fixture_table(), c.names, c.pids, c.keys), c.expected);
  }
}

// The first colon splits the key, so later ones stay in the sub part, as in "a" and "b:c". Both
// parts are trimmed and the name is put in lower case. The pid is filled only when everything
// after "pid:" is one number that fits 32 bits; the sub part keeps its text either way, including
// a plus sign.
TEST(AudioTargetResolution, ParsesSubProcessKeys) {
  EXPECT_EQ(parse_sub_process_key("foo.exe"), std::nullopt);
  EXPECT_EQ(parse_sub_process_key(" Foo.EXE : pid:+12 "), (SubProcessKey{"foo.exe", "pid:+12", 12u}));
  EXPECT_EQ(parse_sub_process_key("a:b:c"), (SubProcessKey{"a", "b:c", std::nullopt}));
  // The largest 32-bit value is still a pid.
  EXPECT_EQ(parse_sub_process_key("a:pid:4294967295"), (SubProcessKey{"a", "pid:4294967295", 4294967295u}));
  EXPECT_EQ(parse_sub_process_key("a:pid:+"), (SubProcessKey{"a", "pid:+", std::nullopt}));
  EXPECT_EQ(parse_sub_process_key("a:pid:1 2"), (SubProcessKey{"a", "pid:1 2", std::nullopt}));
}

// A name matches with or without its ".exe" and also as part of a longer name. Letter case counts
// unless the third argument is true.
TEST(AudioTargetResolution, MatchesNamesInTheStatedOrder) {
  EXPECT_TRUE(name_matches("discord.exe", "discord"));
  EXPECT_TRUE(name_matches("a.exe.exe", "a"));
  EXPECT_TRUE(name_matches("discordptb.exe", "discord"));
  EXPECT_FALSE(name_matches("slack.exe", "discord"));
  EXPECT_FALSE(name_matches("discord.exe", "DISCORD"));
  EXPECT_TRUE(name_matches("discord.exe", "DISCORD", true));
}

TEST(AudioExclusion, ExcludesOwnTreeRootsAndNamedAncestors) {
  // In order: the excluded roots, the excluded names and the pids of the own tree. Pid 12 is
  // caught by name, 31 through its parent 30.
  const ExclusionContext exclusion{{30}, {"DISCORD"}, {40, 41}};
  EXPECT_TRUE(is_excluded_process(31, exclusion, fixture_table()));   // below a root
  EXPECT_TRUE(is_excluded_process(12, exclusion, fixture_table()));   // name, ASCII case ignored for equality
  EXPECT_TRUE(is_excluded_process(41, exclusion, fixture_table()));   // own tree
  EXPECT_FALSE(is_excluded_process(50, exclusion, fixture_table()));
  EXPECT_FALSE(is_excluded_process(999, exclusion, fixture_table()));  // missing
  EXPECT_FALSE(is_excluded_process(60, exclusion, fixture_table()));   // a cycle ends the walk
}

TEST(AudioExclusion, ListsActiveSessionsOutsideExcludedTreesAsTheirTopmostSameNameAncestor) {
  win::Machine machine;
  // As on the engine's and the watcher's threads, which call it with COM initialised.
  ASSERT_FALSE(win::hr_failed(win::mf::co_initialize_ex(machine.graphics(), win::mf::Apartment::MultiThreaded)));
  // Declared after the assertion, so COM is only ended if it was started, and after the machine,
  // so it ends before the machine is destroyed.
  struct ComEnd {
    ~ComEnd() { win::mf::co_uninitialize(); }
  } com_end;
  auto& audio = machine.audio();
  for (std::uint32_t pid : {0u, 4u, 12u, 31u, 41u, 50u}) audio.add_session({pid, win::kAudioSessionStateActive, {}});
  audio.add_session({20, win::kAudioSessionStateInactive, {}});
  // A table of this test's own with the same records, since fixture_table() only hands out a const
  // one.
  ProcessTable table = ProcessTable::fixture(fixture_table().processes());
  // Excluded: the foo tree and the own tree (app.exe); Discord's renderer chain climbs to 10.
  const ExclusionContext exclusion{{30}, {"foo"}, {40, 41}};
  // Pid 31 is below root 30, 41 is in the own tree and 20 is inactive. Pids 0 and 4 have active
  // sessions but give no entry, although the context does not name them.
  EXPECT_EQ(list_non_excluded_sessions(machine, exclusion, table), (Pids{10, 50}));
  // Sessions below an excluded root are left out; the others climb through same-name
  // ancestors (letter case ignored) that are neither excluded nor above a root.
  const ExclusionContext below{{11}, {}, {}};
  // Pid 12 drops out below root 11. Pid 41 climbs to 40 although "App.exe" and "app.exe" differ in
  // case, unlike in target resolution, where 41 counts as a root.
  EXPECT_EQ(list_non_excluded_sessions(machine, below, table), (Pids{30, 40, 50}));
  const ExclusionContext above{{12}, {}, {}};
  audio.add_session({11, win::kAudioSessionStateActive, {}});
  // Pid 11 is reported as itself: its parent 10 has the same name but lies above the excluded root
  // 12. It comes last because its session was added last.
  EXPECT_EQ(list_non_excluded_sessions(machine, above, table), (Pids{30, 40, 50, 11}));
  // Back to the first set of sessions, so the next results differ from the first list only through
  // the failing calls.
  audio.remove_sessions(11);
  // A state that cannot be read counts as active; a failed enumeration gives nothing.
  machine.faults().fail(win::Call::GetSessionState, win::kEFail, 0);
  // Pid 20 now appears, because its inactive state can no longer be read.
  EXPECT_EQ(list_non_excluded_sessions(machine, exclusion, table), (Pids{10, 50, 20}));
  // Cleared first, so that the empty result below comes from the session count alone.
  machine.faults().clear(win::Call::GetSessionState);
  machine.faults().fail(win::Call::GetSessionCount, win::kEFail);
  EXPECT_EQ(list_non_excluded_sessions(machine, exclusion, table), Pids{});
}

TEST(AudioTargetResolution, FindsRealChildrenByTheirNamesInProc) {
  pexolan::testing::TempDir dir;
  testing::ChildChain discord(dir, "Discord.exe", 3);
  testing::ChildChain slack(dir, "Slack.exe", 1);
  const Texts names{"discord"};
  // The last process of the Discord chain and the Slack process, so the pid list holds one entry
  // to prune and one to keep.
  const Pids pids{discord.pids()[2], slack.root()};
  const auto roots = resolve_audio_targets(names, pids, {});
  // The listed grandchild is pruned for its ancestor found by name.
  EXPECT_EQ(roots, (Pids{slack.root(), discord.root()}));
  const Texts keys{"discord.exe:pid:" + std::to_string(discord.pids()[1])};
  // A pid key selects exactly the middle process and does not climb to the root of its chain.
  EXPECT_EQ(resolve_audio_targets({}, {}, keys), Pids{discord.pids()[1]});
}

TEST(AudioTargetWatcher, SendsAnUpdateAtOnceAndEndsWhenTheFlagClears) {
  pexolan::testing::TempDir dir;
  testing::ChildChain target(dir, "Target.exe", 1);
  win::Machine machine;
  WatcherContext context;
  context.running = make_running_flag();
  context.target_names = {"target"};
  context.channel = std::make_shared<WatcherChannel>();
  // Kept outside the context, which the thread's lambda copies: both copies refer to the same
  // channel and flag, so the test can receive updates and stop the watcher.
  auto channel = context.channel;
  auto running = context.running;
  std::thread watcher([&machine, context] { run_audio_target_watcher(machine, context); });
  std::optional<WatcherUpdate> update;
  // The received update is stored from within the condition, so the one that ends the wait is the
  // one checked below.
  ASSERT_TRUE(pexolan::testing::eventually([&] { return (update = channel->try_receive()).has_value(); }));
  EXPECT_EQ(update->targets, Pids{target.root()});
  EXPECT_NE(std::find(update->alive_pids.begin(), update->alive_pids.end(), target.root()), update->alive_pids.end());
  // The flag is cleared before the channel is closed, and both come before the join, which waits
  // for the watcher to return. The machine is captured by reference and so must outlive the
  // thread.
  running->store(false);
  // A send under way fails once the capture loop has gone.
  channel->close();
  watcher.join();
  // A closed channel refuses further updates.
  EXPECT_FALSE(channel->send({}));
}

}  // namespace
}  // namespace pexolan::audio
