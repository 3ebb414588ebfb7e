// Native tunnel frames, signal ids and the signalling records.
#include "tunnels/native_tunnel_frames.h"
#include "tunnels/native_tunnel_signal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace pexolan::tunnels {
namespace {

// This id has 36 characters: 32 hex digits, a hyphen and "abc". An empty data frame for it is
// therefore 2 + 36 + 4 = 42 bytes long, as checked below.
const std::string kSession36 = "0123456789abcdef0123456789abcdef-abc";

// Takes ints so that character literals and values such as 0xc3 can stand in one list without
// narrowing errors.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Lays out a data frame by hand, so the encoder is not checked against itself: tag, one length
// byte, session, sequence with its high byte first, then the payload. Sequence 0x01020304 gives
// the bytes 1, 2, 3, 4. The session length is not checked, which lets a test build the 65-byte
// header that the decoder must refuse.
Bytes data_frame(std::uint8_t tag, std::string_view session, std::uint32_t sequence, Bytes data) {
  Bytes out{tag, static_cast<std::uint8_t>(session.size())};
  out.insert(out.end(), session.begin(), session.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sequence >> shift));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A control frame carries no length: the JSON text runs from the byte after tag 4 to the end of
// the message.
Bytes control_frame(std::string_view json) {
  Bytes out{4};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Runs each packet both ways: the encoder must give the expected channel and bytes, and decoding
// those bytes must give back an equal packet.
TEST(TunnelFrames, EncodedBytesAndChannels) {
  struct Case {
    const char* name;
    Packet packet;
    FrameChannel channel;
    Bytes expected;
  };
  // The datagram bytes read as tag 3, length 1, 's', sequence 0 0 0 7 and payload 9 8. The control
  // cases take their JSON from write_packet_json, so they check the tag and the wrapping, not the
  // wording of the JSON.
  const Case cases[] = {
      {"data, 36-byte id, no bytes", Packet::stream_data(kSession36, 0x01020304, {}), FrameChannel::Reliable,
       data_frame(2, kSession36, 0x01020304, {})},
      {"datagram with bytes", Packet::datagram("s", 7, {9, 8}), FrameChannel::Datagram,
       bytes_of({3, 1, 's', 0, 0, 0, 7, 9, 8})},
      {"ack as control JSON", Packet::ack(kSession36, 5), FrameChannel::Reliable,
       control_frame(write_packet_json(Packet::ack(kSession36, 5)))},
      {"open as control JSON", Packet::open(kSession36, kSession36, kSession36, "tcp"), FrameChannel::Reliable,
       control_frame(write_packet_json(Packet::open(kSession36, kSession36, kSession36, "tcp")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = encode_tunnel_frame(c.packet);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->channel, c.channel);
    EXPECT_EQ(*frame->bytes, c.expected);
    auto back = decode_tunnel_frame(*frame->bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.packet);
  }
  EXPECT_EQ(encode_tunnel_frame(Packet::stream_data(kSession36, 0, {}))->bytes->size(), 42u);
  // 65 bytes is one more than a session id may have; the last check shows that 64 still encodes.
  auto too_long = encode_tunnel_frame(Packet::stream_data(std::string(65, 'a'), 0, {1}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "Invalid session ID");
  EXPECT_TRUE(encode_tunnel_frame(Packet::datagram(std::string(64, 'a'), 0, {1})));
}

// Most refused messages are valid but for one fault, so the error text shows which check caught
// them.
TEST(TunnelFrames, DecoderRefusalsInTheirOrder) {
  std::string big_json = write_packet_json(Packet::close(kSession36));
  struct Case {
    const char* name;
    Bytes message;
    const char* error;  // nullptr: decodes
  };
  // A valid close packet is padded with spaces until the whole message, tag byte included, has
  // 4096 bytes.
  Bytes exact_control = control_frame(big_json);
  exact_control.insert(exact_control.end(), 4096 - exact_control.size(), ' ');  // white space may follow
  // One more space changes nothing but the size, so a refusal can come from the size check alone.
  Bytes over_control = exact_control;
  over_control.push_back(' ');
  // The shortest data frame has 7 bytes with L = 1. With L = 9 a frame needs 2 + 9 + 4 = 15 bytes,
  // but that case has 8. In the UTF-8 case the lengths agree, and 0xc3 followed by 0x28 is not a
  // valid sequence. A lone byte 5 or 0 is reported as an unknown tag, not as a truncated frame.
  const Case cases[] = {
      {"empty", {}, "Empty tunnel frame"},
      {"5 bytes with tag 2", bytes_of({2, 1, 'a', 0, 0}), "Truncated tunnel data frame"},
      {"L = 0", bytes_of({2, 0, 0, 0, 0, 0}), "Invalid tunnel session header"},
      {"L = 1, 7 bytes", bytes_of({2, 1, 'a', 0, 0, 0, 1}), nullptr},
      {"L = 64", data_frame(3, std::string(64, 'x'), 1, {}), nullptr},
      {"L = 65", data_frame(3, std::string(65, 'x'), 1, {}), "Invalid tunnel session header"},
      {"L past the end", bytes_of({2, 9, 'a', 'b', 0, 0, 0, 0}), "Invalid tunnel session header"},
      {"id not UTF-8", bytes_of({2, 2, 0xc3, 0x28, 0, 0, 0, 0}), "Invalid tunnel session UTF-8"},
      {"control of 4096 bytes", exact_control, nullptr},
      {"control of 4097 bytes", over_control, "Tunnel control frame too large"},
      {"tag only", bytes_of({4}), "Invalid tunnel control JSON"},
      {"control not a packet", control_frame(R"({"kind":"nope"})"), "Invalid tunnel control JSON"},
      {"tag 1", bytes_of({1, 1, 'a', 0, 0, 0, 0}), "Unknown tunnel frame tag"},
      {"tag 5", bytes_of({5}), "Unknown tunnel frame tag"},
      {"tag 0 (keep-alive)", bytes_of({0}), "Unknown tunnel frame tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_tunnel_frame(c.message);
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text(), c.error);
    } else {
      EXPECT_TRUE(decoded) << decoded.error().text();
    }
  }
}

TEST(TunnelFrames, DecodedFields) {
  // The sequence bytes 0 0 1 0 make 256 with the high byte first; read the other way round they
  // would make 65536, so this value pins the byte order.
  auto seq = decode_tunnel_frame(bytes_of({2, 1, 'a', 0, 0, 1, 0, 7}));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->sequence, 256u);
  EXPECT_EQ(seq->session, "a");
  EXPECT_EQ(seq->data, bytes_of({7}));
  EXPECT_EQ(seq->kind, PacketKind::Data);
  // A data packet may come as control JSON with base64 bytes.
  auto as_json = decode_tunnel_frame(control_frame(write_packet_json(Packet::stream_data(kSession36, 3, {1, 2, 3}))));
  ASSERT_TRUE(as_json);
  EXPECT_EQ(*as_json, Packet::stream_data(kSession36, 3, {1, 2, 3}));
}

// An id has 1 to 64 characters, each an ASCII letter, a digit, '-' or '_'.
TEST(TunnelSignalIds, Rule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {{"a", true},           {std::string(64, 'Z'), true}, {"aZ09-_", true}, {"", false},
                        {std::string(65, 'a'), false}, {"a b", false},  {"a.b", false},  {"é", false}};
  for (const Case& c : cases) EXPECT_EQ(is_valid_tunnel_signal_id(c.id), c.valid) << c.id;
  // The set drops duplicates, so a final size of 8 means that all eight new ids differ.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = new_tunnel_signal_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    EXPECT_TRUE(is_valid_tunnel_signal_id(*id));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(TunnelSignalRecord, ReaderForms) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
    TunnelSignal expected;
  };
  const IceCandidateInit cand{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, std::nullopt};
  // Besides the object form the reader takes an array in the order id, kind, sdp, candidate, with
  // the candidate itself as a nested array. An object may omit sdp and candidate, and an unknown
  // member is skipped, but an array of three elements is refused.
  const Case cases[] = {
      {R"({"id":"x","kind":"offer","sdp":"v=0"})", nullptr, {"x", "offer", "v=0", std::nullopt}},
      {R"({"id":"x","kind":"ice","sdp":null,"candidate":null,"extra":{"deep":[1]}})", nullptr,
       {"x", "ice", std::nullopt, std::nullopt}},
      {R"({"kind":"ice","id":"x","candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}})",
       nullptr, {"x", "ice", std::nullopt, cand}},
      {R"(["x","ice",null,["candidate:1 1 udp 1 10.0.0.1 5000 typ host","0",0,null]])", nullptr,
       {"x", "ice", std::nullopt, cand}},
      {R"(["x","ice",null])", "invalid length 3, expected struct TunnelSignal with 4 elements", {}},
      {R"({"kind":"ice"})", "missing field `id`", {}},
      {R"({"id":"x","id":"y","kind":"ice"})", "duplicate field `id`", {}},
      {R"({"id":1,"kind":"ice"})", "invalid type", {}},
      {R"("text")", "expected struct TunnelSignal", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_tunnel_signal_json(c.json);
    if (c.error) {
      ASSERT_FALSE(read);
      // Looks for a part of the message, so the reader may put further details around it.
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    } else {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, c.expected);
    }
  }
}

// Comparing the dumped text pins the order of the members as well as their values. An absent sdp
// or candidate is left out, whereas an absent usernameFragment is written as null.
TEST(TunnelSignalRecord, WriterOrderAndAbsentMembers) {
  EXPECT_EQ(write_tunnel_signal({"i", "answer", "v=0", std::nullopt}).dump(), R"({"id":"i","kind":"answer","sdp":"v=0"})");
  const NativeTunnelEvent event{"s", "p", {"i", "ice", std::nullopt, IceCandidateInit{"candidate:x", "0", 0, std::nullopt}}};
  EXPECT_EQ(write_native_tunnel_event(event).dump(),
            R"({"scope":"s","peer":"p","signal":{"id":"i","kind":"ice","candidate":)"
            R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}})");
  // What the writer gives, the reader takes back.
  const TunnelSignal signal{"i", "ice", std::nullopt, IceCandidateInit{"candidate:x", "0", 0, "uf"}};
  // This candidate has a username fragment, so the round trip covers a value that the event above
  // leaves null.
  auto back = read_tunnel_signal_json(write_tunnel_signal(signal).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, signal);
}

}  // namespace
}  // namespace pexolan::tunnels
