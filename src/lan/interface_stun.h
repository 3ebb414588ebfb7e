// LAN interfaces, LAN endpoints and the per-interface STUN responders.
//
// The listing gives every usable address of every adapter (the hosting page picks
// the one its LAN room server listens on); the endpoint parser accepts exactly the
// canonical "ws://IP:port/" text naming a room server. The STUN responders answer
// Binding Requests that this machine sends to its own private or link-local IPv4
// addresses, so the page's ICE agent learns those addresses.
//
// Commands (the dispatcher's table; arguments are JSON keys):
// | command                    | kind  | arguments | window guard                                              |
// |----------------------------|-------|-----------|-----------------------------------------------------------|
// | list_lan_interfaces        | async | none      | "main" only, else "Only the main window can manage LAN rooms"      |
// | get_interface_stun_servers | async | none      | "main" only, else "Only the main window can discover ICE interfaces" |
// Both check the calling window's label themselves (pass it as `window`).
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "platform/win/system/adapters.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::lan {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kLanRoomsWindowError = "Only the main window can manage LAN rooms";
inline constexpr std::string_view kIceInterfacesWindowError = "Only the main window can discover ICE interfaces";
// The error of a blocking job that failed instead of returning.
inline constexpr std::string_view kBlockingJobFailed = "blocking task panicked";

// ---- LAN interfaces and endpoints ----------------------------------------------

// One usable address of one adapter. JSON {"name", "address"}, in that order.
struct LanInterface {
  std::string name;     // the adapter's alias
  std::string address;  // dotted IPv4 or RFC 5952 IPv6 (no brackets, prefix or zone)
  bool operator==(const LanInterface&) const = default;
};

OrderedJson to_json(const LanInterface& entry);
OrderedJson to_json(const std::vector<LanInterface>& entries);

// IPv4: first octet 1 to 223 and not 127. IPv6: anything but ::, ::1, ff00::/8,
// fe80::/10 and ::ffff:0:0/96.
bool is_usable_lan_address(const boost::asio::ip::address& address);

// Every usable address of every listed adapter, sorted by name then address text
// (byte-wise, stable). Blocks for the interface query.
std::vector<LanInterface> collect_lan_interfaces(const win::AdapterList& adapters);

// The socket address named by "ws://IP:port/" (IPv6 in brackets), or one of the
// texts "Invalid LAN endpoint", "Missing LAN address", "LAN endpoints must use an
// IP address", "Invalid LAN address", "Missing LAN port". No side effects.
Result<boost::asio::ip::tcp::endpoint> parse_lan_endpoint(std::string_view endpoint);

// Command list_lan_interfaces: the JSON array of LanInterface, listed on the
// runtime's blocking pool.
asio::awaitable<Result<OrderedJson>> list_lan_interfaces(Runtime& runtime,
                                                          std::shared_ptr<const win::AdapterList> adapters,
                                                          std::string window);

// ---- STUN responders -------------------------------------------------------------

inline constexpr std::size_t kMaxStunResponders = 16;
inline constexpr std::size_t kStunReceiveBuffer = 1024;
inline constexpr std::size_t kStunResponseSize = 32;

// Whether the datagram is a well-formed Binding Request: 20-byte header, type
// 0x0001, the magic cookie, a length that is a multiple of 4 and matches the
// datagram, attributes that fit exactly.
bool is_stun_binding_request(std::span<const std::uint8_t> datagram);

// The Binding Success Response (XOR-MAPPED-ADDRESS only) to a request from
// `sender`; the request's cookie and transaction id are copied.
std::array<std::uint8_t, kStunResponseSize> stun_binding_response(std::span<const std::uint8_t> request,
                                                                  const boost::asio::ip::udp::endpoint& sender);

// What a responder bound to `own` answers to a datagram: the response, or nothing
// when the datagram is not a Binding Request from `own` itself.
std::optional<std::array<std::uint8_t, kStunResponseSize>> answer_stun_datagram(
    std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& sender,
    const boost::asio::ip::address_v4& own);

// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16).
bool is_private_or_link_local(const boost::asio::ip::address_v4& address);

// One running responder; destroying it stops the task and closes its socket.
class StunResponder {
 public:
  StunResponder(StunResponder&&) noexcept = default;
  StunResponder& operator=(StunResponder&&) noexcept;
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;
  ~StunResponder();

  // "stun:" address ":" port.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

 private:
  friend Result<StunResponder> start_stun_responder(Runtime& runtime, const boost::asio::ip::address_v4& address);
  struct Task;
  StunResponder(std::string url, std::uint16_t port, std::shared_ptr<Task> task);
  void stop() noexcept;

  std::string url_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Task> task_;
};

// Binds a UDP socket to (address, system-chosen port) and starts its responder task
// on the runtime; the system's error text when the socket cannot be set up.
Result<StunResponder> start_stun_responder(Runtime& runtime, const boost::asio::ip::address_v4& address);

// The process-wide responder set, ordered by address (octet by octet). It must not
// outlive the runtime its responders run on.
class InterfaceStunState {
 public:
  InterfaceStunState() = default;
  InterfaceStunState(const InterfaceStunState&) = delete;
  InterfaceStunState& operator=(const InterfaceStunState&) = delete;

  // The URLs of every responder, in address order.
  std::vector<std::string> urls() const;

 private:
  friend asio::awaitable<Result<Json>> get_interface_stun_servers(Runtime&, InterfaceStunState&,
                                                                  std::shared_ptr<const win::AdapterList>,
                                                                  std::string);
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address_v4, StunResponder> responders_;
};

// The addresses that get a responder: the IPv4 private or link-local addresses of
// the listing, its first 16 such entries, each once.
std::vector<boost::asio::ip::address_v4> stun_responder_addresses(const std::vector<LanInterface>& listing);

// Command get_interface_stun_servers: brings the responders in line with the
// current listing and answers the JSON array of their URLs in address order.
asio::awaitable<Result<Json>> get_interface_stun_servers(Runtime& runtime, InterfaceStunState& state,
                                                        std::shared_ptr<const win::AdapterList> adapters,
                                                        std::string window);

}  // namespace pexolan::lan
