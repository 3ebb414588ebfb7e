// The real stack as the tests' native peers use it: the product's watchdog limits and
// the servers and relay policy passed on unchanged, local addresses picked by `accept`.
#pragma once

#include "common/runtime.h"
#include "tunnels/native_tunnel_rtc.h"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pexolan::testing {

inline std::shared_ptr<tunnels::RtcTunnelStack> native_test_stack(
    Runtime& runtime, std::function<bool(const boost::asio::ip::address&)> accept) {
  return std::make_shared<tunnels::RtcTunnelStack>(
      runtime, [accept = std::move(accept)](std::vector<rtc::IceServerEntry> servers, bool relay_only) {
        rtc::PeerConfig config;
        config.ice_servers = std::move(servers);
        config.relay_only = relay_only;
        config.timeouts = tunnels::kNativeTunnelTimeouts;
        config.accept_address = accept;
        return config;
      });
}

}  // namespace pexolan::testing
