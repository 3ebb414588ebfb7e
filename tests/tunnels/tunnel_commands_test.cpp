/*
 * Calls the tunnel commands the way a window does, with JSON arguments in and a JSON reply or an
 * error text out, and reads what this side sends from the events the fixture's shell recorded. The
 * first tests cover who may call, how arguments are refused and how many forwards fit. The last
 * one takes a session through its whole path: configure the export, hand over "open", wait for
 * "ready", then send data and answer the echo.
 */
#include "app_fixture.h"
#include "common/encoding.h"
#include "local_services.h"
#include "tunnels/port_tunnel.h"

#include <gtest/gtest.h>

#include <future>

using namespace pexolan;
using pexolan::testing::AppFixture;
using pexolan::testing::error_of;
using pexolan::testing::eventually;
using pexolan::testing::json_of;

namespace {

const std::string kScope(32, 'c');
const std::string kExport(32, 'e');
const std::string kGeneration(32, '1');
const std::string kSession(32, 'a');

struct TunnelApp : AppFixture {
  TunnelApp() {
    states.manage(std::make_shared<tunnels::TunnelState>());
    states.manage(std::make_shared<tunnels::PayloadState>());
  }
  // Runs before the fixture's own members go away, so the tunnels stop while the app can still
  // take a command. Tests that never configured the scope come through here too, hence the ignored
  // result.
  ~TunnelApp() { (void)call("main", "stop_port_tunnels", {{"scope", kScope}}); }

  // The packets this side sent through the event, in order.
  std::vector<OrderedJson> sent_packets() {
    std::vector<OrderedJson> out;
    for (const auto& e : shell.emitted()) {
      if (e.event == "port-tunnel-event") out.push_back(e.payload["packet"]);
    }
    return out;
  }
};

Json export_json(std::uint16_t port) {
  return {{"id", kExport}, {"name", "web"}, {"port", port}, {"protocol", "tcp"}, {"generation", kGeneration}};
}

TEST(TunnelCommands, OnlyTheMainWindowOperatesTunnels) {
  TunnelApp app;
  const Json packet = {{"kind", "close"}, {"session", kSession}};
  struct Case {
    const char* command;
    Json args;
    const char* refusal;
  };
  // A null refusal stands for the main window text. The arguments are well formed because they are
  // read before the window is checked; a malformed one would hide the refusal meant here. The
  // subscriber row shows this with its channel.
  const Case cases[] = {
      {"configure_port_tunnels", {{"scope", kScope}, {"exports", Json::array()}, {"peers", Json::array()}}, nullptr},
      {"stop_port_tunnels", {{"scope", kScope}}, nullptr},
      {"get_port_tunnel_status", {{"scope", kScope}}, nullptr},
      {"connect_port_tunnel", {{"scope", kScope}, {"peer", "p"}, {"export", export_json(1)}, {"port", 0}}, nullptr},
      {"disconnect_port_tunnel", {{"scope", kScope}, {"id", "x"}}, nullptr},
      {"receive_port_tunnel", {{"scope", kScope}, {"peer", "p"}, {"packet", packet}}, nullptr},
      {"unsubscribe_tunnel_payloads", {{"scope", kScope}}, nullptr},
      {"subscribe_tunnel_payloads", {{"scope", kScope}, {"channel", {{"__channel__", 4}}}}, "Invalid tunnel subscriber"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(app.call("pip-1", c.command, c.args)),
              c.refusal ? c.refusal : "Only the main window can operate tunnels")
        << c.command;
  }
  EXPECT_EQ(error_of(app.shell.invoke_bytes("pip-1", "receive_tunnel_payload", {0, 2, '{', '}'}).get()),
            "Only the main window can operate tunnels");
  EXPECT_EQ(error_of(app.call("main", "receive_tunnel_payload", {{"x", 1}})), "Binary tunnel payload required");
  // The refused calls above included a configure and a connect; neither left a counter or a
  // forward behind.
  EXPECT_EQ(json_of(app.call("main", "get_port_tunnel_status", {{"scope", kScope}})).dump(),
            R"({"counters":{},"forwards":[]})");
}

TEST(TunnelCommands, ArgumentReadersRefuseBeforeTheWindowCheck) {
  TunnelApp app;
  // The call comes from a window that may not operate tunnels, yet the answer names the missing
  // field.
  EXPECT_EQ(error_of(app.call("pip-1", "receive_port_tunnel",
                              {{"scope", kScope}, {"peer", "p"}, {"packet", {{"kind", "end"}}}})),
            "invalid args `packet` for command `receive_port_tunnel`: missing field `session`");
  Json extra = export_json(1);
  extra["x"] = 1;
  // Looks for part of the message only, so the wording after the field's name is free to change.
  EXPECT_NE(error_of(app.call("main", "configure_port_tunnels",
                              {{"scope", kScope}, {"exports", Json::array({extra})}, {"peers", Json::array()}}))
                .find("invalid args `exports` for command `configure_port_tunnels`: unknown field `x`"),
            std::string::npos);
  EXPECT_EQ(json_of(app.call("main", "get_port_tunnel_status", {{"scope", kScope}})).dump(),
            R"({"counters":{},"forwards":[]})");
}

TEST(TunnelCommands, ForwardRepliesItsRecordAndTheThirtyThirdIsRefused) {
  TunnelApp app;
  ASSERT_TRUE(json_of(app.call("main", "configure_port_tunnels",
                               {{"scope", kScope}, {"exports", Json::array()}, {"peers", Json::array({"p"})}}))
                  .is_null());
  // Port 0 lets the system pick a free local port, so 32 forwards of the same export do not
  // collide and each reply must name a real port.
  const Json connect = {{"scope", kScope}, {"peer", "p"}, {"export", export_json(1)}, {"port", 0}};
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    auto forward = json_of(app.call("main", "connect_port_tunnel", connect));
    ASSERT_TRUE(forward.is_object()) << i << " " << forward.dump();
    EXPECT_EQ(forward["tunnel"], kExport);
    EXPECT_NE(forward["port"], 0);
    ids.push_back(forward["id"]);
  }
  EXPECT_EQ(error_of(app.call("main", "connect_port_tunnel", connect)), "Peer unavailable or forward limit reached");
  ASSERT_TRUE(json_of(app.call("main", "disconnect_port_tunnel", {{"scope", kScope}, {"id", ids[0]}})).is_null());
  // This takes the place just freed, so the scope is full again. The unknown scope and the wrong
  // protocol below still get their own refusals, which are therefore decided before the limit.
  EXPECT_TRUE(json_of(app.call("main", "connect_port_tunnel", connect)).is_object());
  Json unknown = connect;
  unknown["scope"] = std::string(32, 'd');
  EXPECT_EQ(error_of(app.call("main", "connect_port_tunnel", unknown)), "Tunnel is closed");
  Json upper = connect;
  upper["export"]["protocol"] = "UDP";
  EXPECT_EQ(error_of(app.call("main", "connect_port_tunnel", upper)), "Invalid tunnel");
}

