// The records of the device vault's two trust lists, and their JSON forms.
//
// Read from the vault file's text (errors then carry " at line L column C") or from
// an already parsed command argument, in object form or array form; written as JSON
// objects with every key present, in declared order, absent optionals as null.
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::vault {

// The rights of one trusted controller; all seven are required booleans.
struct SessionPermissions {
  bool mouse = false;
  bool keyboard = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool tunnels = false;
  bool lock_on_disconnect = false;  // "lockOnDisconnect"
  bool operator==(const SessionPermissions&) const = default;
};

// A controller this device trusts as host; the web UI keeps one per publicKey.
struct TrustedControllerRecord {
  std::string public_key;  // "publicKey"
  std::string device_id;   // "deviceId"
  std::string label;
  std::uint64_t first_authed_at = 0;  // "firstAuthedAt", ms since 1970
  std::uint64_t last_seen_at = 0;     // "lastSeenAt"
  bool auto_accept = false;           // "autoAccept"
  SessionPermissions permissions;
  std::optional<std::string> mac_address;        // "macAddress", defaulted
  std::optional<std::string> last_broadcast_ip;  // "lastBroadcastIp", defaulted
  bool operator==(const TrustedControllerRecord&) const = default;
};

// A host this device connected to as controller.
struct RecentPeerRecord {
  std::string device_id;  // "deviceId"
  std::string alias;
  std::optional<std::string> public_key;  // "publicKey"
  bool favorite = false;
  std::uint64_t last_connected_at = 0;  // "lastConnectedAt"
  std::string preferred_mode;           // "preferredMode"
  std::string notes;
  std::optional<std::string> remembered_password;  // "rememberedPassword"
  std::optional<std::string> mac_address;          // "macAddress", defaulted
  std::optional<std::string> last_broadcast_ip;    // "lastBroadcastIp", defaulted
  bool operator==(const RecentPeerRecord&) const = default;
};

// Readers. `where` is Append on the file road, Omit for command arguments.
Result<SessionPermissions> deserialize_session_permissions(const JsonNode& node,
                                                           JsonErrorPosition where = JsonErrorPosition::Omit);
Result<TrustedControllerRecord> deserialize_trusted_controller_record(
    const JsonNode& node, JsonErrorPosition where = JsonErrorPosition::Omit);
Result<RecentPeerRecord> deserialize_recent_peer_record(const JsonNode& node,
                                                        JsonErrorPosition where = JsonErrorPosition::Omit);
// A JSON array of records in either form, in array order; the first bad one fails it.
Result<std::vector<TrustedControllerRecord>> deserialize_trusted_controllers(
    const JsonNode& node, JsonErrorPosition where = JsonErrorPosition::Omit);
Result<std::vector<RecentPeerRecord>> deserialize_recent_peers(const JsonNode& node,
                                                               JsonErrorPosition where = JsonErrorPosition::Omit);

// Writers.
OrderedJson serialize_session_permissions(const SessionPermissions& permissions);
OrderedJson serialize_trusted_controller_record(const TrustedControllerRecord& record);
OrderedJson serialize_recent_peer_record(const RecentPeerRecord& record);
OrderedJson serialize_trusted_controllers(const std::vector<TrustedControllerRecord>& records);
OrderedJson serialize_recent_peers(const std::vector<RecentPeerRecord>& records);

// ---- Shared reading helpers of the vault records -------------------------------------

// Decodes a record that is an object, or an array of `min_elements` to
// `max_elements` values in field order (the fields past min_elements are optional).
// `declare` declares the fields on the reader. Errors: a short array "invalid length
// N, expected struct NAME with MAX elements", a long one "invalid length N, expected
// fewer elements in array" (after its first MAX values read cleanly), anything else
// "invalid type: ..., expected struct NAME".
Result<void> read_vault_record(const JsonNode& node, std::string_view record_name, std::size_t min_elements,
                               std::size_t max_elements, JsonErrorPosition where,
                               const std::function<void(RecordReader&)>& declare);

}  // namespace pexolan::vault
