// UPnP Internet Gateway Device support: finding the LAN's gateway once (SSDP
// search, device description, WAN connection service, control URL, local address)
// and asking it for port mappings (SOAP AddPortMapping / DeletePortMapping).
//
// Commands (the dispatcher's table; JSON argument keys with their types):
// | command           | kind  | arguments                                        | window guard |
// |-------------------|-------|--------------------------------------------------|--------------|
// | get_upnp_status   | async | none                                             | none (any)   |
// | request_upnp_port | async | port: integer 0..65535, protocol: string         | none (any)   |
// get_upnp_status answers {"available": bool, "gateway": string|null,
// "mapped_ports": [number...]}; request_upnp_port answers true or false.
//
// discover_upnp_gateway is started once by the shell's setup step, detached, with
// a copy of the registered UpnpState. The direct file link calls add_port_mapping
// and remove_port_mapping.
#pragma once

#include "common/json.h"
#include "common/log.h"
#include "common/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pexolan::lan {

inline constexpr std::string_view kWanIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWanPppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr std::string_view kUpnpLogTarget = "pexolan_lib::upnp";
inline constexpr std::size_t kSsdpReceiveBuffer = 2048;

// Receives the module's log records (level and message); target kUpnpLogTarget.
using UpnpLogSink = std::function<void(LogLevel level, const std::string& message)>;

struct UpnpSettings {
  // Where the search goes: the SSDP multicast group.
  boost::asio::ip::udp::endpoint ssdp_target{boost::asio::ip::make_address_v4("239.255.255.250"), 1900};
  std::chrono::nanoseconds ssdp_wait = std::chrono::milliseconds(2500);
  std::chrono::nanoseconds http_timeout = std::chrono::seconds(3);
  // The process's log facade when null.
  UpnpLogSink log;
};

// What is known about the gateway.
struct UpnpRecord {
  std::optional<std::string> control_url;
  std::optional<std::string> service_type;
  std::set<std::pair<std::uint16_t, std::string>> mapped;  // (port, upper-cased protocol)
  std::optional<boost::asio::ip::address_v4> local_ip;
  bool available = false;
};

// The process-wide UPnP record: a shared handle, every copy refers to one record
// behind one lock.
class UpnpState {
 public:
  explicit UpnpState(UpnpSettings settings = {});

  UpnpRecord snapshot() const;
  const UpnpSettings& settings() const { return shared_->settings; }

  // Runs `change` on the record under the lock.
  template <class F>
  auto with_record(F change) const {
    std::lock_guard lock(shared_->mutex);
    return change(shared_->record);
  }

  void log(LogLevel level, const std::string& message) const;

 private:
  struct Shared {
    explicit Shared(UpnpSettings s) : settings(std::move(s)) {}
    const UpnpSettings settings;
    mutable std::mutex mutex;
    UpnpRecord record;
  };
  std::shared_ptr<Shared> shared_;
};

// ---- Gateway discovery -------------------------------------------------------------

// The M-SEARCH datagram for the InternetGatewayDevice:1 with `group` in the HOST
// line (137 bytes for 239.255.255.250).
std::string ssdp_search_request(const boost::asio::ip::address_v4& group);

// The value of the first line of `datagram` whose first 9 bytes are "location:" in
// any letter case, trimmed of Unicode white space; nothing when no line is.
std::optional<std::string> ssdp_location(std::span<const char> datagram);

struct SsdpAnswer {
  std::string location;
  boost::asio::ip::address_v4 sender;
};

// Receives datagrams into `buffer` until one carries a location; receive errors
// are skipped. No time limit of its own: cancelling the socket ends it with nothing.
boost::asio::awaitable<std::optional<SsdpAnswer>> await_ssdp_location(boost::asio::ip::udp::socket& socket,
                                                                      std::span<char> buffer);

// WANIPConnection:1 when the description mentions it, else WANPPPConnection:1,
// else nothing (plain case-sensitive substring search).
std::optional<std::string_view> choose_service_type(std::string_view description);

// The text between the first "<controlURL>" after the first mention of
// `service_type` and the next "</controlURL>", trimmed of white space.
std::optional<std::string> extract_control_url(std::string_view description, std::string_view service_type);

// The local IPv4 address the system would use toward `gateway`, or nothing.
std::optional<boost::asio::ip::address_v4> local_ipv4_toward(const boost::asio::ip::address_v4& gateway);

// The search itself: the control URL stored on success, or the step's error text
// ("SSDP discovery timed out", "No compatible WAN IP/PPP service found in IGD
// description", "Failed to extract controlURL from XML", the HTTP client's or the
// URL parser's or the system's text). Stores nothing on failure.
boost::asio::awaitable<Result<std::string>> search_upnp_gateway(UpnpState state);

// The background task: search_upnp_gateway, then one log line (INFO on success,
// DEBUG on failure). Runs once; nothing waits for it.
boost::asio::awaitable<void> discover_upnp_gateway(UpnpState state);

// ---- Port mapping --------------------------------------------------------------------

// The SOAP bodies; `protocol` is already upper-cased and is XML-escaped here.
std::string add_port_mapping_body(std::string_view service_type, std::uint16_t port, std::string_view protocol,
                                  const boost::asio::ip::address_v4& local_ip);
std::string delete_port_mapping_body(std::string_view service_type, std::uint16_t port, std::string_view protocol);

// Asks the gateway to forward `port` (external and internal) with `protocol`
// (upper-cased by the Unicode rules) to this machine for 7200 seconds; true when
// it answered 2xx. False at once, with nothing sent, until discovery succeeded.
boost::asio::awaitable<bool> add_port_mapping(UpnpState state, std::uint16_t port, std::string protocol);

// Forgets the pair and asks the gateway to delete the mapping; never fails.
boost::asio::awaitable<void> remove_port_mapping(UpnpState state, std::uint16_t port, std::string protocol);

// {"available", "gateway", "mapped_ports"} in that order.
OrderedJson upnp_status(const UpnpState& state);

// ---- Commands ------------------------------------------------------------------------

boost::asio::awaitable<Result<Json>> request_upnp_port(UpnpState state, std::uint16_t port, std::string protocol);
boost::asio::awaitable<Result<OrderedJson>> get_upnp_status(UpnpState state);

}  // namespace pexolan::lan
