// LAN discovery: this machine's network identity and broadcast targets, and the
// UDP broadcast announcements (port 49155) by which installations on one LAN find
// each other.
//
// LanDiscovery is one stoppable engine (port, clocks, adapter list injectable) with
// the shared config and peer table; the process owns one, reached through
// process_lan_discovery(), whose thread starts once and runs until the process ends.
//
// Commands (the dispatcher's table; arguments are JSON keys):
// | command                    | kind | arguments                                                  | window |
// |----------------------------|------|------------------------------------------------------------|--------|
// | get_local_network_identity | sync | none                                                       | any    |
// | configure_lan_discovery    | sync | enabled: bool, deviceId: string, alias: string,            | any    |
// |                            |      | lanToken: string or null (may be absent)                   |        |
// | get_lan_discovered_peers   | sync | none                                                       | any    |
// Event "pexolan://lan-peers" to the window "main": the JSON array of
// LanDiscoveredPeer, sorted by deviceId, whenever the list changes.
#pragma once

#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"
#include "platform/win/system/adapters.h"
#include "platform/win/machine/clock.h"

#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pexolan::lan {

// ---- Network identity and broadcast targets ------------------------------------

// The MAC and directed-broadcast address of the adapter that stands for this
// machine. JSON {"macAddress", "broadcastIp"}, in that order.
struct LocalNetworkIdentity {
  std::string mac_address;                   // "00:1A:2B:3C:4D:5E", or empty
  std::string broadcast_ip = "255.255.255.255";
  bool operator==(const LocalNetworkIdentity&) const = default;
};

OrderedJson to_json(const LocalNetworkIdentity& identity);

// IPv4, not 127.x, not 0.0.0.0, prefix at most 30.
bool is_broadcast_capable(const win::IpNetwork& network);
// The address with its host bits set (a /0 network gives 255.255.255.255).
boost::asio::ip::address_v4 directed_broadcast(const boost::asio::ip::address_v4& address,
                                               std::uint8_t prefix_length);
// Whether the ASCII-lower-cased name contains one of the virtual-adapter words.
bool is_virtual_adapter_name(std::string_view name);
// Upper-case hex pairs joined by colons.
std::string format_mac_address(const win::MacAddress& mac);

LocalNetworkIdentity pick_local_network_identity(const win::AdapterList& adapters);
// 255.255.255.255, then each directed-broadcast address once.
std::vector<boost::asio::ip::address_v4> list_broadcast_targets(const win::AdapterList& adapters);

// Command get_local_network_identity; never fails.
Result<OrderedJson> get_local_network_identity(const win::AdapterList& adapters);

// ---- Announcements and peers ----------------------------------------------------

inline constexpr std::uint16_t kLanDiscoveryPort = 49155;
inline constexpr std::string_view kLanPeersEvent = "pexolan://lan-peers";
inline constexpr std::string_view kAnnouncementApp = "Pexolan";
inline constexpr std::chrono::seconds kAnnounceInterval{3};
inline constexpr std::chrono::seconds kPeerLifetime{12};
inline constexpr std::chrono::milliseconds kReceiveTimeout{600};
inline constexpr std::size_t kReceiveBufferSize = 2048;
// Peers kept at most. One source address keeps at most kLanMaxPeersPerSource of
// them (its newest id replaces its own oldest); a new peer of an address with fewer
// entries takes the place of the oldest one of the address holding the most, and
// when no address holds more than one beyond it, the new peer is dropped until one
// expires.
inline constexpr std::size_t kLanMaxPeers = 256;
inline constexpr std::size_t kLanMaxPeersPerSource = 8;
// Datagrams taken from one source address in each one-second window (an
// installation sends two every three seconds), and source addresses tracked at
// once; datagrams beyond either are dropped unread.
inline constexpr std::uint32_t kLanMaxDatagramsPerSource = 16;
inline constexpr std::chrono::seconds kLanSourceWindow{1};
inline constexpr std::size_t kLanMaxTrackedSources = 1024;
inline constexpr std::string_view kPeerTableFullText = "LAN peer table is full; new peers are dropped until one expires";

