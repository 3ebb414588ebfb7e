// A service manager for the service tests: the controller on a thread of the test,
// a folder of stand-in programs on PATH ("sc", and "powershell.exe", which carries
// out a generated service script's sc calls), and the folders the service writes.
#pragma once

#include "fixtures.h"
#include "platform/win/system/service_controller.h"
#include "platform/win/system/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace pexolan::testing {

class ServiceWorld {
 public:
  ServiceWorld() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_symlink(built_program("src/platform/win/pexolan-service-manager"), bin() / "sc");
    std::filesystem::create_symlink(std::filesystem::path(PEXOLAN_TEST_SOURCE_DIR) / "fake_powershell.sh",
                                    bin() / "powershell.exe");
    std::filesystem::create_directories(program_data());
    // Other users (the "nobody" case) must reach the pipe folder.
    ::chmod(dir.path().c_str(), 0755);
    env.set("PATH", bin().string() + ":" + std::getenv("PATH"));
    env.set("PROGRAMDATA", program_data().string());
    env.set(std::string(win::kServiceManagerSocketVariable), socket().string());
    win::ServiceControllerOptions options;
    options.environment = {{"PROGRAMDATA", program_data().string()}, {"TMPDIR", dir.path().string()}};
    auto started = win::ServiceController::start(socket(), options);
    if (!started) ADD_FAILURE() << started.error().text();
    else controller = std::move(*started);
  }

  std::filesystem::path bin() const { return dir / "bin"; }
  std::filesystem::path socket() const { return dir / "scm.sock"; }
  std::filesystem::path program_data() const { return dir / "programdata"; }
  std::filesystem::path service_log() const { return program_data() / "Pexolan" / "logs" / "service.log"; }
  // Where a service started by the controller makes its pipe (TMPDIR/pexolan-service-<uid>).
  std::filesystem::path pipe_folder() const { return dir / ("pexolan-service-" + std::to_string(service_uid)); }
  std::filesystem::path pipe_socket() const { return pipe_folder() / "Pexolan_ServiceIPC"; }
  std::string log_text() const {
    return std::filesystem::exists(service_log()) ? read_file(service_log()) : std::string();
  }

  win::ScReply sc(const std::vector<std::string>& args) { return controller->sc(args); }
  // Creates PexolanService for `program` with the switch, started on demand.
  void create_service(const std::filesystem::path& program) {
    auto created = sc({"create", "PexolanService", "binPath=", "\"" + program.string() + "\" --service", "start=",
                       "demand", "obj=", "LocalSystem", "DisplayName=", "Pexolan Remote Access Service"});
    ASSERT_EQ(created.exit_code, 0) << created.out;
  }

  // The user the service runs as (the test's, taken once: a test may change its
  // effective user for a moment to connect as someone else).
  const uid_t service_uid = ::geteuid();
  TempDir dir;
  ScopedEnv env;
  std::unique_ptr<win::ServiceController> controller;
};

}  // namespace pexolan::testing
