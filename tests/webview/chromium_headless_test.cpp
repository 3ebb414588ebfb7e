// The Chromium shell with a real headless browser: the asset origin and its policy,
// the page's script interface (invoke, events, channels, plugin commands), the link
// opener, file drops, cancellable closes and the authentication of page connections.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "browser_fixture.h"
#include "requirements.h"
#include "platform/webview/chromium_shell_process.h"

using namespace pexolan;
using namespace pexolan::webview;
using pexolan::testing::RunningShell;

namespace {

// Runs the shell with a real headless browser and checks it from both ends: scripts evaluated in
// the page, and the native shell, its event record and its link opener. A test calls start()
// first, which creates run_ and waits for the outcome of the start; nothing else in the fixture
// works before that. Page scripts are mostly async functions whose resolved value comes back as
// JSON, so one comparison can cover a whole exchange. The later tests bypass the page and open
// WebSocket connections to the shell directly, or run a shell without the fixture.
class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = pexolan::testing::missing_programs({std::string(kChromiumProgram)})) {
      PEXOLAN_SKIP_OR_FAIL(*missing);
    }
  }
  void start(std::vector<WindowConfig> windows = {pexolan::testing::test_window("main")}) {
    RunningShell::Options options;
    options.windows = std::move(windows);
    run_ = std::make_unique<RunningShell>(std::move(options));
    auto failure = run_->start_failure();
    ASSERT_FALSE(failure) << *failure;
  }
  // Takes the label last, unlike run_->eval(), so that the main window can be the default.
  Json eval(const std::string& expression, const std::string& label = "main") { return run_->eval(label, expression); }

  std::unique_ptr<RunningShell> run_;
};

TEST_F(HeadlessShellTest, ThePageLoadsFromTheAssetOriginUnderItsPolicy) {
  start();
  ASSERT_TRUE(run_->shell().headless());
  const std::string origin = run_->shell().origin();
  // The port differs from run to run, so just the scheme and the loopback address are fixed here.
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  EXPECT_EQ(eval("location.origin"), origin);
  EXPECT_EQ(eval("location.pathname"), "/index.html");
  EXPECT_EQ(eval("window.appRan === true"), true);
  // The inline script is blocked by script-src 'self'; the shell's own script is not.
  EXPECT_EQ(eval("typeof window.inlineRan"), "undefined");
  EXPECT_EQ(eval("window.violations.includes('script-src-elem')"), true);
  EXPECT_EQ(eval("[__SHELL__.isDesktopShell, __SHELL__.label]"), (Json{true, "main"}));
  EXPECT_EQ(run_->shell().window_labels(), (std::vector<std::string>{"main"}));
}