// The system this program runs on, as announcements name it.
std::string_view platform_name();

struct LanDiscoveryConfig {
  bool enabled = false;
  std::string device_id;
  std::string alias;
  std::string lan_token;
  std::uint16_t update_port = 0;
  bool operator==(const LanDiscoveryConfig&) const = default;
};

struct LanPeerAnnouncement {
  std::string app;
  std::uint8_t version = 0;
  std::string device_id;
  std::string alias;
  std::string os;
  std::string lan_token;
  std::uint16_t update_port = 0;
  std::string mac_address;
  std::string broadcast_ip;
  bool operator==(const LanPeerAnnouncement&) const = default;
};

// The datagram: compact JSON, the nine keys in their fixed order, version 1.
std::string write_lan_announcement(const LanDiscoveryConfig& config, const LocalNetworkIdentity& identity,
                                   std::string_view os = platform_name());
// Reads an object (keys in any order, unknown keys ignored) or the array of the
// nine values; refuses missing required keys, repeated keys, nulls, wrong types,
// numbers out of range and trailing text. The error text is for diagnostics only.
Result<LanPeerAnnouncement> read_lan_announcement(std::string_view datagram);
// Exactly nine ASCII digits.
bool is_lan_device_id(std::string_view id);

// A peer heard by discovery. JSON keys in the order of the fields.
struct LanDiscoveredPeer {
  std::string device_id;
  std::string alias;
  std::string os;
  std::string ip;
  std::int64_t last_seen_ms = 0;
  std::string lan_token;
  std::uint16_t update_port = 0;
  std::string mac_address;
  std::string broadcast_ip;
  bool operator==(const LanDiscoveredPeer&) const = default;
};

OrderedJson to_json(const LanDiscoveredPeer& peer);
OrderedJson to_json(const std::vector<LanDiscoveredPeer>& peers);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string cut_scalar_values(std::string_view text, std::size_t count);
// Unix time in milliseconds; 0 before 1970.
std::int64_t unix_millis(std::chrono::system_clock::time_point when);
// The peer record of an accepted announcement, texts cut to their limits.
LanDiscoveredPeer make_discovered_peer(const LanPeerAnnouncement& announcement,
                                       const boost::asio::ip::address_v4& source,
                                       std::chrono::system_clock::time_point received);
// Whether the web page must hear of `next`: another length, or a record that
// differs in deviceId, alias, ip, lanToken or updatePort.
bool lan_peer_list_changed(const std::vector<LanDiscoveredPeer>& last_sent,
                           const std::vector<LanDiscoveredPeer>& next);

// The config and the peer table, each behind its own lock. A broken config lock
// leaves the config unchanged for writers; a broken table lock makes readers see
// an empty table and drops what writers bring.
class LanDiscoveryShared {
 public:
  using Instant = win::MonotonicClock::time_point;

  void configure(bool enabled, std::string device_id, std::string alias, std::optional<std::string> lan_token);
  void set_update_port(std::uint16_t port);
  // The current config, or nothing while its lock is broken.
  std::optional<LanDiscoveryConfig> config() const;

  // Reads one datagram from `source`; an accepted announcement of another device
  // replaces that device's entry. Returns whether it was accepted.
  bool accept_datagram(std::string_view datagram, const boost::asio::ip::address_v4& source,
                       std::string_view own_device_id, Instant now, std::chrono::system_clock::time_point wall_now);
  // Replaces the peer's entry, or adds it within the shares above (expired entries
  // make room first). False when it was dropped.
  bool insert_peer(LanDiscoveredPeer peer, Instant heard);
  // True once, after the table first refused a new peer (for the one log line).
  bool take_table_full_notice();
  // Drops entries heard 12 seconds or more before `now`; the rest sorted by deviceId.
  std::vector<LanDiscoveredPeer> current_peers(Instant now);

