// Logical drives: the bit mask of drive letters, each root's drive type and its
// volume's space. This system has no drive letters, so the system's list is empty;
// tests script drives.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pexolan::win {

enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // all free bytes, not only those the user may take
};

class LogicalDrives {
 public:
  virtual ~LogicalDrives() = default;
  // Bit 0 is A:, bit 25 is Z:.
  virtual std::uint32_t drive_mask() = 0;
  // For a root such as "C:\".
  virtual DriveType drive_type(const std::string& root) = 0;
  // Fails when the volume cannot be asked (no medium, an unreachable share).
  virtual Result<VolumeSpace> free_space(const std::string& root) = 0;
};

// No drive letters here: the mask is 0.
class SystemLogicalDrives final : public LogicalDrives {
 public:
  std::uint32_t drive_mask() override { return 0; }
  DriveType drive_type(const std::string&) override { return DriveType::NoRootDir; }
  Result<VolumeSpace> free_space(const std::string&) override;
};

class ScriptedLogicalDrives final : public LogicalDrives {
 public:
  // A drive without space answers its free-space query with an error, as a drive
  // without a medium does.
  void add(char letter, DriveType type, std::optional<VolumeSpace> space);

  std::uint32_t drive_mask() override;
  DriveType drive_type(const std::string& root) override;
  Result<VolumeSpace> free_space(const std::string& root) override;

 private:
  struct Drive {
    DriveType type = DriveType::Unknown;
    std::optional<VolumeSpace> space;
  };
  mutable std::mutex mutex_;
  std::map<char, Drive> drives_;
};

}  // namespace pexolan::win