TEST_F(HeadlessShellTest, InvokeAnswersWithJsonBytesOrTheNativeErrorText) {
  start();
  EXPECT_EQ(eval("__SHELL__.invoke('echo', {a: [1, 'x']})"), (Json{{"label", "main"}, {"args", {{"a", {1, "x"}}}}}));
  // The expected bytes follow the pattern index % 251: v[250] is 250, v[251] wraps to 0, and
  // v[299999] is 299999 % 251 = 54. As 251 does not divide the usual power-of-two block sizes, a
  // lost or shifted block would show up in the last byte.
  EXPECT_EQ(eval(R"((async () => {
      const b = await __SHELL__.invoke('blob', {n: 300000});
      const v = new Uint8Array(b);
      return [b instanceof ArrayBuffer, b.byteLength, v[0], v[250], v[251], v[299999]];
    })())"),
            (Json{true, 300000, 0, 250, 0, 299999 % 251}));
  // Header names come back in lower case whatever case the page used, while their values are
  // unchanged. The last of the three body bytes is 7.
  EXPECT_EQ(eval("__SHELL__.invoke('raw', new Uint8Array([5, 6, 7]), "
                 "{headers: {'X-Chat-Download-Id': 'd1', 'x-chat-offset': '10'}})"),
            (Json{{"size", 3}, {"last", 7}, {"headers", {{"x-chat-download-id", "d1"}, {"x-chat-offset", "10"}}}}));
  // An empty body is still a raw invocation and has to be answered, with size 0.
  EXPECT_EQ(eval("__SHELL__.invoke('raw', new ArrayBuffer(0)).then(v => v.size)"), 0);
  // The catch turns a rejection into an ordinary string, so eval() can return it for comparison;
  // the prefix tells it from a resolved value.
  EXPECT_EQ(eval("__SHELL__.invoke('get_app_startup_state').catch(e => 'rejected: ' + e)"),
            "rejected: Command get_app_startup_state not found");
  // A command whose reply is dropped must reject the page's promise; otherwise the page would wait
  // for it without end.
  EXPECT_EQ(eval("__SHELL__.invoke('drop_reply').catch(e => 'rejected: ' + e)"), "rejected: channel closed");
  EXPECT_EQ(eval("__SHELL__.invoke('subscribe', {}).catch(e => 'rejected: ' + e)"),
            "rejected: command subscribe missing required key channel");
  // Many calls in flight are each answered once, to the right caller.
  EXPECT_EQ(eval("Promise.all([...Array(200).keys()].map(i => __SHELL__.invoke('echo', {i})"
                 ".then(r => r.args.i === i))).then(a => a.every(Boolean))"),
            true);
}

TEST_F(HeadlessShellTest, NativeEventsReachListenersBeforeTheReplyAndStopAfterUnlisten) {
  start();
  // Two entries are expected from three emissions: the first event and then its reply. The second
  // emission has no listener for its name, and the third comes after stop(). The echo calls are
  // round trips that give the unlisten, and then a stray late event, time to arrive before the
  // list is returned.
  EXPECT_EQ(eval(R"((async () => {
      const order = [];
      const stop = await __SHELL__.listen('native-video-signal', (e) => order.push(['event', e.event, e.payload]));
      await __SHELL__.invoke('emit_me', {event: 'native-video-signal', payload: {kind: 'offer', n: 1}})
          .then(() => order.push(['reply']));
      await __SHELL__.invoke('emit_me', {event: 'other-event', payload: 1});
      stop();
      await __SHELL__.invoke('echo', {});
      await __SHELL__.invoke('emit_me', {event: 'native-video-signal', payload: 2});
      await __SHELL__.invoke('echo', {});
      return order;
    })())"),
            (Json{{"event", "native-video-signal", {{"kind", "offer"}, {"n", 1}}}, {"reply"}}));
}

TEST_F(HeadlessShellTest, ChannelMessagesArriveInOrderBeforeTheReply) {
  start();
  // Binary messages reach the callback as an ArrayBuffer, which is spread into numbers here
  // because eval() returns JSON. The list is returned as soon as invoke() resolves, so a message
  // delivered after the reply would be missing from it.
  EXPECT_EQ(eval(R"((async () => {
      const got = [];
      const channel = new __SHELL__.Channel((m) => got.push(m instanceof ArrayBuffer ? [...new Uint8Array(m)] : m));
      await __SHELL__.invoke('subscribe', {channel});
      return got;
    })())"),
            (Json{{{"seq", 1}}, {1, 2, 3}, {{"seq", 2}}}));
}

