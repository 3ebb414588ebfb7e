// The browser-free parts of the Chromium shell: the page's wire format, the browser's
// command line, the URL codec and the injected script's configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "platform/webview/chromium_shell_frames.h"
#include "platform/webview/chromium_shell_page_script.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/webview/chromium_shell_server.h"

using namespace pexolan;
using namespace pexolan::webview;

namespace {

// Builds the page's binary call by hand: a 0x01 tag, the id, the header's length, the JSON header,
// then the body. Both numbers take four bytes, lowest byte first, so these tests check the parser
// against bytes spelled out here and not against an encoder of the program's own.
std::vector<std::uint8_t> raw_invoke(std::uint32_t id, const std::string& header, const std::string& body) {
  std::vector<std::uint8_t> out = {0x01};
  // The cast keeps the low eight bits of each shift: id 9 becomes 09 00 00 00 whatever the byte
  // order of the machine running the test.
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(id >> s));
  // Only the header has a length. The body has none, so whatever follows the header belongs to it.
  const auto n = static_cast<std::uint32_t>(header.size());
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(PageFrames, TextMessagesParseIntoInvocationsAndNotices) {
  auto invoke = frames::parse_text(R"({"id":7,"cmd":"fm_list_drives","args":{"a":[1,2]}})");
  // A refusal is the variant's other alternative. get_if with the assertion reports it as a failed
  // check, where std::get would throw.
  auto* message = std::get_if<frames::PageMessage>(&invoke);
  ASSERT_NE(message, nullptr);
  auto& frame = std::get<frames::InvokeFrame>(*message);
  EXPECT_EQ(frame.id, 7u);
  EXPECT_EQ(frame.command, "fm_list_drives");
  EXPECT_EQ(frame.args, (Json{{"a", {1, 2}}}));
  // A text call has no body at all, which differs from the raw call with an empty one tested
  // further down.
  EXPECT_FALSE(frame.body);

  // Left-out arguments arrive as an empty object, not as null.
  auto no_args = frames::parse_text(R"({"id":1,"cmd":"x"})");
  EXPECT_EQ(std::get<frames::InvokeFrame>(std::get<frames::PageMessage>(no_args)).args, Json::object());

  auto focus = frames::parse_text(R"({"focus":false})");
  EXPECT_FALSE(std::get<frames::FocusNotice>(std::get<frames::PageMessage>(focus)).focused);

  // "drop" appears twice with different meanings: as the value of "drag" it is the phase, as a key
  // it is the batch number.
  auto drop = frames::parse_text(R"({"drag":"drop","x":10.5,"y":3,"drop":4})");
  auto notice = std::get<frames::DragNotice>(std::get<frames::PageMessage>(drop));
  EXPECT_EQ(notice.phase, frames::DragPhase::Drop);
  EXPECT_EQ(notice.x, 10.5);
  EXPECT_EQ(notice.drop, 4u);
}

TEST(PageFrames, BadTextMessagesAreRefusedWithTheIdWhenThereIsOne) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> id;
    std::string error;
  };
  // An id must be a whole number that fits 32 bits: 4294967296 is one past the largest. Without a
  // valid id the refusal carries none; once the id has been read, as with 3 here, it comes back
  // with the error so that the call can be answered.
  const std::vector<Case> cases = {
      {"not json", std::nullopt, "the message is not a JSON object"},
      {"[1,2]", std::nullopt, "the message is not a JSON object"},
      {R"({"cmd":"x"})", std::nullopt, "the invocation has no valid id"},
      {R"({"id":-1,"cmd":"x"})", std::nullopt, "the invocation has no valid id"},
      {R"({"id":4294967296,"cmd":"x"})", std::nullopt, "the invocation has no valid id"},
      {R"({"id":1.5,"cmd":"x"})", std::nullopt, "the invocation has no valid id"},
      {R"({"id":3,"cmd":""})", 3u, "the invocation names no command"},
      {R"({"id":3,"cmd":5})", 3u, "the invocation names no command"},
      {R"({"drag":"sideways"})", std::nullopt, "unknown drag phase"},
      {R"({"drag":"drop"})", std::nullopt, "the drop notice names no batch"},
      {R"({"focus":"yes"})", std::nullopt, "the focus notice is not a boolean"},
      {R"({"hello":1})", std::nullopt, "unknown message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = frames::parse_text(c.text);
    auto* error = std::get_if<frames::FrameError>(&parsed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->id, c.id);
    EXPECT_EQ(error->text, c.error);
  }
}

