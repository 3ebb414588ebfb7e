// The scope table and the operations every tunnel task calls on it, with the three
// commands that configure, stop and report a scope.
#include "tunnels/port_tunnel.h"

#include "common/encoding.h"
#include "common/token.h"
#include "tunnels/native_tunnel.h"

#include <array>

namespace pexolan::tunnels {

namespace {

// Relays look at their time limits when a tick comes, so a limit can be noticed up to about this
// much late.
constexpr auto kTickPeriod = std::chrono::seconds(2);

// Counts over all scopes, because kMaxSessions bounds the whole table and not one scope. The
// caller holds the table lock.
std::size_t session_count(const std::map<std::string, TunnelScope>& scopes) {
  std::size_t total = 0;
  for (const auto& [name, scope] : scopes) total += scope.sessions.size();
  return total;
}

// The generation follows the same rule as an id, and the name length is counted in bytes.
bool export_is_valid(const Export& e) {
  return is_tunnel_id(e.id) && is_tunnel_id(e.generation) && e.port != 0 &&
         (e.protocol == "tcp" || e.protocol == "udp") && !e.name.empty() && e.name.size() <= kMaxExportName;
}

// The pointer leads into the map, so it may be used just while the table lock is held and the
// scope is not erased.
TunnelScope* find_scope(std::map<std::string, TunnelScope>& scopes, std::string_view scope) {
  auto found = scopes.find(std::string(scope));
  return found == scopes.end() ? nullptr : &found->second;
}

using Heard = win::MonotonicClock::time_point;

// One peer's hold on the table: its sessions and the longest silent of them.
struct Holding {
  std::size_t sessions = 0;
  TunnelScope* scope = nullptr;
  // Points at a key inside the session map, so it is good until that session is erased; Eviction
  // carries a copy instead.
  const SessionKey* quietest = nullptr;
  Heard heard{};
};

struct Eviction {
  TunnelScope* scope = nullptr;
  SessionKey key;
};

// With the table full: the session that makes room for one more of (scope, peer), or
// nothing when that peer holds its share already. The share is kMaxSessions over the
// peers holding sessions, the newcomer counted; a newcomer below it leaves some other
// peer above it, and the one holding the most (the one silent longest among equals)
// loses its longest-silent session.
std::optional<Eviction> session_to_evict(std::map<std::string, TunnelScope>& scopes, std::string_view scope,
                                         std::string_view peer) {
  // Holders are (scope, peer) pairs, so one peer in two scopes counts as two. The views refer to
  // strings in the table, which stays locked and unchanged during the call.
  std::map<std::pair<std::string_view, std::string_view>, Holding> holdings;
  for (auto& [name, entry] : scopes) {
    for (const auto& [key, session] : entry.sessions) {
      Holding& holding = holdings[{name, key.first}];
      ++holding.sessions;
      holding.scope = &entry;
      // The null check lets the first session in; after that the strict comparison keeps the
      // earlier key when two were heard at the same moment.
      if (holding.quietest == nullptr || session.heard < holding.heard) {
        holding.quietest = &key;
        holding.heard = session.heard;
      }
    }
  }
  const auto own = holdings.find({scope, peer});
  const std::size_t holders = holdings.size() + (own == holdings.end() ? 1 : 0);
  // The divisor is at least 1, since a newcomer without sessions is added to the count. Were there
  // 100 places, held 60, 30 and 10, a new peer would make four holders and a share of 25; it holds
  // 0, and the peer with 60 loses a session.
  const std::size_t share = kMaxSessions / holders;  // none once more peers hold sessions than there are places
  // A share of 0 refuses here too, as 0 >= 0.
  if ((own == holdings.end() ? 0 : own->second.sessions) >= share) return std::nullopt;
  const Holding* most = nullptr;
  for (auto it = holdings.begin(); it != holdings.end(); ++it) {
    // The asking peer never loses a session to its own registration.
    if (it == own) continue;
    const Holding& h = it->second;
    if (most == nullptr || h.sessions > most->sessions || (h.sessions == most->sessions && h.heard < most->heard)) {
      most = &h;
    }
  }
  // A peer at or below the share is left alone.
  if (most == nullptr || most->sessions <= share) return std::nullopt;
  return Eviction{most->scope, *most->quietest};
}

}  // namespace

TunnelState::TunnelState()
    : table(std::make_shared<ScopeTable>()),
      clock(std::make_shared<win::SystemClock>()),
      tick(std::make_shared<PeriodicTick>(std::chrono::duration_cast<std::chrono::milliseconds>(kTickPeriod))) {}

// Does its checks, any eviction and the insertion under one hold of the lock, so no other task
// sees a state in between. The table keeps the sending ends of the queue and the stop signal; the
// caller gets the receiving ends for its relay.
Result<SessionEnds> register_tunnel_connection(TunnelState& state, std::string_view scope, std::string_view peer,
                                               std::string_view session, std::string_view tunnel,
                                               std::string_view generation, bool local, QueueLimits limits) {
  const Heard now = state.clock->now();
  // Declared before the guard because locals are destroyed in reverse order: the guard goes first,
  // then the session.
  std::optional<TunnelSession> evicted;  // released after the lock
  auto guard = state.table->lock();
  if (!guard) return fail(kPoisoned);
  auto& scopes = **guard;
  // A full table answers with its limit whatever else is wrong with the registration.
  const bool full = session_count(scopes) >= kMaxSessions;
  auto refuse = [full](const char* text) { return fail(full ? "Tunnel connection limit reached" : text); };
  TunnelScope* entry = find_scope(scopes, scope);
  if (entry == nullptr) return refuse("Tunnel is closed");
  SessionKey key{std::string(peer), std::string(session)};
  // The peer must be in the configured set, and a session id may be in use once per peer within a
  // scope.
  if (!entry->peers.contains(key.first) || entry->sessions.contains(key)) {
    return refuse("Peer unavailable or duplicate connection");
  }
  // For a local session the tunnel is the id of a forward on this side. For one opened by the peer
  // it is an export id, and the generation must match too, so an export that was replaced under
  // the same id is refused.
  if (local) {
    if (!entry->forwards.contains(std::string(tunnel))) return refuse("Forward is closed");
  } else {
    auto found = entry->exports.find(std::string(tunnel));
    if (found == entry->exports.end() || found->second.generation != generation) return refuse("Tunnel is disabled");
  }
  // Reached after the other checks have passed, so a registration that would be refused anyway
  // costs nobody a session.
  if (full) {
    auto eviction = session_to_evict(scopes, scope, peer);
    if (!eviction) return fail("Tunnel connection limit reached");
    // The lookup succeeds: the key was copied from this table under the same lock.
    auto found = eviction->scope->sessions.find(eviction->key);
    // The stop is raised before the entry is moved out. The evicted relay winds down later, but
    // its place is free at once.
    found->second.stop.raise();
    evicted.emplace(std::move(found->second));
    eviction->scope->sessions.erase(found);
  }
  auto [queue_tx, queue_rx] = session_queue(limits);
  auto [stop_tx, stop_rx] = stop_signal();
  entry->sessions.emplace(std::move(key), TunnelSession{std::string(tunnel), std::string(generation),
                                                        std::move(queue_tx), std::move(stop_tx), local, now});
  // Clears any close remembered for this id. Otherwise an earlier session's close could suppress
  // the one this new session has to send. The mutex of the closed list is taken inside the table
  // lock, and its methods never take the table lock in return.
  state.closed->forget(scope, peer, session);
  return SessionEnds{std::move(queue_rx), std::move(stop_rx)};
}

Result<void> deliver_session_message(TunnelState& state, std::string_view scope, std::string_view peer,
                                     std::string_view session, SessionMessage message) {
  // Read before the message is moved into the queue.
  const bool peer_datagram = message.kind == SessionMessage::Kind::Data && message.datagram;
  const Heard now = state.clock->now();
  auto guard = state.table->lock();
  if (!guard) return fail(kPoisoned);
  TunnelScope* entry = find_scope(**guard, scope);
  if (entry == nullptr) return fail("Tunnel is closed");
  if (!entry->peers.contains(std::string(peer))) return fail("Peer unavailable");
  auto found = entry->sessions.find(SessionKey{std::string(peer), std::string(session)});
  if (found == entry->sessions.end()) return fail("Connection is closed");
  // Updated even when the queue then turns out full, since the peer was heard either way.
  // session_to_evict compares this time, so sessions still receiving messages are the last to go.
  found->second.heard = now;
  switch (found->second.queue.put(std::move(message))) {
    case PutResult::Queued:
      return ok();
    case PutResult::Full:
      // A full queue drops a peer's datagram and reports success, as datagrams may be lost. Stream
      // data has to fail instead: the relay accepts consecutive sequence numbers and a silent gap
      // would end the session later. A LocalDatagram fails here as well, because its kind is not
      // Data.
      if (peer_datagram) return ok();
      return fail("Tunnel queue is full");
    case PutResult::Closed:
      return fail("Tunnel queue is full");
  }
  return fail("Tunnel queue is full");
}

// Does nothing when the scope or session is already gone, so a relay may call it after being
// evicted or stopped. The traffic counters stay.
void close_tunnel_session(TunnelState& state, std::string_view scope, std::string_view peer, std::string_view session) {
  std::optional<TunnelSession> removed;  // released after the lock
  auto guard = state.table->lock();
  if (!guard) return;
  TunnelScope* entry = find_scope(**guard, scope);
  if (entry == nullptr) return;
  auto found = entry->sessions.find(SessionKey{std::string(peer), std::string(session)});
  if (found == entry->sessions.end()) return;
  found->second.stop.raise();
  removed.emplace(std::move(found->second));
  entry->sessions.erase(found);
}

std::size_t count_peer_sessions(TunnelState& state, std::string_view scope, std::string_view peer) {
  auto guard = state.table->lock();
  if (!guard) return 0;
  const TunnelScope* entry = find_scope(**guard, scope);
  if (entry == nullptr) return 0;
  std::size_t count = 0;
  // Keys sort by peer, then session, and the empty session id sorts before the others, so a peer's
  // sessions form one run. With (a,1), (b,1), (b,2), (c,1) and peer b, the walk starts at (b,1),
  // ends at (c,1) and counts 2.
  for (auto it = entry->sessions.lower_bound(SessionKey{std::string(peer), std::string()});
       it != entry->sessions.end() && it->first.first == peer; ++it) {
    ++count;
  }
  return count;
}

// Adds the same amounts to the tunnel's total and to the peer's part of it under one lock. Entries
// appear with the first traffic; an unknown scope is ignored.
void record_tunnel_traffic(TunnelState& state, std::string_view scope, std::string_view tunnel, std::string_view peer,
                           std::uint64_t sent, std::uint64_t received) {
  auto guard = state.table->lock();
  if (!guard) return;
  TunnelScope* entry = find_scope(**guard, scope);
  if (entry == nullptr) return;
  CountersRecord& counters = entry->counters[std::string(tunnel)];
  counters.sent = saturating_add(counters.sent, sent);
  counters.received = saturating_add(counters.received, received);
  TunnelPeerCounters& by_peer = counters.peers[std::string(peer)];
  by_peer.sent = saturating_add(by_peer.sent, sent);
  by_peer.received = saturating_add(by_peer.received, received);
}

// The names are copied into the event, so the sink does not depend on the caller's views. The
// returned carrier tells a relay which send window applies.
Result<Carrier> send_tunnel_packet(const PacketSink& sink, std::string_view scope, std::string_view peer, Packet packet) {
  return sink(PortTunnelEvent{std::string(scope), std::string(peer), std::move(packet)});
}

Result<void> send_session_close(TunnelState& state, const PacketSink& sink, std::string_view scope,
                                std::string_view peer, std::string_view session) {
  // Recorded before the send, so of two tasks closing the same session at once one sends and the
  // other returns ok.
  if (!state.closed->remember(scope, peer, session, state.clock->now())) return ok();
  if (auto sent = send_tunnel_packet(sink, scope, peer, Packet::close(std::string(session))); !sent) return sent.error();
  return ok();
}

// Returns true when a close should be sent now. keys_ finds an entry and order_ lists the same
// keys from the longest unsent to the latest; the two must change together, under the mutex.
bool ClosedSessions::remember(std::string_view scope, std::string_view peer, std::string_view session,
                              TimePoint now) {
  Key key{std::string(scope), std::string(peer), std::string(session)};
  std::lock_guard lock(mutex_);
  if (auto found = keys_.find(key); found != keys_.end()) {
    // A suppressed repeat leaves the time alone, so steady repeats still let one close through per
    // interval.
    if (now - found->second.sent < kCloseRepeatInterval) return false;
    found->second.sent = now;
    // Moves the node to the back without invalidating iterators, so the stored place stays right.
    order_.splice(order_.end(), order_, found->second.place);
    return true;
  }
  // With no room nothing is remembered and each close is sent. Going on would take the front of an
  // empty list.
  if (room_ == 0) return true;
  if (keys_.size() >= room_) {
    // The map entry goes first, because its key is read from the list node that is popped next.
    keys_.erase(order_.front());
    order_.pop_front();
  }
  // The list takes a copy before the key is moved into the map, and the stored place is the node
  // just added.
  order_.push_back(key);
  keys_.emplace(std::move(key), Closed{std::prev(order_.end()), now});
  return true;
}

void ClosedSessions::forget(std::string_view scope, std::string_view peer, std::string_view session) {
  const Key key{std::string(scope), std::string(peer), std::string(session)};
  std::lock_guard lock(mutex_);
  auto found = keys_.find(key);
  if (found == keys_.end()) return;
  // The list node goes first, as its iterator lives in the map entry.
  order_.erase(found->second.place);
  keys_.erase(found);
}

std::size_t ClosedSessions::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

// Passes the candidate through when both fields match; null in gives null out.
const Export* export_matches(const Export* candidate, std::string_view generation, std::string_view protocol) {
  if (candidate == nullptr) return nullptr;
  return candidate->generation == generation && candidate->protocol == protocol ? candidate : nullptr;
}

Result<std::string> new_forward_id() {
  // 16 bytes written as hex make 32 digits, a length is_tunnel_id accepts.
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = fill_random(bytes); !r) return r.error();
  return hex_lower(bytes);
}

