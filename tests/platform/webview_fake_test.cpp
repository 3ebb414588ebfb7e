/*
 * Drives FakeShell through its public calls and checks the answers, records and callbacks that
 * come back. The fixture runs the shell on a thread of its own, which acts as the UI thread, while
 * the test body calls in from the test thread and waits on futures for replies. Handlers that a
 * case needs are installed before start() or after it returns, and finish() joins the thread to
 * obtain the exit code. Records such as window operations and emitted events build up in the
 * shell, so cases that count them allow for what start() itself caused.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_shell.h"
#include "platform/webview/shell_plugins.h"

using namespace pexolan;
using namespace pexolan::webview;

namespace {

// Upper bound for one wait on a reply. A ready future returns at once, so the length costs time
// only when a case is failing.
constexpr auto kWait = std::chrono::seconds(10);

// The rectangle given here, 10, 20, 1220 x 780, is repeated as a literal in the state and outer
// rect cases; change them together.
WindowConfig window_config(std::string label, bool visible = true) {
  WindowConfig c;
  c.label = std::move(label);
  c.title = "Pexolan - Acesso Remoto";
  c.width = 1220;
  c.height = 780;
  c.x = 10;
  c.y = 20;
  c.visible = visible;
  return c;
}

// Grants every plugin command to "main" only.
Result<void> main_only(std::string_view label, std::string_view key) {
  // The refusal text is compared word for word in the plugin command case, with the full command
  // key in it.
  if (label == "main") return ok();
  return fail(fmt::format("Command {} not allowed by ACL", key));
}

// An answer of another kind gives a marker text instead of an exception, so the comparison fails
// with a readable message.
std::string error_of(const ReplyAnswer& answer) {
  const auto* e = std::get_if<InvokeError>(&answer);
  return e ? e->text : std::string("<not an error>");
}

// Turns the answer into Json, the type the expected values are written in. Any other answer
// becomes a string holding the error text, so a failed comparison shows the reason.
Json json_of(const ReplyAnswer& answer) {
  const auto* j = std::get_if<OrderedJson>(&answer);
  return j ? Json(*j) : Json("<not json: " + error_of(answer) + ">");
}

// Takes the future by reference, so callers keep it in a named variable. Reading a std::future
// uses it up, so call this once for each.
template <class T>
T get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
  return f.get();
}

// Runs a FakeShell's UI thread for the test's length.
class FakeShellTest : public ::testing::Test {
 protected:
  // Returns once the shell reports that it is running, so the test thread can call it straight
  // away. The default is one visible window, "main", and no setup.
  void start(std::vector<WindowConfig> windows = {window_config("main")}, std::function<void()> setup = {}) {
    // Both settings are written before the thread exists, so run() sees them without a lock.
    config_.windows = std::move(windows);
    config_.plugin_permissions = main_only;
    thread_ = std::thread([this, setup = std::move(setup)] {
      auto code = shell_.run(config_, setup);
      // -1 stands for a run that returned an error, while the initial -2 means that run() has not
      // returned yet.
      run_result_ = code ? *code : -1;
      finished_ = true;
    });
    ASSERT_TRUE(shell_.wait_until_running());
  }
  // Blocks until something ends the run: an exit() or the last window closing. A second call finds
  // nothing to join and returns the same code, so a test may call it before TearDown does.
  int finish() {
    if (thread_.joinable()) thread_.join();
    return run_result_;
  }
  // Stops the shell even if the test failed halfway. Without the join, the std::thread member
  // would still be joinable when destroyed, which terminates the process. A test that already
  // ended its shell passes through here without harm.
  void TearDown() override {
    shell_.exit(0);
    finish();
  }

  // Declared before the shell, which holds its address: members are destroyed in reverse order, so
  // the launcher outlives the shell.
  win::RecordingLauncher launcher_;
  FakeShell shell_{&launcher_};
  ShellConfig config_;
  std::thread thread_;
  std::atomic<int> run_result_{-2};
  // Lets a test see that the run is still going without joining the thread, which would block.
  std::atomic<bool> finished_{false};
};

// ---- running ------------------------------------------------------------------------------

TEST_F(FakeShellTest, RunOpensConfiguredWindowsInOrderThenRunsSetupOnTheUiThread) {
  std::atomic<bool> setup_on_ui{false};
  // A plain vector filled on the UI thread and read after start() returns, so the case counts on
  // setup being done before the shell reports running.
  std::vector<std::string> labels_at_setup;
  start({window_config("main", false), window_config("privacy-curtain")}, [&] {
    setup_on_ui = shell_.on_ui_thread();
    labels_at_setup = shell_.window_labels();
  });
  EXPECT_TRUE(setup_on_ui);
  EXPECT_EQ(labels_at_setup, (std::vector<std::string>{"main", "privacy-curtain"}));
  // The test body runs on another thread than the shell, so the same question gets the opposite
  // answer here.
  EXPECT_FALSE(shell_.on_ui_thread());
  auto ops = shell_.window_ops();
  // Windows opened from the configuration are recorded like explicit calls, one "create_window"
  // for each.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].op, "create_window");
  EXPECT_EQ(ops[0].args.at("visible"), false);
  EXPECT_EQ(*shell_.is_visible("main"), false);
  EXPECT_EQ(*shell_.is_visible("privacy-curtain"), true);
}

TEST_F(FakeShellTest, ExitEndsRunWithTheFirstCodeAndLaterPostsAreRefused) {
  start();
  std::atomic<int> ran{0};
  // Both exits happen inside one task, so the second comes while the first is already pending. The
  // run must still end with 7, not 9.
  ASSERT_TRUE(shell_.post([&] {
    ++ran;
    shell_.exit(7);
    shell_.exit(9);
  }));
  // Joining first also means the task has finished before the counter is read.
  EXPECT_EQ(finish(), 7);
  EXPECT_EQ(ran, 1);
  // The refused task must not run later either.
  EXPECT_FALSE(shell_.post([&] { ++ran; }));
  // A call into a stopped shell is dropped with its reply.
  auto reply = shell_.invoke("main", "anything");
  EXPECT_EQ(error_of(get(reply)), "channel closed");
}

// Works without the fixture, whose start() asserts that the shell gets running. Here run() is
// called on the test's own thread and comes back by itself, because the first window cannot be
// created.
TEST(FakeShellStart, AFailingWindowCreationIsTheStartFailure) {
  FakeShell shell;
  // Armed before run(), since the configured windows are created inside it.
  shell.fail_next("create_window", "no display");
  ShellConfig config;
  config.windows = {window_config("main")};
  bool setup_ran = false;
  auto result = shell.run(config, [&] { setup_ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "no display");
  EXPECT_FALSE(setup_ran);
  // A short timeout is enough: run() has already returned, so nothing can make the shell running
  // any more.
  EXPECT_FALSE(shell.wait_until_running(std::chrono::milliseconds(1)));
}

// ---- window state ----------------------------------------------------------------------------

struct StateCase {
  const char* name;
  // Applied in order to a window in the normal state at the created rectangle; an empty list
  // checks that starting point itself.
  std::vector<std::function<Result<void>(Shell&)>> steps;
  // The whole placement is compared: normal rectangle, state, and the flag that is true only for a
  // window minimized while maximized.
  WindowPlacement expected;
};

// Table of transitions. For example, max then min gives Minimized with the flag true and the
// created rectangle untouched; unminimize then gives Maximized with the flag false again, whereas
// a window minimized from normal goes back to Normal.
TEST_F(FakeShellTest, WindowStatesFollowTheDesktopRules) {
  start();
  // Must equal the rectangle from window_config(), or the reset in the loop would no longer match
  // the window as opened.
  const WindowRect created{10, 20, 1220, 780};
  const WindowRect other{-5, 7, 900, 600};
  auto min = [](Shell& s) { return s.minimize("main"); };
  auto unmin = [](Shell& s) { return s.unminimize("main"); };
  auto max = [](Shell& s) { return s.maximize("main"); };
  auto unmax = [](Shell& s) { return s.unmaximize("main"); };
  // Returns a step that holds its own copy of the placement, so it can be kept in the table and
  // run later.
  auto place = [](WindowPlacement p) { return [p](Shell& s) { return s.set_placement("main", p); }; };
  const std::vector<StateCase> cases = {
      {"created", {}, {created, WindowState::Normal, false}},
      {"maximized keeps the normal rect", {max}, {created, WindowState::Maximized, false}},
      {"minimized from maximized restores maximized", {max, min}, {created, WindowState::Minimized, true}},
      {"unminimize returns to maximized", {max, min, unmin}, {created, WindowState::Maximized, false}},
      {"minimized from normal", {min}, {created, WindowState::Minimized, false}},
      {"unminimize returns to normal", {min, unmin}, {created, WindowState::Normal, false}},
      {"unmaximize", {max, unmax}, {created, WindowState::Normal, false}},
      {"placement sets rect and state",
       {place({other, WindowState::Maximized, false})},
       {other, WindowState::Maximized, false}},
      {"placement back to normal",
       {max, place({other, WindowState::Normal, false})},
       {other, WindowState::Normal, false}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one window, so each starts by putting it back. Otherwise a case ending
    // maximized would change what the next one minimizes from.
    ASSERT_TRUE(shell_.set_placement("main", {created, WindowState::Normal, false}));
    for (const auto& step : c.steps) ASSERT_TRUE(step(shell_));
    auto placement = shell_.placement("main");
    ASSERT_TRUE(placement);
    EXPECT_EQ(*placement, c.expected);
    // The two queries must agree with the placement's state: a window minimized from maximized
    // reports minimized and not maximized.
    EXPECT_EQ(*shell_.is_maximized("main"), c.expected.state == WindowState::Maximized);
    EXPECT_EQ(*shell_.is_minimized("main"), c.expected.state == WindowState::Minimized);
  }
}

TEST_F(FakeShellTest, OuterRectIsTheScreenWhileMaximized) {
  start();
  // A size unlike the window's own, so that the maximized rectangle can only have come from the
  // screen.
  shell_.set_screen_size(1600, 900);
  EXPECT_EQ(*shell_.outer_rect("main"), (WindowRect{10, 20, 1220, 780}));
  ASSERT_TRUE(shell_.maximize("main"));
  EXPECT_EQ(*shell_.outer_rect("main"), (WindowRect{0, 0, 1600, 900}));
}

TEST_F(FakeShellTest, HiddenPlacementHidesAndVisibilityIsIndependentOfState) {
  start();
  // Hiding comes after maximizing to show that it leaves the state alone: the window is then both
  // invisible and maximized.
  ASSERT_TRUE(shell_.maximize("main"));
  ASSERT_TRUE(shell_.hide("main"));
  EXPECT_EQ(*shell_.is_visible("main"), false);
  EXPECT_EQ(*shell_.is_maximized("main"), true);
  ASSERT_TRUE(shell_.show("main"));
  // Hidden is given as a state here, yet it acts on visibility. The rectangle passed with it is
  // still stored as the normal one.
  ASSERT_TRUE(shell_.set_placement("main", {{1, 2, 300, 200}, WindowState::Hidden, false}));
  EXPECT_EQ(*shell_.is_visible("main"), false);
  EXPECT_EQ(shell_.placement("main")->normal, (WindowRect{1, 2, 300, 200}));
}

TEST_F(FakeShellTest, FlagsAndTitleAreKept) {
  start();
  ASSERT_TRUE(shell_.set_always_on_top("main", true));
  ASSERT_TRUE(shell_.set_content_protected("main", true));
  ASSERT_TRUE(shell_.set_ignore_cursor("main", true));
  ASSERT_TRUE(shell_.set_title("main", "other"));
  auto w = shell_.window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(w->content_protected);
  EXPECT_TRUE(w->ignore_cursor);
  EXPECT_EQ(w->title, "other");
}

TEST_F(FakeShellTest, OperationsAreRecordedWithTheirArguments) {
  start();
  // start() has already recorded the creation of "main"; without clearing, the count below would
  // be four.
  shell_.clear_records();
  ASSERT_TRUE(shell_.set_always_on_top("main", true));
  ASSERT_TRUE(shell_.set_placement("main", {{1, 2, 300, 200}, WindowState::Maximized, false}));
  ASSERT_TRUE(shell_.show("main"));
  auto ops = shell_.window_ops();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0], (WindowOp{"main", "set_always_on_top", {{"on", true}}}));
  EXPECT_EQ(ops[1].op, "set_placement");
  // The state is recorded as lower-case text and the rectangle as a nested object, so these are
  // checked by key.
  EXPECT_EQ(ops[1].args.at("state"), "maximized");
  EXPECT_EQ(ops[1].args.at("normal").at("width"), 300);
  // An operation without arguments records an empty object, not null; the two would not compare
  // equal.
  EXPECT_EQ(ops[2], (WindowOp{"main", "show", Json::object()}));
}

TEST_F(FakeShellTest, FailNextFailsOnlyTheNextCallOfThatKindAndChangesNothing) {
  start();
  // Arming is by operation name and does nothing until that operation is called. The given text
  // comes back unchanged as the error.
  shell_.fail_next("maximize", "Access is denied. (os error 5)");
  auto failed = shell_.maximize("main");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Access is denied. (os error 5)");
  // The failed call must leave the window as it was.
  EXPECT_EQ(*shell_.is_maximized("main"), false);
  EXPECT_TRUE(shell_.minimize("main"));  // other kinds are not affected
  EXPECT_TRUE(shell_.maximize("main"));  // and only the next call failed
  // Queries can be made to fail in the same way as operations that change something.
  shell_.fail_next("placement", "no placement");
  EXPECT_EQ(shell_.placement("main").error().text(), "no placement");
  EXPECT_TRUE(shell_.placement("main"));
}

TEST_F(FakeShellTest, OperationsOnAMissingWindowFailWithTheWindowError) {
  start();
  EXPECT_EQ(shell_.show("pip-1").error().text(), "window `pip-1` not found");
  EXPECT_EQ(shell_.is_visible("pip-1").error().text(), "window `pip-1` not found");
  // Labels are unique: a second "main" is refused, even with the same configuration.
  EXPECT_EQ(shell_.create_window(window_config("main")).error().text(),
            "a window with the label `main` already exists");
}

// ---- events -----------------------------------------------------------------------------------

TEST_F(FakeShellTest, EmittedEventsAreRecordedInOrder) {
  start();
  ASSERT_TRUE(shell_.emit_to("main", "native-video-signal", {{"a", 1}}));
  ASSERT_TRUE(shell_.emit_all("pexolan://lan-peers", Json::array()));
  // The failed emission is left out of the records, so only two events are expected below. An
  // event for every window is recorded with no label.
  shell_.fail_next("emit_to", "gone");
  EXPECT_FALSE(shell_.emit_to("main", "x", nullptr));
  EXPECT_EQ(shell_.emitted(), (std::vector<EmittedEvent>{{"main", "native-video-signal", {{"a", 1}}},
                                                         {std::nullopt, "pexolan://lan-peers", Json::array()}}));
}

TEST_F(FakeShellTest, TheEventObserverHearsEachRecordedEventOnTheEmittingThreadAndMayCallBack) {
  start();
  // Needs no lock, because the observer runs on the thread that emits, which is the test thread
  // here.
  std::vector<EmittedEvent> heard;
  std::thread::id observer_thread;
  shell_.set_event_observer([&](const EmittedEvent& event) {
    heard.push_back(event);
    observer_thread = std::this_thread::get_id();
    // Called outside the shell's lock: reading the records from here must not block.
    EXPECT_FALSE(shell_.emitted().empty());
  });
  ASSERT_TRUE(shell_.emit_all("lan-signaling-ab", {{"kind", "closed"}}));
  // A failed emission must not reach the observer, just as it does not reach the records.
  shell_.fail_next("emit_to", "gone");
  EXPECT_FALSE(shell_.emit_to("main", "unheard", nullptr));
  ASSERT_TRUE(shell_.emit_to("main", "pexolan://lan-peers", Json::array()));
  EXPECT_EQ(heard, (std::vector<EmittedEvent>{{std::nullopt, "lan-signaling-ab", {{"kind", "closed"}}},
                                              {"main", "pexolan://lan-peers", Json::array()}}));
  EXPECT_EQ(observer_thread, std::this_thread::get_id());
  // An empty function removes the observer. The emission after it succeeds but leaves the list at
  // two; the locals captured above are also no longer referenced.
  shell_.set_event_observer({});
  ASSERT_TRUE(shell_.emit_all("after", nullptr));
  EXPECT_EQ(heard.size(), 2u);
}

// ---- invocations -------------------------------------------------------------------------------

TEST_F(FakeShellTest, CommandsReachTheHandlerWithTheCallingWindowAndAnswerEachKind) {
  // Starts true and is and-ed on each call, so a single call off the UI thread leaves it false for
  // good.
  std::atomic<bool> on_ui{true};
  shell_.set_command_handler([&](Invocation inv) {
    on_ui = on_ui && shell_.on_ui_thread();
    if (inv.command == "echo") return inv.reply->resolve({{"label", inv.window_label}, {"args", inv.args}});
    if (inv.command == "bytes") return inv.reply->resolve_bytes({1, 2, 3});
    if (inv.command == "refuse") return inv.reply->reject("Only the main window can operate tunnels");
    // Only the first answer counts, so the caller gets 1 and the second is ignored.
    if (inv.command == "twice") {
      inv.reply->resolve(1);
      inv.reply->resolve(2);
      return;
    }
    // A call with a byte payload brings its body and headers instead of named arguments. The size
    // falls back to 0 if there is no body.
    if (inv.command == "raw") {
      return inv.reply->resolve(
          {{"size", inv.raw_body ? inv.raw_body->size() : 0}, {"id", inv.headers["x-chat-download-id"]}});
    }
    // Anything else is dropped unanswered.
  });
  start();
  // No window "pip-3" was opened: the caller's label is handed to the handler as given.
  auto echo = shell_.invoke("pip-3", "echo", {{"k", "v"}});
  EXPECT_EQ(json_of(get(echo)), (Json{{"label", "pip-3"}, {"args", {{"k", "v"}}}}));
  auto bytes = shell_.invoke("main", "bytes");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(get(bytes)), (std::vector<std::uint8_t>{1, 2, 3}));
  auto refused = shell_.invoke("main", "refuse");
  EXPECT_EQ(error_of(get(refused)), "Only the main window can operate tunnels");
  auto twice = shell_.invoke("main", "twice");
  EXPECT_EQ(json_of(get(twice)), 1);
  // When the handler lets go of the invocation without replying, the waiting caller gets an error
  // instead of hanging.
  auto dropped = shell_.invoke("main", "dropped");
  EXPECT_EQ(error_of(get(dropped)), "channel closed");
  auto raw = shell_.invoke_bytes("main", "raw", std::vector<std::uint8_t>(5, 0), {{"x-chat-download-id", "d1"}});
  EXPECT_EQ(json_of(get(raw)), (Json{{"size", 5}, {"id", "d1"}}));
  EXPECT_TRUE(on_ui);
}

TEST_F(FakeShellTest, WithoutAHandlerCommandsAreNotFound) {
  start();
  auto reply = shell_.invoke("main", "get_app_startup_state");
  EXPECT_EQ(error_of(get(reply)), "Command get_app_startup_state not found");
}

TEST_F(FakeShellTest, ChannelsCarryMessagesInOrderAndMissingChannelsGiveTheArgumentReason) {
  // The channel is looked up by argument name. If that fails, its reason becomes the rejection,
  // which the table below reads.
  shell_.set_command_handler([](Invocation inv) {
    auto channel = inv.channel("channel");
    if (!channel) return inv.reply->reject(channel.error().text());
    // What arrives, and in which order, is what the case reads below.
    (void)(*channel)->send({{"seq", 1}});
    (void)(*channel)->send_bytes({9, 8});
    (void)(*channel)->send({{"seq", 2}});
    // Replying after the three sends means that all messages are stored by the time the test reads
    // the answer.
    inv.reply->resolve((*channel)->id());
  });
  start();
  // A channel travels as an object with the single key "__channel__" and a numeric id. The shell
  // files messages under that id, here 42.
  auto sent = shell_.invoke("main", "subscribe", {{"channel", {{"__channel__", 42}}}});
  EXPECT_EQ(json_of(get(sent)), 42);
  auto messages = shell_.channel_messages(42);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::get<Json>(messages[0]), (Json{{"seq", 1}}));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(messages[1]), (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(std::get<Json>(messages[2]), (Json{{"seq", 2}}));

  struct Case {
    Json args;
    std::string reason;
  };
  // A null counts as missing. A string is quoted in the reason, while a negative id is refused as
  // a plain map.
  const std::vector<Case> cases = {
      {Json::object(), "command subscribe missing required key channel"},
      {{{"channel", nullptr}}, "command subscribe missing required key channel"},
      {{{"channel", "abc"}}, "invalid type: string \"abc\", expected a channel"},
      {{{"channel", {{"__channel__", -1}}}}, "invalid type: map, expected a channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = shell_.invoke("main", "subscribe", c.args);
    EXPECT_EQ(error_of(get(reply)), c.reason);
  }
  // A byte payload has no keys to look in, so the reason differs from that of a missing key.
  auto raw = shell_.invoke_bytes("main", "subscribe", {1});
  EXPECT_EQ(error_of(get(raw)),
            "command subscribe expected a value for key channel but the IPC call used a bytes payload");
}

// ---- plugin commands ---------------------------------------------------------------------------

TEST_F(FakeShellTest, PluginCommandsPassThePermissionCheckBeforeAnythingElse) {
  // Counts calls to the application's handler; it must stay at zero, as plugin commands are
  // answered by the shell.
  std::atomic<int> handler_calls{0};
  shell_.set_command_handler([&](Invocation inv) {
    ++handler_calls;
    inv.reply->resolve(nullptr);
  });
  // "pip-1" must exist, since one case minimizes it from "main".
  start({window_config("main"), window_config("pip-1")});
  struct Case {
    std::string label, command;
    Json args;
    std::string error;  // empty: succeeds
  };
  // The order of checks shows in the errors: an unknown command from "pip-1" is refused by
  // permission, and only "main" gets as far as "not found". A "label" argument picks the window to
  // act on; without it the command acts on the caller.
  const std::vector<Case> cases = {
      {"pip-1", "plugin:window|minimize", Json::object(), "Command plugin:window|minimize not allowed by ACL"},
      {"pip-1", "plugin:nothing|at_all", Json::object(), "Command plugin:nothing|at_all not allowed by ACL"},
      {"main", "plugin:window|minimize", {{"label", "pip-1"}}, ""},
      {"main", "plugin:window|set_size", Json::object(), "Command plugin:window|set_size not found"},
      {"main", "plugin:window|toggle_maximize", Json::object(), ""},
      {"main", "plugin:opener|open_url", {{"url", "ftp://x"}}, "Not allowed to open url ftp://x"},
      {"main", "plugin:opener|open_url", {{"url", "https://example.org/a?b"}}, ""},
      {"main", "plugin:opener|open_url", Json::object(),
       "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required "
       "key url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.command);
    auto reply = shell_.invoke(c.label, c.command, c.args);
    auto answer = get(reply);
    // A plugin command that succeeds answers null.
    if (c.error.empty()) {
      EXPECT_EQ(json_of(answer), nullptr);
    } else {
      EXPECT_EQ(error_of(answer), c.error);
    }
  }
  EXPECT_EQ(handler_calls, 0);
  EXPECT_EQ(*shell_.is_minimized("pip-1"), true);
  EXPECT_EQ(*shell_.is_maximized("main"), true);
  // One launch in all: the refused and the missing address started nothing, and the allowed one is
  // passed on unchanged as an argument.
  EXPECT_EQ(launcher_.requests(), (std::vector<win::LaunchRequest>{{"explorer.exe", {"https://example.org/a?b"}}}));
}

TEST_F(FakeShellTest, ListenAndUnlistenKeepThePagesSubscriptions) {
  start();
  // The handler id doubles as the event id: the answer to listen is 5, and unlisten names the
  // subscription by that number.
  auto listen = shell_.invoke("main", "plugin:event|listen", {{"event", "native-video-signal"}, {"handler", 5}});
  EXPECT_EQ(json_of(get(listen)), 5);
  EXPECT_EQ(shell_.subscriptions(), (std::vector<FakeSubscription>{{"main", "native-video-signal", 5}}));
  auto unlisten = shell_.invoke("main", "plugin:event|unlisten", {{"event", "native-video-signal"}, {"eventId", 5}});
  EXPECT_EQ(json_of(get(unlisten)), nullptr);
  EXPECT_TRUE(shell_.subscriptions().empty());
}

TEST(OpenerScope, OnlyTheFourSchemesOpen) {
  EXPECT_TRUE(opener_allows("mailto:a@b.c"));
  EXPECT_TRUE(opener_allows("tel:+5511"));
  EXPECT_TRUE(opener_allows("http://x"));
  EXPECT_TRUE(opener_allows("https://x"));
  EXPECT_FALSE(opener_allows("file:///etc/passwd"));
  EXPECT_FALSE(opener_allows("javascript:alert(1)"));
  // The match is case-sensitive, so an upper-case scheme is refused.
  EXPECT_FALSE(opener_allows("HTTPS://x"));
  // For http the two slashes are part of the match, while mailto and tel need only the colon.
  EXPECT_FALSE(opener_allows("http:x"));
}

// ---- window events --------------------------------------------------------------------------------

TEST_F(FakeShellTest, APreventedCloseKeepsTheWindowAndAnAllowedOneDestroysIt) {
  // Atomic because the test thread changes it while the handler reads it on the UI thread.
  std::atomic<bool> prevent{true};
  std::vector<std::pair<std::string, WindowEventKind>> seen;
  shell_.set_window_event_handler([&](const std::string& label, WindowEvent& event) {
    seen.emplace_back(label, event.kind);
    // Only the close request is held back. The destroyed event passes through the same handler and
    // is just noted.
    if (event.kind == WindowEventKind::CloseRequested && prevent) event.prevent_close();
  });
  start({window_config("main"), window_config("pip-1")});
  WindowEvent close;
  close.kind = WindowEventKind::CloseRequested;
  auto prevented = shell_.raise_window_event("main", close);
  // The answer tells whether the handler prevented the event, so true means that the window stays.
  EXPECT_EQ(*get(prevented), true);
  EXPECT_TRUE(shell_.has_window("main"));
  prevent = false;
  auto allowed = shell_.raise_window_event("main", close);
  EXPECT_EQ(*get(allowed), false);
  // The answer does not yet say that the window is gone; draining lets the queued UI work finish
  // before the checks.
  ASSERT_TRUE(shell_.drain());
  EXPECT_FALSE(shell_.has_window("main"));
  EXPECT_EQ(shell_.window_labels(), (std::vector<std::string>{"pip-1"}));
  using K = WindowEventKind;
  // The prevented close leaves one entry, and the allowed one leaves a request followed by the
  // destruction.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, K>>{
                      {"main", K::CloseRequested}, {"main", K::CloseRequested}, {"main", K::Destroyed}}));
  // "pip-1" is still open, so losing "main" does not end the run.
  EXPECT_FALSE(finished_);
}

TEST_F(FakeShellTest, CloseRaisesTheCloseRequestAndTheLastWindowGoneEndsTheApplication) {
  std::vector<WindowEventKind> seen;
  shell_.set_window_event_handler([&](const std::string&, WindowEvent& event) { seen.push_back(event.kind); });
  start();
  ASSERT_TRUE(shell_.post([&] { ASSERT_TRUE(shell_.close("main")); }));  // from the UI thread, as the app does
  // Nobody called exit(): the code 0 comes from the last window going away. The join also makes
  // the list complete before it is read.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
}

TEST_F(FakeShellTest, MovesAndResizesChangeTheNormalRectOnlyInTheNormalState) {
  start();
  WindowEvent moved;
  moved.kind = WindowEventKind::Moved;
  moved.x = 300;
  moved.y = 40;
  auto m = shell_.raise_window_event("main", moved);
  EXPECT_EQ(*get(m), false);
  WindowEvent resized;
  resized.kind = WindowEventKind::Resized;
  resized.width = 1000;
  resized.height = 700;
  auto r1 = shell_.raise_window_event("main", resized);
  (void)get(r1);  // waits until the event was handled; the placement is the answer
  // The move set only the position and the resize only the size, giving 300, 40 with 1000 x 700.
  EXPECT_EQ(shell_.placement("main")->normal, (WindowRect{300, 40, 1000, 700}));
  ASSERT_TRUE(shell_.maximize("main"));
  // The same event with a width of 1920, sent while maximized, must not replace the stored 1000.
  resized.width = 1920;
  auto r2 = shell_.raise_window_event("main", resized);
  (void)get(r2);  // waits until the event was handled; the placement is the answer
  EXPECT_EQ(shell_.placement("main")->normal, (WindowRect{300, 40, 1000, 700}));
  // A missing window is reported through the future, not by the call itself.
  auto missing = shell_.raise_window_event("pip-9", resized);
  EXPECT_EQ(get(missing).error().text(), "window `pip-9` not found");
}

// ---- tray -----------------------------------------------------------------------------------------

TEST_F(FakeShellTest, TrayClicksReachTheCallbacksOnTheUiThread) {
  std::vector<std::string> seen;
  std::atomic<bool> on_ui{true};
  start();
  TrayConfig tray;
  tray.tooltip = "Pexolan — Acesso Remoto";
  tray.menu = {{"tray_show", "Abrir Pexolan", true}, {"tray_quit", "Sair completamente", true}, {"off", "Off", false}};
  tray.on_icon_event = [&](const TrayIconEvent& e) {
    on_ui = on_ui && shell_.on_ui_thread();
    // Kinds are written as numbers: a right button released shows up as "icon 1 0" in the final
    // list.
    seen.push_back(fmt::format("icon {} {}", static_cast<int>(e.button), static_cast<int>(e.state)));
  };
  tray.on_menu_event = [&](const std::string& id) {
    on_ui = on_ui && shell_.on_ui_thread();
    seen.push_back("menu " + id);
  };
  ASSERT_TRUE(shell_.create_tray(tray));
  // There is one tray at a time; the second creation fails and leaves the first in place.
  EXPECT_EQ(shell_.create_tray(tray).error().text(), "tray icon already exists");
  auto snapshot = shell_.tray();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tooltip, "Pexolan — Acesso Remoto");
  ASSERT_EQ(snapshot->menu.size(), 3u);
  EXPECT_EQ(snapshot->menu[1].text, "Sair completamente");

  auto click = shell_.click_tray_icon({TrayIconEventKind::Click, MouseButton::Right, ButtonState::Up});
  EXPECT_TRUE(get(click));
  auto menu = shell_.click_tray_menu("tray_quit");
  EXPECT_TRUE(get(menu));
  // Disabled and unknown items fail with different reasons, and neither reaches the menu callback,
  // so the list below holds two entries.
  auto disabled = shell_.click_tray_menu("off");
  EXPECT_EQ(get(disabled).error().text(), "menu item off is disabled");
  auto unknown = shell_.click_tray_menu("nope");
  EXPECT_EQ(get(unknown).error().text(), "no menu item nope");
  EXPECT_EQ(seen, (std::vector<std::string>{"icon 1 0", "menu tray_quit"}));
  EXPECT_TRUE(on_ui);
}

TEST_F(FakeShellTest, ATrayCanBeMadeToFail) {
  start();
  shell_.fail_next("create_tray", "no tray");
  EXPECT_EQ(shell_.create_tray({}).error().text(), "no tray");
  // A failed creation leaves no tray behind, so the click that follows has nothing to hit.
  EXPECT_FALSE(shell_.tray());
  auto click = shell_.click_tray_icon({});
  EXPECT_EQ(get(click).error().text(), "no tray icon");
}

}  // namespace

TEST_F(FakeShellTest, InvokeThenHandsEachReplyToItsOwnCallback) {
  shell_.set_command_handler([](Invocation inv) {
    if (inv.command == "echo") return inv.reply->resolve({{"label", inv.window_label}, {"args", inv.args}});
    inv.reply->reject("Command " + inv.command + " not found");
  });
  start();

  // The promises live in the test body, and both replies are awaited before it ends, because the
  // callbacks refer to them.
  std::promise<ReplyAnswer> echoed;
  std::promise<ReplyAnswer> refused;
  shell_.invoke_then("pip-1", "echo", {{"n", 1}}, [&](ReplyAnswer answer) { echoed.set_value(std::move(answer)); });
  shell_.invoke_then("main", "nope", {}, [&](ReplyAnswer answer) { refused.set_value(std::move(answer)); });
  // A callback may already have run by now. The promise keeps its value, so asking for the future
  // late loses nothing.
  auto echo_answer = echoed.get_future();
  auto refuse_answer = refused.get_future();
  EXPECT_EQ(json_of(get(echo_answer)), (Json{{"label", "pip-1"}, {"args", {{"n", 1}}}}));
  EXPECT_EQ(error_of(get(refuse_answer)), "Command nope not found");
}