TEST(PageFrames, RawBodyInvocationsCarryTheirHeadersAndBytes) {
  // The body's length is passed explicitly because its first byte is zero: built from the literal
  // alone, the string would end there and be empty.
  auto parsed = frames::parse_binary(
      raw_invoke(9, R"({"cmd":"write_chat_download_bytes","headers":{"x-chat-download-id":"d","x-chat-offset":"10"}})",
                 std::string("\0\1\2", 3)));
  auto& frame = std::get<frames::InvokeFrame>(std::get<frames::PageMessage>(parsed));
  EXPECT_EQ(frame.id, 9u);
  EXPECT_EQ(frame.command, "write_chat_download_bytes");
  // Arguments stay null in a raw call, unlike the empty object a text call gets, since its data is
  // in the headers and the body.
  EXPECT_TRUE(frame.args.is_null());
  EXPECT_EQ(frame.headers, (std::map<std::string, std::string>{{"x-chat-download-id", "d"}, {"x-chat-offset", "10"}}));
  EXPECT_EQ(*frame.body, (std::vector<std::uint8_t>{0, 1, 2}));

  // Nothing after the header still counts as a body, present and of size zero.
  auto empty_body = frames::parse_binary(raw_invoke(1, R"({"cmd":"c"})", ""));
  EXPECT_TRUE(std::get<frames::InvokeFrame>(std::get<frames::PageMessage>(empty_body)).body->empty());

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> id;
    std::string error;
  };
  // The length field still says 11 bytes, the size of {"cmd":"c"}, while only 10 are left. The id
  // comes before the header, so the refusal can name it.
  auto truncated_header = raw_invoke(5, R"({"cmd":"c"})", "");
  truncated_header.pop_back();
  // The refusals follow the order of the layout: the tag, the fixed fields, the header's extent,
  // its JSON, then its contents. The third case has only three of the id's four bytes and so
  // reports no id; from the truncated header on, each one does.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "unknown binary message"},
      {{0x02, 0, 0, 0, 0}, std::nullopt, "unknown binary message"},
      {{0x01, 1, 0, 0}, std::nullopt, "the raw invocation is truncated"},
      {truncated_header, 5u, "the raw invocation header is truncated"},
      {raw_invoke(6, "{nope", ""), 6u, "the raw invocation header is not JSON"},
      {raw_invoke(6, R"({"headers":{}})", ""), 6u, "the invocation names no command"},
      {raw_invoke(6, R"({"cmd":"c","headers":{"a":1}})", ""), 6u, "header a is not a string"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = frames::parse_binary(cases[i].bytes);
    auto* error = std::get_if<frames::FrameError>(&r);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->id, cases[i].id);
    EXPECT_EQ(error->text, cases[i].error);
  }
}


