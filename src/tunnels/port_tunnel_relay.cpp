// One session's relay: numbered, acknowledged stream packets or filtered datagrams
// between a local socket and the peer, with the send window, half-closes and the
// time limits checked on the tick.
#include "tunnels/port_tunnel.h"

#include "common/token.h"
#include "tunnels/tunnel_wake.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <limits>
#include <random>

namespace pexolan::tunnels {

namespace {

using Clock = win::MonotonicClock::time_point;

// What an ack needs to give bytes back to the window, and the send time the ack limit is measured
// from.
struct UnackedPacket {
  std::size_t bytes = 0;
  std::uint32_t sequence = 0;
  Clock sent_at;
};

// Set by the readiness wait on the local socket, read by the relay (both on its strand).
struct Readiness {
  // True while a wait is outstanding, so a second one is not started.
  bool armed = false;
  bool readable = false;
};

// Shared with the completion handler of a stream write, which fills it in on the strand.
struct WriteOutcome {
  bool finished = false;
  boost::system::error_code ec;
  std::size_t written = 0;
};

// Seeds the choice of which ready source is served first. Nothing secret depends on it, and a
// failed fill still gives a usable generator.
std::minstd_rand seeded_generator() {
  std::array<std::uint8_t, 4> seed{};
  (void)fill_random(seed);
  return std::minstd_rand(static_cast<std::uint32_t>(seed[0]) | (static_cast<std::uint32_t>(seed[1]) << 8) |
                          (static_cast<std::uint32_t>(seed[2]) << 16) | (static_cast<std::uint32_t>(seed[3]) << 24));
}

// One session's relay as a single coroutine on a strand, so its fields need no lock. Callbacks
// just set flags and wake it; run then handles one event at a time, and a handler that returns
// false ends the session. finish has to follow run.
class Relay {
 public:
  Relay(TunnelEnv env, RelayInputs in, std::shared_ptr<StrandWake> wake)
      : env_(std::move(env)), in_(std::move(in)), wake_(std::move(wake)) {
    datagram_ = in_.transport.is_udp();
    ready_ = in_.ready;
    buffer_.assign(datagram_ ? relay_limits::kUdpReadSize : relay_limits::kTcpReadSize, 0);
    max_unacked_ = datagram_ ? relay_limits::kUdpWindowPackets : relay_limits::kTcpWindowPackets;
    last_activity_ = env_.clock->now();
    readiness_ = std::make_shared<Readiness>();
    readiness_->readable = reads_locally();  // tried at once; waited for once a read would block
    // Non-blocking, so a read or write that cannot go on returns would_block instead of holding up
    // the strand. A UDP socket with a udp_peer is left as it is: this relay does not read it, and
    // its datagrams come through the queue.
    if (in_.transport.tcp) {
      boost::system::error_code ignored;
      in_.transport.tcp->non_blocking(true, ignored);
    } else if (in_.transport.udp && !in_.transport.udp_peer) {
      boost::system::error_code ignored;
      in_.transport.udp->non_blocking(true, ignored);
    }
  }

  // Returns when the session is over, for whatever reason, and leaves the cleanup to finish.
  asio::awaitable<void> run() {
    in_.ends.queue.set_waker(wake_->notifier());
    in_.ends.stop.set_waker(wake_->notifier());
    tick_ = wake_->follow(*env_.tick);
    ticks_seen_ = wake_->ticks();
    std::minstd_rand random = seeded_generator();
    for (;;) {
      if (in_.ends.stop.raised() || in_.ends.stop.sender_gone()) co_return;
      // The normal end of a stream: both directions closed and the last packet acknowledged.
      if (local_ended_ && remote_ended_ && unacked_.empty()) co_return;
      const bool may_send = this->may_send();
      // The socket is waited on just while sending is allowed. With the window full nothing is
      // read, so TCP's own flow control slows the local program.
      arm_read(may_send);
      const std::array<bool, 5> ready = {
          in_.ends.stop.raised() || in_.ends.stop.sender_gone(),
          may_send && pending_.has_value(),
          wake_->ticks() != ticks_seen_,
          in_.ends.queue.ready(),
          may_send && !local_ended_ && readiness_->readable,
      };
      // Starts at a random source and goes round, so a busy one cannot starve the rest. With
      // sources 2 and 4 ready and a start at 3, the scan passes 3 and takes 4; a start at 0 takes
      // 2.
      const std::size_t first = random() % ready.size();
      std::optional<std::size_t> chosen;
      for (std::size_t i = 0; i < ready.size() && !chosen; ++i) {
        if (ready[(first + i) % ready.size()]) chosen = (first + i) % ready.size();
      }
      if (!chosen) {
        // After a wake each source is tested again, so a wake without news does no harm.
        co_await wake_->wait();
        continue;
      }
      bool go_on = true;
      switch (*chosen) {
        case 0:
          co_return;
        case 1: {
          Bytes bytes = std::move(*pending_);
          pending_.reset();
          go_on = send_chunk(std::move(bytes));
          break;
        }
        case 2:
          ticks_seen_ = wake_->ticks();
          go_on = tick_checks();
          break;
        case 3:
          go_on = co_await handle_queue();
          break;
        case 4:
          go_on = co_await handle_read();
          break;
      }
      if (!go_on) co_return;
    }
  }