TEST_F(HeadlessShellTest, PluginCallsPassThePermissionCheckFirst) {
  start({pexolan::testing::test_window("main"),
         pexolan::testing::test_window("stream-pointer-visuals", "index.html?pointerOverlay=1")});
  struct Case {
    std::string label, call, expected;
  };
  // The expected texts tell the refusals apart: by window and command, as not found, or by the URL
  // given to an opener command that was itself let through. The last case shows that the overlay
  // window may still listen for events.
  const std::vector<Case> cases = {
      {"main", "__SHELL__.invoke('plugin:window|destroy', {})", "Command plugin:window|destroy not allowed by ACL"},
      {"stream-pointer-visuals", "__SHELL__.invoke('plugin:window|minimize', {})",
       "Command plugin:window|minimize not allowed by ACL"},
      {"main", "__SHELL__.invoke('plugin:window|set_size', {})", "Command plugin:window|set_size not found"},
      {"main", "__SHELL__.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})",
       "Not allowed to open url file:///etc/passwd"},
      {"stream-pointer-visuals", "__SHELL__.listen('x', () => {}).then(() => 'subscribed')", "subscribed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.call);
    // A refused call yields its error and an accepted one its value, so both kinds of case share
    // one comparison.
    EXPECT_EQ(eval(c.call + ".catch(e => e)", c.label), c.expected);
  }
  EXPECT_EQ(eval("__SHELL__.label", "stream-pointer-visuals"), "stream-pointer-visuals");
}

// The first window is the browser's own app window; the ones opened later are new
// targets. Every page fills its window, also after the window is placed anew.
TEST_F(HeadlessShellTest, EveryWindowsPageFillsTheWindow) {
  start();
  webview::WindowConfig later = pexolan::testing::test_window("later");
  later.width = 800;
  later.height = 600;
  ASSERT_TRUE(run_->shell().create_window(later));
  const std::string size = "[innerWidth, innerHeight]";
  // No size is set for the main window here, so its 640x480 relies on what test_window() gives.
  for (const auto& [label, width, height] : std::vector<std::tuple<std::string, int, int>>{{"main", 640, 480},
                                                                                           {"later", 800, 600}}) {
    SCOPED_TRACE(label);
    // Polled because the page's inner size may follow the window's with a delay.
    EXPECT_TRUE(pexolan::testing::eventually([&] { return eval(size, label) == Json{width, height}; }))
        << eval(size, label).dump();
    webview::WindowPlacement placement;
    // Width grows while height shrinks: 640x480 becomes 760x400 and 800x600 becomes 920x520. A
    // page that kept its old size, or followed one dimension, fails.
    placement.normal = {100, 50, width + 120, height - 80};
    ASSERT_TRUE(run_->shell().set_placement(label, placement));
    EXPECT_TRUE(pexolan::testing::eventually([&] { return eval(size, label) == Json{width + 120, height - 80}; }))
        << eval(size, label).dump();
  }
}

TEST_F(HeadlessShellTest, NewWindowLinksOpenThroughTheSystemOpener) {
  start();
  // Four links are activated, the plain one by a click with Ctrl held. The closing echo makes the
  // script wait for a round trip before the opener's record is read.
  ASSERT_EQ(eval(R"((() => {
      // After the shell's handler: stops the browser from opening a same-origin popup.
      addEventListener('click', (e) => e.preventDefault());
      const ctrl = new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true});
      document.getElementById('external').click();
      document.getElementById('plain').dispatchEvent(ctrl);
      document.getElementById('mail').click();
      document.getElementById('local').click();
      return __SHELL__.invoke('echo', {}).then((r) => r.label);
    })())"),
            "main");
  // The opener's calls were answered before the echo above.
  EXPECT_EQ(run_->opener().requests(),
            (std::vector<win::LaunchRequest>{{"explorer.exe", {"https://example.org/docs?a=1"}},
                                             {"explorer.exe", {"https://example.org/plain"}}}));
}

