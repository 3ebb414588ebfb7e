// A service that registers, reports SERVICE_START_PENDING and stops at once: one
// that never reaches SERVICE_RUNNING.
#include "platform/win/system/service_manager.h"

// Runs one service through the dispatcher: it registers a handler, reports start pending and then
// stopped, while the exit code tells only whether the dispatcher itself succeeded.
int main() {
  using namespace pexolan::win;
  Machine machine;
  auto dispatched = start_service_ctrl_dispatcher(
      machine, {ServiceTableEntry{"PexolanService", [&machine](const auto&) {
                                    auto handle = register_service_ctrl_handler_ex(
                                        machine, "PexolanService", [](std::uint32_t, std::uint32_t) { return kNoError; });
                                    // Without a handle there is nothing to report a status for, so
                                    // the service just ends.
                                    if (!handle) return;
                                    ServiceStatusRecord status;
                                    status.current_state = kServiceStartPending;
                                    status.check_point = 1;
                                    status.wait_hint = 5000;
                                    (void)set_service_status(machine, *handle, status);
                                    // Starts from a fresh record so the check point and wait hint
                                    // of the pending report do not go out with the stopped one.
                                    status = ServiceStatusRecord{};
                                    status.current_state = kServiceStopped;
                                    (void)set_service_status(machine, *handle, status);
                                  }}});
  return dispatched ? 0 : 1;
}
