/*
 * Puts the platform's WebRTC peer behind the tunnel's stack, connection and channel interfaces.
 * Connecting builds the peer's configuration through the settings callback, creates the peer and
 * wraps it; channels made on that connection are wrapped in turn. Most calls are passed straight
 * on, while sending adds back pressure: the writer's coroutine is held while too much data is
 * buffered.
 */
#include "tunnels/native_tunnel_rtc.h"

#include "common/runtime.h"

namespace pexolan::tunnels {

namespace asio = boost::asio;

namespace {

class RtcChannel final : public TunnelChannel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}

  asio::awaitable<Result<void>> send(Frame frame) override {
    // The frame is a parameter of this coroutine, so its bytes stay alive across the wait below.
    if (auto sent = channel_->send_binary(*frame); !sent) co_return sent.error();
    // The gap between the marks keeps the writer from stopping and starting for each frame: at
    // 1,000,000 buffered bytes it goes on at once, at 1,100,000 it waits for the 262,144 mark.
    if (channel_->buffered_amount() <= kChannelHighWater) co_return ok();
    co_return co_await channel_->wait_buffered_below(kChannelLowWater);
  }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
};

class RtcConnection final : public TunnelConnection {
 public:
  explicit RtcConnection(std::shared_ptr<rtc::Peer> peer) : peer_(std::move(peer)) {}

  Result<std::shared_ptr<TunnelChannel>> create_channel(const rtc::DataChannelInit& init,
                                                        TunnelChannelHandlers handlers) override {
    rtc::ChannelHandlers wired;
    wired.on_open = std::move(handlers.on_open);
    wired.on_close = std::move(handlers.on_close);
    // The span given to the handler points into `bytes`, which ends with this call, so a handler
    // must copy what it keeps.
    wired.on_message = [on_message = std::move(handlers.on_message)](std::vector<std::uint8_t> bytes, bool) {
      if (on_message) on_message(bytes);
    };
    auto channel = peer_->create_data_channel(init, std::move(wired));
    if (!channel) return channel.error();
    return std::shared_ptr<TunnelChannel>(std::make_shared<RtcChannel>(std::move(*channel)));
  }
  asio::awaitable<Result<std::string>> create_offer() override { return peer_->create_offer(); }
  asio::awaitable<Result<std::string>> create_answer() override { return peer_->create_answer(); }
  asio::awaitable<Result<void>> set_remote_offer(std::string sdp) override {
    return peer_->set_remote_offer(std::move(sdp));
  }
  asio::awaitable<Result<void>> set_remote_answer(std::string sdp) override {
    return peer_->set_remote_answer(std::move(sdp));
  }
  Result<void> add_remote_candidate(const IceCandidateInit& candidate) override {
    // Only the candidate line and the media line index reach the peer; sdp_mid and
    // username_fragment are not passed on.
    std::optional<unsigned> mline;
    if (candidate.sdp_mline_index) mline = *candidate.sdp_mline_index;
    return peer_->add_remote_candidate(candidate.candidate, mline);
  }
  asio::awaitable<Result<void>> close() override { return peer_->close(); }
  std::optional<std::uint64_t> max_message_size() const override { return peer_->max_message_size(); }

 private:
  std::shared_ptr<rtc::Peer> peer_;
};

}  // namespace

// The runtime is kept by reference and must outlive the stack. `settings` must hold a callable,
// since calling an empty std::function throws.
RtcTunnelStack::RtcTunnelStack(Runtime& runtime, Settings settings)
    : runtime_(runtime), settings_(std::move(settings)) {}

Result<std::shared_ptr<TunnelConnection>> RtcTunnelStack::connect(std::vector<rtc::IceServerEntry> servers,
                                                                  bool relay_only, TunnelConnectionEvents events) {
  rtc::PeerConfig config = settings_(std::move(servers), relay_only);
  // Set after the callback, so it replaces whatever label that chose. It names the datagram
  // channel, whose message handler drops anything without the datagram tag, keep-alives included.
  config.keepalive_channel = kDatagramLabel;
  rtc::PeerEvents wired;
  wired.local_candidate = std::move(events.local_candidate);
  wired.connection_state = std::move(events.state);
  auto peer = rtc::Peer::create(runtime_, runtime_.executor(), std::move(config), std::move(wired));
  if (!peer) return peer.error();
  return std::shared_ptr<TunnelConnection>(std::make_shared<RtcConnection>(std::move(*peer)));
}

}  // namespace pexolan::tunnels
