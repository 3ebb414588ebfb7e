/*
 * Finds out whether this machine can encode video through NVENC and reports the outcome as a value
 * that converts to JSON. The probe runs from cheap to costly: the driver check, then a Direct3D 11
 * device, then a trial encoder on that device, and the first failure ends it with its text. That
 * text becomes the reason in the support record and in one log line, so callers of the outer probe
 * get a record, not an error. Device creation also stands alone, handing out the device together
 * with its context.
 */
#include "capture/screen_sources_encoder.h"

#include "capture/video_nvenc.h"
#include "nvenc_module.h"
#include "platform/win/machine/clock.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/environment.h"
#include "common/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace pexolan::capture {

namespace {

constexpr std::size_t kEncoderErrorBuffer = 256;

// The major version sits in the bits from 12 up and the minor in bits 8 to 11, so 0xB100 gives
// "11.1".
std::string feature_level_name(win::FeatureLevel level) {
  const auto v = static_cast<std::uint32_t>(level);
  return fmt::format("{}.{}", v >> 12, (v >> 8) & 0xF);
}

std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Result<CaptureDevice> create_capture_device(win::Machine& machine) {
  // Direct3D takes the first level the hardware supports, so the order is highest first. Levels
  // below 11.0 are listed so that older hardware still yields a device and the refusal below can
  // name its level.
  static constexpr win::FeatureLevel kLevels[] = {
      win::FeatureLevel::Level11_1, win::FeatureLevel::Level11_0, win::FeatureLevel::Level10_1,
      win::FeatureLevel::Level10_0, win::FeatureLevel::Level9_3,  win::FeatureLevel::Level9_2,
      win::FeatureLevel::Level9_1};
  auto created = win::d3d11_create_device(machine.graphics(), nullptr, win::DriverType::Hardware,
                                          win::kCreateDeviceBgraSupport, kLevels);
  if (!created) return fail(win::hresult_text(created.error().hr));
  if (!created->device || !created->context) return fail("D3D11CreateDevice returned no device or context");
  if (created->level < win::FeatureLevel::Level11_0)
    return fail(fmt::format("D3D11 feature level {} is below 11.0", feature_level_name(created->level)));
  return CaptureDevice{created->device, created->context};
}

OrderedJson NativeEncoderSupport::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["driver_api_available"] = driver_api_available;
  j["experimental_enabled"] = experimental_enabled;
  j["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
  j["transport"] = transport;
  return j;
}

Result<void> probe_nvenc_driver(win::Machine& machine) {
  std::array<char, kEncoderErrorBuffer> error{};
  // Zero means failure here, with the explanation left in the buffer.
  if (nvenc_probe(&machine.graphics(), error.data(), error.size()) == 0)
    return fail(native_error_text(error.data(), error.size()));
  return ok();
}

Result<void> probe_native_encoder(win::Machine& machine) {
  if (auto driver = probe_nvenc_driver(machine); !driver) return driver.error();
  auto device = create_capture_device(machine);
  if (!device) return device.error();
  std::array<char, kEncoderErrorBuffer> error{};
  NvencEncoder* trial = nvenc_create(device->device.get(), 320, 180, 60, 2'000'000, error.data(), error.size());
  if (trial == nullptr) return fail(native_error_text(error.data(), error.size()));
  // The trial encoder was built on a raw device pointer, so it is destroyed while `device` still
  // holds that device.
  nvenc_destroy(trial);
  return ok();
}

std::string probe_log_message(bool available, long long elapsed_ms, const std::optional<std::string>& reason) {
  // Quoting escapes line breaks, which keeps a multi-line reason on one log line.
  return fmt::format("available={} elapsed_ms={} reason={}", available, elapsed_ms,
                     reason ? "Some(" + debug_quoted(*reason) + ")" : std::string("None"));
}

NativeEncoderSupport run_native_encoder_probe(win::Machine& machine, const win::MonotonicClock& clock) {
  const auto start = clock.now();
  auto probed = probe_native_encoder(machine);
  NativeEncoderSupport support;
  support.driver_api_available = bool(probed);
  if (!probed) support.reason = probed.error().text();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  log_line(probed ? LogLevel::Info : LogLevel::Warn, "capture.nvenc.probe",
                        probe_log_message(support.driver_api_available, elapsed, support.reason));
  auto setting = win::env_var("KIMBRASK_NATIVE_NVENC");
  // Only the exact value "0" disables this; unset, empty or "false" leaves it on, whatever the
  // probe found.
  support.experimental_enabled = !(setting && *setting == "0");
  return support;
}

}  // namespace pexolan::capture