  // For tests of the broken-lock rules: marks a lock as a holder failing would.
  void break_config_lock();
  void break_peer_lock();

 private:
  struct Entry {
    LanDiscoveredPeer peer;
    Instant heard;
  };
  mutable Poisonable<LanDiscoveryConfig> config_;
  Poisonable<std::map<std::string, Entry>> peers_;
  std::atomic<bool> refused_once_{false};
  std::atomic<bool> full_notice_{false};
};

// Bounds the datagrams taken from each source address: kLanMaxDatagramsPerSource
// in each window of kLanSourceWindow, for at most kLanMaxTrackedSources addresses
// at a time (a new address beyond them waits until a window lapses).
class LanSourceRateLimit {
 public:
  using Instant = win::MonotonicClock::time_point;
  bool admit(std::uint32_t source, Instant now);
  std::size_t tracked() const { return windows_.size(); }

 private:
  struct Window {
    Instant start;
    std::uint32_t count = 0;
  };
  std::map<std::uint32_t, Window> windows_;
};

// Sends one event to the window "main"; the payload keeps its key order.
using LanEventSink = std::function<void(std::string_view event, const OrderedJson& payload)>;

struct LanDiscoveryOptions {
  std::uint16_t port = kLanDiscoveryPort;  // bound, and the target of announcements
  std::shared_ptr<const win::MonotonicClock> clock;                      // default: the steady clock
  std::function<std::chrono::system_clock::time_point()> wall_clock;     // default: system_clock::now
  std::shared_ptr<const win::AdapterList> adapters;                      // default: the system's list
  std::string os = std::string(platform_name());
  // Called with the one warning; default: the session log.
  std::function<void(std::string_view level, std::string_view target, std::string_view message)> log;
};

class LanDiscovery {
 public:
  explicit LanDiscovery(LanDiscoveryOptions options = {});
  // Stops the thread and waits for it.
  ~LanDiscovery();
  LanDiscovery(const LanDiscovery&) = delete;
  LanDiscovery& operator=(const LanDiscovery&) = delete;

  // Starts the discovery thread on the first call (events go to `events`); every
  // later call drops its sink.
  void start(LanEventSink events);
  // Ends the thread (within one socket wake-up); it is not started again.
  void stop();

  void configure(bool enabled, std::string device_id, std::string alias, std::optional<std::string> lan_token);
  void set_update_port(std::uint16_t port);
  // The current peers, expired ones removed, sorted by deviceId.
  std::vector<LanDiscoveredPeer> snapshot();

  // The port the thread's socket is bound to, once it is bound (tests).
  std::optional<std::uint16_t> bound_port() const;
  LanDiscoveryShared& shared() { return shared_; }

 private:
  class Engine;

  LanDiscoveryOptions options_;
  LanDiscoveryShared shared_;
  std::atomic<bool> started_{false};
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
};

// ---- The process's discovery and the commands -------------------------------------

// The process-wide discovery on port 49155 with the system's clocks and adapters.
LanDiscovery& process_lan_discovery();
// The setup step's call: starts the process's discovery thread once.
void start_lan_discovery(LanEventSink events);
// For the updater: the current peer list, and the update-server port to announce.
std::vector<LanDiscoveredPeer> snapshot_lan_peers();
void set_lan_update_port(std::uint16_t port);

// Command configure_lan_discovery: starts the thread if needed, stores the values
// (lanToken only when given as a string) and answers null.
Result<Json> configure_lan_discovery(LanDiscovery& discovery, LanEventSink events, bool enabled,
                                     std::string device_id, std::string alias,
                                     std::optional<std::string> lan_token);
// Command get_lan_discovered_peers.
Result<OrderedJson> get_lan_discovered_peers(LanDiscovery& discovery);

}  // namespace pexolan::lan
