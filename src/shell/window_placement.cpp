/*
 * Saves the main window's placement across runs and lets windows lend out their layout and get it
 * back. At start-up restore_main applies the stored rectangle and seeds last_main_; from then on
 * track refreshes that value on resize and move events and writes it to the file on close or
 * destruction. capture remembers a window's placement under its label and restore puts a placement
 * back and forgets the captured one. While "main" has a captured placement, the temporary layout
 * neither updates last_main_ nor reaches the file. One mutex guards both records and is not held
 * during native window calls or file access.
 */
#include "shell/window_placement.h"

#include "common/file_replace.h"
#include "platform/webview/shell.h"
#include "platform/webview/desktop_shell_link.h"
#include "platform/win/desktop/window.h"
#include "shell/lib_data_dir.h"
#include "shell/lib_dispatch.h"
#include "platform/webview/ui_step.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pexolan::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainLabel = "main";

// SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED
constexpr std::uint32_t kRecomputeFrame =
    win::kSwpNoSize | win::kSwpNoMove | win::kSwpNoZOrder | win::kSwpNoActivate | win::kSwpFrameChanged;

// Bounds are inclusive: a side of 100 passes and 99 fails. The parameters are 64 bits wide so that
// callers can pass differences of 32-bit edges unclipped. With these limits a right or bottom edge
// is at most 1,000,000 + 65,536 = 1,065,536, which fits a 32-bit rectangle.
bool valid_geometry(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  auto side_ok = [](std::int64_t side) { return side >= kMinPlacementSide && side <= kMaxPlacementSide; };
  return x >= -kMaxPlacementOffset && x <= kMaxPlacementOffset && y >= -kMaxPlacementOffset &&
         y <= kMaxPlacementOffset && side_ok(width) && side_ok(height);
}

// The native window of a shell window; the errors are the shell's texts.
struct NativeWindow {
  // Borrowed from the shell's native windows, not owned; it must not be used after they are gone.
  win::Machine* machine = nullptr;
  win::Hwnd handle{};
};

// Fails when the shell has no native windows at all, or when none carries this label; callers pass
// either error on or give up quietly.
Result<NativeWindow> native_window(webview::Shell& shell, std::string_view label) {
  win::NativeWindows* windows = win::native_windows_of(shell);
  if (windows == nullptr) return fail(std::string(win::kNoNativeWindowsText));
  auto handle = windows->native_handle(label);
  if (!handle) return handle.error();
  return NativeWindow{&windows->machine(), *handle};
}

// What the file holds, when it is usable: a missing, oversized, unreadable,
// malformed or invalid file counts as nothing stored.
std::optional<Placement> load_stored(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // Checking the size first bounds what is read into memory; a file of exactly 4096 bytes is still
  // accepted. A missing file sets ec and leaves here too.
  if (ec || size > kMaxPlacementFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto placement = parse_placement_file(text);
  // Parsing only proves the shape and the integer types. A well-formed record with a width of 50
  // is turned away by the range check.
  if (!placement || !is_valid_placement(*placement)) return std::nullopt;
  return *placement;
}

void write_to_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// ---- Placement records ----

bool is_valid_placement(const Placement& p) { return valid_geometry(p.x, p.y, p.width, p.height); }

// Doubled braces are fmt's escape for literal ones. A placement of 100, 50, 1280, 720, true
// becomes {"x":100,"y":50,"width":1280,"height":720,"maximized":true}, which parse_placement_file
// reads back.
std::string placement_json(const Placement& p) {
  return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{},"maximized":{}}})", p.x, p.y, p.width, p.height,
                     p.maximized);
}

OrderedJson placement_value(const Placement& p) {
  OrderedJson value = OrderedJson::object();
  value["x"] = p.x;
  value["y"] = p.y;
  value["width"] = p.width;
  value["height"] = p.height;
  value["maximized"] = p.maximized;
  return value;
}

