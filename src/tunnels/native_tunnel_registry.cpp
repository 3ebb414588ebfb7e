// The peer record's queues, the registry of native peers, the sender that tries them
// first for every outgoing packet, and closing peers singly or in bulk.
#include "tunnels/native_tunnel.h"

#include <nlohmann/json.hpp>
#include "tunnels/native_tunnel_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace pexolan::tunnels {

namespace asio = boost::asio;

// Owning end of a writer's queue: when the sender goes, the queue closes, and the writer coroutine
// ends once it has taken what is still queued.
FrameSender::FrameSender(std::shared_ptr<native_detail::BoundedQueue<Frame>> queue) : queue_(std::move(queue)) {}
// The old queue is closed before it is let go, or its writer would wait on with nobody left to
// feed it. The moved-from sender holds no queue, so its destructor closes nothing. The self check
// matters because the queue would otherwise be closed while still in use.
FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
FrameSender::~FrameSender() {
  if (queue_) queue_->close();
}
// False when there is no queue yet, when it is full, or when it is closed; the frame is released
// in each case.
bool FrameSender::try_put(Frame frame) { return queue_ && queue_->try_put(std::move(frame)); }

IntakeCloser::IntakeCloser(std::shared_ptr<native_detail::BoundedQueue<Packet>> queue) : queue_(std::move(queue)) {}
IntakeCloser& IntakeCloser::operator=(IntakeCloser&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
IntakeCloser::~IntakeCloser() { close(); }
// May run more than once, from close_native_tunnel_peer and again from the destructor: the queue
// pointer stays and a closed queue ignores a second close. Packets already queued are still handed
// to the intake task.
void IntakeCloser::close() {
  if (queue_) queue_->close();
}

// The returned pointer shares ownership, so a record stays usable after the lock is released even
// if another thread removes it from the table meanwhile.
std::shared_ptr<NativeTunnelPeer> NativeTunnelRegistry::lookup(std::string_view scope, std::string_view peer) const {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(PeerKey(scope, peer));
  return found == peers_.end() ? nullptr : found->second;
}

std::shared_ptr<NativeTunnelPeer> NativeTunnelRegistry::lookup_id(std::string_view scope, std::string_view peer,
                                                                  std::string_view id) const {
  auto found = lookup(scope, peer);
  // A different id means the entry belongs to another connection with the same peer, so a signal
  // meant for an earlier one finds nothing.
  return found && found->id == id ? found : nullptr;
}

// Gives back the record it displaced, or null when the key was new. A displaced record comes back
// still open, so closing it falls to the caller.
Result<std::shared_ptr<NativeTunnelPeer>> NativeTunnelRegistry::insert(const std::string& scope,
                                                                       const std::string& peer,
                                                                       std::shared_ptr<NativeTunnelPeer> record) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(PeerKey(scope, peer));
  if (found == peers_.end()) {
    // The limit counts only new keys; replacing an existing peer works even when the table is
    // full. A refused record is closed here, as the caller has handed it over.
    if (peers_.size() >= kMaxNativeTunnelPeers) {
      close_native_tunnel_peer(record);  // takes no registry lock
      return fail("Native tunnel peer limit reached");
    }
    peers_.emplace(PeerKey(scope, peer), std::move(record));
    return std::shared_ptr<NativeTunnelPeer>();
  }
  return std::exchange(found->second, std::move(record));
}

std::shared_ptr<NativeTunnelPeer> NativeTunnelRegistry::remove_if_id(std::string_view scope, std::string_view peer,
                                                                     std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(PeerKey(scope, peer));
  // The id is compared under the same lock as the erase. If "a1" was replaced by "a2" for the same
  // scope and peer, a late Failed state from "a1" finds "a2" and leaves it in place.
  if (found == peers_.end() || found->second->id != id) return nullptr;
  auto removed = std::move(found->second);
  peers_.erase(found);
  return removed;
}

