#include "system/update_launch.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

namespace pexolan::system {

Result<void> launch_update(const std::filesystem::path&, const std::filesystem::path&, bool) {
  return fail("Update launch is not in this build");
}

void remove_stale_update_files(const std::filesystem::path& folder) {
  static constexpr std::array<std::string_view, 3> prefixes{"pexolan.update", "pexolan-setup-update",
                                                            "pexolan-p2p-setup"};
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto prefix : prefixes) {
      if (name.starts_with(prefix)) {
        std::error_code ignored;
        if (!entry.is_directory(ignored)) std::filesystem::remove(entry.path(), ignored);
        break;
      }
    }
  }
}

}  // namespace pexolan::system
