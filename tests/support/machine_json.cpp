/*
 * Decodes the simulated machine's SendInput records and writes their fields as JSON objects.
 */
#include "machine_json.h"

#include "platform/win/desktop/input.h"

#include <nlohmann/json.hpp>

namespace pexolan::testing {

OrderedJson input_record_json(const win::InputRecord& record) {
  const win::InputFields fields = win::decode_input(record);
  return OrderedJson{{"type", fields.type}, {"vk", fields.vk}, {"scan", fields.scan}, {"flags", fields.flags},
                     {"dx", fields.dx}, {"dy", fields.dy}, {"mouseData", fields.mouse_data}};
}

OrderedJson sent_input_json(const win::Machine& machine) {
  OrderedJson records = OrderedJson::array();
  // Batches are flattened into one array in their stored order, so the result doesn't show which
  // records were sent together; with no records it is an empty array.
  for (const auto& batch : machine.sent_input()) {
    for (const auto& record : batch) records.push_back(input_record_json(record));
  }
  return records;
}

}  // namespace pexolan::testing
