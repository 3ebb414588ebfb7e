// The service manager's stand-in: a controller that keeps the service table, starts
// services as child processes and talks to their dispatchers (service_manager.h)
// over a Unix socket, and answers the "sc" stand-in with an sc-like layout.
//
// The program pexolan-service-manager runs a controller ("--socket <path>"), and
// called as "sc" or "sc.exe" it is the sc stand-in, which sends its arguments to the
// controller named by kServiceManagerSocketVariable and prints the answer.
//
// Commands: qc, query, queryex, create (binPath= start= obj= DisplayName=), start,
// stop, delete, description, interrogate, and two of this stand-in: "control
// <name> <code> [<event type>]" and "statuses <name>", which prints every status the
// service reported, one per line, as its seven numbers.
#pragma once

#include "common/result.h"
#include "platform/win/system/service_manager.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pexolan::win {

struct ScReply {
  int exit_code = 0;
  std::string out;
};

struct ServiceControllerOptions {
  // Added to the environment of every service started (after this process's own).
  std::vector<std::pair<std::string, std::string>> environment;
  // How long a start waits for the service to reach the dispatcher, and a control
  // for its handler.
  std::chrono::milliseconds answer_limit = std::chrono::seconds(30);
};

class ServiceController {
 public:
  // Listens on `socket_path` (a new socket; removed again at the end).
  static Result<std::unique_ptr<ServiceController>> start(std::filesystem::path socket_path,
                                                          ServiceControllerOptions options = {});
  // Ends every service still running (SIGKILL) and joins every thread.
  ~ServiceController();
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  const std::filesystem::path& socket_path() const;
  // One sc command (the arguments after "sc").
  ScReply sc(const std::vector<std::string>& args);
  // Every status the service has reported, oldest first.
  std::vector<ServiceStatusRecord> statuses(const std::string& name) const;
  // Waits until the service has reported `count` statuses; false on time-out.
  bool wait_for_statuses(const std::string& name, std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the service has reported more than `seen` statuses, or its process
  // is not running; false on time-out.
  bool wait_for_change(const std::string& name, std::size_t seen, std::chrono::milliseconds limit) const;
  // Waits until the service's process has ended; false on time-out.
  bool wait_for_exit(const std::string& name, std::chrono::milliseconds limit) const;
  // The last exit code of the service's process, if it ended.
  std::optional<int> exit_code(const std::string& name) const;

  struct Impl;

 private:
  explicit ServiceController(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The sc stand-in's client side: sends `args` to the controller at `socket_path`.
// Exit code 1063 with a message when no controller answers there.
ScReply run_sc_client(const std::filesystem::path& socket_path, const std::vector<std::string>& args);

}  // namespace pexolan::win
