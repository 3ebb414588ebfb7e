// The route's event handlers and the "native-video-signal" event.
#include "native_video/native_rtc.h"

#include "common/runtime.h"
#include "platform/webview/shell.h"
#include "remote_control/remote_control.h"
#include "remote_control/remote_control_helper.h"
#include "remote_control/remote_control_input_road.h"
#include "common/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pexolan::native_video {

OrderedJson native_video_signal(std::string_view id, std::string_view kind, const OrderedJson* candidate,
                                std::optional<std::string_view> reason) {
  OrderedJson signal = OrderedJson::object();
  signal["id"] = std::string(id);
  signal["kind"] = std::string(kind);
  signal["candidate"] = candidate ? *candidate : OrderedJson(nullptr);
  signal["reason"] = reason ? OrderedJson(std::string(*reason)) : OrderedJson(nullptr);
  return signal;
}

void forward_remote_input_message(const RemoteInputChannel& channel, std::span<const std::uint8_t> bytes) {
  if (channel.host == nullptr) return;
  if (!channel.active->load() || !remote_control::remote_control_active_flag().load()) return;
  auto filter = channel.filter->lock();
  if (!filter) return;  // poisoned: the message is dropped
  // Held for the whole call, so one channel's events pass its filter one at a time.
  (void)remote_control::handle_native_input_frame(*channel.host, channel.peer_id, channel.stream_id,
                                                  channel.session_id, channel.datagram, **filter, bytes);
}

void post_remote_input_message(const std::shared_ptr<const RemoteInputChannel>& channel, std::vector<std::uint8_t> bytes) {
  if (channel->host == nullptr) return;
  // Checked here too, so that nothing waits for the thread while input is off.
  if (!channel->active->load() || !remote_control::remote_control_active_flag().load()) return;
  const std::size_t size = bytes.size();
  // A message beyond the road's bounds is dropped, silently, as a malformed one is.
  (void)channel->host->input_road->offer(size, [channel, bytes = std::move(bytes)] {
    forward_remote_input_message(*channel, bytes);
  });
}

void emit_local_candidate(webview::Shell* shell, const std::string& route_id,
                          const std::shared_ptr<std::atomic<std::uint64_t>>& generated,
                          const std::optional<std::string>& candidate) {
  if (!candidate) return;
  generated->fetch_add(1);
  OrderedJson init = OrderedJson::object();
  init["candidate"] = *candidate;
  init["sdpMid"] = "0";
  init["sdpMLineIndex"] = 0;
  init["usernameFragment"] = nullptr;
  if (shell) (void)shell->emit_all(kSignalEvent, native_video_signal(route_id, "ice", &init, std::nullopt));
}

void log_ice_state_change(const std::string& route_id, const std::weak_ptr<NativeRoute>& weak,
                          rtc::IceConnectionState state) {
  auto route = weak.lock();
  if (!route) return;
  Json line = Json::object();
  line["routeId"] = route_id;
  line["phase"] = "ice_state";
  line["ice"] = std::string(rtc::ice_connection_state_name(state));
  line["elapsedMs"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - route->created).count());
  line["generatedCandidates"] = route->generated_candidates->load();
  line["appliedCandidates"] = route->applied_candidates.load();
  log_line(LogLevel::Info, kIceLogTarget, line.dump());
}

void handle_sender_state_change(NativeRouteTable& table, webview::Shell* shell, const std::string& route_id,
                                const std::function<void()>& request_refresh, const std::weak_ptr<NativeRoute>& weak,
                                rtc::ConnectionState state) {
  const std::string_view name = rtc::connection_state_name(state);
  log_line(LogLevel::Info, kIceLogTarget, fmt::format("Native sender state routeId={} connection={}", route_id, name));
  if (state == rtc::ConnectionState::Connected) {
    request_refresh();
    if (auto route = weak.lock()) table.runtime().spawn(log_native_route_summary(route_id, route, "connected"));
  } else if (state == rtc::ConnectionState::Failed || state == rtc::ConnectionState::Closed) {
    if (shell) (void)shell->emit_all(kSignalEvent, native_video_signal(route_id, "failed", nullptr, name));
  }
}

}  // namespace pexolan::native_video
