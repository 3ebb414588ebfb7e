// Where the gamepad bus driver's installer comes from (gamepad_driver_install.h).
#pragma once

#include <chrono>
#include <string>

namespace pexolan::remote_control {

// Where one installation gets the installer from and how long it waits for it.
struct GamepadDriverSource {
  std::string download_url;
  std::string sha256;
  // A certificate file to trust instead of the system's store (empty: the system's).
  std::string ca_file;
  std::chrono::milliseconds installer_wait{180'000};
  std::chrono::milliseconds second_check_delay{450};
};

}  // namespace pexolan::remote_control
