#include "machine_json.h"

#include "platform/win/desktop/input.h"

#include <nlohmann/json.hpp>

namespace pexolan::testing {

OrderedJson sent_input_json(const win::Machine& machine) {
  OrderedJson records = OrderedJson::array();
  for (const auto& batch : machine.sent_input()) {
    for (const auto& record : batch) {
      const win::InputFields fields = win::decode_input(record);
      records.push_back(OrderedJson{{"type", fields.type}, {"vk", fields.vk}, {"scan", fields.scan}, {"flags", fields.flags},
                                    {"dx", fields.dx}, {"dy", fields.dy}, {"mouseData", fields.mouse_data}});
    }
  }
  return records;
}

}  // namespace pexolan::testing