TEST_F(HeadlessShellTest, DroppedFilesReachThePageWithTheirPaths) {
  start();
  pexolan::testing::TempDir dir;
  pexolan::testing::write_file(dir / "report.pdf", "x");
  // The space and the accented letter check that a path reaches the page unaltered.
  pexolan::testing::write_file(dir / "photo é.png", "y");
  // The listener and the promise must exist before the first drag event is dispatched. The handler
  // keeps all payloads but resolves the promise on the drop alone, so the later eval() sees the
  // full sequence.
  ASSERT_EQ(eval(R"((async () => {
      window.drops = [];
      window.dropped = new Promise((resolve) => { window.dropSeen = resolve; });
      await __SHELL__.onDragDropEvent((e) => {
        window.drops.push(e.payload);
        if (e.payload.type === 'drop') window.dropSeen();
      });
      return true;
    })())"),
            true);
  const Json data = {{"items", Json::array()},
                     {"files", {(dir / "report.pdf").string(), (dir / "photo é.png").string()}},
                     {"dragOperationsMask", 1}};
  // Sent in the order of a real drag: enter, then over, then drop.
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    auto r = run_->shell().devtools_call("main", "Input.dispatchDragEvent",
                                         {{"type", type}, {"x", 50}, {"y", 60}, {"data", data}});
    ASSERT_TRUE(r) << r.error().text();
  }
  // Answered once the page has seen the drop.
  const Json drops = eval("window.dropped.then(() => window.drops)");
  ASSERT_TRUE(drops.is_array()) << drops.dump();
  // A lower bound, since the browser may report more than one over event; hence the checks on the
  // first, second and last entries.
  ASSERT_GE(drops.size(), 3u) << drops.dump();
  EXPECT_EQ(drops.front()["type"], "enter");
  EXPECT_EQ(drops.front()["position"], (Json{{"x", 50}, {"y", 60}}));
  EXPECT_EQ(drops[1]["type"], "over");
  EXPECT_EQ(drops.back()["type"], "drop");
  EXPECT_EQ(drops.back()["paths"], (Json{(dir / "report.pdf").string(), (dir / "photo é.png").string()}));
}

TEST_F(HeadlessShellTest, ACloseRequestTheHandlerCancelsLeavesTheWindow) {
  start();
  ASSERT_TRUE(run_->shell().close("main"));
  ASSERT_TRUE(run_->events().wait_for(
      [](const auto& e) { return e.label == "main" && e.kind == WindowEventKind::CloseRequested; }));
  // Still there and still answering.
  EXPECT_EQ(eval("__SHELL__.invoke('echo', {}).then(r => r.label)"), "main");
  EXPECT_TRUE(run_->shell().has_window("main"));
  // The page's own close goes the same way.
  EXPECT_EQ(eval("__SHELL__.invoke('plugin:window|close', {}).then(() => 'asked')"), "asked");
  // The request made by close() above is already on record, so the wait asks for a second one.
  ASSERT_TRUE(run_->events().wait_for(
      [n = 0](const auto& e) mutable { return e.kind == WindowEventKind::CloseRequested && ++n == 2; }));
  EXPECT_TRUE(run_->shell().has_window("main"));
}

// The page asks before every unload, and only a close is the handler's to refuse: a
// reload (from the developer tools, or the page's own) loads the page again with no
// close request, and a close after it is asked about as before. Each reload is told
// to the application once (what the old document opened is nobody's any more); the
// first load is not.
TEST_F(HeadlessShellTest, AReloadOfThePageIsNotACloseRequest) {
  start();
  // The page's own reload is put off with a zero timeout and the comma expression yields true, so
  // the script can answer before its document is replaced.
  const std::vector<std::pair<std::string, std::function<void()>>> reloads = {
      {"developer tools", [&] { ASSERT_TRUE(run_->shell().devtools_call("main", "Page.reload", Json::object())); }},
      {"the page's own", [&] { eval("setTimeout(() => location.reload(), 0), true"); }},
  };
  for (const auto& [how, reload] : reloads) {
    SCOPED_TRACE(how);
    // The marker lives on the old document's window object. Once typeof reports undefined, a new
    // document is running.
    ASSERT_EQ(eval("window.beforeReload = true"), true);
    reload();
    EXPECT_TRUE(pexolan::testing::eventually([&] { return eval("typeof window.beforeReload") == "undefined"; }));
    EXPECT_EQ(eval("__SHELL__.invoke('echo', {}).then(r => r.label)"), "main");
  }
  const auto reloaded = [&] {
    std::size_t count = 0;
    // Adds 1 for each matching event, as the bool converts to a number.
    for (const auto& event : run_->events().all()) count += event.label == "main" && event.kind == WindowEventKind::Reloaded;
    return count;
  };
  EXPECT_TRUE(pexolan::testing::eventually([&] { return reloaded() >= reloads.size(); }));
  // The wait above ends at two or more; the exact comparison then catches a reload that was
  // reported twice.
  EXPECT_EQ(reloaded(), reloads.size());
  // Has to come before the close() below, which adds a CloseRequested event of its own.
  for (const auto& event : run_->events().all()) EXPECT_NE(event.kind, WindowEventKind::CloseRequested);
  ASSERT_TRUE(run_->shell().close("main"));
  ASSERT_TRUE(run_->events().wait_for(
      [](const auto& e) { return e.label == "main" && e.kind == WindowEventKind::CloseRequested; }));
  EXPECT_TRUE(run_->shell().has_window("main"));
}