// Takes away the forward, its counters and the local sessions that ran through it. A missing
// forward does not end the call, so leftover counters and sessions under the id still go.
void remove_tunnel_forward(TunnelState& state, std::string_view scope, std::string_view id) {
  std::optional<ForwardEntry> forward;  // released after the lock
  std::vector<TunnelSession> sessions;
  auto guard = state.table->lock();
  if (!guard) return;
  TunnelScope* entry = find_scope(**guard, scope);
  if (entry == nullptr) return;
  if (auto found = entry->forwards.find(std::string(id)); found != entry->forwards.end()) {
    found->second.stop.raise();
    forward.emplace(std::move(found->second));
    entry->forwards.erase(found);
  }
  entry->counters.erase(std::string(id));
  for (auto it = entry->sessions.begin(); it != entry->sessions.end();) {
    // Sessions opened by the peer name an export in this field, so they stay even if the ids are
    // equal.
    if (it->second.local && it->second.tunnel == id) {
      it->second.stop.raise();
      sessions.push_back(std::move(it->second));
      it = entry->sessions.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops the flows whose session is no longer in the table. The lock is taken anew for each flow,
// so other tasks can get in between; a lock that cannot be had counts as a dead flow.
void prune_udp_flows(TunnelState& state, std::string_view scope, std::string_view peer, UdpFlows& flows) {
  for (auto it = flows.begin(); it != flows.end();) {
    bool alive = false;
    if (auto guard = state.table->lock()) {
      if (TunnelScope* entry = find_scope(**guard, scope)) {
        alive = entry->sessions.contains(SessionKey{std::string(peer), it->second});
      }
    }
    it = alive ? std::next(it) : flows.erase(it);
  }
}

// Checks the whole input before taking the lock, so an invalid configuration changes nothing.
// Sessions and forwards that still fit the new peers and exports run on undisturbed; the others
// are stopped and removed.
Result<void> configure_port_tunnels(TunnelState& state, std::string_view scope, const std::vector<Export>& exports,
                                    const std::vector<std::string>& peers) {
  const Error invalid = fail("Invalid tunnel configuration");
  if (!is_tunnel_id(scope) || exports.size() > kMaxExports || peers.size() > kMaxPeers) return invalid;
  for (const std::string& peer : peers) {
    if (!is_peer_id(peer)) return invalid;
  }
  for (const Export& e : exports) {
    if (!export_is_valid(e)) return invalid;
  }
  std::map<std::string, Export> export_map;
  // Of two exports with the same id the later one wins. Repeated peers collapse below, though the
  // limits above counted them.
  for (const Export& e : exports) export_map.insert_or_assign(e.id, e);
  std::set<std::string> peer_set(peers.begin(), peers.end());

  std::vector<TunnelSession> dropped_sessions;  // released after the lock
  std::vector<ForwardEntry> dropped_forwards;
  auto guard = state.table->lock();
  if (!guard) return fail(kPoisoned);
  auto& scopes = **guard;
  auto found = scopes.find(std::string(scope));
  if (found == scopes.end()) {
    // Applies to new scopes; one already in the table can be configured again even when the table
    // is full.
    if (scopes.size() >= kMaxScopes) return fail("Tunnel scope limit reached");
    found = scopes.emplace(std::string(scope), TunnelScope{}).first;
  }
  TunnelScope& entry = found->second;
  // Copied, not moved, because the loops and the native tunnel call below still read peer_set.
  entry.peers = peer_set;
  for (auto it = entry.sessions.begin(); it != entry.sessions.end();) {
    bool keep = peer_set.contains(it->first.first);
    // A session opened by the peer also needs its export with an unchanged generation: when an
    // export goes from generation A to B, its sessions from A end here. A local session is judged
    // by its peer.
    if (keep && !it->second.local) {
      auto e = export_map.find(it->second.tunnel);
      keep = e != export_map.end() && e->second.generation == it->second.generation;
    }
    if (keep) {
      ++it;
      continue;
    }
    it->second.stop.raise();
    dropped_sessions.push_back(std::move(it->second));
    it = entry.sessions.erase(it);
  }
  for (auto it = entry.forwards.begin(); it != entry.forwards.end();) {
    if (peer_set.contains(it->second.forward.peer)) {
      ++it;
      continue;
    }
    it->second.stop.raise();
    dropped_forwards.push_back(std::move(it->second));
    it = entry.forwards.erase(it);
  }
  // Moved in last, since the session loop looks exports up in export_map.
  entry.exports = std::move(export_map);
  // Runs with the table lock still held, unlike the native call in stop_port_tunnels, which comes
  // before the lock.
  retain_allowed_native_tunnel_peers(scope, peer_set);
  return ok();
}

// Closes the scope's native peers even when the table has no such scope, then signals its sessions
// and forwards and removes the entry with its counters and exports.
void stop_port_tunnels(TunnelState& state, std::string_view scope) {
  close_scope_native_tunnel_peers(scope);
  std::optional<TunnelScope> removed;  // released after the lock
  auto guard = state.table->lock();
  if (!guard) return;
  auto& scopes = **guard;
  auto found = scopes.find(std::string(scope));
  if (found == scopes.end()) return;
  for (auto& [key, session] : found->second.sessions) session.stop.raise();
  for (auto& [id, forward] : found->second.forwards) forward.stop.raise();
  removed.emplace(std::move(found->second));
  scopes.erase(found);
}

// An unknown scope gives an empty status and not an error. Sessions are counted from the table at
// this moment and are not part of the stored counters.
Result<TunnelStatus> get_port_tunnel_status(TunnelState& state, std::string_view scope) {
  TunnelStatus status;
  auto guard = state.table->lock();
  if (!guard) return fail(kPoisoned);
  TunnelScope* entry = find_scope(**guard, scope);
  if (entry == nullptr) return status;
  for (const auto& [key, c] : entry->counters) {
    TunnelCounters& copy = status.counters[key];
    copy.sent = c.sent;
    copy.received = c.received;
    copy.peers = c.peers;
  }
  // Creates an entry for a tunnel that has sessions but no traffic yet, so it shows with 0 bytes.
  for (const auto& [key, session] : entry->sessions) ++status.counters[session.tunnel].sessions;
  for (const auto& [id, forward] : entry->forwards) status.forwards.push_back(forward.forward);
  return status;
}

void disconnect_port_tunnel(TunnelState& state, std::string_view scope, std::string_view id) {
  remove_tunnel_forward(state, scope, id);
}

}  // namespace pexolan::tunnels
