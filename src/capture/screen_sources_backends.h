// The capture threads of this build and what starts them: the Windows Graphics
// Capture feature probes, the start of a GPU capture thread with its fallback from
// DXGI to Windows Graphics Capture, the two GPU capture thread bodies, the GDI
// fallback grabber, the session supervisor and the monitor lookup they share.
#pragma once

#include "capture/screen_sources.h"
#include "common/result.h"
#include "platform/win/machine/machine.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pexolan::capture {

class CaptureSessionTable;

inline constexpr auto kBackendStartupWait = std::chrono::seconds(3);

// Windows Graphics Capture probes: the property on the session class, the
// universal contract 8, and IsSupported(); a failing probe counts as false.
Result<bool> is_cursor_setting_supported(win::Machine& machine);
Result<bool> is_border_setting_supported(win::Machine& machine);
Result<bool> is_min_update_interval_supported(win::Machine& machine);
// 4 ms where Windows supports the setting.
std::optional<std::chrono::milliseconds> wgc_min_update_interval(win::Machine& machine);

// EnumDisplayMonitors' (n+1)-th monitor for the index text.
Result<win::Hmonitor> lookup_monitor_by_index(win::Machine& machine, std::string_view index_text);

// The one-slot start-up channel: a report (thread id, or the error text) sent once.
class StartupChannel {
 public:
  using Report = Result<std::uint32_t>;
  // False when the starter has stopped waiting.
  bool send(Report report);
  // The report, or nothing when it did not come within `wait` or the thread ended
  // without sending one.
  std::optional<Report> wait(std::chrono::milliseconds wait);
  // The thread's end without a report.
  void close();

 private:
  Mutex mutex_;
  std::condition_variable ready_;
  std::optional<Report> report_ GUARDED_BY(mutex_);
  bool abandoned_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

Result<CaptureBackendHandle> start_capture_backend(const std::string& source_id, bool capture_mouse,
                                                   CaptureThreadContext& context);

void run_dxgi_capture(CaptureThreadContext context, SharedFlag stop, win::Hmonitor monitor,
                      std::shared_ptr<StartupChannel> startup);

struct WgcStart {
  bool window = false;
  std::uint64_t value = 0;  // monitor index or window handle
  std::shared_ptr<StartupChannel> startup;
  CaptureThreadContext context;
  SharedFlag stop;
  SharedFlag desired_pointer;
  bool cursor_configurable = false;
  bool border_configurable = false;
  bool min_interval_supported = false;
  bool initial_pointer = false;
  bool pointer_in_video = false;
};
void run_wgc_capture(WgcStart start);

// The GDI fallback grabber's thread body; `table` outlives it (the table joins the
// threads of its sessions before it goes).
void run_gdi_capture(CaptureSessionTable& table, SharedSession session, FrameSender sender);
// The source id as the GDI grabber reads it.
struct GdiSource {
  bool window = false;
  std::string window_text;      // compared with the decimal window handle
  std::uint64_t monitor_index = 0;
};
GdiSource read_gdi_source(std::string_view source_id);

// The supervisor's thread body; `table` outlives it (the table joins the threads of
// its sessions before it goes).
void run_capture_supervisor(CaptureSessionTable& table, CaptureThreadContext context);
// Whether the supervisor's source still exists.
bool supervisor_source_alive(win::Machine& machine, std::string_view source_id);

void set_capture_cursor_embedding(win::Machine& machine, CaptureBackendHandle& handle, bool embed);

// The RGBA pixels of `image` with the pointer drawn in, given the screen position of
// its top-left pixel; failures leave the image as it was.
void draw_pointer_into_image(win::Machine& machine, win::Image& image, std::int32_t origin_x, std::int32_t origin_y);

}  // namespace pexolan::capture
