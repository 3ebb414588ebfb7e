/*
 * Converts the vault's nested records between JSON and structs. On the way in, each record
 * function declares its fields through read_vault_record, which accepts an object or an array and
 * evens out array lengths; the list functions call the record functions and stop at the first
 * error. On the way out, the serialize functions write the same field names in the same order and
 * put null for absent optional text. A field added to a record therefore has to be added on both
 * sides, and the element counts passed to read_vault_record have to follow.
 */
#include "vault/pexolan_host_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace pexolan::vault {

namespace {

// Turns a decoded value into the plain success or error that a required_with callback returns. On
// an error out keeps its old value.
template <class T>
Result<void> store(Result<T> decoded, T& out) {
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return ok();
}

OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// The maximum is the full field count; the minimum is the count without the trailing fields that
// may be left off. With 7 and 9, arrays of 7 or 8 are padded to 9, one of 9 is read as it is, one
// of 6 is refused by the reader, and one of 11 is cut to 9 and then refused. Either path calls
// declare exactly once.
Result<void> read_vault_record(const JsonNode& node, std::string_view record_name, std::size_t min_elements,
                               std::size_t max_elements, JsonErrorPosition where,
                               const std::function<void(RecordReader&)>& declare) {
  RecordOptions options;
  options.accept_array = true;
  options.position = where;
  const JsonNode::Array* items = node.if_array();
  // The null test comes first because the other two read the array.
  const bool as_is = items == nullptr || items->size() == max_elements || items->size() < min_elements;
  if (as_is) {
    // Objects, other types, exact arrays, and short arrays, which the reader refuses
    // naming the full field count after reading the elements that are there.
    RecordReader reader(node, record_name, options);
    declare(reader);
    return reader.finish();
  }
  // Arrays that leave off trailing defaulted fields are padded with null; longer ones
  // are read up to the field count and then refused.
  const std::size_t count = items->size();
  // Works on a copy, so the caller's node stays unchanged. Taking the smaller of the two counts
  // keeps the end iterator inside a short array.
  JsonNode::Array shaped_items(items->begin(),
                               items->begin() + static_cast<std::ptrdiff_t>(std::min(count, max_elements)));
  // Fills a short array up with null elements; one that was cut above already has this size and
  // stays as it is.
  shaped_items.resize(max_elements);
  JsonNode shaped = JsonNode::array(std::move(shaped_items));
  // The rebuilt array has no place in the source text of its own. It takes over the positions of
  // the original node so that errors from the reader still point there.
  shaped.set_positions(node.start_position(), node.position());
  RecordReader reader(shaped, record_name, options);
  declare(reader);
  // An error in one of the fields is reported ahead of the excess length: an array of 11 with a
  // bad first element fails on that element, not on its length.
  if (auto r = reader.finish(); !r) return r;
  if (count > max_elements) {
    return json_error(fmt::format("invalid length {}, expected fewer elements in array", count),
                      node.position(), where);
  }
  return ok();
}

// Minimum and maximum are equal because all the fields are required, so an array must have exactly
// 7 elements.
Result<SessionPermissions> deserialize_session_permissions(const JsonNode& node, JsonErrorPosition where) {
  SessionPermissions p;
  auto r = read_vault_record(node, "SessionPermissions", 7, 7, where, [&](RecordReader& reader) {
    reader.required("mouse", p.mouse)
        .required("keyboard", p.keyboard)
        .required("clipboard", p.clipboard)
        .required("files", p.files)
        .required("audio", p.audio)
        .required("tunnels", p.tunnels)
        .required("lockOnDisconnect", p.lock_on_disconnect);
  });
  if (!r) return r.error();
  return p;
}

Result<TrustedControllerRecord> deserialize_trusted_controller_record(const JsonNode& node,
                                                                      JsonErrorPosition where) {
  TrustedControllerRecord rec;
  // The last two fields are optional, hence 7 to 9 elements. They must stay at the end, since only
  // trailing elements can be left off an array.
  auto r = read_vault_record(node, "TrustedControllerRecord", 7, 9, where, [&](RecordReader& reader) {
    reader.required("publicKey", rec.public_key)
        .required("deviceId", rec.device_id)
        .required("label", rec.label)
        .required("firstAuthedAt", rec.first_authed_at)
        .required("lastSeenAt", rec.last_seen_at)
        .required("autoAccept", rec.auto_accept)
        .required_with("permissions",
                       [&](const JsonNode& value) {
                         // The nested record is decoded by its own function and reaches rec only
                         // if it is complete; an error passes through store to the reader.
                         return store(deserialize_session_permissions(value, where), rec.permissions);
                       })
        .optional("macAddress", rec.mac_address)
        .optional("lastBroadcastIp", rec.last_broadcast_ip);
  });
  if (!r) return r.error();
  return rec;
}

Result<RecentPeerRecord> deserialize_recent_peer_record(const JsonNode& node, JsonErrorPosition where) {
  RecentPeerRecord rec;
  // Only the last two of the ten fields may be left off an array. publicKey and rememberedPassword
  // are optional as well, but they lie within the first 8 places, so an array still needs an
  // element for each of them.
  auto r = read_vault_record(node, "RecentPeerRecord", 8, 10, where, [&](RecordReader& reader) {
    reader.required("deviceId", rec.device_id)
        .required("alias", rec.alias)
        .optional("publicKey", rec.public_key)
        .required("favorite", rec.favorite)
        .required("lastConnectedAt", rec.last_connected_at)
        .required("preferredMode", rec.preferred_mode)
        .required("notes", rec.notes)
        .optional("rememberedPassword", rec.remembered_password)
        .optional("macAddress", rec.mac_address)
        .optional("lastBroadcastIp", rec.last_broadcast_ip);
  });
  if (!r) return r.error();
  return rec;
}

// All or nothing: one bad record fails the list and the records before it are dropped. An empty
// array gives an empty list. The number of records is not limited here.
Result<std::vector<TrustedControllerRecord>> deserialize_trusted_controllers(const JsonNode& node,
                                                                             JsonErrorPosition where) {
  const JsonNode::Array* items = node.if_array();
  if (items == nullptr) return json_invalid_type(node, "a sequence", where);
  std::vector<TrustedControllerRecord> records;
  records.reserve(items->size());
  for (const JsonNode& item : *items) {
    auto rec = deserialize_trusted_controller_record(item, where);
    if (!rec) return rec.error();
    records.push_back(std::move(*rec));
  }
  return records;
}

// Follows the same rules as the list of controllers: anything but an array is a type error, and
// the order of the elements is kept.
Result<std::vector<RecentPeerRecord>> deserialize_recent_peers(const JsonNode& node, JsonErrorPosition where) {
  const JsonNode::Array* items = node.if_array();
  if (items == nullptr) return json_invalid_type(node, "a sequence", where);
  std::vector<RecentPeerRecord> records;
  records.reserve(items->size());
  for (const JsonNode& item : *items) {
    auto rec = deserialize_recent_peer_record(item, where);
    if (!rec) return rec.error();
    records.push_back(std::move(*rec));
  }
  return records;
}

// The names have to match those in deserialize_session_permissions, where each of them is
// required; a name changed on one side only makes written records unreadable.
OrderedJson serialize_session_permissions(const SessionPermissions& p) {
  OrderedJson out = OrderedJson::object();
  out["mouse"] = p.mouse;
  out["keyboard"] = p.keyboard;
  out["clipboard"] = p.clipboard;
  out["files"] = p.files;
  out["audio"] = p.audio;
  out["tunnels"] = p.tunnels;
  out["lockOnDisconnect"] = p.lock_on_disconnect;
  return out;
}

// The two optional texts are written as null when absent and not left out, so the object has its
// nine names in every case.
OrderedJson serialize_trusted_controller_record(const TrustedControllerRecord& rec) {
  OrderedJson out = OrderedJson::object();
  out["publicKey"] = rec.public_key;
  out["deviceId"] = rec.device_id;
  out["label"] = rec.label;
  out["firstAuthedAt"] = rec.first_authed_at;
  out["lastSeenAt"] = rec.last_seen_at;
  out["autoAccept"] = rec.auto_accept;
  out["permissions"] = serialize_session_permissions(rec.permissions);
  out["macAddress"] = optional_text(rec.mac_address);
  out["lastBroadcastIp"] = optional_text(rec.last_broadcast_ip);
  return out;
}

// Writes ten names in the order in which the reading side declares them, with null for the four
// optional texts when they are absent.
OrderedJson serialize_recent_peer_record(const RecentPeerRecord& rec) {
  OrderedJson out = OrderedJson::object();
  out["deviceId"] = rec.device_id;
  out["alias"] = rec.alias;
  out["publicKey"] = optional_text(rec.public_key);
  out["favorite"] = rec.favorite;
  out["lastConnectedAt"] = rec.last_connected_at;
  out["preferredMode"] = rec.preferred_mode;
  out["notes"] = rec.notes;
  out["rememberedPassword"] = optional_text(rec.remembered_password);
  out["macAddress"] = optional_text(rec.mac_address);
  out["lastBroadcastIp"] = optional_text(rec.last_broadcast_ip);
  return out;
}

// Starting from array() matters for an empty list: it gives [], while a default-constructed value
// would be null, which the reading side refuses as not a sequence.
OrderedJson serialize_trusted_controllers(const std::vector<TrustedControllerRecord>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& rec : records) out.push_back(serialize_trusted_controller_record(rec));
  return out;
}

OrderedJson serialize_recent_peers(const std::vector<RecentPeerRecord>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& rec : records) out.push_back(serialize_recent_peer_record(rec));
  return out;
}

}  // namespace pexolan::vault
