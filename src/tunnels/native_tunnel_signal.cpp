/*
 * Converts signalling records between JSON and the structs the native peers use. Reading goes from
 * text to a node to a TunnelSignal, with the nested candidate read by its own reader; writing
 * nests the same way, from the event down to the candidate. Errors from parsing or reading are
 * returned to the caller.
 */
#include "tunnels/native_tunnel_signal.h"

#include <nlohmann/json.hpp>

namespace pexolan::tunnels {

namespace {

Result<IceCandidateInit> read_candidate(const JsonNode& node) {
  IceCandidateInit out;
  RecordOptions options;
  options.accept_array = true;
  RecordReader reader(node, "RTCIceCandidateInit", options);
  reader.required("candidate", out.candidate)
      .optional("sdpMid", out.sdp_mid)
      .optional("sdpMLineIndex", out.sdp_mline_index)
      .optional("usernameFragment", out.username_fragment);
  // Problems with the members above are only reported here, so `out` must not be used before this
  // check.
  if (auto finished = reader.finish(); !finished) return finished.error();
  return out;
}

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

Result<TunnelSignal> read_tunnel_signal(const JsonNode& node) {
  TunnelSignal out;
  RecordOptions options;
  options.accept_array = true;
  RecordReader reader(node, "TunnelSignal", options);
  // These calls stand in the order of the array form, id, kind, sdp, candidate; keep the two in
  // step.
  reader.required("id", out.id)
      .required("kind", out.kind)
      .optional("sdp", out.sdp)
      .optional_with("candidate", [&out](const JsonNode& value) -> Result<void> {
        auto candidate = read_candidate(value);
        if (!candidate) return candidate.error();
        // Assigned only after a complete read, so a bad candidate fails the whole signal and never
        // leaves a half-filled one.
        out.candidate = std::move(*candidate);
        return ok();
      });
  if (auto finished = reader.finish(); !finished) return finished.error();
  return out;
}

Result<TunnelSignal> read_tunnel_signal_json(std::string_view text) {
  auto node = parse_json_document(text);
  if (!node) return node.error();
  return read_tunnel_signal(*node);
}

// Unlike in a signal, missing members are written as null: sdp_mid "0", index 0 and no fragment
// give "sdpMid":"0", "sdpMLineIndex":0, "usernameFragment":null.
OrderedJson write_ice_candidate_init(const IceCandidateInit& candidate) {
  OrderedJson out = OrderedJson::object();
  out["candidate"] = candidate.candidate;
  out["sdpMid"] = or_null(candidate.sdp_mid);
  out["sdpMLineIndex"] = or_null(candidate.sdp_mline_index);
  out["usernameFragment"] = or_null(candidate.username_fragment);
  return out;
}

OrderedJson write_tunnel_signal(const TunnelSignal& signal) {
  OrderedJson out = OrderedJson::object();
  out["id"] = signal.id;
  out["kind"] = signal.kind;
  if (signal.sdp) out["sdp"] = *signal.sdp;
  if (signal.candidate) out["candidate"] = write_ice_candidate_init(*signal.candidate);
  return out;
}

OrderedJson write_native_tunnel_event(const NativeTunnelEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["scope"] = event.scope;
  out["peer"] = event.peer;
  out["signal"] = write_tunnel_signal(event.signal);
  return out;
}

}  // namespace pexolan::tunnels
