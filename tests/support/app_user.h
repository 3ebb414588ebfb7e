// A fresh user of the application for end-to-end runs: data, temporary and runtime
// folders of its own, the display (or none) its programs see, and the built program
// copied to an installed location (so its data goes to the user's folders).
#pragma once

#include "fixtures.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace pexolan::testing {

inline std::string read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  return read_file(path);
}

// One user: `root` is its home, holding its data, temporary and runtime folders.
struct AppUser {
  TempDir root;
  std::optional<std::string> display;
  // PEXOLAN_DESKTOP: the simulated machine that tests script, unless a test means the
  // X server (or, unset, the choice the program makes by itself).
  std::optional<std::string> desktop = "simulated";
  std::filesystem::path program;  // the built program, copied to an installed location

  // `built` names the program below the build folder: the shipped one, or the
  // end-to-end program with the driver's controls ("tests/e2e/pexolan_e2e").
  explicit AppUser(const std::string& built = "src/app/pexolan") {
    program = root / "Program Files" / "Pexolan" / "pexolan";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(built_program(built), program);
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"APPDATA", (root / "roaming").string()},
            {"LOCALAPPDATA", (root / "local").string()},
            {"HOME", root.path().string()},
            {"TMPDIR", (root / "tmp").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"DISPLAY", display},
            // The tests script the simulated machine's sound (a tone on its endpoint).
            {"PEXOLAN_AUDIO", "simulated"},
            {"PEXOLAN_DESKTOP", desktop}};
  }

  // This process's environment with the user's variables in place of its own.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    const auto vars = env();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto key = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [name, value] : vars) replaced = replaced || key == name;
      if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [name, value] : vars) {
      if (value) out.push_back(name + "=" + *value);
    }
    return out;
  }

  std::filesystem::path logs() const { return root / "roaming" / "Pexolan" / "logs"; }

  // Everything the user's session logs hold.
  std::string session_logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs(), ec)) all += read_if_present(entry.path());
    return all;
  }
};

}  // namespace pexolan::testing
