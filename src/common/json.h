// JSON value types used across the program: Json for results and arguments,
// OrderedJson wherever the key order of an output record is fixed.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pexolan {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace pexolan
