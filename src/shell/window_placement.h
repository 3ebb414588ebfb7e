// Window placement: where the main window was and how it was shown, kept in
// "window-placement.json" in the data directory (read once at start-up, written
// when the main window is asked to close or is destroyed), and placements of
// application windows captured by the web UI around a temporary layout.
//
// All geometry goes through the window-placement calls on the window's native
// handle, so a placement is always the window's normal (restored) rectangle.
//
// Commands (routed by the dispatcher table):
//   name                       kind   JSON arguments           result
//   capture_window_placement   async  none                     Placement of the calling window
//   restore_window_placement   async  placement: Placement     null
// Both accept only windows labelled "main" or beginning with "pip-"; other windows
// are refused with "Only application windows can manage placement" (the table's
// guard, applied after the arguments are read).
#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "platform/win/machine/win_types.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pexolan::webview {
class Shell;
class WindowEvent;
}  // namespace pexolan::webview

namespace pexolan::win {
class Machine;
}

namespace pexolan::shell {

class CommandCall;
class CommandReply;

// One window placement: the normal rectangle and whether the window is shown
// maximized (or minimized and to be restored maximized).
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool maximized = false;
  bool operator==(const Placement&) const = default;
};

inline constexpr std::string_view kPlacementFileName = "window-placement.json";
inline constexpr std::uintmax_t kMaxPlacementFileBytes = 4096;
inline constexpr std::int64_t kMaxPlacementOffset = 1'000'000;
inline constexpr std::int64_t kMinPlacementSide = 100;
inline constexpr std::int64_t kMaxPlacementSide = 65'536;
inline constexpr std::string_view kInvalidPlacementText = "Invalid window placement";
inline constexpr std::string_view kPlacementGuardText = "Only application windows can manage placement";
inline constexpr std::string_view kPersistFailurePrefix = "[Window] Could not persist placement: ";

// |x|, |y| at most 1,000,000; width and height from 100 to 65,536. The monitors
// play no part.
bool is_valid_placement(const Placement& placement);
// {"x":..,"y":..,"width":..,"height":..,"maximized":..} without any white space.
std::string placement_json(const Placement& placement);
OrderedJson placement_value(const Placement& placement);
// The five keys required, each at most once, others ignored; integers in i32,
// `maximized` a boolean; the array form [x, y, width, height, maximized] too.
Result<void> decode_json(const JsonNode& node, Placement& out, JsonErrorPosition where = {});
// One stored placement document (white space around the value only).
Result<Placement> parse_placement_file(std::string_view text);

// The data directory joined with "window-placement.json".
Result<std::filesystem::path> placement_file_path();
// GetWindowPlacement of the window; its error is the system's text, an invalid
// placement "Invalid window placement".
Result<Placement> read_window_placement(win::Machine& machine, win::Hwnd window);
// SetWindowPlacement (normal or maximized), then SetWindowPos to recompute the frame.
Result<void> apply_window_placement(win::Machine& machine, win::Hwnd window, const Placement& placement);
// Writes the placement through "window-placement.tmp" beside `path` and renames it over `path`.
Result<void> save_window_placement(const Placement& placement, const std::filesystem::path& path);

// The placements of one process: the captured ones by window label, the main
// window's last known one, and the stored file.
class WindowPlacements {
 public:
  using PathResolver = std::function<Result<std::filesystem::path>()>;
  using ErrorSink = std::function<void(const std::string& line)>;

  // `file_path` names the stored file; `errors` receives the lines meant for
  // standard error (by default written there).
  explicit WindowPlacements(PathResolver file_path = placement_file_path, ErrorSink errors = {});

  // Start-up, on the UI thread: applies the stored placement to "main" in the
  // normal state and returns the stored maximized flag (false when nothing usable
  // is stored).
  Result<bool> restore_main(webview::Shell& shell);
  // Every window event, on the UI thread, before the shell's own handling.
  void track(webview::Shell& shell, const std::string& label, const webview::WindowEvent& event);
  // The commands' work for window `label` (whose guard was passed).
  boost::asio::awaitable<Result<Placement>> capture(webview::Shell& shell, std::string label);
  boost::asio::awaitable<Result<void>> restore(webview::Shell& shell, std::string label, Placement placement);

  std::optional<Placement> last_main() const;
  std::optional<Placement> captured(std::string_view label) const;

 private:
  void report(const std::string& error) const;

  PathResolver file_path_;
  ErrorSink errors_;
  mutable std::mutex mutex_;
  std::map<std::string, Placement, std::less<>> captured_;
  std::optional<Placement> last_main_;
};

// The process's placements, made empty on first use.
WindowPlacements& process_window_placements();

// Restores the main window's stored placement; true when it was maximized.
Result<bool> restore_main_placement(webview::Shell& shell);
// Called first for every window event: keeps the stored placement current.
void track_window_placement(webview::Shell& shell, const std::string& label, const webview::WindowEvent& event);

// Command bodies (CommandSpec::async).
boost::asio::awaitable<Result<CommandReply>> capture_window_placement(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> restore_window_placement(CommandCall& call);

}  // namespace pexolan::shell
