/*
 * Checks the binary form of a peer payload (a two-byte header length, a JSON header, then raw data
 * bytes) and how packets are routed to a subscribed channel or to an event emitter. The decoding
 * tests build messages with header_with and frame, then compare error texts, an empty text meaning
 * that the message was accepted. The bridge tests each start from a fresh PayloadState, whose
 * channels and carriers change with subscribing and delivering. A subscribed scope receives raw
 * bytes under a size limit, while a scope without a subscriber has its packet emitted as JSON with
 * base64 data.
 */
#include "tunnels/peer_payload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

using namespace pexolan;
using namespace pexolan::tunnels;

namespace {

// 32 hex digits form a valid id, and the different letters make a swapped scope and session show
// up in the compared header text.
const std::string kPayloadScope(32, 'c');
const std::string kPayloadSession(32, 'a');

// The length prefix is big-endian: a 258-byte header gives 0x01 0x02. Headers must stay below
// 65536 bytes, because higher length bits are dropped by the cast.
Bytes frame(const std::string& header, const Bytes& data = {}) {
  Bytes out(2 + header.size() + data.size());
  out[0] = static_cast<std::uint8_t>(header.size() >> 8);
  out[1] = static_cast<std::uint8_t>(header.size() & 0xff);
  std::copy(header.begin(), header.end(), out.begin() + 2);
  std::copy(data.begin(), data.end(), out.begin() + 2 + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

// The peer and type arguments are pasted in as raw JSON, so callers supply the quotes themselves;
// this is what lets a case pass the number 7 as peer. The scope is quoted here.
std::string header_with(const std::string& packet, const std::string& scope = kPayloadScope, const std::string& peer = "\"p\"",
                        const std::string& type = "\"wire\"") {
  // An empty packet text leaves the key out altogether, which is how the missing-packet case is
  // made.
  return "{\"type\":" + type + ",\"scope\":\"" + scope + "\",\"peer\":" + peer + (packet.empty() ? "" : ",\"packet\":" + packet) + "}";
}

std::string incoming_error(const Bytes& message) {
  auto r = read_incoming_payload(message);
  return r ? std::string() : r.error().text();
}

class RecordingChannel final : public webview::Channel {
 public:
  // Failing here makes a delivery that takes the JSON route visible to the test instead of passing
  // unnoticed.
  Result<void> send(const Json&) override { return fail("json not expected"); }
  Result<void> send_bytes(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    messages.push_back(std::move(bytes));
    return ok();
  }
  std::uint64_t id() const override { return 1; }
  std::mutex mutex_;
  std::vector<Bytes> messages;
};

TEST(PeerPayload, FramingLimits) {
  const std::string data_header = header_with("{\"kind\":\"data\",\"session\":\"" + kPayloadSession + "\",\"sequence\":0}");
  struct Case {
    Bytes message;
    std::string error;
  };
  // Subtracting the two length bytes and the header makes the whole message, not just its data,
  // exactly kMaxPayloadMessage long.
  Bytes exactly_limit = frame(data_header, Bytes(kMaxPayloadMessage - 2 - data_header.size(), 1));
  Bytes over_limit = exactly_limit;
  over_limit.push_back(0);
  // The malformed prefixes declare zero bytes, 2049 bytes with one present, and 5 bytes with two
  // present. The header must also parse as a JSON object, so an array, a string and truncated text
  // are refused alike.
  const Case cases[] = {
      {{1}, "Invalid peer payload"},
      {over_limit, "Invalid peer payload"},
      {exactly_limit, ""},
      {frame(data_header), ""},
      {{0, 0, '{'}, "Invalid peer header"},
      {{0x08, 0x01, '{'}, "Invalid peer header"},
      {{0, 5, '{', '}'}, "Invalid peer header"},
      {frame("[1]"), "Invalid peer header"},
      {frame("\"s\""), "Invalid peer header"},
      {frame("{\"a\":"), "Invalid peer header"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_peer_payload(c.message);
    EXPECT_EQ(decoded ? std::string() : decoded.error().text(), c.error) << c.message.size();
  }
  auto empty = read_incoming_payload(frame(data_header));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->packet.data.empty());
  EXPECT_EQ(empty->packet.kind, PacketKind::Data);
}

TEST(PeerPayload, HeaderChecksInTheirOrder) {
  const std::string data = "{\"kind\":\"data\",\"session\":\"" + kPayloadSession + "\",\"sequence\":";
  const std::string ack = "{\"kind\":\"ack\",\"session\":\"" + kPayloadSession + "\",\"sequence\":1}";
  struct Case {
    Bytes message;
    std::string error;
  };
  // Cases with two faults fix the order of checks: a data key is reported before the absent
  // session, and a bad session before the sequence -1. Sequences stop at 4294967295, the 32-bit
  // maximum, and 1.0 is refused although it is a whole number. Unknown keys in the packet header
  // are tolerated.
  const Case cases[] = {
      {frame(header_with(ack, std::string(31, 'c'))), "Invalid tunnel scope"},
      {frame(header_with(ack, std::string(36, '-'))), ""},
      {frame(header_with(ack, kPayloadScope, "\"" + std::string(100, 'p') + "\"")), ""},
      {frame(header_with(ack, kPayloadScope, "\"" + std::string(101, 'p') + "\"")), "Invalid tunnel peer"},
      {frame(header_with(ack, kPayloadScope, "\"\"")), "Invalid tunnel peer"},
      {frame(header_with(ack, kPayloadScope, "7")), "Invalid tunnel peer"},
      {frame(header_with(ack, kPayloadScope, "\"p\"", "\"Wire\"")), "Invalid tunnel payload type"},
      {frame(header_with("{\"kind\":\"open\",\"data\":1}")), "Unexpected tunnel data header"},
      {frame(header_with("{\"kind\":\"data\",\"sequence\":-1}")), "Invalid session"},
      {frame(header_with(data + "4294967295}")), ""},
      {frame(header_with(data + "4294967296}")), "Invalid sequence"},
      {frame(header_with(data + "-1}")), "Invalid sequence"},
      {frame(header_with(data + "1.0}")), "Invalid sequence"},
      {frame(header_with(data + "0,\"extra\":true}"), {1, 2}), ""},
      {frame(header_with(ack), {1}), "Unexpected control bytes"},
      {frame(header_with("{\"kind\":\"ack\",\"session\":\"" + kPayloadSession + "\",\"sequence\":\"1\"}")), "Invalid tunnel control"},
      {frame(header_with("")), "Invalid tunnel control"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(incoming_error(c.message), c.error) << std::string(c.message.begin() + 2, c.message.end()).substr(0, 160);
  }
}

TEST(PayloadBridge, SubscriberGetsRawBytesWithinLimitsAndNoEventOtherwise) {
  PayloadState state;
  auto channel = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(subscribe_tunnel_payloads(state, kPayloadScope, channel));
  std::vector<OrderedJson> events;
  TunnelEventEmitter emit = [&](const OrderedJson& payload) {
    events.push_back(payload);
    return ok();
  };
  // kMaxPacketData is the largest size a subscriber accepts; the next call sends one byte more and
  // must fail without falling back to an event.
  ASSERT_TRUE(deliver_tunnel_packet(state, emit, {kPayloadScope, "p", Packet::stream_data(kPayloadSession, 4, Bytes(kMaxPacketData, 7))}));
  auto refused = deliver_tunnel_packet(state, emit, {kPayloadScope, "p", Packet::stream_data(kPayloadSession, 5, Bytes(kMaxPacketData + 1, 7))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Peer payload exceeds limit");
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(channel->messages.size(), 1u);
  const Bytes& sent = channel->messages[0];
  // Rebuilds the big-endian header length so the JSON text can be separated from the raw bytes
  // behind it.
  const std::size_t h = (sent[0] << 8) | sent[1];
  // Keys come out in byte order, and the packet object has no data field because the bytes follow
  // the header unencoded.
  EXPECT_EQ(std::string(sent.begin() + 2, sent.begin() + 2 + h),
            "{\"packet\":{\"kind\":\"data\",\"sequence\":4,\"session\":\"" + kPayloadSession + "\"},\"peer\":\"p\",\"scope\":\"" + kPayloadScope +
                "\",\"type\":\"wire\"}");
  EXPECT_EQ(sent.size(), 2 + h + kMaxPacketData);

  // Without a subscriber the event carries the packet, whatever its size.
  unsubscribe_tunnel_payloads(state, kPayloadScope);
  ASSERT_TRUE(deliver_tunnel_packet(state, emit, {kPayloadScope, "p", Packet::stream_data(kPayloadSession, 5, Bytes(kMaxPacketData + 1, 7))}));
  ASSERT_EQ(events.size(), 1u);
  // 65508 bytes are 21836 groups of three, each written as four base64 symbols, giving 87344
  // without padding.
  EXPECT_EQ(events[0]["packet"]["data"].get<std::string>().size(), 87344u);
}

TEST(PayloadBridge, SubscriberLimitRefusesNewScopesButReplacesKnownOnes) {
  PayloadState state;
  auto channel = std::make_shared<RecordingChannel>();
  for (int i = 0; i < 24; ++i) {
    // Four digits plus 28 letters give 32 characters, so the 24 scopes are distinct valid ids.
    std::string scope = std::to_string(1000 + i) + std::string(28, 'a');
    ASSERT_TRUE(subscribe_tunnel_payloads(state, scope, channel)) << i;
  }
  auto refused = subscribe_tunnel_payloads(state, std::string(32, 'b'), channel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Tunnel subscriber limit reached");
  auto replacement = std::make_shared<RecordingChannel>();
  EXPECT_TRUE(subscribe_tunnel_payloads(state, "1000" + std::string(28, 'a'), replacement));
  // Compares pointers, since both channels report id 1.
  EXPECT_EQ(state.channels.at("1000" + std::string(28, 'a')), replacement);
  // The 33-character scope is reported as invalid even though the table is full, so validity is
  // checked before the limit.
  EXPECT_EQ(subscribe_tunnel_payloads(state, std::string(33, 'b'), channel).error().text(), "Invalid tunnel subscriber");
  unsubscribe_tunnel_payloads(state, "not a scope");
  EXPECT_EQ(state.channels.size(), 24u);
}

// Open and close use the same scope, peer and session; the entry added by the first must be gone
// after the second, or finished sessions would pile up in carriers.
TEST(PayloadBridge, ASessionKeepsItsCarrierUntilItsClose) {
  PayloadState state;
  TunnelEventEmitter emit = [](const OrderedJson&) { return ok(); };
  ASSERT_TRUE(deliver_tunnel_packet(state, emit, {kPayloadScope, "p", Packet::open(kPayloadSession, "t", "g", "tcp")}));
  EXPECT_EQ(state.carriers.size(), 1u);
  ASSERT_TRUE(deliver_tunnel_packet(state, emit, {kPayloadScope, "p", Packet::close(kPayloadSession)}));
  EXPECT_TRUE(state.carriers.empty());
}

}  // namespace
