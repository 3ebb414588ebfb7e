// The capture device the Windows Graphics Capture backend and the encoder probe make,
// and the native encoder support probe behind `get_native_encoder_support`.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/win/graphics/d3d11.h"

#include <memory>
#include <optional>
#include <string>

namespace pexolan::win {
class Machine;
class MonotonicClock;
}

namespace pexolan::capture {

struct CaptureDevice {
  std::shared_ptr<win::Device> device;
  std::shared_ptr<win::DeviceContext> context;
};

// A hardware Direct3D 11 device on the default adapter with BGRA support, refused
// below feature level 11.0.
Result<CaptureDevice> create_capture_device(win::Machine& machine);

// The command's answer.
struct NativeEncoderSupport {
  bool driver_api_available = false;
  bool experimental_enabled = true;
  std::optional<std::string> reason;
  std::string transport = "native_h264_rtp";

  // {"driver_api_available", "experimental_enabled", "reason", "transport"}
  OrderedJson to_json() const;
};

Result<void> probe_nvenc_driver(win::Machine& machine);
// The driver probe, then a 320x180 trial session on a capture device.
Result<void> probe_native_encoder(win::Machine& machine);

// The probe's log message: "available={} elapsed_ms={} reason={}", the reason as
// None or Some("<text>") with backslashes, quotes and control characters escaped.
std::string probe_log_message(bool available, long long elapsed_ms, const std::optional<std::string>& reason);

// The blocking body of the command: probe, one log line, the answer.
NativeEncoderSupport run_native_encoder_probe(win::Machine& machine, const win::MonotonicClock& clock);

}  // namespace pexolan::capture
