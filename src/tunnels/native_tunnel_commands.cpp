// The two commands that negotiate native peers through the web page: the offering
// side's connect and the signal of the other device (offer, answer or candidate).
#include "tunnels/native_tunnel.h"

#include <nlohmann/json.hpp>

namespace pexolan::tunnels {

namespace asio = boost::asio;

namespace {

bool valid_pair(const NativeTunnelArgs& args) {
  return is_tunnel_id(args.scope) && is_peer_id(args.peer);
}

bool valid_sdp(const std::optional<std::string>& sdp) {
  // A missing or empty description fails as well as an oversized one; the limit counts bytes, so
  // 131072 passes and 131073 does not.
  return sdp && !sdp->empty() && sdp->size() <= kMaxTunnelSdp;
}

// Inserts the negotiated peer; the peer it displaced is closed after the lock.
Result<void> register_peer(const NativeTunnelContext& context, const NativeTunnelArgs& args,
                           const std::shared_ptr<NativeTunnelPeer>& record) {
  // Insertion can refuse a new pair when the registry is full; that error goes back to the caller
  // before anything is displaced.
  auto displaced = context.registry->insert(args.scope, args.peer, record);
  if (!displaced) return displaced.error();
  close_native_tunnel_peer(*displaced);
  return ok();
}

TunnelSignal description_signal(std::string id, std::string kind, std::string sdp) {
  return TunnelSignal{std::move(id), std::move(kind), std::move(sdp), std::nullopt};
}

// Answers an offer with a peer that carries the offering side's id, so later signals with that id
// find it through lookup_id. Registration waits until the answer exists: a failure before that
// leaves the pair's current peer in place.
asio::awaitable<Result<std::optional<TunnelSignal>>> answer_offer(const NativeTunnelContext& context,
                                                                  NativeTunnelArgs args, TunnelSignal signal) {
  if (!valid_sdp(signal.sdp)) co_return fail("Invalid tunnel offer SDP");
  auto made = create_native_tunnel_peer(context, args.scope, args.peer, signal.id, std::move(args.ice_servers),
                                        args.relay_only);
  if (!made) co_return made.error();
  std::shared_ptr<NativeTunnelPeer> record = std::move(*made);
  if (auto set = co_await record->connection->set_remote_offer(*signal.sdp); !set) co_return set.error();
  // Set before the record is registered, so a candidate signal that finds it goes straight to the
  // connection. Nothing on this path drains pending_candidates, so a candidate queued here would
  // stay there.
  record->remote_description_applied.store(true);
  auto answer = co_await record->connection->create_answer();
  if (!answer) co_return answer.error();
  if (auto registered = register_peer(context, args, record); !registered) co_return registered.error();
  co_return description_signal(signal.id, "answer", std::move(*answer));
}

asio::awaitable<Result<std::optional<TunnelSignal>>> apply_answer(const NativeTunnelContext& context,
                                                                  const NativeTunnelArgs& args, TunnelSignal signal) {
  if (!valid_sdp(signal.sdp)) co_return fail("Invalid tunnel answer SDP");
  auto record = context.registry->lookup_id(args.scope, args.peer, signal.id);
  // An answer for an unknown id, or a repeated one after the first was applied, is ignored with
  // null rather than an error. Matching the id keeps a late answer for a replaced peer away from
  // its successor.
  if (!record || record->remote_description_applied.load()) co_return std::nullopt;
  if (auto set = co_await record->connection->set_remote_answer(*signal.sdp); !set) co_return set.error();
  std::vector<IceCandidateInit> pending;
  {
    // The flag changes and the list is emptied under the same lock that apply_candidate holds for
    // its check. A candidate is therefore either in the list before the swap or sees the flag and
    // goes direct; without the shared lock one could be queued after the drain and never applied.
    std::lock_guard lock(record->candidates_mutex);
    record->remote_description_applied.store(true);
    pending.swap(record->pending_candidates);
  }
  // Runs outside the lock on the swapped-out list, in arrival order; a candidate the connection
  // rejects does not stop the others or fail the answer.
  for (const IceCandidateInit& candidate : pending) (void)record->connection->add_remote_candidate(candidate);
  co_return std::nullopt;
}

std::optional<TunnelSignal> apply_candidate(const NativeTunnelContext& context, const NativeTunnelArgs& args,
                                            const TunnelSignal& signal) {
  // A candidate that is absent, empty or too long is dropped quietly: every outcome of this
  // function is null, so the page sees no error from it.
  if (!signal.candidate || signal.candidate->candidate.empty() ||
      signal.candidate->candidate.size() > kMaxTunnelCandidate) {
    return std::nullopt;
  }
  auto record = context.registry->lookup_id(args.scope, args.peer, signal.id);
  if (!record) return std::nullopt;
  {
    std::lock_guard lock(record->candidates_mutex);
    if (!record->remote_description_applied.load()) {
      // Bounds what the other side can make us hold before its answer arrives: with 64 candidates
      // waiting, the next is dropped.
      if (record->pending_candidates.size() < kMaxPendingCandidates) {
        record->pending_candidates.push_back(*signal.candidate);
      }
      return std::nullopt;
    }
  }
  (void)record->connection->add_remote_candidate(*signal.candidate);
  return std::nullopt;
}

}  // namespace

// Returns null when the pair is already connected, the stored offer while one is outstanding, and
// otherwise builds a new peer and its offer. Repeated calls during negotiation thus hand out the
// same id and description instead of replacing the peer that the other side may be answering.
asio::awaitable<Result<std::optional<TunnelSignal>>> connect_native_tunnel_peer(NativeTunnelContext context,
                                                                               NativeTunnelArgs args) {
  if (!valid_pair(args) || args.ice_servers.size() > kMaxNativeTunnelIceServers) {
    co_return fail("Invalid native tunnel peer parameters");
  }
  if (auto found = context.registry->lookup(args.scope, args.peer)) {
    // Both channels must be open; with just one open the pair still counts as negotiating.
    if (found->reliable_open->load() && found->datagram_open->load()) co_return std::nullopt;
    std::optional<std::string> offer;
    {
      std::lock_guard lock(found->offer_mutex);
      offer = found->local_offer;
    }
    // Records made by answer_offer hold no local offer, so unless both their channels are open,
    // control goes on to a fresh peer that displaces them.
    if (offer) co_return description_signal(found->id, "offer", std::move(*offer));
  }
  auto id = new_tunnel_signal_id();
  if (!id) co_return id.error();
  auto made = create_native_tunnel_peer(context, args.scope, args.peer, *id, std::move(args.ice_servers),
                                        args.relay_only);
  if (!made) co_return made.error();
  std::shared_ptr<NativeTunnelPeer> record = std::move(*made);
  auto offer = co_await record->connection->create_offer();
  if (!offer) co_return offer.error();
  {
    std::lock_guard lock(record->offer_mutex);
    // Stored before registration, so another connect that finds this record also finds its offer.
    // It is a copy because the same string is moved into the returned signal below.
    record->local_offer = *offer;
  }
  if (auto registered = register_peer(context, args, record); !registered) co_return registered.error();
  co_return description_signal(std::move(*id), "offer", std::move(*offer));
}

asio::awaitable<Result<std::optional<TunnelSignal>>> signal_native_tunnel_peer(NativeTunnelContext context,
                                                                              NativeTunnelArgs args,
                                                                              TunnelSignal signal) {
  // These checks cover all kinds, so an overlong ICE server list is refused even for an answer or
  // a candidate, which do not use it.
  if (!valid_pair(args) || !is_valid_tunnel_signal_id(signal.id) ||
      args.ice_servers.size() > kMaxNativeTunnelIceServers) {
    co_return fail("Invalid native tunnel signal");
  }
  if (signal.kind == "offer") co_return co_await answer_offer(context, std::move(args), std::move(signal));
  if (signal.kind == "answer") co_return co_await apply_answer(context, args, std::move(signal));
  if (signal.kind == "ice") co_return apply_candidate(context, args, signal);
  co_return fail("Unknown native tunnel signal kind");
}

}  // namespace pexolan::tunnels
