// The service side of the service manager: the dispatcher call that hands the
// process to the manager, the control handler's registration and status reports.
//
// The manager is the controller of service_controller.h, in another process (or a
// thread of a test). The dispatcher reaches it over the Unix socket named by the
// environment variable kServiceManagerSocketVariable, which only the controller
// sets for the processes it starts; without it the dispatcher fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as for a service started by hand.
//
// Once connected, the dispatcher starts the first table entry's service main on a
// new thread and carries out the controller's controls on its own (the calling)
// thread through the registered handler. It returns after the service has reported
// SERVICE_STOPPED and its service main has returned. When the controller goes
// away, the handler gets SERVICE_CONTROL_SHUTDOWN and the dispatcher waits for the
// service to stop in the same way.
#pragma once

#include "platform/win/machine/faults.h"
#include "platform/win/machine/machine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolan::win {

inline constexpr std::string_view kServiceManagerSocketVariable = "PEXOLAN_TEST_SERVICE_MANAGER";

// Service manager errors.
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// The service calls whose failure tests can inject (service_faults).
enum class ServiceCall : std::uint8_t { StartServiceCtrlDispatcher, RegisterServiceCtrlHandlerEx, SetServiceStatus };
// The machine's injected failures of the service calls, kept with its other state.
FaultPlan<ServiceCall>& service_faults(Machine& machine);

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 0x01;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x04;
inline constexpr std::uint32_t kServiceAcceptSessionChange = 0x80;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlSessionChange = 14;
inline constexpr std::uint32_t kNoError = 0;

// SERVICE_STATUS.
struct ServiceStatusRecord {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatusRecord&) const = default;
};

// The status record's line in the controller's protocol: its seven numbers in order.
std::string status_line(const ServiceStatusRecord& status);
// The record of such a line; nullopt for anything else.
std::optional<ServiceStatusRecord> parse_status_line(std::string_view line);

// The service main of a table entry; its arguments are the service's name.
using ServiceMain = std::function<void(const std::vector<std::string>& args)>;
struct ServiceTableEntry {
  std::string name;
  ServiceMain main;
};

// The extended control handler: (control, event type) -> result code.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

enum class ServiceStatusHandle : std::uint64_t {};

// StartServiceCtrlDispatcherW: blocks until the service has stopped (above).
WinResult<void> start_service_ctrl_dispatcher(Machine& machine, const std::vector<ServiceTableEntry>& table);

// RegisterServiceCtrlHandlerExW: the handle status reports go through. Fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT outside a running dispatcher and with
// ERROR_SERVICE_DOES_NOT_EXIST for a name that is not the dispatched service's.
WinResult<ServiceStatusHandle> register_service_ctrl_handler_ex(Machine& machine, std::string_view name,
                                                                ServiceControlHandler handler);

// SetServiceStatus: ERROR_INVALID_HANDLE for a handle that is not the registered one.
WinResult<void> set_service_status(Machine& machine, ServiceStatusHandle handle, const ServiceStatusRecord& status);

}  // namespace pexolan::win
