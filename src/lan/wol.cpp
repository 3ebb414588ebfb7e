// Wake-on-LAN magic packets.
#include "lan/wol.h"

#include "common/ascii.h"

#include "lan/interface_stun.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <charconv>

namespace pexolan::lan {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;

namespace {

constexpr std::string_view kMacError = "Endereço MAC inválido (esperado 6 bytes em hexadecimal).";
constexpr std::string_view kLimitedBroadcast = "255.255.255.255";


std::string wake_error_text(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// "host:port" as a socket address: an IP literal directly (IPv6 in brackets), a
// host name through the system resolver; the first address found.
std::optional<udp::endpoint> resolve_destination(asio::io_context& io, std::string_view text) {
  // Splitting at the last colon leaves those of an IPv6 address in the host: "[fe80::1]:9" gives
  // "[fe80::1]" and "9".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const ip::address literal = ip::make_address(std::string(host), ec);
  std::uint16_t port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // The whole port text must be a number that fits 16 bits: "", "9x" and "65536" are all refused,
  // for literals and host names alike.
  if (perr != std::errc() || end != port.data() + port.size()) return std::nullopt;
  // Here the error code still holds the outcome of parsing the literal; set means the text is a
  // host name, which goes to the blocking resolver below.
  if (!ec) return udp::endpoint(literal, port_number);
  udp::resolver resolver(io);
  const auto results = resolver.resolve(std::string(host), port, udp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

}  // namespace

Result<win::MacAddress> parse_mac_address(std::string_view text) {
  std::vector<int> digits;
  for (char c : text) {
    const int value = ascii_hex_value(c);
    if (value >= 0) digits.push_back(value);
  }
  // Separators are already gone, so "AA:BB:CC:DD:EE:FF" and "aabbccddeeff" both pass, while a
  // missing or extra digit fails.
  if (digits.size() != 12) return fail(std::string(kMacError));
  win::MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Two digits make one byte, high half first: 'A' and 'B' give (10 << 4) | 11 = 0xAB.
    mac[i] = static_cast<std::uint8_t>((digits[2 * i] << 4) | digits[2 * i + 1]);
  }
  return mac;
}

MagicPacket build_magic_packet(const win::MacAddress& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  for (std::size_t copy = 0; copy < 16; ++copy) {
    // Copies start right after the six 0xFF bytes; the last one (copy 15) starts at 6 + 90 = 96
    // and ends at byte 101, exactly filling the packet.
    std::copy(mac.begin(), mac.end(), packet.begin() + 6 + copy * mac.size());
  }
  return packet;
}

std::vector<std::string> wake_on_lan_destinations(const std::optional<std::string>& broadcast_ip) {
  std::vector<std::string> destinations{std::string(kLimitedBroadcast)};
  if (broadcast_ip) {
    const std::string_view given = trim_ascii_space(*broadcast_ip);
    // The given address goes to the front, so it is tried first; leaving out a repeat of the
    // limited broadcast avoids sending the same packets twice.
    if (!given.empty() && given != kLimitedBroadcast) destinations.insert(destinations.begin(), std::string(given));
  }
  return destinations;
}

// A bad MAC or a failed socket setup ends the call at once, whereas failures of single
// destinations are tolerated. With a distinct broadcast address there are up to four sends: two
// destinations times two ports.
Result<void> send_wake_on_lan(std::string_view mac_address, const std::optional<std::string>& broadcast_ip) {
  auto mac = parse_mac_address(mac_address);
  if (!mac) return mac.error();
  const MagicPacket packet = build_magic_packet(*mac);

  asio::io_context io;
  udp::socket socket(io);  // closed when this returns
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Binds only if opening worked, so the check below reports whichever step failed first. Port 0
  // lets the system pick the source port.
  if (!ec) socket.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return fail("Falha ao abrir socket UDP WoL: " + wake_error_text(ec));
  // Without this option the system refuses datagrams to a broadcast address.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fail("Falha ao habilitar broadcast UDP: " + wake_error_text(ec));

  bool sent = false;
  for (const std::string& destination : wake_on_lan_destinations(broadcast_ip)) {
    for (std::uint16_t port : kWakeOnLanPorts) {
      auto endpoint = resolve_destination(io, fmt::format("{}:{}", destination, port));
      // An unresolvable destination is skipped so that the remaining ones still get their packet.
      if (!endpoint) continue;
      boost::system::error_code send_ec;
      socket.send_to(asio::buffer(packet), *endpoint, 0, send_ec);
      // Success means only that the local system accepted the datagram; UDP does not tell whether
      // the machine received it.
      if (!send_ec) sent = true;
    }
  }
  if (!sent) return fail("Não foi possível enviar o pacote Wake-on-LAN.");
  return ok();
}

asio::awaitable<Result<Json>> send_wol_packet(Runtime& runtime, std::string mac_address,
                                             std::optional<std::string> broadcast_ip) {
  Result<void> outcome = ok();
  try {
    // The job owns both strings, as it runs on another thread and must not depend on this
    // coroutine's parameters.
    auto job = [mac = std::move(mac_address), broadcast = std::move(broadcast_ip)] {
      return send_wake_on_lan(mac, broadcast);
    };
    outcome = co_await runtime.spawn_blocking(std::move(job));
  } catch (...) {
    // An exception from the job or from scheduling it becomes an ordinary error result, so none
    // reaches the command's caller from here.
    co_return fail(std::string(kBlockingJobFailed));
  }
  if (!outcome) co_return outcome.error();
  co_return Json(nullptr);
}

}  // namespace pexolan::lan
