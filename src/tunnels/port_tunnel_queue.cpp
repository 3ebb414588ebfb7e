/*
 * Links one sending and one receiving handle through shared state under a mutex, once as a bounded
 * message queue and once as a stop flag with a version. Each change is made under the lock, and a
 * copy of the receiver's waker is called after unlocking. Dropping or reassigning a handle marks
 * its side gone: a lost sender wakes the receiver, a lost receiver makes later puts and raises do
 * nothing.
 */
#include "tunnels/port_tunnel_queue.h"

namespace pexolan::tunnels {

namespace queue_detail {

// Must see a message with its bytes still in place, so that removal subtracts exactly what
// insertion added.
void QueueState::count(const SessionMessage& m, bool add) {
  auto adjust = [add](std::size_t& counter, std::size_t by) { counter = add ? counter + by : counter - by; };
  switch (m.kind) {
    case SessionMessage::Kind::Data:
      adjust(data_messages, 1);
      adjust(data_bytes, m.bytes.size());
      break;
    case SessionMessage::Kind::Ack:
      adjust(acks, 1);
      break;
    case SessionMessage::Kind::Ready:
    case SessionMessage::Kind::LocalDatagram:
    case SessionMessage::Kind::End:
      adjust(control, 1);
      break;
  }
}

bool QueueState::has_room(const SessionMessage& m) const {
  if (items.size() >= limits.messages) return false;
  switch (m.kind) {
    case SessionMessage::Kind::Data:
      // The subtraction cannot wrap, since only data that fits the remaining bytes is ever
      // admitted. With stream limits, 512 waiting data messages refuse the 513th, yet an Ack still
      // enters.
      return data_messages < limits.data_messages && m.bytes.size() <= limits.data_bytes - data_bytes;
    case SessionMessage::Kind::Ack:
      return acks < limits.acks;
    case SessionMessage::Kind::Ready:
    case SessionMessage::Kind::LocalDatagram:
    case SessionMessage::Kind::End:
      return control < limits.control;
  }
  return false;
}

}  // namespace queue_detail

namespace {

template <class State>
void call_waker(const std::shared_ptr<State>& state) {
  std::function<void()> wake;
  {
    std::lock_guard lock(state->mutex);
    wake = state->wake.copy();
  }
  // Runs unlocked because a waker that calls ready() would lock the same non-recursive mutex
  // again. The copy may run after the receiver has released its own.
  if (wake) wake();
}

}  // namespace

SessionSender& SessionSender::operator=(SessionSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PutResult SessionSender::put(SessionMessage message) {
  if (!state_) return PutResult::Closed;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    // Tested before room, because release() empties the items but leaves the counters as they
    // were.
    if (state_->receiver_gone) return PutResult::Closed;
    if (!state_->has_room(message)) return PutResult::Full;
    // Counted before the move below empties the message's bytes.
    state_->count(message, true);
    state_->items.push_back(std::move(message));
    wake = state_->wake.copy();
  }
  if (wake) wake();
  return PutResult::Queued;
}

void SessionSender::close() {
  if (!state_) return;
  // Taking the handle makes a second close, or the destructor after it, return at once. Messages
  // already queued stay readable.
  auto state = std::move(state_);
  {
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
  }
  call_waker(state);
}

SessionReceiver& SessionReceiver::operator=(SessionReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool SessionReceiver::ready() const {
  // A detached receiver counts as ready, so a waiter goes on to find closed() true instead of
  // sleeping.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->items.empty() || state_->sender_gone;
}

std::optional<SessionMessage> SessionReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  SessionMessage m = std::move(state_->items.front());
  state_->items.pop_front();
  state_->count(m, false);
  return m;
}

bool SessionReceiver::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->items.empty() && state_->sender_gone;
}

// Does not call the waker for what is already queued, so check ready() after installing it.
void SessionReceiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->wake.waker = std::move(waker);
}

void SessionReceiver::release() {
  if (!state_) return;
  auto state = std::move(state_);
  std::deque<SessionMessage> unread;  // freed after the lock
  std::function<void()> waker;
  // Declared last, so it unlocks first; the waker and unread messages are then destroyed outside
  // the lock, while the state still holds the mutex.
  std::lock_guard lock(state->mutex);
  state->receiver_gone = true;
  unread.swap(state->items);
  waker = std::move(state->wake.waker);
  state->wake.waker = nullptr;
}

std::pair<SessionSender, SessionReceiver> session_queue(QueueLimits limits) {
  auto state = std::make_shared<queue_detail::QueueState>();
  state->limits = limits;
  return {SessionSender(state), SessionReceiver(state)};
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void StopSender::raise() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return;
    state_->value = true;
    // Advances even if the value was already true, so two raises give version 2.
    ++state_->version;
  }
  call_waker(state_);
}

void StopSender::release() {
  if (!state_) return;
  auto state = std::move(state_);
  {
    std::lock_guard lock(state->mutex);
    // Leaves the value alone: raise then release reads as raised, sender gone, version 2; release
    // alone as not raised, version 1.
    state->sender_gone = true;
    ++state->version;
  }
  call_waker(state);
}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool StopReceiver::raised() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopReceiver::sender_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->sender_gone;
}

std::uint64_t StopReceiver::version() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

void StopReceiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->wake.waker = std::move(waker);
}

void StopReceiver::release() {
  if (!state_) return;
  auto state = std::move(state_);
  std::function<void()> waker;  // freed after the lock
  std::lock_guard lock(state->mutex);
  state->receiver_gone = true;
  waker = std::move(state->wake.waker);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  state->wake.waker = nullptr;
}

std::pair<StopSender, StopReceiver> stop_signal() {
  auto state = std::make_shared<queue_detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace pexolan::tunnels
