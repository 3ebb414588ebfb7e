// Port tunnels: the process-wide states of the tunnel subsystem.
#pragma once

namespace pexolan::tunnels {

struct TunnelState {};
struct PayloadState {};

}  // namespace pexolan::tunnels
