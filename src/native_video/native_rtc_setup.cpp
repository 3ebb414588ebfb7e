// create_native_video_offer: checks, attach to the capture session, the peer with its
// video track and channels, registration, offer, and the route's two tasks.
#include "native_video/native_rtc.h"

#include "common/runtime.h"
#include "platform/webview/shell.h"
#include "remote_control/remote_control_state.h"

#include <nlohmann/json.hpp>

namespace pexolan::native_video {

namespace {

constexpr const char* kInvalidArgs = "Invalid native video offer parameters";

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ChannelRow {
  const char* label;
  bool ordered;
  int max_retransmits;
  bool datagram;
};

constexpr ChannelRow kRemoteControlChannels[] = {
    {"kb_rc_datagram", false, 0, true},
    {"kb_rc_input", false, 2, false},
};

// The frame sender's close: its result does not matter to the sender.
asio::awaitable<void> close_ignoring_result(NativeRouteTable& table, std::string id, std::string token) {
  (void)co_await table.close_native_route(std::move(id), std::move(token));
}

}  // namespace

Result<void> check_offer_args(const NativeVideoOfferArgs& args) {
  if (!valid_id(args.id) || !valid_id(args.stream_id) || !valid_id(args.track_id)) return fail(kInvalidArgs);
  if (args.bitrate < kMinBitrate || args.bitrate > kMaxBitrate) return fail(kInvalidArgs);
  if (args.peer_id && (args.peer_id->empty() || args.peer_id->size() > kMaxPeerIdBytes)) return fail(kInvalidArgs);
  if (args.ice_servers.size() > kMaxIceServers) return fail(kInvalidArgs);
  return ok();
}

std::uint32_t initial_cap(std::uint32_t budget, std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
  std::uint64_t estimate = 2000000;
  if (width != 0 && height != 0) {
    const std::uint64_t f = std::min<std::uint64_t>(std::max<std::uint64_t>(fps, 15), 120);
    estimate = f * 4000000ull * width * height / 55296000ull;
    estimate = std::min<std::uint64_t>(std::max<std::uint64_t>(estimate, 2000000), 16000000);
  }
  const std::uint64_t floor70 = std::uint64_t{budget} * 70 / 100;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, std::max(estimate, floor70)));
}

asio::awaitable<Result<std::string>> open_native_route(NativeRouteTable& table, capture::CaptureSessionTable& capture,
                                                       NativeRouteLinks links, NativeVideoOfferArgs args) {
  if (auto checked = check_offer_args(args); !checked) co_return checked.error();
  auto subscribed = capture::subscribe_capture_session(capture, args.session_id, args.feedback_token);
  if (!subscribed) co_return subscribed.error();
  capture::CaptureSubscription subscription = std::move(*subscribed);

  auto setup = co_await table.lock_for_setup();
  if (!setup.may_insert(args.id)) co_return fail("Native route limit reached or ID reused");

  auto route = std::make_shared<NativeRoute>();
  const std::weak_ptr<NativeRoute> weak = route;
  auto refresh = [session = subscription.session] { capture::request_capture_refresh(*session); };

  rtc::PeerConfig config =
      native_peer_settings(sanitize_ice_servers(std::move(args.ice_servers)), args.relay_only, rtc::LivenessTimeouts{});
  config.video = rtc::VideoSendConfig{};
  config.video->payload_type = kH264PayloadType;
  config.video->fmtp = std::string(kH264Fmtp);
  config.video->stream_id = args.stream_id;
  config.video->track_id = args.track_id;
  rtc::PeerEvents events;
  events.local_candidate = [shell = links.shell, id = args.id,
                            counter = route->generated_candidates](std::optional<std::string> line) {
    emit_local_candidate(shell, id, counter, line);
  };
  events.ice_state = [id = args.id, weak](rtc::IceConnectionState state) { log_ice_state_change(id, weak, state); };
  events.connection_state = [&table, shell = links.shell, id = args.id, refresh, weak](rtc::ConnectionState state) {
    handle_sender_state_change(table, shell, id, refresh, weak, state);
  };
  auto peer = rtc::Peer::create(table.runtime(), table.runtime().executor(), std::move(config), std::move(events));
  if (!peer) co_return peer.error();

  route->session_id = args.session_id;
  route->feedback_token = args.feedback_token;
  route->created = std::chrono::steady_clock::now();
  route->peer_connection = *peer;
  route->encoder_bitrate =
      std::shared_ptr<std::atomic<std::uint32_t>>(subscription.session, &subscription.session->encoder_bitrate);
  route->budget.store(args.bitrate);
  route->cap.store(initial_cap(args.bitrate, subscription.session->feedback->effective_fps.load(),
                               subscription.session->feedback->output_width.load(), subscription.session->feedback->output_height.load()));

  if (args.peer_id) {
    // The host's remote control, when the application has one; without it the
    // channels drop what they receive.
    remote_control::RemoteControl* host = links.remote_control;
    for (const ChannelRow& row : kRemoteControlChannels) {
      auto bound = std::make_shared<const RemoteInputChannel>(RemoteInputChannel{
          host, *args.peer_id, args.stream_id, args.session_id, route->active,
          std::make_shared<Poisonable<remote_control::RemoteInputSequenceFilter>>(), row.datagram});
      auto channel = (*peer)->create_data_channel(
          rtc::DataChannelInit{row.label, row.ordered, row.max_retransmits, std::nullopt},
          [bound = std::move(bound)](std::vector<std::uint8_t> bytes, bool) {
            post_remote_input_message(bound, std::move(bytes));
          });
      if (!channel) {
        (void)co_await (*peer)->close();
        co_return channel.error();
      }
    }
  }

  setup.insert(args.id, route);
  setup.guard.unlock();
  co_await table.rebalance_session_bitrate(args.session_id, args.feedback_token);

  auto offer = co_await (*peer)->create_offer();
  if (!offer) {
    auto closed = co_await table.close_native_route(args.id, route->feedback_token);
    if (!closed) co_return closed.error();
    co_return offer.error();
  }

  std::shared_ptr<rtc::Peer> pc = *peer;
  RtcpLoopIo rtcp;
  rtcp.read = [pc] { return pc->read_rtcp(); };
  rtcp.request_refresh = refresh;
  rtcp.rebalance = [&table, session = args.session_id, token = args.feedback_token]() {
    return table.rebalance_session_bitrate(session, token);
  };
  table.runtime().spawn(run_rtcp_feedback_loop(route, std::move(rtcp)));

  FrameSenderArgs sender{args.id,
                         std::move(subscription.receiver),
                         subscription.session->running_flag(),
                         subscription.session->feedback,
                         route,
                         {}};
  sender.io.connection_state = [pc] { return pc->connection_state(); };
  sender.io.write = [pc](const rtc::RtpHeader& header, std::span<const std::uint8_t> payload) {
    return pc->write_rtp(header, payload);
  };
  sender.io.request_refresh = refresh;
  sender.io.emit_signal = [shell = links.shell](const OrderedJson& signal) {
    if (shell) (void)shell->emit_all(kSignalEvent, signal);
  };
  sender.io.close_route = [&table, id = args.id, token = args.feedback_token]() {
    return close_ignoring_result(table, id, token);
  };
  table.runtime().spawn(run_native_frame_sender(std::move(sender)));
  co_return *offer;
}

}  // namespace pexolan::native_video
