// The announcement datagram, the peer record and the shared config and peer table.
#include "lan/lan_discovery.h"

#include "common/json_record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace pexolan::lan {

namespace {

// These limits count Unicode scalar values, not bytes: an alias of 64 can take up to 256 bytes of
// UTF-8. They are applied when a peer record is made, not when the datagram is read.
constexpr std::size_t kAliasChars = 64;
constexpr std::size_t kOsChars = 24;
constexpr std::size_t kTokenChars = 64;
constexpr std::size_t kMacChars = 32;
constexpr std::size_t kBroadcastChars = 48;

// The keys in their written order; the first five are required.
constexpr std::array<std::string_view, 9> kAnnouncementKeys = {
    "app", "version", "deviceId", "alias", "os", "lanToken", "updatePort", "macAddress", "broadcastIp"};
// This count works only while the required keys stand first in kAnnouncementKeys; the
// missing-field check and the shortest accepted array both rest on it.
constexpr std::size_t kRequiredKeys = 5;

Result<std::string> string_value(const JsonNode& node, std::string_view key) {
  if (const std::string* text = node.if_string()) return *text;
  return fail(fmt::format("`{}` is not a string", key));
}

// A number written as a float is refused even if its value is whole. The bound `max` is what lets
// store_field narrow the result without losing bits: 255 for the version, 65535 for the port.
Result<std::uint64_t> integer_value(const JsonNode& node, std::string_view key, std::uint64_t max) {
  const std::uint64_t* value = node.if_unsigned();
  if (value == nullptr || node.written_as_float() || *value > max) {
    return fail(fmt::format("`{}` is not an integer from 0 to {}", key, max));
  }
  return *value;
}

// Stores the value of the key at `index` of kAnnouncementKeys.
Result<void> store_field(LanPeerAnnouncement& out, std::size_t index, const JsonNode& node) {
  const std::string_view key = kAnnouncementKeys[index];
  // Positions 1 and 6 are version and updatePort, the two numeric keys; the other positions hold
  // strings.
  if (index == 1 || index == 6) {
    auto number = integer_value(node, key, index == 1 ? 0xFF : 0xFFFF);
    if (!number) return number.error();
    if (index == 1) {
      out.version = static_cast<std::uint8_t>(*number);
    } else {
      out.update_port = static_cast<std::uint16_t>(*number);
    }
    return ok();
  }
  auto text = string_value(node, key);
  if (!text) return text.error();
  // This table runs parallel to kAnnouncementKeys, so a key added or moved there must be added or
  // moved here. The two null entries are the numeric keys, which have returned above and are never
  // dereferenced.
  std::string* fields[] = {&out.app,     nullptr,       &out.device_id,   &out.alias,       &out.os,
                           &out.lan_token, nullptr,     &out.mac_address, &out.broadcast_ip};
  *fields[index] = std::move(*text);
  return ok();
}

// The exception unwinds through the guard while it still holds the lock, which imitates a holder
// that fails midway. It is caught here so that the caller sees only the broken lock.
template <class Guarded>
void mark_broken(Guarded& guarded) {
  try {
    auto guard = guarded.lock_ignoring_poison();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

std::string_view platform_name() {
#if defined(_WIN32)
  return "Windows";
#else
  return "Linux";
#endif
}

std::string write_lan_announcement(const LanDiscoveryConfig& config, const LocalNetworkIdentity& identity,
                                   std::string_view os) {
  OrderedJson out = OrderedJson::object();
  out["app"] = kAnnouncementApp;
  out["version"] = 1;
  out["deviceId"] = config.device_id;
  out["alias"] = config.alias;
  out["os"] = os;
  out["lanToken"] = config.lan_token;
  out["updatePort"] = config.update_port;
  out["macAddress"] = identity.mac_address;
  out["broadcastIp"] = identity.broadcast_ip;
  // With the library's default handler, dump throws on invalid UTF-8, for instance in an alias;
  // `replace` writes U+FFFD instead, so an announcement is still produced. The indent of -1 keeps
  // the text on one line.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<LanPeerAnnouncement> read_lan_announcement(std::string_view datagram) {
  auto document = parse_json_document(datagram);
  if (!document) return document.error();
  LanPeerAnnouncement out;
  // Marks the keys met in the object form, and serves both the duplicate check and the check for
  // required keys afterwards.
  std::array<bool, kAnnouncementKeys.size()> seen{};

  if (const JsonNode::Array* items = document->if_array()) {
    // In the array form the position stands for the key, and trailing optional values may be left
    // off. Six values, for example, set everything up to lanToken and leave updatePort at 0 and
    // both address texts empty.
    if (items->size() < kRequiredKeys || items->size() > kAnnouncementKeys.size()) {
      return fail(fmt::format("an announcement array has 5 to 9 values, not {}", items->size()));
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto r = store_field(out, i, (*items)[i]); !r) return r.error();
    }
    return out;
  }

  const JsonNode::Object* members = document->if_object();
  if (members == nullptr) return fail("an announcement is an object");
  for (const JsonMember& member : *members) {
    const auto known = std::find(kAnnouncementKeys.begin(), kAnnouncementKeys.end(), member.name);
    // Unknown keys are passed over before the duplicate check and their values are not looked at,
    // so a sender may add keys without being refused here.
    if (known == kAnnouncementKeys.end()) continue;
    const auto index = static_cast<std::size_t>(known - kAnnouncementKeys.begin());
    if (seen[index]) return fail(fmt::format("duplicate field `{}`", member.name));
    seen[index] = true;
    if (auto r = store_field(out, index, member.value); !r) return r.error();
  }
  // Runs after the whole object has been read because keys may come in any order. Optional keys
  // that were absent keep the defaults of LanPeerAnnouncement.
  for (std::size_t i = 0; i < kRequiredKeys; ++i) {
    if (!seen[i]) return fail(fmt::format("missing field `{}`", kAnnouncementKeys[i]));
  }
  return out;
}

bool is_lan_device_id(std::string_view id) {
  return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

OrderedJson to_json(const LanDiscoveredPeer& peer) {
  OrderedJson out = OrderedJson::object();
  out["deviceId"] = peer.device_id;
  out["alias"] = peer.alias;
  out["os"] = peer.os;
  out["ip"] = peer.ip;
  out["lastSeenMs"] = peer.last_seen_ms;
  out["lanToken"] = peer.lan_token;
  out["updatePort"] = peer.update_port;
  out["macAddress"] = peer.mac_address;
  out["broadcastIp"] = peer.broadcast_ip;
  return out;
}

OrderedJson to_json(const std::vector<LanDiscoveredPeer>& peers) {
  OrderedJson out = OrderedJson::array();
  for (const LanDiscoveredPeer& peer : peers) out.push_back(to_json(peer));
  return out;
}

std::string cut_scalar_values(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    // The cut falls just before the first byte of the scalar after the last one kept, so no
    // multi-byte character is split. For "aéb" (bytes 61 C3 A9 62) and a count of 2, the byte 62
    // is reached with `seen` at 2 and the first three bytes are returned.
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::int64_t unix_millis(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// The peer's `ip` is the address the datagram came from, not something the announcement states.
// The device id is copied uncut because accept_datagram has already required nine digits.
LanDiscoveredPeer make_discovered_peer(const LanPeerAnnouncement& announcement,
                                       const boost::asio::ip::address_v4& source,
                                       std::chrono::system_clock::time_point received) {
  return LanDiscoveredPeer{
      announcement.device_id,
      cut_scalar_values(announcement.alias, kAliasChars),
      cut_scalar_values(announcement.os, kOsChars),
      source.to_string(),
      unix_millis(received),
      cut_scalar_values(announcement.lan_token, kTokenChars),
      announcement.update_port,
      cut_scalar_values(announcement.mac_address, kMacChars),
      cut_scalar_values(announcement.broadcast_ip, kBroadcastChars),
  };
}

// Compares position by position, so both lists must be in the same order, as current_peers
// delivers them. The last-seen time is left out on purpose of the comparison: it moves with each
// repeated announcement and would make every list look changed.
bool lan_peer_list_changed(const std::vector<LanDiscoveredPeer>& last_sent,
                           const std::vector<LanDiscoveredPeer>& next) {
  if (last_sent.size() != next.size()) return true;
  for (std::size_t i = 0; i < next.size(); ++i) {
    const LanDiscoveredPeer& a = last_sent[i];
    const LanDiscoveredPeer& b = next[i];
    if (a.device_id != b.device_id || a.alias != b.alias || a.ip != b.ip || a.lan_token != b.lan_token ||
        a.update_port != b.update_port) {
      return true;
    }
  }
  return false;
}

// ---- LanDiscoveryShared --------------------------------------------------------------

void LanDiscoveryShared::configure(bool enabled, std::string device_id, std::string alias,
                                   std::optional<std::string> lan_token) {
  auto config = config_.lock();
  if (!config) return;
  (*config)->enabled = enabled;
  (*config)->device_id = std::move(device_id);
  (*config)->alias = std::move(alias);
  // An absent token keeps the stored one, whereas an empty string given here replaces it.
  if (lan_token) (*config)->lan_token = std::move(*lan_token);
}

void LanDiscoveryShared::set_update_port(std::uint16_t port) {
  auto config = config_.lock();
  if (!config) return;
  (*config)->update_port = port;
}

std::optional<LanDiscoveryConfig> LanDiscoveryShared::config() const {
  auto config = config_.lock();
  if (!config) return std::nullopt;
  // Hands out a copy, so the caller can work with consistent values after the lock is released.
  return **config;
}

bool LanDiscoveryShared::accept_datagram(std::string_view datagram, const boost::asio::ip::address_v4& source,
                                         std::string_view own_device_id, Instant now,
                                         std::chrono::system_clock::time_point wall_now) {
  // Parsing and all checks come before insert_peer takes the table lock, so refused datagrams
  // never hold up readers of the table.
  auto announcement = read_lan_announcement(datagram);
  if (!announcement) return false;
  if (announcement->app != kAnnouncementApp || !is_lan_device_id(announcement->device_id)) return false;
  // A broadcast can also arrive at the machine that sent it; without this check the installation
  // would list itself as a peer.
  if (announcement->device_id == own_device_id) return false;
  // The two clocks have separate uses: the wall time becomes the last-seen value shown in JSON,
  // while the monotonic `now` drives expiry and so is untouched by changes to the system time.
  return insert_peer(make_discovered_peer(*announcement, source, wall_now), now);
}

namespace {

// Whole seconds elapsed greater than 11: twelve seconds or more.
bool expired(LanDiscoveryShared::Instant heard, LanDiscoveryShared::Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - heard) >= kPeerLifetime;
}

}  // namespace

// A known id is replaced straight away, since the table does not grow. A new id passes two limits
// in turn, the share of its source address and then the size of the table; expired entries are
// removed before either limit costs a live entry its place.
bool LanDiscoveryShared::insert_peer(LanDiscoveredPeer peer, Instant heard) {
  auto peers = peers_.lock();
  if (!peers) return false;
  std::map<std::string, Entry>& table = **peers;
  auto found = table.find(peer.device_id);
  if (found != table.end()) {
    found->second = Entry{std::move(peer), heard};
    return true;
  }
  // Entries by source address: no address (a stranger needs nothing to announce)
  // may hold more than its share, nor push out an address holding fewer than it.
  const auto held_by = [&table] {
    // The keys are views into the `ip` strings of the table's entries. They dangle once such an
    // entry is erased, so the counts must be rebuilt after any removal before they are read again.
    std::map<std::string_view, std::size_t> counts;
    for (const auto& [id, entry] : table) ++counts[entry.peer.ip];
    return counts;
  };
  const auto oldest_of = [&table](std::string_view ip) {
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      // The strict comparison keeps the first entry in id order when two were heard at the same
      // instant.
      if (it->second.peer.ip == ip && (oldest == table.end() || it->second.heard < oldest->second.heard)) oldest = it;
    }
    return oldest;
  };
  auto counts = held_by();
  const auto own = [&] {
    auto it = counts.find(peer.ip);
    return it == counts.end() ? std::size_t{0} : it->second;
  };
  // The sweep is put off until a limit is reached, so ordinary inserts do not pay for it. The new
  // peer's `heard` serves as the current time.
  if (table.size() >= kLanMaxPeers || own() >= kLanMaxPeersPerSource) {
    std::erase_if(table, [heard](const auto& item) { return expired(item.second.heard, heard); });
    counts = held_by();
  }
  if (own() >= kLanMaxPeersPerSource) {
    // The address's newest id takes the place of its own oldest one.
    table.erase(oldest_of(peer.ip));
  } else if (table.size() >= kLanMaxPeers) {
    const auto largest = std::max_element(counts.begin(), counts.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    // An entry is taken only if the largest holder still has at least as many as the newcomer
    // afterwards. With 5 against 3 both end at 4 and the swap goes ahead; with 4 against 3, or 1
    // against 0, it would merely reverse the imbalance, so the new peer is refused.
    if (largest->second <= own() + 1) {
      // `refused_once_` is never reset, so the notice is raised for the first refusal only,
      // however often the table fills up later.
      if (!refused_once_.exchange(true)) full_notice_ = true;
      return false;
    }
    table.erase(oldest_of(std::string(largest->first)));
  }
  // The id is copied out first because the next line moves `peer`, and the order in which the
  // arguments are evaluated is not fixed.
  std::string id = peer.device_id;
  table.emplace(std::move(id), Entry{std::move(peer), heard});
  return true;
}

// Reading and clearing in one atomic step means that only one caller gets true, even if two ask at
// once.
bool LanDiscoveryShared::take_table_full_notice() { return full_notice_.exchange(false); }

// Windows are fixed, not sliding: each starts with the first datagram admitted from its address.
// After 16 datagrams within 0.9 seconds, a 17th at 0.95 is refused, and one at 1.0 opens a new
// window with a count of 1.
bool LanSourceRateLimit::admit(std::uint32_t source, Instant now) {
  auto lapsed = [now](const Window& window) { return now - window.start >= kLanSourceWindow; };
  auto found = windows_.find(source);
  if (found == windows_.end()) {
    // Lapsed windows are cleared only when the map is full, so tracked() may include addresses
    // that have gone quiet.
    if (windows_.size() >= kLanMaxTrackedSources) {
      std::erase_if(windows_, [&](const auto& item) { return lapsed(item.second); });
      if (windows_.size() >= kLanMaxTrackedSources) return false;
    }
    windows_.emplace(source, Window{now, 1});
    return true;
  }
  Window& window = found->second;
  if (lapsed(window)) {
    window = Window{now, 1};
    return true;
  }
  // Refused datagrams neither raise the count nor move the window's start, so a flooding address
  // is admitted again as soon as its second is over.
  if (window.count >= kLanMaxDatagramsPerSource) return false;
  ++window.count;
  return true;
}

std::vector<LanDiscoveredPeer> LanDiscoveryShared::current_peers(Instant now) {
  // The entries are copied inside the inner block so that the lock is already released while the
  // list is sorted and returned.
  std::vector<LanDiscoveredPeer> list;
  {
    auto peers = peers_.lock();
    if (!peers) return list;
    // Reading the list really removes the expired entries, which also frees their places for new
    // peers.
    std::erase_if(**peers, [now](const auto& item) { return expired(item.second.heard, now); });
    for (const auto& [id, entry] : **peers) list.push_back(entry.peer);
  }
  std::sort(list.begin(), list.end(),
            [](const LanDiscoveredPeer& a, const LanDiscoveredPeer& b) { return a.device_id < b.device_id; });
  return list;
}

void LanDiscoveryShared::break_config_lock() { mark_broken(config_); }
void LanDiscoveryShared::break_peer_lock() { mark_broken(peers_); }

}  // namespace pexolan::lan