Result<void> decode_json(const JsonNode& node, Placement& out, JsonErrorPosition where) {
  // Decoding goes into a local record, so `out` keeps its old value when a key is missing or has
  // the wrong type.
  Placement read;
  RecordOptions options;
  options.accept_array = true;
  options.position = where;
  RecordReader reader(node, "Placement", options);
  reader.required("x", read.x)
      .required("y", read.y)
      .required("width", read.width)
      .required("height", read.height)
      .required("maximized", read.maximized);
  if (auto done = reader.finish(); !done) return done;
  out = read;
  return ok();
}

// Checks syntax and fields but not ranges; a caller has to run is_valid_placement before using the
// result.
Result<Placement> parse_placement_file(std::string_view text) {
  auto node = parse_json_document(text);
  if (!node) return node.error();
  Placement placement;
  if (auto decoded = decode_json(*node, placement, JsonErrorPosition::Append); !decoded) return decoded.error();
  return placement;
}

// ---- Native calls and the file ----

Result<fs::path> placement_file_path() {
  auto dir = app_data_dir();
  if (!dir) return dir.error();
  return *dir / kPlacementFileName;
}

Result<Placement> read_window_placement(win::Machine& machine, win::Hwnd window) {
  auto record = win::get_window_placement(machine, window);
  if (!record) return record.error().error();
  const win::Rect& r = record->normal_position;
  // Widened before subtracting, because extreme edges would overflow 32 bits: from -2,147,483,648
  // to 2,147,483,647 is 4,294,967,295, which the range check then refuses. An ordinary window from
  // 100 to 1380 gives 1280. The casts below are lossless since only sides up to 65,536 get that
  // far.
  const std::int64_t width = std::int64_t{r.right} - r.left;
  const std::int64_t height = std::int64_t{r.bottom} - r.top;
  if (!valid_geometry(r.left, r.top, width, height)) return fail(std::string(kInvalidPlacementText));
  Placement p{r.left, r.top, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), false};
  // A minimized window says nothing in show_cmd about its earlier state; the restore flag tells
  // whether it comes back maximized. For example, a window maximized and then minimized yields
  // maximized = true, and one minimized from its normal size yields false. Other show commands
  // leave the flag false.
  switch (record->show_cmd) {
    case win::kSwShowMinimized:
    case win::kSwMinimize:
      p.maximized = (record->flags & win::kWpfRestoreToMaximized) != 0;
      break;
    case win::kSwShowMaximized:
      p.maximized = true;
      break;
    default:
      break;
  }
  return p;
}

Result<void> apply_window_placement(win::Machine& machine, win::Hwnd window, const Placement& p) {
  // Checked here as well, because the placement may come straight from a command argument of the
  // web UI.
  if (!is_valid_placement(p)) return fail(std::string(kInvalidPlacementText));
  win::WindowPlacementRecord record;
  // Windows checks this length and refuses a record whose length is not set.
  record.length = win::kWindowPlacementLength;
  record.flags = 0;
  record.show_cmd = p.maximized ? win::kSwShowMaximized : win::kSwShowNormal;
  record.min_position = win::Point{0, 0};
  record.max_position = win::Point{0, 0};
  // The normal rectangle is set even for a maximized window, so that un-maximizing it later
  // returns to this place and size.
  record.normal_position = win::Rect::from_size(p.x, p.y, p.width, p.height);
  if (auto placed = win::set_window_placement(machine, window, record); !placed) return placed.error().error();
  // The zeros are not a position or size: the flags make the call ignore them, along with the
  // window order and activation, leaving only the frame to be recomputed.
  if (auto framed = win::set_window_pos(machine, window, win::kNoWindow, 0, 0, 0, 0, kRecomputeFrame); !framed) {
    return framed.error().error();
  }
  return ok();
}

