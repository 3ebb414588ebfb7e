// The virtual gamepad bus driver's installer: downloaded over HTTPS, checked against
// its SHA-256 digest, written to a fresh temporary folder, run elevated and silently,
// its exit code mapped; the driver is then looked for again. One installation at a
// time; each reports its stages to the main window and ends with one "idle".
//
// Where the installer comes from is a build setting with no default
// (PEXOLAN_GAMEPAD_DRIVER_DOWNLOAD_URL, PEXOLAN_GAMEPAD_DRIVER_SHA256): a build
// without an https address and a 64-digit digest refuses to download anything.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "remote_control/gamepad_driver_source.h"
#include "remote_control/remote_control_state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan {
class Runtime;
}

namespace pexolan::remote_control {

inline constexpr std::string_view kGamepadDriverStageEvent = "remote-control-gamepad-driver-install";
inline constexpr std::uint64_t kGamepadDriverSizeLimit = 33'554'432;
inline constexpr std::string_view kGamepadDriverFileName = "ViGEmBus_1.22.0_x64_x86_arm64.exe";
inline constexpr std::string_view kGamepadDriverArguments = "/exenoui /qn /norestart";
inline constexpr std::string_view kGamepadDriverFolderPrefix = "kimbrask-vigem-";
inline constexpr std::string_view kGamepadDriverUserAgent = "Kimbrask";
inline constexpr long kGamepadDriverMaxRedirects = 10;
inline constexpr std::chrono::milliseconds kGamepadDriverDownloadTimeout{90'000};
inline constexpr std::string_view kGamepadDriverNotConfigured =
    "This build has no ViGEmBus installer source: PEXOLAN_GAMEPAD_DRIVER_DOWNLOAD_URL must be an https address "
    "and PEXOLAN_GAMEPAD_DRIVER_SHA256 its 64-digit SHA-256 digest";

// The build's settings as they were given (empty when not given).
extern const std::string_view gamepad_driver_download_url;
extern const std::string_view gamepad_driver_sha256;

// The build settings.
GamepadDriverSource build_gamepad_driver_source();
// True for an https address and 64 hexadecimal digits.
bool is_usable_gamepad_driver_source(const GamepadDriverSource& source);

enum class InstallerOutcome { Installed, RebootRequired, Cancelled };

struct GamepadDriverInstallResult {
  std::string status;  // "already_installed", "installed", "reboot_required", "cancelled"
  bool driver_available = false;
  bool operator==(const GamepadDriverInstallResult&) const = default;
};
OrderedJson gamepad_driver_install_result_json(const GamepadDriverInstallResult& result);

// "404 Not Found"; "<unknown status code>" for a code without a standard phrase.
std::string http_status_text(long code);

Result<void> verify_installer_checksum(std::span<const std::uint8_t> bytes, std::string_view expected);

// The body of the installer's address: status 200..299, at most the size limit,
// beginning "MZ".
Result<std::vector<std::uint8_t>> download_gamepad_driver_installer(const GamepadDriverSource& source);

// Blocking: "runas" of the file with the quiet arguments, waited for up to `wait`.
Result<InstallerOutcome> run_gamepad_driver_installer(win::Machine& machine, const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait);

// The whole installation, as the command runs it; stages and the final "idle" go
// through `emit` to the main window. The host's source (RemoteControlOptions) is used.
boost::asio::awaitable<Result<GamepadDriverInstallResult>> install_gamepad_driver(RemoteControl& host,
                                                                                   Runtime& runtime,
                                                                                   EventEmitter emit);

}  // namespace pexolan::remote_control