// Arrays one inside the other, the innermost empty: a depth of 3 gives [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Copying, comparing or printing a value recurses once per level: a page message of
// a few hundred kilobytes of brackets must be refused, not overflow the stack of the
// code that handles it. The refusal still answers a call that names its id.
TEST(PageFrames, MessagesNestingDeeperThanTheProgramsLimitAreRefused) {
  const std::size_t deep = 300'000;
  struct Case {
    std::string name;
    std::variant<frames::PageMessage, frames::FrameError> parsed;
    std::optional<std::uint32_t> id;
  };
  // The parsing happens while this array is filled, before the loop sets a trace, so a crash in
  // the parser would not name its case. In the last entry the enclosing object adds one level to
  // the arguments' own, which makes kJsonMaxDepth + 1.
  const Case refused[] = {
      {"deep arguments", frames::parse_text(R"({"id":5,"cmd":"x","args":)" + nested(deep) + "}"), 5u},
      {"deep notice", frames::parse_text(R"({"focus":true,"x":)" + nested(deep) + "}"), std::nullopt},
      {"deep document", frames::parse_text(nested(deep)), std::nullopt},
      {"deep raw header", frames::parse_binary(raw_invoke(6, R"({"cmd":"c","x":)" + nested(deep) + "}", "")), 6u},
      {"just past the limit",
       frames::parse_text(R"({"id":7,"cmd":"x","args":)" + nested(kJsonMaxDepth) + "}"), 7u},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto* error = std::get_if<frames::FrameError>(&c.parsed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->id, c.id);
    EXPECT_EQ(error->text, "the message nests too deeply");
  }
  // The object and its arguments together at the limit still make a call.
  auto at_limit = frames::parse_text(R"({"id":8,"cmd":"x","args":)" + nested(kJsonMaxDepth - 1) + "}");
  auto* message = std::get_if<frames::PageMessage>(&at_limit);
  ASSERT_NE(message, nullptr);
  // Compared as text: the dump has no spaces, so it must match the bracket string exactly.
  EXPECT_EQ(std::get<frames::InvokeFrame>(*message).args.dump(), nested(kJsonMaxDepth - 1));
}
TEST(PageFrames, NativeMessagesHaveTheirFixedShapes) {
  // The ordered type keeps "b" before "a" as inserted; a sorted object would change the expected
  // text.
  EXPECT_EQ(frames::reply_value(3, OrderedJson{{"b", 1}, {"a", 2}}), R"({"id":3,"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(frames::reply_error(3, "Command x not found"), R"({"id":3,"ok":false,"error":"Command x not found"})");
  EXPECT_EQ(frames::event("port-tunnel-event", OrderedJson{{"k", 1}}),
            R"({"event":"port-tunnel-event","payload":{"k":1}})");
  EXPECT_EQ(frames::channel_message(2, Json{{"seq", 1}}), R"({"channel":2,"message":{"seq":1}})");
  // The id's bytes all differ, so a wrong byte order would show. The payload follows the five
  // fixed bytes without a length.
  EXPECT_EQ(frames::reply_bytes(0x01020304, std::vector<std::uint8_t>{9}),
            (std::vector<std::uint8_t>{0x02, 0x04, 0x03, 0x02, 0x01, 9}));
  EXPECT_EQ(frames::channel_bytes(1, std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{0x03, 1, 0, 0, 0}));
  // Text that is not UTF-8 is replaced rather than thrown on.
  EXPECT_EQ(frames::reply_error(1, std::string("a\xff", 2)), "{\"id\":1,\"ok\":false,\"error\":\"a\xEF\xBF\xBD\"}");
}

// Matches whole arguments only: a flag that takes a value is found only together with that value.
bool has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(BrowserCommandLine, CarriesTheFixedFlagsTheProfileAndTheCallersArguments) {
  BrowserOptions options{"/data/browser", false, false, {"--disable-features=WebRtcHideLocalIpsWithMdns", "--x"}};
  // The last argument asks for the debugging pipe; the next test passes false and expects the flag
  // to be gone.
  auto args = browser_command_line(options, "http://127.0.0.1:5/__shell/boot?label=main&nonce=1", true);
  for (const char* flag : {"--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--test-type", "--password-store=basic",
                           "--user-data-dir=/data/browser", "--remote-debugging-pipe", "--ozone-platform=x11",
                           "--disable-features=WebRtcHideLocalIpsWithMdns", "--x"}) {
    EXPECT_TRUE(has(args, flag)) << flag;
  }
  EXPECT_EQ(args.back(), "--app=http://127.0.0.1:5/__shell/boot?label=main&nonce=1");
  EXPECT_FALSE(has(args, "--no-sandbox"));
  EXPECT_FALSE(has(args, "--headless"));
  // Compared by prefix, so that the flag is caught with whatever port number it might carry.
  EXPECT_FALSE(std::any_of(args.begin(), args.end(),
                           [](const std::string& a) { return a.starts_with("--remote-debugging-port"); }));
}

TEST(BrowserCommandLine, SandboxOffOnlyForRootHeadlessWithoutADisplay) {
  BrowserOptions root{"/p", true, true, {}};
  auto args = browser_command_line(root, "", false);
  EXPECT_TRUE(has(args, "--no-sandbox"));
  EXPECT_TRUE(has(args, "--headless"));
  EXPECT_FALSE(has(args, "--remote-debugging-pipe"));
  EXPECT_FALSE(has(args, "--no-startup-window"));
  BrowserOptions headed{"/p", false, false, {}};
  // The same empty address and no pipe as above, but with a visible browser: only then is the
  // startup window suppressed by a flag.
  EXPECT_TRUE(has(browser_command_line(headed, "", false), "--no-startup-window"));
}

TEST(BrowserEnvironment, SetsOnlyTheDisplayAskedFor) {
  auto env = browser_environment(std::string(":42"));
  // Counted, not just looked up: with two DISPLAY entries, which one the browser obeys would
  // depend on how it searches.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("DISPLAY="); }), 1);
  EXPECT_TRUE(has(env, "DISPLAY=:42"));
}

TEST(UrlCodec, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  // Lowercase hex digits are accepted, though the encoder below writes uppercase. Each escape is
  // one byte, and the three together make a single UTF-8 character.
  EXPECT_EQ(percent_decode("%e2%80%94"), "\xE2\x80\x94");
  EXPECT_EQ(percent_decode("plain"), "plain");
  // The three ways an escape breaks: no digit after the sign, only one, or two that are not
  // hexadecimal. Each refuses the whole text instead of passing the sign through.
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("%4"));
  EXPECT_FALSE(percent_decode("%zz"));
  // The hyphen stays as it is, while the slash is escaped like the space, and é becomes two
  // escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(percent_encode("pip-1 x/é"), "pip-1%20x%2F%C3%A9");
  EXPECT_EQ(percent_decode(percent_encode("any \x01 text?&=")), "any \x01 text?&=");
}

TEST(PageScript, EmbedsTheWindowsConfigurationAsData) {
  const std::string script =
      page_script({"pip-</script>\"'", "http://127.0.0.1:9", "ws://127.0.0.1:9/__shell/ipc?label=x&token=t"});
  // The placeholder must be gone, replaced by the configuration.
  EXPECT_EQ(script.find("__SHELL_CONFIG__"), std::string::npos);
  // The label is a JSON string literal: its quotes are escaped, nothing breaks out.
  EXPECT_NE(script.find(R"("label":"pip-</script>\"'")"), std::string::npos);
  // The address goes in unchanged: a JSON string needs no escape for its slashes, question mark or
  // ampersand.
  EXPECT_NE(script.find(R"("ipcUrl":"ws://127.0.0.1:9/__shell/ipc?label=x&token=t")"), std::string::npos);
}

}  // namespace
