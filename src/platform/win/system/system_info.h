// System information the program shows or stores about this machine.
#pragma once

#include "platform/win/machine/machine.h"

#include <optional>
#include <string>

namespace pexolan::win {

// The machine's host name as the system reports it (stand-in for
// GetComputerNameExW with ComputerNamePhysicalDnsHostname), taken up to the first
// NUL; empty when the call fails. The bytes are returned unchecked: the caller decides
// what to do with a name that is not UTF-8.
std::optional<std::string> physical_dns_host_name();

// RtlGetVersion: the version the system really has, not the one compatibility
// shims would report; scripted with Machine::set_os_version. Its failure code is an
// NTSTATUS.
WinResult<OsVersion> rtl_get_version(Machine& machine);

}  // namespace pexolan::win