TEST_F(HeadlessShellTest, AnAllowedCloseDestroysTheLastWindowAndEndsTheRun) {
  start();
  // The fixture's handler cancels closes unless told otherwise, so this must come before the
  // close.
  run_->prevent_close(false);
  ASSERT_TRUE(run_->shell().close("main"));
  ASSERT_TRUE(run_->events().wait_for([](const auto& e) { return e.kind == WindowEventKind::Destroyed; }));
  // No window is left after the Destroyed event, so the run ends by itself with result 0.
  auto outcome = run_->finish();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, 0);
}

// ---- page connections ----------------------------------------------------------------------

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The HTTP status of a WebSocket handshake on the shell's IPC path (101 when accepted).
int handshake(const std::string& origin_header, std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    // An empty string leaves the Origin header out altogether, which is a different request from
    // one with an empty value.
    if (!origin_header.empty()) req.set(beast::http::field::origin, origin_header);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  // The overload with an error code is used because a refused upgrade is an expected result here:
  // it must not throw, and the status is read from the response.
  ws.handshake(response, fmt::format("127.0.0.1:{}", port), target, ec);
  return static_cast<int>(response.result_int());
}

TEST_F(HeadlessShellTest, OnlyAWindowsOwnTokenFromTheAssetOriginOpensItsConnection) {
  start({pexolan::testing::test_window("main"),
         pexolan::testing::test_window("privacy-curtain", "index.html?privacyCurtain=1")});
  const std::string origin = run_->shell().origin();
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  const auto main_token = run_->shell().window_token("main");
  const auto curtain_token = run_->shell().window_token("privacy-curtain");
  ASSERT_TRUE(main_token && curtain_token);
  EXPECT_NE(*main_token, *curtain_token);
  EXPECT_EQ(main_token->size(), 64u);
  EXPECT_EQ(eval("__SHELL__.label", "privacy-curtain"), "privacy-curtain");
  struct Case {
    const char* what;
    std::string origin, target;
    int status;
  };
  const std::string ipc = "/__shell/ipc?label=main&token=";
  // The first case is the accepted one; each of the others departs from it in the label, the token
  // or the origin, so a refusal points to that check. The curtain's token is valid for its own
  // window and still refused under the main label.
  const std::vector<Case> cases = {
      {"its own token", origin, ipc + *main_token, 101},
      {"another window's token", origin, ipc + *curtain_token, 403},
      {"no token", origin, "/__shell/ipc?label=main", 403},
      {"an empty token", origin, ipc, 403},
      {"a wrong origin", "http://evil.example", ipc + *main_token, 403},
      {"another port's origin", "http://127.0.0.1:1", ipc + *main_token, 403},
      {"no origin", "", ipc + *main_token, 403},
      {"an unknown window", origin, "/__shell/ipc?label=pip-9&token=" + *main_token, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handshake(c.origin, port, c.target), c.status);
  }
}

