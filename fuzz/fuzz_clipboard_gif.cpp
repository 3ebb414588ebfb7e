// Clipboard GIF bytes: accepted ones come back unchanged and start with a GIF header.
#include "files/chat_files_images.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  auto gif = pexolan::files::validate_clipboard_gif(bytes);
  if (gif) {
    pexolan::fuzzing::check(*gif == bytes);
    pexolan::fuzzing::check(size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0));
  }
  return 0;
}