  // Leaves the table first, so no new message finds the session, then tells the peer. Both steps
  // tolerate a session that was already removed or closed. A UDP socket with a udp_peer stays
  // open, as it is not this relay's to close.
  void finish() {
    close_tunnel_session(*in_.state, in_.scope, in_.peer, in_.session);
    (void)send_session_close(*in_.state, in_.sink, in_.scope, in_.peer, in_.session);
    tick_.reset();
    boost::system::error_code ignored;
    if (in_.transport.tcp) in_.transport.tcp->close(ignored);
    if (in_.transport.udp && !in_.transport.udp_peer) in_.transport.udp->close(ignored);
    in_.ends.queue.release();
    in_.ends.stop.release();
  }

 private:
  // The byte test looks at what is already out, so the last chunk may overshoot: with a window of
  // 1000 and 999 out, another full chunk still goes. Datagrams are never added to unacked_, so for
  // them readiness is what counts.
  bool may_send() const {
    const std::size_t window = page_carried_ ? relay_limits::kPageWindowPackets : max_unacked_;
    return ready_ && unacked_.size() < window && unacked_bytes_ < window_bytes_;
  }

  bool reads_locally() const { return in_.transport.tcp || (in_.transport.udp && !in_.transport.udp_peer); }

  // Keeps at most one wait outstanding. The handler holds shared pointers, so it still has valid
  // objects to touch if it runs after the relay is gone.
  void arm_read(bool may_send) {
    if (!may_send || local_ended_ || !reads_locally() || readiness_->armed || readiness_->readable) return;
    readiness_->armed = true;
    auto handler = asio::bind_executor(wake_->strand(), [r = readiness_, w = wake_](const boost::system::error_code&) {
      r->armed = false;
      r->readable = true;  // errors show up in the read itself
      w->notify_here();
    });
    if (in_.transport.tcp) {
      in_.transport.tcp->async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
    } else {
      in_.transport.udp->async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
    }
  }

  // Sends one chunk and books it; false ends the session.
  bool send_chunk(Bytes bytes) {
    const std::size_t size = bytes.size();
    const std::uint32_t sequence = next_sequence_;
    // The activity is the moment the chunk leaves: read before the send, which may
    // reach the far side (and its answer come back) before this task goes on.
    const Clock now = env_.clock->now();
    Packet packet = datagram_ ? Packet::datagram(in_.session, sequence, std::move(bytes))
                              : Packet::stream_data(in_.session, sequence, std::move(bytes));
    auto sent = send_tunnel_packet(in_.sink, in_.scope, in_.peer, std::move(packet));
    if (!sent) return false;
    // A session stays on the carrier it took first, so one answer settles the window.
    if (*sent == Carrier::Page) page_carried_ = true;
    if (!datagram_) {
      // Worked out again after each chunk, because the window depends on how many sessions the
      // peer has now.
      const std::size_t sessions = count_peer_sessions(*in_.state, in_.scope, in_.peer);
      window_bytes_ = page_carried_ ? relay_limits::page_window_bytes(sessions)
                                    : relay_limits::native_window_bytes(sessions);
    }
    record_tunnel_traffic(*in_.state, in_.scope, in_.traffic_id, in_.peer, size, 0);
    // Booked after the send without a race: an ack comes through the queue, which this same
    // coroutine reads later.
    if (!datagram_) {
      unacked_bytes_ = saturating_add(unacked_bytes_, size);
      unacked_.push_back(UnackedPacket{size, sequence, now});
    }
    // The number 4294967295 is still sent, then the session ends, as a wrap to 0 would break the
    // order the other side checks.
    if (next_sequence_ == std::numeric_limits<std::uint32_t>::max()) return false;
    ++next_sequence_;
    last_activity_ = now;
    return true;
  }

  // Before readiness nothing moves last_activity_, so the ready limit runs from the relay's
  // creation. The front of unacked_ is the oldest packet, so testing it covers the rest. An idle
  // stream has no limit here.
  bool tick_checks() {
    const Clock now = env_.clock->now();
    if (!ready_ && now - last_activity_ > relay_limits::kReadyLimit) return false;
    if (!unacked_.empty() && now - unacked_.front().sent_at > relay_limits::kAckLimit) return false;
    if (datagram_ && now - last_activity_ > relay_limits::kUdpIdleLimit) return false;
    return true;
  }