Result<void> save_window_placement(const Placement& placement, const fs::path& path) {
  // Refusing an invalid placement before anything is written leaves the previous file as it was.
  if (!is_valid_placement(placement)) return fail(std::string(kInvalidPlacementText));
  fs::path temp = path;
  temp.replace_extension(".tmp");
  return replace_file(path, temp, placement_json(placement));
}

// ---- The process's placements ----

WindowPlacements::WindowPlacements(PathResolver file_path, ErrorSink errors)
    : file_path_(std::move(file_path)), errors_(errors ? std::move(errors) : ErrorSink(write_to_stderr)) {}

// Called without the mutex held, so an error sink may itself ask for last_main or captured.
void WindowPlacements::report(const std::string& error) const {
  errors_(std::string(kPersistFailurePrefix) + error + "\n");
}

std::optional<Placement> WindowPlacements::last_main() const {
  std::lock_guard lock(mutex_);
  return last_main_;
}

// Returns a copy made under the lock. The lookup takes a string_view without building a
// std::string because the map compares with std::less<>.
std::optional<Placement> WindowPlacements::captured(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = captured_.find(label);
  if (found == captured_.end()) return std::nullopt;
  return found->second;
}

Result<bool> WindowPlacements::restore_main(webview::Shell& shell) {
  auto path = file_path_();
  if (!path) return path.error();
  // An unusable file is no error: the window keeps the placement it was created with, and the
  // function goes on to record that.
  const std::optional<Placement> stored = load_stored(*path);
  auto main = native_window(shell, kMainLabel);
  if (!main) return main.error();
  if (stored) {
    Placement normal = *stored;
    // The maximized state is held back and handed to the caller as the return value; the window
    // itself gets only its normal rectangle here.
    normal.maximized = false;
    if (auto applied = apply_window_placement(*main->machine, main->handle, normal); !applied) {
      return applied.error();
    }
  }
  // Reads back what the window really has, so last_main_ starts from the system's answer and not
  // from the file's numbers. It also provides a starting value when nothing was stored.
  auto now = read_window_placement(*main->machine, main->handle);
  if (!now) return now.error();
  // Taken from the file and not from the window, which was just placed in the normal state. A
  // stored maximized window thus stays recorded as maximized even if it closes before another
  // resize or move event; with nothing stored the flag is false.
  const bool maximized = stored && stored->maximized;
  Placement last = *now;
  last.maximized = maximized;
  std::lock_guard lock(mutex_);
  last_main_ = last;
  return maximized;
}

void WindowPlacements::track(webview::Shell& shell, const std::string& label, const webview::WindowEvent& event) {
  using Kind = webview::WindowEventKind;
  // Other windows are never written to the file. Their captured placement is dropped when they are
  // destroyed, so that a later window with the same label can be captured afresh.
  if (label != kMainLabel) {
    if (event.kind == Kind::Destroyed) {
      std::lock_guard lock(mutex_);
      captured_.erase(label);
    }
    return;
  }
  if (event.kind == Kind::Resized || event.kind == Kind::Moved) {
    {
      std::lock_guard lock(mutex_);
      // Without a last_main_ the start-up restore has not succeeded yet, and recording now could
      // replace the stored placement with the creation size. With a captured placement the window
      // is in a temporary layout that must not be remembered.
      if (!last_main_ || captured_.contains(kMainLabel)) return;
    }
    auto main = native_window(shell, kMainLabel);
    // A failed lookup or read keeps the last known placement, which is then still there to be
    // saved on closing.
    if (!main) return;
    auto now = read_window_placement(*main->machine, main->handle);
    if (!now) return;
    std::lock_guard lock(mutex_);
    last_main_ = *now;
    return;
  }
  if (event.kind == Kind::CloseRequested || event.kind == Kind::Destroyed) {
    std::optional<Placement> keep;
    {
      std::lock_guard lock(mutex_);
      auto found = captured_.find(kMainLabel);
      // The captured placement wins over last_main_, so closing the window during a temporary
      // layout stores where it was before that layout.
      keep = found != captured_.end() ? std::optional<Placement>(found->second) : last_main_;
    }
    // Nothing known means nothing is written, and an existing file stays untouched.
    if (!keep) return;
    auto path = file_path_();
    // Event handling has no caller to return an error to, so a failure goes to the error sink and
    // the window closes regardless.
    if (!path) return report(path.error().text());
    if (auto saved = save_window_placement(*keep, *path); !saved) report(saved.error().text());
  }
}

