// The peer payload bridge: outgoing packets leave through a native peer, the page's
// channel for the scope, or the "port-tunnel-event" event; incoming binary payloads
// are checked field by field and become packets.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/webview/shell.h"
#include "tunnels/port_tunnel_records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace pexolan::tunnels {

inline constexpr std::size_t kMaxPayloadHeader = 2048;
inline constexpr std::size_t kMaxPayloadMessage = 2 + kMaxPayloadHeader + kMaxPacketData;  // 67557
inline constexpr std::size_t kMaxSubscribers = 24;

// The carrier a session's packets took: once a session used the web page's path it
// stays there, so its packets never overtake each other on a faster carrier.
enum class Carrier : std::uint8_t { Native, Page };

struct PayloadState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<webview::Channel>> channels;
  // (scope, peer, session) -> carrier of the session's earlier packets; an entry goes
  // with the session's "close".
  std::map<std::tuple<std::string, std::string, std::string>, Carrier> carriers;
};

// Sessions whose carrier is remembered at one time; past that a session's packets
// pick their carrier one by one.
inline constexpr std::size_t kMaxRememberedCarriers = 4096;

Result<std::vector<std::uint8_t>> encode_peer_payload(const Json& header, std::span<const std::uint8_t> data);

struct DecodedPayload {
  Json header;
  std::span<const std::uint8_t> data;  // a view into the message
};
Result<DecodedPayload> decode_peer_payload(std::span<const std::uint8_t> message);

// The header checks of receive_tunnel_payload: the scope, the peer and the packet.
struct IncomingPayload {
  std::string scope;
  std::string peer;
  Packet packet;
};
Result<IncomingPayload> read_incoming_payload(std::span<const std::uint8_t> message);

// Emits one "port-tunnel-event" payload to the window "main".
using TunnelEventEmitter = std::function<Result<void>(const OrderedJson& payload)>;

// No subscriber (nullopt), the send's result otherwise.
std::optional<Result<void>> send_to_payload_subscriber(PayloadState& state, std::string_view scope,
                                                       const Json& header, std::span<const std::uint8_t> data);

Result<Carrier> deliver_tunnel_packet(PayloadState& state, const TunnelEventEmitter& emit, PortTunnelEvent event);

// The window check is the caller's; "Invalid tunnel subscriber" covers it too.
Result<void> subscribe_tunnel_payloads(PayloadState& state, std::string_view scope,
                                       std::shared_ptr<webview::Channel> channel);
void unsubscribe_tunnel_payloads(PayloadState& state, std::string_view scope);

}  // namespace pexolan::tunnels
