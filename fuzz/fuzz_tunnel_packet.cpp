// Tunnel packet and export readers on arbitrary bytes: never crash or hang. A packet
// read from text reads the same from its parsed value, and what the writer makes of a
// packet reads back to that packet.
#include "fuzz_check.h"
#include "tunnels/port_tunnel_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

using pexolan::fuzzing::check;
using namespace pexolan;
using namespace pexolan::tunnels;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = read_packet_json(text);
  auto node = parse_json_document(text);
  if (node) {
    (void)read_export_value(*node);
    auto from_value = read_packet_value(*node);
    if (from_text) {
      check(static_cast<bool>(from_value));
      check(*from_value == *from_text);
    }
    // A parsed value holds each key once, in byte order: the generic reading path.
    (void)read_packet_value(json_node_from(to_json(*node)));
  } else {
    check(!from_text);
  }
  if (from_text && from_text->data.size() <= kMaxPacketData) {
    auto again = read_packet_json(write_packet_json(*from_text));
    check(static_cast<bool>(again));
    check(*again == *from_text);
    auto as_value = read_packet_value(json_node_from(write_packet_value(*from_text)));
    check(static_cast<bool>(as_value));
    check(*as_value == *from_text);
  }
  return 0;
}
