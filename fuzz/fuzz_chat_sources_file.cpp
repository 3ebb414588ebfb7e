// The remembered sources file as stored on disk: any bytes parse or fail with a text,
// and an accepted map reads back the same after being written again.
#include "files/chat_files.h"
#include "fuzz_check.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pexolan::files::parse_chat_file_sources(text);
  if (!parsed) {
    pexolan::fuzzing::check(!parsed.error().text().empty());
    return 0;
  }
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [name, path] : *parsed) document[name] = path;
  auto again = pexolan::files::parse_chat_file_sources(document.dump());
  pexolan::fuzzing::check(again && *again == *parsed);
  return 0;
}
