// The preview's signature check on any bytes: never reads past them, and the answer
// depends only on the leading bytes it looks at.
#include "files/chat_files_images.h"
#include "fuzz_check.h"

#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool image = pexolan::files::has_image_signature(std::span<const std::uint8_t>(data, size));
  // Longer files with the same start keep the answer of a recognised start.
  std::vector<std::uint8_t> longer(data, data + size);
  longer.resize(size + 16, 0xAB);
  if (image) pexolan::fuzzing::check(pexolan::files::has_image_signature(longer));
  return 0;
}
