/*
 * Fixes the exact JSON accepted and produced for tunnel packets, exports, status and events, along
 * with the rule for tunnel ids. Packets are built by the Packet factories, written either as text
 * or as a JSON value, and read back for comparison. Reader tests compare error wording, so a
 * changed message fails them just as a changed rule does. The tests share only constants and small
 * helpers, so they can run in any order.
 */
#include "tunnels/port_tunnel_records.h"

#include "common/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pexolan;
using namespace pexolan::tunnels;

namespace {

// The marker for success contains none of the expected error fragments, so a packet that is read
// by mistake still fails the comparison.
std::string error_text(const Result<Packet>& r) { return r ? std::string("<read>") : r.error().text(); }

std::string text_of(std::size_t n, char c) { return std::string(n, c); }

const std::string kSession(32, 'a');

TEST(TunnelId, FollowsLengthAndAlphabet) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Only lengths 32 and 36 pass, and dashes may stand anywhere, even filling the whole id. Length
  // counts bytes: 30 letters plus a two-byte UTF-8 character reach 32, so that case fails on the
  // alphabet alone.
  const Case cases[] = {
      {text_of(32, 'F'), true},
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {text_of(36, '0'), true},
      {text_of(32, '-'), true},
      {text_of(36, '-'), true},
      {text_of(31, 'a'), false},
      {text_of(33, 'a'), false},
      {text_of(34, 'a'), false},
      {text_of(35, 'a'), false},
      {text_of(31, 'a') + "g", false},
      {text_of(31, 'a') + " ", false},
      {text_of(30, 'a') + "\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_tunnel_id(c.text), c.valid) << c.text;
}

TEST(PacketReader, RefusesWhatTheKindDoesNotDeclare) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // A ready-made session member, pasted into the cases so that each differs only in the part being
  // tested.
  const std::string s = "\"session\":\"" + kSession + "\"";
  // Objects may list their keys in any order, while arrays are positional with the kind first. The
  // reported array length leaves out the kind, so an open with three values after it is "invalid
  // length 3" where 4 are needed. Base64 must be padded and canonical: "QR==" is refused because R
  // leaves non-zero bits after the single decoded byte, where "QQ==" would leave none. One symbol
  // above the text limit, 87345, is refused as too large. The protocol "TCP" is accepted, as its
  // value is not checked at this stage.
  const Case cases[] = {
      {"{\"kind\":\"ready\"," + s + "}", ""},
      {"{" + s + ",\"kind\":\"ready\"}", ""},
      {"{\"kind\":\"end\"}", "missing field `session` at line 1 column 14"},
      {"{" + s + "}", "missing field `kind`"},
      {"{\"kind\":\"OPEN\"," + s + "}", "unknown variant `OPEN`, expected one of `open`, `ready`, `data`, `datagram`, `ack`, `end`, `close`"},
      {"{\"kind\":\"Open\"," + s + "}", "unknown variant `Open`"},
      {"{\"kind\":\"ack\"," + s + ",\"sequence\":1,\"data\":\"\"}", "unknown field `data`, expected `session` or `sequence`"},
      {"{\"kind\":\"ready\",\"kind\":\"ready\"," + s + "}", "duplicate field `kind`"},
      {"{\"kind\":\"ready\"," + s + "," + s + "}", "duplicate field `session`"},
      {"[\"ready\",\"" + kSession + "\"]", ""},
      {"[\"open\",\"a\",\"b\",\"c\"]", "invalid length 3, expected struct variant Packet::Open with 4 elements"},
      {"[\"ready\",\"a\",\"b\"]", "invalid length 2"},
      {"[]", "missing field `kind`"},
      {"\"ready\"", "expected internally tagged enum Packet"},
      {"{\"kind\":\"ready\"," + s + "} \t\r\n", ""},
      {"{\"kind\":\"ready\"," + s + "} x", "trailing characters"},
      {"{\"kind\":\"ack\"," + s + ",\"sequence\":4294967295}", ""},
      {"{\"kind\":\"ack\"," + s + ",\"sequence\":4294967296}", "invalid value"},
      {"{\"kind\":\"ack\"," + s + ",\"sequence\":-1}", "invalid value"},
      {"{\"kind\":\"ack\"," + s + ",\"sequence\":1.0}", "invalid type: floating point"},
      {"{\"kind\":\"ack\"," + s + ",\"sequence\":1e3}", "invalid type: floating point"},
      {"{\"kind\":\"data\"," + s + ",\"sequence\":0,\"data\":\"\"}", ""},
      {"{\"kind\":\"data\"," + s + ",\"sequence\":0,\"data\":\"QQ\"}", "Invalid"},
      {"{\"kind\":\"data\"," + s + ",\"sequence\":0,\"data\":\"QUJD\\nQUJD\"}", "Invalid"},
      {"{\"kind\":\"data\"," + s + ",\"sequence\":0,\"data\":\"QR==\"}", "Invalid last symbol"},
      {"{\"kind\":\"data\"," + s + ",\"sequence\":0,\"data\":\"" + text_of(87345, 'A') + "\"}", "Tunnel packet is too large"},
      {"{\"kind\":\"open\",\"protocol\":\"TCP\"," + s + ",\"tunnel\":\"t\",\"generation\":\"g\"}", ""},
  };
  for (const Case& c : cases) {
    auto read = read_packet_json(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.json.substr(0, 120) << ": " << error_text(read);
    } else {
      // Searches for a fragment, so a case can name just the telling part of a longer message,
      // such as one that ends with a line and column.
      EXPECT_NE(error_text(read).find(c.error), std::string::npos) << c.json.substr(0, 120) << ": " << error_text(read);
    }
  }
}

TEST(PacketReader, LongestDataTextReadsBackAndOneByteMoreIsTheHandlersToRefuse) {
  Bytes largest(kMaxPacketData, 0x5a);
  const Packet packet = Packet::stream_data(kSession, 7, largest);
  const std::string text = write_packet_json(packet);
  const std::string encoded = base64_encode(std::span<const std::uint8_t>(largest));
  // 65507 bytes leave two over after 21835 groups of three, so the text has 21836 groups of four,
  // 87344 symbols, the last being a single "=".
  EXPECT_EQ(encoded.size(), kMaxPacketDataText);
  EXPECT_EQ(encoded.back(), '=');
  auto back = read_packet_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, packet);
  // 87344 symbols without padding decode to 65508 bytes: read here, refused by the handler.
  auto over = read_packet_json("{\"kind\":\"data\",\"session\":\"" + kSession + "\",\"sequence\":0,\"data\":\"" +
                               std::string(kMaxPacketDataText, 'A') + "\"}");
  ASSERT_TRUE(over) << error_text(over);
  // The text limit alone cannot exclude this size, because 65507 and 65508 bytes both encode to
  // 87344 symbols. Code that takes packets from the reader must therefore check the decoded size
  // itself.
  EXPECT_EQ(over->data.size(), kMaxPacketData + 1);
}

