// A scripted stand-in for the WebRTC stack under the native tunnel peers: the test
// opens and closes channels, feeds messages, reports connection states, holds or
// fails sends, and reads what the peers sent, offered, answered and closed.
#pragma once

#include "common/oneshot.h"
#include "common/runtime.h"
#include "tunnels/native_tunnel.h"

#include <condition_variable>
#include <mutex>

namespace pexolan::tunnels::testing {

// Replaces the network stack with objects that a test drives by hand. FakeStack::connect makes a
// FakeConnection and keeps it, the connection does the same with each FakeChannel it creates, and
// the test reaches them through last() and channel(). Handlers and events passed in by the peer
// are stored, and they run only when the test calls them. What the peer does in return is recorded
// in plain fields, mostly guarded by each object's own mutex because peers may run on other
// threads.
class FakeChannel final : public TunnelChannel {
 public:
  FakeChannel(rtc::DataChannelInit init, TunnelChannelHandlers handlers)
      : init(std::move(init)), handlers(std::move(handlers)) {}

  boost::asio::awaitable<Result<void>> send(Frame frame) override {
    // Lives outside the locked block so that the wait happens with the mutex released; a coroutine
    // may resume on another thread, and release() needs the same mutex.
    std::optional<oneshot::Receiver<bool>> gate;
    {
      std::lock_guard lock(mutex);
      ++started;
      // Failure is tested before holding, so a failing channel never parks a send. The attempt
      // still counts in started but not in sent.
      if (failing) co_return fail("Data channel send failed");
      if (holding) {
        auto [tx, rx] = oneshot::channel<bool>();
        gates.push_back(std::move(tx));
        gate.emplace(std::move(rx));
      }
    }
    changed.notify_all();
    // The outcome of the wait is ignored: the frame is recorded however the wait ends.
    if (gate) (void)co_await async_recv(*gate);
    {
      std::lock_guard lock(mutex);
      sent.push_back(*frame);
    }
    changed.notify_all();
    co_return ok();
  }

  // Runs the peer's handler directly on the calling thread, without taking the mutex, so the
  // handler may itself send on this channel.
  void open() { handlers.on_open(); }
  void close() { handlers.on_close(); }
  void message(const Bytes& bytes) { handlers.on_message(bytes); }
  void hold() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  // Lets waiting sends finish and later ones pass straight through. The gates are moved out under
  // the lock and opened after it, since a resumed send takes the mutex again.
  void release() {
    std::vector<oneshot::Sender<bool>> opened;
    {
      std::lock_guard lock(mutex);
      holding = false;
      opened.swap(gates);
    }
    for (auto& g : opened) (void)g.send(true);
  }
  void fail_sends() {
    std::lock_guard lock(mutex);
    failing = true;
  }
  std::size_t sent_count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Compared with sent_count() this shows sends in progress: three sends while holding give 3
  // started and 0 sent, until release() lets them complete.
  std::size_t started_count() {
    std::lock_guard lock(mutex);
    return started;
  }

  rtc::DataChannelInit init;
  TunnelChannelHandlers handlers;
  std::mutex mutex;
  // Signalled when a send has started and again when its frame is recorded; wait on it with the
  // mutex above.
  std::condition_variable changed;
  std::vector<Bytes> sent;
  std::size_t started = 0;
  bool holding = false;
  bool failing = false;
  // One sender for each held send, in the order they started.
  std::vector<oneshot::Sender<bool>> gates;
};

class FakeConnection final : public TunnelConnection {
 public:
  Result<std::shared_ptr<TunnelChannel>> create_channel(const rtc::DataChannelInit& init,
                                                        TunnelChannelHandlers handlers) override {
    // Refusal comes before the channel is made, so a refused one is never listed in channels.
    if (init.label == refuse_channel) return fail("refused channel " + init.label);
    auto channel = std::make_shared<FakeChannel>(init, std::move(handlers));
    std::lock_guard lock(mutex);
    channels.push_back(channel);
    return std::shared_ptr<TunnelChannel>(channel);
  }
  boost::asio::awaitable<Result<std::string>> create_offer() override {
    std::lock_guard lock(mutex);
    // Numbered from 1, so a second offer on the same connection reads "offer-sdp-2" and can be
    // told from the first.
    co_return "offer-sdp-" + std::to_string(++offers);
  }
  boost::asio::awaitable<Result<std::string>> create_answer() override { co_return std::string("answer-sdp"); }
  boost::asio::awaitable<Result<void>> set_remote_offer(std::string sdp) override {
    std::lock_guard lock(mutex);
    // The text "bad" stands for a description the stack rejects. It is not recorded, here or for
    // answers.
    if (sdp == "bad") co_return fail("The session description is not valid SDP");
    remote_offers.push_back(std::move(sdp));
    co_return ok();
  }
  boost::asio::awaitable<Result<void>> set_remote_answer(std::string sdp) override {
    std::lock_guard lock(mutex);
    if (sdp == "bad") co_return fail("The session description is not valid SDP");
    remote_answers.push_back(std::move(sdp));
    co_return ok();
  }
  Result<void> add_remote_candidate(const IceCandidateInit& candidate) override {
    std::lock_guard lock(mutex);
    // Keeps only the candidate text, in the order of arrival; the other fields are dropped.
    candidates.push_back(candidate.candidate);
    return ok();
  }
  // Only sets the flag. No channel handler or connection event follows, so a test that needs one
  // has to call it.
  boost::asio::awaitable<Result<void>> close() override {
    closed.store(true);
    co_return ok();
  }
  std::optional<std::uint64_t> max_message_size() const override { return max_message; }

  // Gives the earliest channel with this label, or null when there is none.
  std::shared_ptr<FakeChannel> channel(const std::string& label) {
    std::lock_guard lock(mutex);
    for (auto& c : channels) {
      if (c->init.label == label) return c;
    }
    return nullptr;
  }
  std::vector<std::string> applied_candidates() {
    std::lock_guard lock(mutex);
    return candidates;
  }

  TunnelConnectionEvents events;
  std::string refuse_channel;
  // Read without the lock, so set it before the peer can ask for it.
  std::uint64_t max_message = 65536;
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  int offers = 0;
  std::vector<std::string> remote_offers, remote_answers, candidates;
};

class FakeStack final : public TunnelStack {
 public:
  Result<std::shared_ptr<TunnelConnection>> connect(std::vector<rtc::IceServerEntry> servers, bool relay_only,
                                                    TunnelConnectionEvents events) override {
    auto made = std::make_shared<FakeConnection>();
    made->events = std::move(events);
    // Copied at connect time: set the stack's value first, as a later change does not reach
    // connections already made.
    made->refuse_channel = refuse_channel;
    std::lock_guard lock(mutex);
    // The three lists grow together under one lock, so the same index describes one connection in
    // each of them.
    made_servers.push_back(std::move(servers));
    relay_flags.push_back(relay_only);
    connections.push_back(made);
    return std::shared_ptr<TunnelConnection>(made);
  }
  // Null until the first connect, so check it before use.
  std::shared_ptr<FakeConnection> last() {
    std::lock_guard lock(mutex);
    return connections.empty() ? nullptr : connections.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return connections.size();
  }

  std::string refuse_channel;
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<std::vector<rtc::IceServerEntry>> made_servers;
  std::vector<bool> relay_flags;
};

}  // namespace pexolan::tunnels::testing
