// Stream-window input capture (immersive keyboard capture, raw mouse lock, cursor
// clip). Not built yet in this build: nothing is captured, so stopping does nothing.
#pragma once

#include <atomic>

namespace pexolan::remote_control {

void stop_immersive_capture();
void stop_raw_mouse_lock();
// True while a cursor clip set by this program is in force.
std::atomic<bool>& clip_applied();

}  // namespace pexolan::remote_control
