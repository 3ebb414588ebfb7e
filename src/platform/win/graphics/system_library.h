// Libraries of the system folder, as LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32
// and GetProcAddress find them: the driver and runtime libraries the machine has
// installed (graphics_system.h), each with its named exports.
#pragma once

#include "platform/win/machine/win_error.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace pexolan::win {

struct GraphicsMachine;

inline constexpr std::uint32_t kErrorModNotFound = 126;

// The loaded image of one library: its named exports.
struct LibraryImage {
  std::string name;
  std::map<std::string, std::any, std::less<>> exports;  // each a std::function
};

// One reference to a loaded library; the library unloads with its last reference.
class SystemLibrary {
 public:
  explicit SystemLibrary(std::shared_ptr<const LibraryImage> image) : image_(std::move(image)) {}
  // A library of the machine's system folder; error 126 when it is not there.
  static WinResult<SystemLibrary> load_system32(GraphicsMachine& machine, std::string_view name);

  // The export `name` as a function of type Fn; empty when the library has none.
  template <class Fn>
  std::function<Fn> procedure(std::string_view name) const {
    auto it = image_->exports.find(name);
    if (it == image_->exports.end()) return {};
    const auto* fn = std::any_cast<std::function<Fn>>(&it->second);
    return fn ? *fn : std::function<Fn>{};
  }

 private:
  std::shared_ptr<const LibraryImage> image_;
};

}  // namespace pexolan::win