// The two writers order keys differently: the text form starts with kind and session, the value
// form sorts by key. Their outputs must not be compared as strings.
TEST(PacketWriter, ListsKindFirstThenFieldsAndValuesInByteOrder) {
  const Packet open = Packet::open(kSession, "t", "g", "tcp");
  EXPECT_EQ(write_packet_json(open),
            "{\"kind\":\"open\",\"session\":\"" + kSession + "\",\"tunnel\":\"t\",\"generation\":\"g\",\"protocol\":\"tcp\"}");
  EXPECT_EQ(write_packet_value(open).dump(),
            "{\"generation\":\"g\",\"kind\":\"open\",\"protocol\":\"tcp\",\"session\":\"" + kSession + "\",\"tunnel\":\"t\"}");
  EXPECT_EQ(write_packet_json(Packet::datagram(kSession, 3, {'h', 'i'})),
            "{\"kind\":\"datagram\",\"session\":\"" + kSession + "\",\"sequence\":3,\"data\":\"aGk=\"}");
  // Includes a data packet without bytes, whose empty data must survive the round trip and still
  // compare equal.
  for (const Packet& p : {open, Packet::ready(kSession), Packet::ack(kSession, 9), Packet::end(kSession),
                          Packet::close(kSession), Packet::stream_data(kSession, 0, {})}) {
    auto back = read_packet_value(json_node_from(write_packet_value(p)));
    ASSERT_TRUE(back) << write_packet_json(p);
    EXPECT_EQ(*back, p);
  }
}