// The label is taken by value because the coroutine may outlive the caller's string. The shell and
// this object are only referenced and must live until the step has run.
boost::asio::awaitable<Result<Placement>> WindowPlacements::capture(webview::Shell& shell, std::string label) {
  auto window = native_window(shell, label);
  if (!window) co_return window.error();
  // Reading the placement and recording it form one UI step, so no window event handled on that
  // thread can fall between the two.
  std::function<Result<Placement>()> step = [this, window = *window, label]() -> Result<Placement> {
    auto now = read_window_placement(*window.machine, window.handle);
    if (!now) return now.error();
    std::lock_guard lock(mutex_);
    // The first capture of a window wins until it is restored.
    return captured_.try_emplace(label, *now).first->second;
  };
  co_return co_await webview::run_ui_step<Placement>(shell, std::move(step));
}

boost::asio::awaitable<Result<void>> WindowPlacements::restore(webview::Shell& shell, std::string label,
                                                               Placement placement) {
  auto window = native_window(shell, label);
  if (!window) co_return window.error();
  std::function<Result<void>()> step = [this, window = *window, label, placement]() -> Result<void> {
    // The native calls come before the lock: Windows sends size and move messages while placing a
    // window, and if these reach track on this thread, a mutex already held would deadlock. The
    // captured entry is still present at that point, so track ignores such events for "main". If
    // placing fails, the entry stays and the restore can be tried again.
    if (auto applied = apply_window_placement(*window.machine, window.handle, placement); !applied) return applied;
    std::lock_guard lock(mutex_);
    // Set together with the erase under one lock, so a close event sees either the captured
    // placement or the restored one, not the temporary layout.
    if (label == kMainLabel) last_main_ = placement;
    captured_.erase(label);
    return ok();
  };
  auto done = co_await webview::run_ui_step<void>(shell, std::move(step));
  if (!done) co_return done.error();
  // Repeats the maximized state through the shell after the native placement has succeeded. Its
  // result is ignored, since the rectangle is already back in place.
  if (placement.maximized) (void)shell.maximize(label);
  co_return ok();
}

// A function-local static, so every entry point below shares the same records and the object
// outlives the coroutines that refer to it.
WindowPlacements& process_window_placements() {
  static WindowPlacements placements;
  return placements;
}

// ---- Entry points ----

Result<bool> restore_main_placement(webview::Shell& shell) { return process_window_placements().restore_main(shell); }

void track_window_placement(webview::Shell& shell, const std::string& label, const webview::WindowEvent& event) {
  process_window_placements().track(shell, label, event);
}

boost::asio::awaitable<Result<CommandReply>> capture_window_placement(CommandCall& call) {
  // The guard comes before the capture, so a refused window leaves no entry behind.
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto placement = co_await process_window_placements().capture(call.app()->shell, call.window());
  if (!placement) co_return placement.error();
  co_return CommandReply(placement_value(*placement));
}

boost::asio::awaitable<Result<CommandReply>> restore_window_placement(CommandCall& call) {
  auto placement = call.arg<Placement>("placement");
  if (!placement) co_return placement.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto done = co_await process_window_placements().restore(call.app()->shell, call.window(), *placement);
  if (!done) co_return done.error();
  // A default-constructed JSON value is null, the reply promised for this command.
  co_return CommandReply(OrderedJson());
}

}  // namespace pexolan::shell