  asio::awaitable<bool> handle_read() {
    // Cleared first, so a read that would block leaves it false and arm_read waits again.
    readiness_->readable = false;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (in_.transport.tcp) {
      n = in_.transport.tcp->read_some(asio::buffer(buffer_), ec);
      if (ec == asio::error::eof) {
        ec.clear();
        n = 0;
      }
    } else {
      n = in_.transport.udp->receive(asio::buffer(buffer_), 0, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return true;
    if (ec) co_return false;
    readiness_->readable = true;  // more may wait: read again before waiting
    // Zero bytes end a stream, but on UDP they are an empty datagram and are forwarded. After the
    // end packet reading stops, while data from the peer is still written.
    if (n == 0 && !datagram_) {
      local_ended_ = true;
      co_return static_cast<bool>(send_tunnel_packet(in_.sink, in_.scope, in_.peer, Packet::end(in_.session)));
    }
    if (n > kMaxPacketData) co_return false;
    co_return send_chunk(Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n)));
  }

  asio::awaitable<bool> handle_queue() {
    std::optional<SessionMessage> next = in_.ends.queue.try_recv();
    // Nothing to take is fine while the queue is open; a closed and drained queue ends the
    // session.
    if (!next) co_return !in_.ends.queue.closed();
    SessionMessage& m = *next;
    switch (m.kind) {
      case SessionMessage::Kind::Ready:
        if (ready_) co_return false;
        ready_ = true;
        last_activity_ = env_.clock->now();
        co_return true;
      case SessionMessage::Kind::Ack:
        // Acks must come in sending order. With 4 and 5 outstanding, an ack for 5 ends the
        // session.
        if (unacked_.empty() || unacked_.front().sequence != m.sequence) co_return false;
        // Capped so the unsigned count cannot wrap below zero.
        unacked_bytes_ -= std::min<std::uint64_t>(unacked_bytes_, unacked_.front().bytes);
        unacked_.pop_front();
        co_return true;
      case SessionMessage::Kind::Data:
        co_return co_await handle_data(m);
      case SessionMessage::Kind::LocalDatagram:
        if (may_send()) co_return send_chunk(std::move(m.bytes));
        if (!datagram_) co_return false;
        // Before readiness the first datagram is kept and sent once allowed; later ones are
        // dropped.
        if (!ready_ && !pending_) pending_ = std::move(m.bytes);
        co_return true;
      case SessionMessage::Kind::End: {
        // Valid once, on a stream that is ready. The shutdown passes the half-close on to the
        // local program, whose own data can still be read.
        if (!ready_ || datagram_ || remote_ended_) co_return false;
        boost::system::error_code ec;
        in_.transport.tcp->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) co_return false;
        remote_ended_ = true;
        co_return true;
      }
    }
    co_return false;
  }

  asio::awaitable<bool> handle_data(SessionMessage& m) {
    if (!ready_ || remote_ended_ || m.datagram != datagram_) co_return false;
    // The activity is the data's arrival, not the end of its local write.
    const Clock arrived = env_.clock->now();
    // A repeated or too old datagram is dropped and the session goes on. A stream has to arrive
    // without gaps, so a wrong number ends it.
    if (datagram_) {
      if (!window_.accept(m.sequence)) co_return true;
    } else if (m.sequence != expected_sequence_) {
      co_return false;
    }
    auto written = co_await write_local(m.bytes);
    if (!written || *written != m.bytes.size()) co_return false;
    record_tunnel_traffic(*in_.state, in_.scope, in_.traffic_id, in_.peer, 0, *written);
    last_activity_ = arrived;
    if (datagram_) co_return true;
    // The counterpart of the limit in send_chunk: the last number ends the session here too,
    // before any ack.
    if (expected_sequence_ == std::numeric_limits<std::uint32_t>::max()) co_return false;
    ++expected_sequence_;
    // Acknowledged after the local write is complete, so the sender's window follows the pace of
    // the local program.
    co_return static_cast<bool>(send_tunnel_packet(in_.sink, in_.scope, in_.peer, Packet::ack(in_.session, m.sequence)));
  }

