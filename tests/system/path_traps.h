// Programs placed first on PATH that leave a marker file whenever they are started,
// for checking that a runner never starts a program of that name.
#pragma once

#include "fixtures.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace pexolan::testing {

class PathTraps {
 public:
  explicit PathTraps(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const auto program = dir_ / name;
      write_file(program, "#!/bin/sh\necho \"$0 $@\" >> '" + marker().string() + "'\n");
      ::chmod(program.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  std::filesystem::path program(const std::string& name) const { return dir_ / name; }
  bool any_started() const { return std::filesystem::exists(marker()); }

 private:
  std::filesystem::path marker() const { return dir_ / "started"; }

  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace pexolan::testing
