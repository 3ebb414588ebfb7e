/*
 * Answers each request with a fresh library image on which it sets just the name.
 */
#include "platform/win/system_library.h"

namespace pexolan::win {

std::shared_ptr<const LibraryImage> media_foundation_library(std::string_view name, bool) {
  auto image = std::make_shared<LibraryImage>();
  image->name = std::string(name);
  return image;
}

}  // namespace pexolan::win