  // One write to the local socket. A stream write is waited for alone, and given up
  // (the socket's operations cancelled) on the first tick more than 10 s after it began.
  asio::awaitable<std::optional<std::size_t>> write_local(const Bytes& bytes) {
    boost::system::error_code ec;
    if (in_.transport.udp) {
      std::size_t n = in_.transport.udp_peer ? in_.transport.udp->send_to(asio::buffer(bytes), *in_.transport.udp_peer, 0, ec)
                                             : in_.transport.udp->send(asio::buffer(bytes), 0, ec);
      if (ec) co_return std::nullopt;
      co_return n;
    }
    // The limit counts from before the first byte goes out. Most writes fit the
    // socket's buffer at once; the rest is waited for.
    // Ticks are counted from the same moment: one that comes while the write begins
    // is still looked at.
    const Clock started = env_.clock->now();
    std::uint64_t ticks = wake_->ticks();
    std::size_t direct = in_.transport.tcp->write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      direct = 0;
      ec.clear();
    }
    if (ec) co_return std::nullopt;
    if (direct == bytes.size()) co_return direct;
    // On the heap because the completion handler shares it.
    auto outcome = std::make_shared<WriteOutcome>();
    asio::async_write(*in_.transport.tcp, asio::buffer(bytes.data() + direct, bytes.size() - direct),
                      asio::bind_executor(wake_->strand(), [outcome, w = wake_](const boost::system::error_code& e,
                                                                                 std::size_t n) {
                        outcome->finished = true;
                        outcome->ec = e;
                        outcome->written = n;
                        w->notify_here();
                      }));
    bool timed_out = false;
    // Goes on until the handler has run, even after the cancel, since the pending write still
    // reads from bytes. The relay's main loop stands still meanwhile.
    while (!outcome->finished) {
      co_await wake_->wait();
      if (wake_->ticks() == ticks || timed_out) continue;
      ticks = wake_->ticks();
      if (env_.clock->now() - started > relay_limits::kWriteLimit) {
        timed_out = true;
        in_.transport.tcp->cancel(ec);
      }
    }
    // A write that was given up counts as failed even if it finished just as it was cancelled.
    if (timed_out || outcome->ec) co_return std::nullopt;
    // Of 1000 bytes with 600 written directly, the handler reports 400 and the sum is 1000, which
    // handle_data compares with the full size.
    co_return direct + outcome->written;
  }

  TunnelEnv env_;
  RelayInputs in_;
  std::shared_ptr<StrandWake> wake_;
  std::unique_ptr<TickSubscription> tick_;
  std::uint64_t ticks_seen_ = 0;
  std::shared_ptr<Readiness> readiness_;
  bool ready_ = false;
  bool datagram_ = false;
  Bytes buffer_;
  DatagramWindow window_;
  std::deque<UnackedPacket> unacked_;
  // The sum of the sizes in unacked_; both change together.
  std::uint64_t unacked_bytes_ = 0;
  // The bytes that may be unacknowledged: the full window, or the page-carried share.
  std::uint64_t window_bytes_ = relay_limits::kWindowBytes;
  std::size_t max_unacked_ = 0;
  // Set once a packet went by way of the page and never cleared, so the smaller windows stay for
  // the session.
  bool page_carried_ = false;
  // A datagram that came before the session was ready.
  std::optional<Bytes> pending_;
  Clock last_activity_;
  std::uint32_t next_sequence_ = 0;
  std::uint32_t expected_sequence_ = 0;
  bool local_ended_ = false;
  bool remote_ended_ = false;
};

}  // namespace

// Bit d of seen stands for the number highest - d. With highest 10, accepting 12 shifts by 2 and
// sets bit 0; 11 then has d = 1, its bit is clear, and it is accepted once and refused the second
// time.
bool DatagramWindow::accept(std::uint32_t s) {
  if (!initialised) {
    initialised = true;
    highest = s;
    seen = 1;
    return true;
  }
  if (s > highest) {
    const std::uint64_t shift = static_cast<std::uint64_t>(s) - highest;
    // A jump of a whole window or more leaves nothing of the old bits. The test also keeps the
    // shift below 64, which needs kDatagramWindow to be at most 64.
    seen = shift < relay_limits::kDatagramWindow ? (seen << shift) | 1 : 1;
    highest = s;
    return true;
  }
  const std::uint64_t d = static_cast<std::uint64_t>(highest) - s;
  // Too old to tell whether it was seen, so it is refused.
  if (d >= relay_limits::kDatagramWindow) return false;
  const std::uint64_t bit = std::uint64_t{1} << d;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// The caller must run this on a strand: the wake and the socket handlers are bound to the
// coroutine's executor, and the relay's unlocked state relies on it. Environment and inputs are
// taken by value, so they live as long as the coroutine.
asio::awaitable<void> run_tunnel_relay(TunnelEnv env, RelayInputs inputs) {
  auto strand = co_await asio::this_coro::executor;
  auto wake = std::make_shared<StrandWake>(strand);
  Relay relay(std::move(env), std::move(inputs), std::move(wake));
  co_await relay.run();
  relay.finish();
}

}  // namespace pexolan::tunnels