// The page hands packets over as they arrive and does not wait for each reply; the
// session must still see them in that order, or a stream session ends at the first
// packet that overtakes another.
TEST(TunnelCommands, PacketsOfOneSessionSentAsConcurrentCommandsReachTheRelayInOrder) {
  pexolan::testing::EchoService service;  // outlives the tunnel that reaches it
  TunnelApp app;
  ASSERT_TRUE(json_of(app.call("main", "configure_port_tunnels",
                               {{"scope", kScope},
                                {"exports", Json::array({export_json(service.port())})},
                                {"peers", Json::array({"peer-a"})}}))
                  .is_null());
  const Json open = {{"kind", "open"}, {"session", kSession}, {"tunnel", kExport}, {"generation", kGeneration},
                     {"protocol", "tcp"}};
  ASSERT_TRUE(json_of(app.call("main", "receive_port_tunnel", {{"scope", kScope}, {"peer", "peer-a"}, {"packet", open}}))
                  .is_null());
  // Data may only follow once the relay has reached the service and said "ready".
  ASSERT_TRUE(eventually([&] {
    auto sent = app.sent_packets();
    return !sent.empty() && sent[0]["kind"] == "ready";
  }));
  constexpr int kPackets = 200;
  std::vector<std::future<webview::ReplyAnswer>> replies;
  std::string expected;
  for (int i = 0; i < kPackets; ++i) {
    const std::string piece = "piece-" + std::to_string(i) + ";";
    expected += piece;
    std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
    const Json data = {{"kind", "data"}, {"session", kSession}, {"sequence", i}, {"data", base64_encode(bytes)}};
    // The reply is kept, not awaited, so up to 200 commands are under way at once and the order
    // has to be kept by the receiving side.
    replies.push_back(app.shell.invoke("main", "receive_port_tunnel", {{"scope", kScope}, {"peer", "peer-a"}, {"packet", data}}));
  }
  for (auto& reply : replies) EXPECT_TRUE(json_of(reply.get()).is_null());
  // Every piece acknowledged in order, and echoed back in order. This side answers the
  // echo as a page does: a session the page carries has only a few packets out
  // unacknowledged, and the echo may come back in as many chunks as there were pieces.
  std::string echoed;
  // Survives from one poll to the next, unlike the counters inside. With 3 answered and 5 data
  // packets now recorded, only the fourth and fifth are acknowledged; answering one twice would be
  // a wrong acknowledgement.
  std::size_t answered = 0;
  ASSERT_TRUE(eventually([&] {
    echoed.clear();
    int acks = 0;
    std::vector<std::uint32_t> to_answer;
    std::size_t data_seen = 0;
    for (const auto& p : app.sent_packets()) {
      if (p["kind"] == "ack") {
        // The count restarts with each pass over the history, so the nth acknowledgement must
        // carry sequence n, counting from 0.
        EXPECT_EQ(p["sequence"], acks);
        ++acks;
      }
      if (p["kind"] == "data") {
        auto bytes = base64_decode(p["data"].get<std::string>());
        echoed.append(bytes->begin(), bytes->end());
        if (++data_seen > answered) to_answer.push_back(p["sequence"].get<std::uint32_t>());
      }
      EXPECT_NE(p["kind"], "close");
    }
    for (std::uint32_t sequence : to_answer) {
      const Json ack = {{"kind", "ack"}, {"session", kSession}, {"sequence", sequence}};
      EXPECT_TRUE(json_of(app.call("main", "receive_port_tunnel", {{"scope", kScope}, {"peer", "peer-a"}, {"packet", ack}}))
                      .is_null());
    }
    // Data that came in during the replies is not in the copy just scanned, so it stays unanswered
    // until the next pass.
    answered = data_seen;
    // Lengths are enough to stop polling, as the echo may be cut into other chunks than the
    // pieces; the content is compared once afterwards.
    return acks == kPackets && echoed.size() == expected.size();
  }));
  EXPECT_EQ(echoed, expected);
}

}  // namespace
