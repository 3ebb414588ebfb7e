// Tunnel packets and the records the tunnel commands take and give: their JSON
// readers and writers, and the identifier rule of scopes, sessions and exports.
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::tunnels {

using Bytes = std::vector<std::uint8_t>;

// Longest data of one packet, and the base64 text of it (4 x 21836).
inline constexpr std::size_t kMaxPacketData = 65507;
inline constexpr std::size_t kMaxPacketDataText = 87344;
inline constexpr std::size_t kMaxPeerIdBytes = 100;
inline constexpr const char* kPacketTooLarge = "Tunnel packet is too large";

// Exactly 32 or 36 bytes, each an ASCII hex digit or '-'.
bool is_tunnel_id(std::string_view text);
// 1 to 100 bytes of any content.
bool is_peer_id(std::string_view text);

enum class PacketKind : std::uint8_t { Open, Ready, Data, Datagram, Ack, End, Close };

std::string_view packet_kind_name(PacketKind kind);

// One unit of the tunnel protocol. Which fields a kind carries: open (session, tunnel,
// generation, protocol), ready/end/close (session), data/datagram (session, sequence,
// data), ack (session, sequence); the others stay empty.
struct Packet {
  PacketKind kind = PacketKind::Close;
  std::string session;
  std::string tunnel;
  std::string generation;
  std::string protocol;
  std::uint32_t sequence = 0;
  Bytes data;

  static Packet open(std::string session, std::string tunnel, std::string generation, std::string protocol);
  static Packet ready(std::string session);
  static Packet stream_data(std::string session, std::uint32_t sequence, Bytes data);
  static Packet datagram(std::string session, std::uint32_t sequence, Bytes data);
  static Packet ack(std::string session, std::uint32_t sequence);
  static Packet end(std::string session);
  static Packet close(std::string session);

  bool carries_data() const { return kind == PacketKind::Data || kind == PacketKind::Datagram; }
  bool operator==(const Packet&) const = default;
};

// A packet from JSON text; only white space may follow the value.
Result<Packet> read_packet_json(std::string_view text);
// A packet from a parsed value (the "packet" argument, the control packets of payload headers).
Result<Packet> read_packet_value(const JsonNode& node);
// Compact text: "kind" first, then the kind's fields in declaration order.
std::string write_packet_json(const Packet& packet);
// The same members as a generic value (written later with its keys in byte order).
Json write_packet_value(const Packet& packet);

// One exported local service of a scope.
struct Export {
  std::string id;
  std::string name;
  std::uint16_t port = 0;
  std::string protocol;
  std::string generation;
  bool operator==(const Export&) const = default;
};

Result<Export> read_export_value(const JsonNode& node);

struct TunnelForward {
  std::string id;
  std::string peer;
  std::string tunnel;
  std::uint16_t port = 0;
  std::string protocol;
};

struct TunnelPeerCounters {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

struct TunnelCounters {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t sessions = 0;
  std::map<std::string, TunnelPeerCounters> peers;
};

struct TunnelStatus {
  std::map<std::string, TunnelCounters> counters;
  std::vector<TunnelForward> forwards;
};

struct PortTunnelEvent {
  std::string scope;
  std::string peer;
  Packet packet;
};

OrderedJson write_tunnel_forward(const TunnelForward& forward);
OrderedJson write_tunnel_status(const TunnelStatus& status);
// {scope, peer, packet}: the payload of "port-tunnel-event", bytes as base64 inside the packet.
OrderedJson write_port_tunnel_event(const PortTunnelEvent& event);

// Adds with saturation at the largest 64-bit value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace pexolan::tunnels