// Only takes the records out; callers close them after the lock is released.
std::vector<std::shared_ptr<NativeTunnelPeer>> NativeTunnelRegistry::take_scope(std::string_view scope,
                                                                                const std::set<std::string>* allowed) {
  std::vector<std::shared_ptr<NativeTunnelPeer>> out;
  std::lock_guard lock(mutex_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    // Entries of other scopes stay. Within the scope a null or empty `allowed` keeps nobody: with
    // peers a and b, {a} takes out b, while {} takes out both.
    const bool kept = it->first.first != scope || (allowed && !allowed->empty() && allowed->contains(it->first.second));
    if (kept) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second));
    it = peers_.erase(it);
  }
  return out;
}

std::size_t NativeTunnelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

const std::shared_ptr<NativeTunnelRegistry>& shared_native_tunnel_registry() {
  // Lives until the process ends, like the other process-wide states.
  static const auto* registry = new std::shared_ptr<NativeTunnelRegistry>(std::make_shared<NativeTunnelRegistry>());
  return *registry;
}

NativeTunnelRegistry& native_tunnel_registry() { return *shared_native_tunnel_registry(); }

// False means the packet was not accepted here and the caller may use another carrier; true means
// accepted for sending, not delivered.
bool send_via_native_tunnel(NativeTunnelRegistry& registry, std::string_view scope, std::string_view peer,
                            const Packet& packet) {
  auto record = registry.lookup(scope, peer);
  // The reliable channel's flag gates datagrams too, so nothing goes this way until that channel
  // has opened.
  if (!record || !record->reliable_open->load()) return false;
  auto frame = encode_tunnel_frame(packet);
  if (!frame) return false;
  if (frame->channel == FrameChannel::Datagram) {
    if (!record->datagram_open->load()) return false;
    // A message the far side cannot take would end the writer for the peer's life;
    // a datagram needs no order, so the slower carriers take it.
    if (frame->bytes->size() > record->max_message->load()) return false;
    (void)record->datagram_queue.try_put(std::move(frame->bytes));
    // Also reached when the datagram queue was full: the packet is dropped, as datagrams may be,
    // and is not offered to another carrier.
    return true;
  }
  // A full reliable queue reports false instead of losing the packet, so deliver_tunnel_packet
  // turns to the page.
  return record->reliable_queue.try_put(std::move(frame->bytes));
}

bool send_via_native_tunnel(std::string_view scope, std::string_view peer, const Packet& packet) {
  return send_via_native_tunnel(native_tunnel_registry(), scope, peer, packet);
}

namespace {
bool inside_runtime(const asio::any_io_executor& executor) {
  if (!executor) return false;
  // The target is null when the executor wraps something other than a plain io_context executor,
  // such as a strand; that counts as outside the runtime.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}
}  // namespace

void close_native_tunnel_peer(const std::shared_ptr<NativeTunnelPeer>& record) {
  if (!record) return;
  // The flags go first, so that new sends are refused before the slower shutdown starts.
  record->reliable_open->store(false);
  record->datagram_open->store(false);
  // A reliable handler waiting for room must not hold the stack's thread while the
  // connection shuts down.
  record->intake.close();
  // From a thread outside the runtime the work ends here: the flags are down and the intake is
  // closed, but no close of the connection is started.
  if (!inside_runtime(record->executor) || !record->connection) return;
  asio::co_spawn(
      record->executor,
      [](std::shared_ptr<NativeTunnelPeer> kept) -> asio::awaitable<void> {
        (void)co_await kept->connection->close();
      }(record),
      asio::detached);
}

void close_scope_native_tunnel_peers(NativeTunnelRegistry& registry, std::string_view scope) {
  for (auto& record : registry.take_scope(scope, nullptr)) close_native_tunnel_peer(record);
}

void close_scope_native_tunnel_peers(std::string_view scope) {
  close_scope_native_tunnel_peers(native_tunnel_registry(), scope);
}

void retain_allowed_native_tunnel_peers(NativeTunnelRegistry& registry, std::string_view scope,
                                        const std::set<std::string>& allowed) {
  // An empty `allowed` closes every peer of the scope, as take_scope keeps nobody then.
  for (auto& record : registry.take_scope(scope, &allowed)) close_native_tunnel_peer(record);
}

void retain_allowed_native_tunnel_peers(std::string_view scope, const std::set<std::string>& allowed) {
  retain_allowed_native_tunnel_peers(native_tunnel_registry(), scope, allowed);
}

}  // namespace pexolan::tunnels
