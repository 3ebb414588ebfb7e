/*
 * Carries tunnel packets to and from the page as binary messages and picks the carrier of each
 * outgoing packet. A message is a two-byte big-endian header length, a JSON header and the raw
 * data bytes. Outgoing packets try the native peer first unless their session is remembered on the
 * page, then go to the scope's subscriber channel, or to the event emitter if there is none.
 * PayloadState's mutex guards both the subscribers and the remembered carriers, and is not held
 * while sending.
 */
#include "tunnels/peer_payload.h"

#include "common/json_record.h"
#include "tunnels/native_tunnel.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace pexolan::tunnels {

namespace {

constexpr std::size_t kHeaderBufferStart = 128;

using CarrierKey = std::tuple<std::string, std::string, std::string>;

Json wire_packet(const Packet& packet) {
  // Control packets go whole into the header. Data packets leave out their bytes, which follow the
  // header raw; read_incoming_payload refuses a "data" member for the same reason.
  if (!packet.carries_data()) return write_packet_value(packet);
  Json out = Json::object();
  out["kind"] = std::string(packet_kind_name(packet.kind));
  out["session"] = packet.session;
  out["sequence"] = packet.sequence;
  return out;
}

std::optional<Carrier> remembered_carrier(PayloadState& state, const CarrierKey& key) {
  std::lock_guard lock(state.mutex);
  auto found = state.carriers.find(key);
  if (found == state.carriers.end()) return std::nullopt;
  return found->second;
}

// Keeps the session's carrier, or forgets it with the session's last packet.
void remember_carrier(PayloadState& state, CarrierKey key, Carrier carrier, bool last) {
  std::lock_guard lock(state.mutex);
  if (last) {
    state.carriers.erase(key);
    return;
  }
  // A session already known is updated even when the table is full. A new one is then not
  // recorded, so its next packet chooses a carrier afresh.
  auto found = state.carriers.find(key);
  if (found != state.carriers.end()) {
    found->second = carrier;
  } else if (state.carriers.size() < kMaxRememberedCarriers) {
    state.carriers.emplace(std::move(key), carrier);
  }
}

Result<Packet> read_data_packet(const Json& packet, PacketKind kind, std::span<const std::uint8_t> data) {
  auto session = packet.find("session");
  if (session == packet.end() || !session->is_string()) return fail("Invalid session");
  auto sequence = packet.find("sequence");
  // The JSON library keeps signed and unsigned integers apart, and is_number_integer is true for
  // both, hence the two branches. Accepted are 0 to 4294967295; -1, 4294967296 and 1.0 fail.
  bool valid = sequence != packet.end() &&
               ((sequence->is_number_unsigned() &&
                 sequence->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) ||
                (sequence->is_number_integer() && !sequence->is_number_unsigned() && sequence->get<std::int64_t>() >= 0 &&
                 sequence->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()));
  if (!valid) return fail("Invalid sequence");
  Packet out;
  out.kind = kind;
  out.session = session->get<std::string>();
  out.sequence = static_cast<std::uint32_t>(sequence->get<std::uint64_t>());
  out.data.assign(data.begin(), data.end());
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_peer_payload(const Json& header, std::span<const std::uint8_t> data) {
  std::string text;
  text.reserve(kHeaderBufferStart);
  // dump() throws on strings that are not valid UTF-8; the exception becomes an ordinary error
  // here.
  try {
    text = header.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // The length field has two bytes, so the header limit must never be raised above 65535.
  if (text.size() > kMaxPayloadHeader || data.size() > kMaxPacketData) return fail("Peer payload exceeds limit");
  std::vector<std::uint8_t> out(2 + text.size() + data.size());
  // High byte first: a header of 300 bytes is written as 1, 44, and decoding gives 1 * 256 + 44 =
  // 300.
  out[0] = static_cast<std::uint8_t>(text.size() >> 8);
  out[1] = static_cast<std::uint8_t>(text.size() & 0xff);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  std::copy(data.begin(), data.end(), out.begin() + 2 + static_cast<std::ptrdiff_t>(text.size()));
  return out;
}

Result<DecodedPayload> decode_peer_payload(std::span<const std::uint8_t> message) {
  if (message.size() < 2 || message.size() > kMaxPayloadMessage) return fail("Invalid peer payload");
  const std::size_t h = (static_cast<std::size_t>(message[0]) << 8) | message[1];
  // A header that exactly fills the message is fine and leaves the data empty: with h = 300, 302
  // bytes pass and 301 fail.
  if (h == 0 || h > kMaxPayloadHeader || 2 + h > message.size()) return fail("Invalid peer header");
  std::string_view text(reinterpret_cast<const char*>(message.data() + 2), h);
  auto node = parse_json_document(text);
  if (!node || node->if_object() == nullptr) return fail("Invalid peer header");
  // The data is a view into `message`, not a copy, so the caller's buffer must outlive the result.
  return DecodedPayload{to_json(*node), message.subspan(2 + h)};
}

Result<IncomingPayload> read_incoming_payload(std::span<const std::uint8_t> message) {
  auto decoded = decode_peer_payload(message);
  if (!decoded) return decoded.error();
  const Json& header = decoded->header;
  auto scope = header.find("scope");
  // The type is tested before get_ref, which throws on a value that is not a string.
  if (scope == header.end() || !scope->is_string() || !is_tunnel_id(scope->get_ref<const std::string&>())) {
    return fail("Invalid tunnel scope");
  }
  auto peer = header.find("peer");
  if (peer == header.end() || !peer->is_string() || !is_peer_id(peer->get_ref<const std::string&>())) {
    return fail("Invalid tunnel peer");
  }
  auto type = header.find("type");
  if (type == header.end() || !type->is_string() || type->get_ref<const std::string&>() != "wire") {
    return fail("Invalid tunnel payload type");
  }
  auto found = header.find("packet");
  // A missing packet becomes JSON null and is left to the control reader below.
  const Json packet = found == header.end() ? Json() : *found;
  if (packet.is_object() && packet.contains("data")) return fail("Unexpected tunnel data header");
  IncomingPayload out{scope->get<std::string>(), peer->get<std::string>(), {}};
  auto kind = packet.is_object() ? packet.find("kind") : packet.end();
  if (packet.is_object() && kind != packet.end() && kind->is_string() &&
      (*kind == "data" || *kind == "datagram")) {
    auto read = read_data_packet(packet, *kind == "data" ? PacketKind::Data : PacketKind::Datagram, decoded->data);
    if (!read) return read.error();
    out.packet = std::move(*read);
    return out;
  }
  // Only data and datagram packets may have bytes after the header.
  if (!decoded->data.empty()) return fail("Unexpected control bytes");
  auto read = read_packet_value(json_node_from(packet));
  if (!read) return fail("Invalid tunnel control");
  out.packet = std::move(*read);
  return out;
}

// Nullopt means the scope has no subscriber and the caller may go another way; a result, even a
// failed one, means a subscriber was found.
std::optional<Result<void>> send_to_payload_subscriber(PayloadState& state, std::string_view scope,
                                                       const Json& header, std::span<const std::uint8_t> data) {
  std::shared_ptr<webview::Channel> channel;
  {
    std::lock_guard lock(state.mutex);
    auto found = state.channels.find(std::string(scope));
    if (found == state.channels.end()) return std::nullopt;
    // Copied so that encoding and sending run without the lock, while the channel stays alive even
    // if it is unsubscribed meanwhile.
    channel = found->second;
  }
  auto message = encode_peer_payload(header, data);
  if (!message) return Result<void>(message.error());
  return channel->send_bytes(std::move(*message));
}

Result<Carrier> deliver_tunnel_packet(PayloadState& state, const TunnelEventEmitter& emit, PortTunnelEvent event) {
  CarrierKey key{event.scope, event.peer, event.packet.session};
  const bool last = event.packet.kind == PacketKind::Close;
  const std::optional<Carrier> earlier = remembered_carrier(state, key);
  // An unknown session compares unequal to Page, so it tries the native peer too. Once a session
  // is remembered on the page it stays there until its Close packet, even if a native peer opens
  // in between.
  if (earlier != Carrier::Page && send_via_native_tunnel(event.scope, event.peer, event.packet)) {
    // Written only for a session's first remembered packet and its Close, which spares the packets
    // between a second lock.
    if (!earlier || last) remember_carrier(state, std::move(key), Carrier::Native, last);
    return Carrier::Native;
  }
  // Recorded before the send, so a session the native peer refused stays on the page even if this
  // send fails. Close erases the entry instead.
  if (earlier != Carrier::Page || last) remember_carrier(state, std::move(key), Carrier::Page, last);

  Json header = Json::object();
  header["type"] = "wire";
  header["scope"] = event.scope;
  header["peer"] = event.peer;
  header["packet"] = wire_packet(event.packet);
  const std::span<const std::uint8_t> data =
      event.packet.carries_data() ? std::span<const std::uint8_t>(event.packet.data) : std::span<const std::uint8_t>();
  Result<void> sent = [&] {
    // A failed send to the subscriber is returned as it is; the emitter is used only when there is
    // no subscriber.
    if (auto to_subscriber = send_to_payload_subscriber(state, event.scope, header, data)) return *to_subscriber;
    return emit(write_port_tunnel_event(event));
  }();
  if (!sent) return sent.error();
  return Carrier::Page;
}

Result<void> subscribe_tunnel_payloads(PayloadState& state, std::string_view scope,
                                       std::shared_ptr<webview::Channel> channel) {
  if (!is_tunnel_id(scope)) return fail("Invalid tunnel subscriber");
  std::shared_ptr<webview::Channel> replaced;  // released after the lock
  std::lock_guard lock(state.mutex);
  auto found = state.channels.find(std::string(scope));
  if (found != state.channels.end()) {
    replaced = std::exchange(found->second, std::move(channel));
    return ok();
  }
  // Checked for new scopes only, so a subscriber can be replaced at the limit.
  if (state.channels.size() >= kMaxSubscribers) return fail("Tunnel subscriber limit reached");
  state.channels.emplace(std::string(scope), std::move(channel));
  return ok();
}

void unsubscribe_tunnel_payloads(PayloadState& state, std::string_view scope) {
  // Declared before the lock so that it is destroyed after it: the channel's destructor then never
  // runs with the mutex held.
  std::shared_ptr<webview::Channel> removed;
  std::lock_guard lock(state.mutex);
  auto found = state.channels.find(std::string(scope));
  if (found == state.channels.end()) return;
  removed = std::move(found->second);
  state.channels.erase(found);
}

}  // namespace pexolan::tunnels
