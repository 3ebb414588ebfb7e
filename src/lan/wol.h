// Wake-on-LAN: the magic packet for a MAC address, sent by UDP broadcast to the
// given broadcast address and to 255.255.255.255, on ports 7 and 9.
//
// Commands (the dispatcher's table; arguments are JSON keys):
// | command         | kind  | arguments                                                   | window |
// |-----------------|-------|-------------------------------------------------------------|--------|
// | send_wol_packet | async | macAddress: string, broadcastIp: string or null (may be absent) | any |
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "platform/win/system/adapters.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::lan {

inline constexpr std::size_t kMagicPacketSize = 102;
inline constexpr std::array<std::uint16_t, 2> kWakeOnLanPorts = {7, 9};

using MagicPacket = std::array<std::uint8_t, kMagicPacketSize>;

// The hex digits of the text, which must be exactly 12; every other character is
// dropped. Error: "Endereço MAC inválido (esperado 6 bytes em hexadecimal).".
Result<win::MacAddress> parse_mac_address(std::string_view text);

// Six 0xFF bytes, then the MAC sixteen times.
MagicPacket build_magic_packet(const win::MacAddress& mac);

// [trimmed broadcastIp, 255.255.255.255], or only [255.255.255.255] when the
// address is absent, blank or 255.255.255.255 itself.
std::vector<std::string> wake_on_lan_destinations(const std::optional<std::string>& broadcast_ip);

// Sends the packet to every destination and port in order; succeeds when at least
// one send worked. Errors: the MAC error, "Falha ao abrir socket UDP WoL: ...",
// "Falha ao habilitar broadcast UDP: ...", "Não foi possível enviar o pacote
// Wake-on-LAN.". Blocks (host names go through the system resolver).
Result<void> send_wake_on_lan(std::string_view mac_address, const std::optional<std::string>& broadcast_ip);

// Command send_wol_packet: runs send_wake_on_lan on the blocking pool; null on success.
asio::awaitable<Result<Json>> send_wol_packet(Runtime& runtime, std::string mac_address,
                                             std::optional<std::string> broadcast_ip);

}  // namespace pexolan::lan
