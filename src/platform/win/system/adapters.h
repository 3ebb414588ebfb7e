// The machine's network interface list: every adapter whose link is up and that
// has a hardware address, with its alias, its MAC address and its IP networks.
//
// Callers take the list through AdapterList so tests can hand in a list of their
// own; SystemAdapterList reads the real one on every call.
#pragma once

#include "common/result.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

// Six bytes; all zero means the adapter has none.
using MacAddress = std::array<std::uint8_t, 6>;

struct IpNetwork {
  boost::asio::ip::address address;  // IPv6 without a scope id
  std::uint8_t prefix_length = 0;
  bool operator==(const IpNetwork&) const = default;
};

struct NetworkInterface {
  std::string name;                 // the alias users see
  MacAddress mac{};
  std::vector<IpNetwork> networks;  // in the order the system reports them
  bool operator==(const NetworkInterface&) const = default;
};

class AdapterList {
 public:
  virtual ~AdapterList() = default;
  // The current list; empty when the system cannot give one. Callable from any thread.
  virtual std::vector<NetworkInterface> interfaces() const = 0;
};

// The real list, read fresh on every call from getifaddrs: the link-layer entry
// gives the MAC, the IPv4/IPv6 entries give the addresses and (from the netmask)
// the prefix lengths. Interfaces without a 6-byte non-zero hardware address (lo,
// tun, wg) or whose link is down are left out. Linux reports no usable link speed
// (virtual and wireless devices give none), so "link up" means: administratively
// up, operational state "up" (or "unknown" with carrier), carrier present.
class SystemAdapterList final : public AdapterList {
 public:
  std::vector<NetworkInterface> interfaces() const override;
};

// A list its owner sets, for tests; safe to change while others read it.
class FixedAdapterList final : public AdapterList {
 public:
  FixedAdapterList() = default;
  explicit FixedAdapterList(std::vector<NetworkInterface> list) : list_(std::move(list)) {}
  void set(std::vector<NetworkInterface> list);
  std::vector<NetworkInterface> interfaces() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<NetworkInterface> list_;
};

// Whether a UDP socket of this machine can be bound to `address` (any port), that is,
// whether the address is one of the machine's own.
bool can_bind_udp(const boost::asio::ip::address& address);

// ---- Building blocks of the system reading, exposed for tests ----------------------------

// Leading one bits of a netmask; a mask with a hole counts its leading ones only.
std::uint8_t prefix_length_from_netmask(const boost::asio::ip::address& netmask);

// Link state from the sysfs texts operstate and carrier (trailing newline allowed):
// up when operstate is "up", or "unknown" with carrier "1".
bool link_up_from_sysfs(std::string_view operstate, std::string_view carrier);

// The device name behind an address label ("eth0:1" belongs to "eth0").
std::string_view device_name_of_label(std::string_view label);

// An IP network from its text "192.168.1.20/24" or "2001:db8::20/64".
Result<IpNetwork> parse_ip_network(std::string_view text);

}  // namespace pexolan::win
