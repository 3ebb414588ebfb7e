// Fixture records shared by the audio suites.
#pragma once

#include "platform/win/system/process_table.h"

#include <optional>
#include <string>
#include <vector>

namespace pexolan::audio::testing {

// Builds a process table entry without a real process. A parent of nullopt records none; command
// line and path stay empty unless a test needs them.
inline win::ProcessRecord proc(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string name,
                               std::vector<std::string> cmd = {}, std::optional<std::string> path = {}) {
  return win::ProcessRecord{pid, parent, std::move(name), std::move(cmd), std::move(path)};
}

}  // namespace pexolan::audio::testing
