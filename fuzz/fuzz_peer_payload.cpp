// Binary peer payloads with the header checks of the payload command: never crash or
// hang, and an accepted payload's packet is one the bridge would write the same way.
#include "fuzz_check.h"
#include "tunnels/peer_payload.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>

using pexolan::fuzzing::check;
using namespace pexolan;
using namespace pexolan::tunnels;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  auto decoded = decode_peer_payload(message);
  auto incoming = read_incoming_payload(message);
  if (!decoded) {
    check(!incoming);
    return 0;
  }
  check(decoded->data.size() + 2 <= size);
  if (!incoming) return 0;
  check(is_tunnel_id(incoming->scope));
  check(is_peer_id(incoming->peer));
  check(incoming->packet.data.size() <= kMaxPacketData);
  if (!incoming->packet.carries_data()) check(decoded->data.empty());
  // The same packet sent back through a subscriber's frame reads back whole.
  Json header = Json::object();
  header["type"] = "wire";
  header["scope"] = incoming->scope;
  header["peer"] = incoming->peer;
  if (incoming->packet.carries_data()) {
    header["packet"] = {{"kind", std::string(packet_kind_name(incoming->packet.kind))},
                        {"session", incoming->packet.session},
                        {"sequence", incoming->packet.sequence}};
  } else {
    header["packet"] = write_packet_value(incoming->packet);
  }
  auto encoded = encode_peer_payload(header, incoming->packet.carries_data() ? std::span<const std::uint8_t>(incoming->packet.data)
                                                                               : std::span<const std::uint8_t>());
  if (!encoded) return 0;  // a header written longer than the one read (escapes)
  auto back = read_incoming_payload(*encoded);
  check(static_cast<bool>(back));
  check(back->packet == incoming->packet);
  return 0;
}
