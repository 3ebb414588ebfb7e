// The simulated machine's records as JSON, for test programs that report them to a
// driver: the SendInput records it keeps, decoded.
#pragma once

#include "common/json.h"
#include "platform/win/machine/machine.h"

namespace pexolan::testing {

// One SendInput record as {"type", "vk", "scan", "flags", "dx", "dy", "mouseData"}.
OrderedJson input_record_json(const win::InputRecord& record);
// Every SendInput record the machine still keeps, oldest first, each as above.
OrderedJson sent_input_json(const win::Machine& machine);

}  // namespace pexolan::testing
