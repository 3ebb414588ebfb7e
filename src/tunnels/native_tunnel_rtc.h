// The native peers' stack: the WebRTC adapter of src/platform/rtc.
#pragma once

#include "tunnels/native_tunnel.h"

#include <chrono>
#include <functional>

namespace pexolan {
class Runtime;
}

namespace pexolan::tunnels {

// The watchdog's limits of a native peer: "disconnected" after 3 s without a packet,
// "failed" after 8 s, and a keep-alive message every second on "tunnel-datagram"
// (half the 2 s ICE keep-alive, so one lost message leaves no more than 2 s of
// silence).
inline constexpr rtc::LivenessTimeouts kNativeTunnelTimeouts{std::chrono::milliseconds(3000),
                                                             std::chrono::milliseconds(8000),
                                                             std::chrono::milliseconds(1000)};

// Above this many buffered bytes a channel's writer waits until the transport is
// down to the low mark again.
inline constexpr std::uint64_t kChannelHighWater = 1024 * 1024;
inline constexpr std::uint64_t kChannelLowWater = 256 * 1024;

class RtcTunnelStack final : public TunnelStack {
 public:
  // `settings`: the peer settings for the servers and the relay policy (address
  // filter, network types, watchdog limits); the servers go to it unchanged.
  using Settings = std::function<rtc::PeerConfig(std::vector<rtc::IceServerEntry> servers, bool relay_only)>;
  RtcTunnelStack(Runtime& runtime, Settings settings);

  Result<std::shared_ptr<TunnelConnection>> connect(std::vector<rtc::IceServerEntry> servers, bool relay_only,
                                                    TunnelConnectionEvents events) override;

 private:
  Runtime& runtime_;
  Settings settings_;
};

}  // namespace pexolan::tunnels
