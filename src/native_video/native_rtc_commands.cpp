// The route commands: answer, remote candidate, figures, bitrate, close.
#include "native_video/native_rtc.h"

#include <nlohmann/json.hpp>

namespace pexolan::native_video {

// Carries out a client's requests on a native video route: remote answer, ICE candidate, bitrate
// limit, figures and closing. The limits on size or bitrate are checked first; then the route is
// looked up in the table by id and token, and a failed lookup's error goes back to the caller. The
// close command leaves the lookup to the table. The bitrate command shares the route's atomic
// budget and cap with the RTCP loop, and the figures command reads the counters the frame sender
// fills.
Result<IceCandidateInit> read_ice_candidate(const JsonNode& node) {
  IceCandidateInit out;
  std::optional<std::string> candidate;
  RecordReader reader(node, "RTCIceCandidateInit");
  reader.optional("candidate", candidate)
      .optional("sdpMid", out.sdp_mid)
      .optional("sdpMLineIndex", out.sdp_mline_index)
      .optional("usernameFragment", out.username_fragment);
  if (auto r = reader.finish(); !r) return r.error();
  // A record without a candidate gives an empty string here; the other members stay optional.
  out.candidate = candidate.value_or("");
  return out;
}

asio::awaitable<Result<void>> answer_native_video(NativeRouteTable& table, std::string id, std::string token,
                                                  std::string sdp) {
  // Tested before the lookup, so an oversized answer is refused whatever the id and token are.
  // Exactly kMaxAnswerBytes still passes.
  if (sdp.size() > kMaxAnswerBytes) co_return fail("Answer too large");
  auto route = co_await table.lookup_native_route(std::move(id), std::move(token));
  if (!route) co_return route.error();
  co_return co_await (*route)->peer_connection->set_remote_answer(std::move(sdp));
}

asio::awaitable<Result<void>> add_native_video_ice(NativeRouteTable& table, std::string id, std::string token,
                                                   IceCandidateInit candidate) {
  if (candidate.candidate.size() > kMaxCandidateBytes) co_return fail("Candidate too large");
  auto route = co_await table.lookup_native_route(std::move(id), std::move(token));
  if (!route) co_return route.error();
  // With one bundled transport every candidate belongs to the first media line.
  std::optional<unsigned> mline;
  // A missing index stays nullopt instead of turning into 0, so the peer connection can tell the
  // two apart.
  if (candidate.sdp_mline_index) mline = *candidate.sdp_mline_index;
  auto added = (*route)->peer_connection->add_remote_candidate(candidate.candidate, mline);
  // Only refusals by the peer connection count as candidate errors. Oversized candidates and
  // failed lookups have returned before this point.
  if (!added) {
    (*route)->candidate_errors.fetch_add(1);
    co_return added.error();
  }
  (*route)->applied_candidates.fetch_add(1);
  co_return ok();
}

asio::awaitable<Result<Json>> get_native_video_stats(NativeRouteTable& table, std::string id, std::string token) {
  auto found = co_await table.lookup_native_route(std::move(id), std::move(token));
  if (!found) co_return found.error();
  const NativeRoute& route = **found;
  Json stats = Json::object();
  stats["state"] = std::string(rtc::connection_state_name(route.peer_connection->connection_state()));
  stats["frames"] = route.frames.load();
  stats["bytes"] = route.bytes.load();
  stats["keyframes"] = route.keyframes.load();
  stats["gaps"] = route.gaps.load();
  // A route may have no encoder bitrate attached; it then reports 0. Each figure is loaded on its
  // own, so together they are not one consistent snapshot.
  stats["encoderBitrate"] = route.encoder_bitrate ? route.encoder_bitrate->load() : 0u;
  stats["budget"] = route.budget.load();
  stats["cap"] = route.cap.load();
  stats["routeCount"] = co_await table.route_count();
  co_return stats;
}

asio::awaitable<Result<void>> set_native_video_bitrate(NativeRouteTable& table, std::string id, std::string token,
                                                       std::uint32_t bitrate) {
  if (bitrate < kMinBitrate || bitrate > kMaxBitrate) co_return fail("Invalid bitrate");
  auto found = co_await table.lookup_native_route(std::move(id), std::move(token));
  if (!found) co_return found.error();
  NativeRoute& route = **found;
  // The budget is the ceiling that apply_receiver_report clamps to, so a report handled after this
  // store cannot lift the cap above the new value.
  route.budget.store(bitrate);
  std::uint32_t cap = route.cap.load();
  // Only lowers the cap: a higher one falls to the bitrate, a lower one stays as it is. A failed
  // exchange reloads cap with the current value, and the condition is then tested again.
  while (cap > bitrate && !route.cap.compare_exchange_weak(cap, bitrate)) {
  }
  co_await table.rebalance_session_bitrate(route.session_id, route.feedback_token);
  co_return ok();
}

asio::awaitable<Result<void>> close_native_video(NativeRouteTable& table, std::string id, std::string token) {
  co_return co_await table.close_native_route(std::move(id), std::move(token));
}

}  // namespace pexolan::native_video
