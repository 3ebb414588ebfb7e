/*
 * Turns tunnel packets and related records into JSON and back. Both packet readers end in
 * read_packet, which takes out the "kind" tag, in either the object or the array form, and hands
 * what is left to a RecordReader set up with that kind's fields. Both packet writers, and the
 * event writer, go through put_fields, whose switch mirrors the one in declare_fields, so a change
 * to a kind's fields has to be made in both. The readers check shape and types; rules on values,
 * such as a non-zero port, are applied later by the code that uses the records.
 */
#include "tunnels/port_tunnel_records.h"

#include "common/encoding.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace pexolan::tunnels {

namespace {

// Indexed by PacketKind, so the order must match the enumerators: read_kind casts a found index
// back to the enum ("data" is index 2, PacketKind::Data), and packet_kind_name does the reverse.
constexpr std::array<std::string_view, 7> kKindNames = {"open", "ready", "data", "datagram", "ack", "end", "close"};
// Same order as kKindNames; read_fields picks the label by kind.
constexpr std::array<std::string_view, 7> kVariantNames = {
    "variant Packet::Open", "variant Packet::Ready", "variant Packet::Data", "variant Packet::Datagram",
    "variant Packet::Ack",  "variant Packet::End",   "variant Packet::Close"};
constexpr std::string_view kPacketExpected = "internally tagged enum Packet";

// A tag that is not a string is a type error. An unknown name keeps the text of the lookup's
// error, placed at the tag.
Result<PacketKind> read_kind(const JsonNode& tag, JsonErrorPosition where) {
  const std::string* name = tag.if_string();
  if (name == nullptr) return json_invalid_type(tag, "variant identifier", where);
  auto index = json_variant_index(*name, kKindNames);
  if (!index) return json_error(index.error().text(), tag.position(), where);
  return static_cast<PacketKind>(*index);
}

// Declares the fields of `kind` on the reader, in declaration order.
void declare_fields(RecordReader& reader, PacketKind kind, Packet& packet, JsonErrorPosition where) {
  reader.required("session", packet.session);
  switch (kind) {
    case PacketKind::Open:
      reader.required("tunnel", packet.tunnel).required("generation", packet.generation).required("protocol", packet.protocol);
      return;
    case PacketKind::Data:
    case PacketKind::Datagram:
      reader.required("sequence", packet.sequence);
      // The lambda writes through a reference to the caller's packet, so the packet has to outlive
      // the reader's finish call; read_fields holds both.
      reader.required_with("data", [&packet, where](const JsonNode& value) -> Result<void> {
        const std::string* text = value.if_string();
        if (text == nullptr) return json_invalid_type(value, "a string", where);
        // The length is checked before decoding, so an oversized text costs no decoding work or
        // memory.
        if (text->size() > kMaxPacketDataText) return json_error(kPacketTooLarge, value.position(), where);
        auto bytes = base64_decode(*text);
        if (!bytes) return json_error(bytes.error().text(), value.position(), where);
        packet.data = std::move(*bytes);
        return ok();
      });
      return;
    case PacketKind::Ack:
      reader.required("sequence", packet.sequence);
      return;
    case PacketKind::Ready:
    case PacketKind::End:
    case PacketKind::Close:
      return;
  }
}

// Fields the kind does not declare keep their defaults: empty strings, sequence 0, no bytes.
Result<Packet> read_fields(const JsonNode& fields, PacketKind kind, bool array_form, JsonErrorPosition where) {
  Packet packet;
  packet.kind = kind;
  RecordOptions options;
  // Makes a member of another kind an error, such as "data" in an "ack".
  options.deny_unknown_fields = true;
  options.accept_array = array_form;
  options.position = where;
  RecordReader reader(fields, kVariantNames[static_cast<std::size_t>(kind)], options);
  declare_fields(reader, kind, packet, where);
  if (auto r = reader.finish(); !r) return r.error();
  return packet;
}

// Accepts two forms of the same packet: {"kind":"ack","session":"s","sequence":4}, with the tag at
// any place among the members, or ["ack","s",4], with the tag first. Both are reduced to the
// fields without the tag before read_fields sees them.
Result<Packet> read_packet(const JsonNode& node, JsonErrorPosition where) {
  if (const JsonNode::Object* members = node.if_object()) {
    const JsonMember* tag = nullptr;
    // Copies of the members other than the tag. With "kind" left in, the strict reader would meet
    // a member no kind declares.
    JsonNode::Object rest;
    rest.reserve(members->size());
    for (const JsonMember& member : *members) {
      if (member.name != "kind") {
        rest.push_back(member);
        continue;
      }
      // Found during the scan, so a repeated tag is reported before an unknown kind or a bad
      // field.
      if (tag != nullptr) return json_error("duplicate field `kind`", member.name_position, where);
      // Points into the original members, which the scan leaves untouched.
      tag = &member;
    }
    if (tag == nullptr) return json_error("missing field `kind`", node.position(), where);
    auto kind = read_kind(tag->value, where);
    if (!kind) return kind.error();
    JsonNode fields = JsonNode::object(std::move(rest));
    // The rebuilt node was never parsed, so it takes the original's positions; errors about the
    // whole record then point at the packet in the input.
    fields.set_positions(node.start_position(), node.position());
    return read_fields(fields, *kind, false, where);
  }
  if (const JsonNode::Array* items = node.if_array()) {
    if (items->empty()) return json_error("missing field `kind`", node.position(), where);
    auto kind = read_kind(items->front(), where);
    if (!kind) return kind.error();
    // Drops the tag element: ["ack","s",4] becomes ["s",4].
    JsonNode fields = JsonNode::array(JsonNode::Array(items->begin() + 1, items->end()));
    fields.set_positions(node.start_position(), node.position());
    return read_fields(fields, *kind, true, where);
  }
  return json_invalid_type(node, kPacketExpected, where);
}

// Plain range comparisons, so neither the locale nor a negative char value changes the answer.
bool is_id_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// A template so that the insertion-ordered and the generic JSON type share one list of members;
// the order of the assignments shows in the ordered output.
template <class J>
void put_fields(J& out, const Packet& packet) {
  out["kind"] = std::string(packet_kind_name(packet.kind));
  out["session"] = packet.session;
  switch (packet.kind) {
    case PacketKind::Open:
      out["tunnel"] = packet.tunnel;
      out["generation"] = packet.generation;
      out["protocol"] = packet.protocol;
      break;
    case PacketKind::Data:
    case PacketKind::Datagram:
      out["sequence"] = packet.sequence;
      out["data"] = base64_encode(std::span<const std::uint8_t>(packet.data));
      break;
    case PacketKind::Ack:
      out["sequence"] = packet.sequence;
      break;
    case PacketKind::Ready:
    case PacketKind::End:
    case PacketKind::Close:
      break;
  }
}

OrderedJson packet_ordered(const Packet& packet) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, packet);
  return out;
}

}  // namespace

