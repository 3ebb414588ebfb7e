/*
 * Answers drive queries either with a fixed "not found" or from a table filled by add, whose keys
 * and lookups both go through root_letter, so letter case does not matter; a mutex guards the
 * table.
 */
#include "platform/win/system/logical_drives.h"

#include "common/file_replace.h"

#include <cerrno>

namespace pexolan::win {

namespace {

// The letter of "X:\", upper case, or 0.
char root_letter(const std::string& root) {
  // Only the three-character root passes: "c:\" gives 'C', while "C:" and "C:\x" give 0.
  if (root.size() != 3 || root[1] != ':' || root[2] != '\\') return 0;
  const char c = root[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? c : 0;
}

}  // namespace

Result<VolumeSpace> SystemLogicalDrives::free_space(const std::string&) { return fail(os_error_text(ENOENT)); }

void ScriptedLogicalDrives::add(char letter, DriveType type, std::optional<VolumeSpace> space) {
  std::lock_guard lock(mutex_);
  drives_[root_letter(std::string(1, letter) + ":\\")] = Drive{type, space};
}

std::uint32_t ScriptedLogicalDrives::drive_mask() {
  std::lock_guard lock(mutex_);
  std::uint32_t mask = 0;
  for (const auto& [letter, drive] : drives_) {
    // Bit 0 stands for A, so drives A and C give 1 + 4 = 5.
    if (letter != 0) mask |= 1u << (letter - 'A');
  }
  return mask;
}

DriveType ScriptedLogicalDrives::drive_type(const std::string& root) {
  std::lock_guard lock(mutex_);
  auto found = drives_.find(root_letter(root));
  return found == drives_.end() ? DriveType::NoRootDir : found->second.type;
}

Result<VolumeSpace> ScriptedLogicalDrives::free_space(const std::string& root) {
  std::lock_guard lock(mutex_);
  auto found = drives_.find(root_letter(root));
  if (found == drives_.end()) return fail(os_error_text(ENOENT));
  // A drive added without space figures is known but reports no medium, unlike an unknown root.
  if (!found->second.space) return fail(os_error_text(ENOMEDIUM));
  return *found->second.space;
}

}  // namespace pexolan::win
