// Kept out of the unity batches: Xlib's internal header defines macros (Data,
// GetReq, ...) that must not reach the other sources.
#include "platform/win/desktop/x_desktop_parts.h"

#include <X11/Xlibint.h>

namespace pexolan::win::x11desk {

void send_buffered_requests(Display* d) {
  LockDisplay(d);
  _XSend(d, nullptr, 0);
  UnlockDisplay(d);
}

}  // namespace pexolan::win::x11desk