TEST_F(HeadlessShellTest, MalformedPageMessagesAreRefusedAndTheConnectionLivesOn) {
  start();
  const std::string origin = run_->shell().origin();
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  // This overload throws on failure, so a refused connection ends the test here instead of
  // confusing the reads below.
  ws.handshake(fmt::format("127.0.0.1:{}", port),
               "/__shell/ipc?label=main&token=" + *run_->shell().window_token("main"));
  auto send_text = [&](const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
  };
  auto send_binary = [&](const std::vector<std::uint8_t>& bytes) {
    ws.binary(true);
    ws.write(boost::asio::buffer(bytes));
  };
  auto next_text = [&] {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  // The two malformed texts and the first binary message get no reply. The first answer read below
  // belongs to the second binary message, which shows that the earlier ones neither produced
  // output nor closed the connection.
  send_text("garbage");
  send_text("[1,2,3]");
  send_binary({0x07, 1, 2});
  send_binary({0x01, 9, 0, 0, 0, 200, 0, 0, 0, '{'});
  send_text(R"({"id":5,"cmd":""})");
  EXPECT_EQ(next_text(), R"({"id":9,"ok":false,"error":"the raw invocation header is truncated"})");
  EXPECT_EQ(next_text(), R"({"id":5,"ok":false,"error":"the invocation names no command"})");
  send_text(R"({"id":6,"cmd":"echo","args":{"still":"here"}})");
  // Parsed before comparing, so the order of the keys does not matter; the two error replies above
  // are compared as exact text.
  EXPECT_EQ(Json::parse(next_text()),
            (Json{{"id", 6}, {"ok", true}, {"value", {{"label", "main"}, {"args", {{"still", "here"}}}}}}));
  // The window's own page is unaffected.
  EXPECT_EQ(eval("__SHELL__.invoke('echo', {}).then(r => r.label)"), "main");
}

TEST(ChromiumShellStart, AStartFailureIsRunsResultAndNothingIsLeftRunning) {
  pexolan::testing::TempDir profile;
  win::RecordingLauncher opener;
  struct Case {
    const char* what;
    ChromiumOptions::Mode mode;
    std::string browser, display, error;
  };
  // The two cases fail at different points: one when the browser program cannot be started, the
  // other when the X display cannot be opened.
  const std::vector<Case> cases = {
      {"no browser", ChromiumOptions::Mode::Headless, "/nonexistent/chromium", "",
       "cannot open the window main: cannot start /nonexistent/chromium: No such file or directory (os error 2)"},
      {"no display", ChromiumOptions::Mode::Headed, std::string(kChromiumProgram), ":9999",
       "cannot open the X display :9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChromiumOptions options;
    options.profile_dir = profile / "browser";
    options.browser = c.browser;
    options.mode = c.mode;
    options.display = c.display;
    ChromiumShell shell(options, opener);
    ShellConfig config;
    config.windows = {pexolan::testing::test_window("main")};
    config.assets = pexolan::testing::test_assets();
    bool setup_ran = false;
    auto outcome = shell.run(config, [&] { setup_ran = true; });
    // A failed start is returned as run()'s error, and the setup callback must not have run by
    // then.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.error);
    EXPECT_FALSE(setup_ran);
    // After the failure the shell has to look like one that is not running: no origin, and window
    // calls that return an error.
    EXPECT_EQ(shell.origin(), "");
    EXPECT_EQ(shell.show("main").error().text(), "the shell is not running");
  }
}

TEST_F(HeadlessShellTest, TheBrowserEndsWithTheRun) {
  start();
  // Taken while the browser runs, since it is needed after finish() has ended it.
  auto pid = run_->shell().browser_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(run_->finish());
  // Signal 0 delivers nothing and just tests whether the process exists. An exited child that was
  // not waited for would still count as existing, so a non-zero result covers the reaping too.
  EXPECT_NE(::kill(*pid, 0), 0);  // reaped and gone
}

}  // namespace