TEST(ExportReader, ChecksShapeOnlyAndRefusesExtraKeys) {
  auto read = [](const char* json) {
    auto node = parse_json_document(json);
    EXPECT_TRUE(node);
    auto e = read_export_value(*node);
    return e ? std::string() : e.error().text();
  };
  // An empty name, port 0 and an upper-case protocol all pass, so callers cannot take a successful
  // read as proof of usable values.
  EXPECT_EQ(read(R"({"id":"i","name":"","port":0,"protocol":"TCP","generation":"g"})"), "");
  // The array form needs all five values in the order id, name, port, protocol, generation.
  EXPECT_EQ(read(R"(["i","n",1,"udp","g"])"), "");
  EXPECT_EQ(read(R"(["i","n",1,"udp"])"), "invalid length 4, expected struct Export with 5 elements");
  EXPECT_EQ(read(R"("x")"), "invalid type: string \"x\", expected struct Export");
  EXPECT_NE(read(R"({"id":"i","name":"n","port":1,"protocol":"tcp","generation":"g","x":1})").find("unknown field `x`"),
            std::string::npos);
  // 65536 is one above what 16 bits hold, and it is refused rather than wrapped to 0.
  EXPECT_NE(read(R"({"id":"i","name":"n","port":65536,"protocol":"tcp","generation":"g"})").find("invalid value"),
            std::string::npos);
}

TEST(StatusWriter, WritesEmptyScopeAndSaturatedCounters) {
  // Both keys are written even when there is nothing to list, so readers of the status find an
  // empty object and an empty array rather than missing members.
  EXPECT_EQ(write_tunnel_status({}).dump(), R"({"counters":{},"forwards":[]})");
  TunnelStatus status;
  // The sum stays at 18446744073709551615; ordinary unsigned addition would wrap to 4 and make the
  // counter appear to restart.
  status.counters["t"].sent = saturating_add(UINT64_MAX, 5);
  status.counters["t"].sessions = 1;
  // The pair is sent, then received, as the expected text below shows.
  status.counters["t"].peers["p"] = {1, 2};
  status.forwards.push_back({"f", "p", "t", 80, "tcp"});
  EXPECT_EQ(write_tunnel_status(status).dump(),
            R"({"counters":{"t":{"sent":18446744073709551615,"received":0,"sessions":1,"peers":{"p":{"sent":1,"received":2}}}},)"
            R"("forwards":[{"id":"f","peer":"p","tunnel":"t","port":80,"protocol":"tcp"}]})");
}

// The event keeps scope, peer, packet order with kind first inside the packet. The byte 0xff
// becomes "/w==", which fixes the standard base64 alphabet, as the URL-safe one would write
// "_w==".
TEST(PortTunnelEvent, ListsScopePeerPacketWithBase64Bytes) {
  const auto text = write_port_tunnel_event({"s", "p", Packet::datagram(kSession, 1, {0xff})}).dump();
  EXPECT_EQ(text, "{\"scope\":\"s\",\"peer\":\"p\",\"packet\":{\"kind\":\"datagram\",\"session\":\"" + kSession +
                      "\",\"sequence\":1,\"data\":\"/w==\"}}");
}

}  // namespace
