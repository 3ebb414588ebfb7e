// The "gifSource" split on any text: a data URL gives checked GIF bytes, anything else
// a URL of http or https without user name or password, or a refusal.
#include "files/chat_files_images.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto split = pexolan::files::split_gif_source(text);
  if (!split) return 0;
  if (const auto* url = std::get_if<std::string>(&*split)) {
    // What is fetched passes the check again, unchanged.
    pexolan::fuzzing::check(pexolan::files::fetchable_gif_url(*url) == *url);
  } else {
    const auto& gif = std::get<std::vector<std::uint8_t>>(*split);
    pexolan::fuzzing::check(gif.size() >= 6 && gif[0] == 'G');
  }
  return 0;
}