// Checks length and alphabet alone; hyphens may stand anywhere. The 32-digit ids of new_forward_id
// pass.
bool is_tunnel_id(std::string_view text) {
  if (text.size() != 32 && text.size() != 36) return false;
  for (char c : text) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

// The limit counts bytes, not characters, so a name in a multi-byte encoding reaches it with fewer
// characters.
bool is_peer_id(std::string_view text) { return !text.empty() && text.size() <= kMaxPeerIdBytes; }

// The kind must be one of the enumerators, as the index is not checked. The view refers to static
// text and never expires.
std::string_view packet_kind_name(PacketKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Packet Packet::open(std::string session, std::string tunnel, std::string generation, std::string protocol) {
  Packet p;
  p.kind = PacketKind::Open;
  p.session = std::move(session);
  p.tunnel = std::move(tunnel);
  p.generation = std::move(generation);
  p.protocol = std::move(protocol);
  return p;
}

namespace {
Packet session_only(PacketKind kind, std::string session) {
  Packet p;
  p.kind = kind;
  p.session = std::move(session);
  return p;
}
// Also builds acks, with empty data; put_fields leaves "data" out for that kind.
Packet with_bytes(PacketKind kind, std::string session, std::uint32_t sequence, Bytes data) {
  Packet p = session_only(kind, std::move(session));
  p.sequence = sequence;
  p.data = std::move(data);
  return p;
}
}  // namespace

Packet Packet::ready(std::string session) { return session_only(PacketKind::Ready, std::move(session)); }
Packet Packet::end(std::string session) { return session_only(PacketKind::End, std::move(session)); }
Packet Packet::close(std::string session) { return session_only(PacketKind::Close, std::move(session)); }
Packet Packet::stream_data(std::string session, std::uint32_t sequence, Bytes data) {
  return with_bytes(PacketKind::Data, std::move(session), sequence, std::move(data));
}
Packet Packet::datagram(std::string session, std::uint32_t sequence, Bytes data) {
  return with_bytes(PacketKind::Datagram, std::move(session), sequence, std::move(data));
}
Packet Packet::ack(std::string session, std::uint32_t sequence) {
  return with_bytes(PacketKind::Ack, std::move(session), sequence, {});
}

// Differs from read_packet_value in the parse and in the position mode handed to the error
// helpers: Append here, Omit there.
Result<Packet> read_packet_json(std::string_view text) {
  auto node = parse_json_document(text);
  if (!node) return node.error();
  return read_packet(*node, JsonErrorPosition::Append);
}

Result<Packet> read_packet_value(const JsonNode& node) { return read_packet(node, JsonErrorPosition::Omit); }

std::string write_packet_json(const Packet& packet) { return packet_ordered(packet).dump(); }

Json write_packet_value(const Packet& packet) {
  Json out = Json::object();
  put_fields(out, packet);
  return out;
}

// Takes the object or the array form. Port 0 or an unknown protocol still reads here;
// configure_port_tunnels refuses them.
Result<Export> read_export_value(const JsonNode& node) {
  Export out;
  RecordOptions options;
  options.deny_unknown_fields = true;
  options.accept_array = true;
  RecordReader reader(node, "Export", options);
  reader.required("id", out.id)
      .required("name", out.name)
      .required("port", out.port)
      .required("protocol", out.protocol)
      .required("generation", out.generation);
  if (auto r = reader.finish(); !r) return r.error();
  return out;
}

OrderedJson write_tunnel_forward(const TunnelForward& forward) {
  OrderedJson out = OrderedJson::object();
  out["id"] = forward.id;
  out["peer"] = forward.peer;
  out["tunnel"] = forward.tunnel;
  out["port"] = forward.port;
  out["protocol"] = forward.protocol;
  return out;
}

// Each level starts as an explicit object or array, so a status without traffic or forwards writes
// {} and [] and not null.
OrderedJson write_tunnel_status(const TunnelStatus& status) {
  OrderedJson counters = OrderedJson::object();
  for (const auto& [key, c] : status.counters) {
    OrderedJson peers = OrderedJson::object();
    for (const auto& [peer, pc] : c.peers) {
      OrderedJson entry = OrderedJson::object();
      entry["sent"] = pc.sent;
      entry["received"] = pc.received;
      peers[peer] = std::move(entry);
    }
    OrderedJson entry = OrderedJson::object();
    entry["sent"] = c.sent;
    entry["received"] = c.received;
    entry["sessions"] = c.sessions;
    entry["peers"] = std::move(peers);
    counters[key] = std::move(entry);
  }
  OrderedJson forwards = OrderedJson::array();
  for (const TunnelForward& f : status.forwards) forwards.push_back(write_tunnel_forward(f));
  OrderedJson out = OrderedJson::object();
  out["counters"] = std::move(counters);
  out["forwards"] = std::move(forwards);
  return out;
}

OrderedJson write_port_tunnel_event(const PortTunnelEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["scope"] = event.scope;
  out["peer"] = event.peer;
  out["packet"] = packet_ordered(event.packet);
  return out;
}

// Compares against max - b, which cannot wrap, where a + b could. With a = max - 1 and b = 3 the
// test is max - 1 > max - 3, so the result is max; with a = 5 and b = 3 it is 8.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace pexolan::tunnels
