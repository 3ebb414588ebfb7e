// The simulated machine's records as JSON, for test programs that report them to a
// driver: the SendInput records it keeps, decoded.
#pragma once

#include "common/json.h"
#include "platform/win/machine/machine.h"

namespace pexolan::testing {

// Every SendInput record the machine still keeps, oldest first, as
// {"type", "vk", "scan", "flags", "dx", "dy", "mouseData"}.
OrderedJson sent_input_json(const win::Machine& machine);

}  // namespace pexolan::testing
