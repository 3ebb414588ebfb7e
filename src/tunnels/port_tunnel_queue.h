// The session queue (bounded, non-blocking put that tells full from closed) and the
// stop signal (one boolean cell, store-and-wake, closed when its sender goes) that
// link the tunnel registry with the task serving a session or forward.
//
// Both wake their one receiving task through a waker it installs; the waker is
// called from whichever thread changed the cell, never under the cell's lock.
#pragma once

#include "tunnels/port_tunnel_records.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pexolan::tunnels {

// What the registry hands to a session's relay.
struct SessionMessage {
  enum class Kind : std::uint8_t { Ready, Ack, Data, LocalDatagram, End };
  Kind kind = Kind::End;
  std::uint32_t sequence = 0;  // Ack, Data
  bool datagram = false;       // Data: the peer sent it as "datagram"
  Bytes bytes;                 // Data, LocalDatagram

  static SessionMessage ready() { return {Kind::Ready, 0, false, {}}; }
  static SessionMessage ack(std::uint32_t sequence) { return {Kind::Ack, sequence, false, {}}; }
  static SessionMessage data(Bytes bytes, std::uint32_t sequence, bool datagram) {
    return {Kind::Data, sequence, datagram, std::move(bytes)};
  }
  static SessionMessage local_datagram(Bytes bytes) { return {Kind::LocalDatagram, 0, false, std::move(bytes)}; }
  static SessionMessage end() { return {Kind::End, 0, false, {}}; }
};

// Room of a session queue. A UDP session holds 128 messages of any kind. A TCP
// session holds what a peer within its send window can have outstanding: 512 stream
// packets of together at most 4 MiB plus one packet, 512 acknowledgements of our own
// packets, and a few control messages.
struct QueueLimits {
  std::size_t messages = 128;
  std::size_t data_messages = 128;
  std::size_t data_bytes = SIZE_MAX;
  std::size_t acks = 128;
  std::size_t control = 128;

  static QueueLimits datagram_session() { return {}; }
  static QueueLimits stream_session() { return {512 + 512 + 8, 512, 4194304 + kMaxPacketData, 512, 8}; }
};

enum class PutResult : std::uint8_t { Queued, Full, Closed };

namespace queue_detail {

struct WakeSlot {
  std::function<void()> waker;
  // Takes a copy to call after the owner's lock is released.
  std::function<void()> copy() const { return waker; }
};

struct QueueState {
  std::mutex mutex;
  QueueLimits limits;
  std::deque<SessionMessage> items;
  std::size_t data_messages = 0;
  std::size_t data_bytes = 0;
  std::size_t acks = 0;
  std::size_t control = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakeSlot wake;

  void count(const SessionMessage& m, bool add);
  bool has_room(const SessionMessage& m) const;
};

struct StopState {
  std::mutex mutex;
  bool value = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::uint64_t version = 0;  // changes of value or of the sender
  WakeSlot wake;
};

}  // namespace queue_detail

class SessionSender {
 public:
  SessionSender() = default;
  explicit SessionSender(std::shared_ptr<queue_detail::QueueState> state) : state_(std::move(state)) {}
  SessionSender(SessionSender&&) noexcept = default;
  SessionSender& operator=(SessionSender&& other) noexcept;
  ~SessionSender() { close(); }

  // Never waits: queued, no room, or the receiver is gone.
  PutResult put(SessionMessage message);
  void close();

 private:
  std::shared_ptr<queue_detail::QueueState> state_;
};

class SessionReceiver {
 public:
  SessionReceiver() = default;
  explicit SessionReceiver(std::shared_ptr<queue_detail::QueueState> state) : state_(std::move(state)) {}
  SessionReceiver(SessionReceiver&&) noexcept = default;
  SessionReceiver& operator=(SessionReceiver&& other) noexcept;
  ~SessionReceiver() { release(); }

  // A message or the queue's close is waiting.
  bool ready() const;
  // The next message; nullopt when none waits (closed() tells whether one can come).
  std::optional<SessionMessage> try_recv();
  // The sender is gone and every message has been taken.
  bool closed() const;
  // Called after every put and on close, from the thread that did it.
  void set_waker(std::function<void()> waker);
  void release();

 private:
  std::shared_ptr<queue_detail::QueueState> state_;
};

std::pair<SessionSender, SessionReceiver> session_queue(QueueLimits limits);

class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<queue_detail::StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  ~StopSender() { release(); }

  // Stores true and wakes the receiver, if it still exists.
  void raise();
  void release();

 private:
  std::shared_ptr<queue_detail::StopState> state_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<queue_detail::StopState> state) : state_(std::move(state)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&& other) noexcept;
  ~StopReceiver() { release(); }

  bool raised() const;
  bool sender_gone() const;
  // Counts changes of the value and the sender's release.
  std::uint64_t version() const;
  void set_waker(std::function<void()> waker);
  void release();

 private:
  std::shared_ptr<queue_detail::StopState> state_;
};

std::pair<StopSender, StopReceiver> stop_signal();

}  // namespace pexolan::tunnels
