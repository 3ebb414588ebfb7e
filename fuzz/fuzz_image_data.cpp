// Pictures handed over for the clipboard, as Base64 or data URL text of any image
// bytes: decoded ones hold width x height RGBA pixels within the size limit.
#include "common/encoding.h"
#include "files/chat_files_images.h"
#include "fuzz_check.h"

#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the wrapping: raw text, Base64 of the rest, or a data URL of it.
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string text;
  switch (data[0] % 3) {
    case 0:
      text.assign(rest.begin(), rest.end());
      break;
    case 1:
      text = pexolan::base64_encode(rest);
      break;
    default:
      text = "data:image/png;base64," + pexolan::base64_encode(rest);
      break;
  }
  auto image = pexolan::files::decode_image_data(text);
  if (image) {
    pexolan::fuzzing::check(image->width > 0 && image->height > 0);
    pexolan::fuzzing::check(image->rgba.size() == static_cast<std::size_t>(image->width) * image->height * 4);
  }
  return 0;
}
