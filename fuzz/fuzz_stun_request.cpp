// The interface STUN responder's request check on arbitrary datagrams: never read
// past the datagram; an answer goes out exactly for a Binding Request from the
// responder's own address, and carries the request's cookie and transaction id.
#include "fuzz_check.h"
#include "lan/interface_stun.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using pexolan::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexolan::lan;
  namespace ip = boost::asio::ip;
  // A private copy of exactly `size` bytes, so any over-read hits the sanitizer.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> datagram(bytes);
  const ip::address_v4 own = ip::make_address_v4("192.168.1.20");
  const bool request = is_stun_binding_request(datagram);
  const auto answer = answer_stun_datagram(datagram, ip::udp::endpoint(own, 40000), own);
  check(answer.has_value() == request);
  check(!answer_stun_datagram(datagram, ip::udp::endpoint(ip::make_address_v4("192.168.1.21"), 40000), own));
  if (answer) check(std::equal(answer->begin() + 4, answer->begin() + 20, bytes.begin() + 4));
  return 0;
}
