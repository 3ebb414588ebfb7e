#include "shell/lib_commands_system.h"

#include "common/runtime.h"
#include "common/state_registry.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/user_runtime_dir.h"
#include "shell/app.h"
#include "system/windows_service_install.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::system_commands {

namespace {

using Operation = Result<system::ServiceStatus> (*)(const system::ServiceTools&);

// Runs one service operation on the blocking pool (scripts, sc and the status polls
// all block) and answers with the status or the operation's error text.
boost::asio::awaitable<Result<CommandReply>> run_on_pool(CommandCall& call, Operation operation) {
  auto machine = call.state<win::Machine>();
  if (!machine) co_return machine.error();
  auto runner = call.state<win::ProcessRunner>();
  if (!runner) co_return runner.error();
  auto work = [&machine = machine->get(), &runner = runner->get(), operation]() -> Result<system::ServiceStatus> {
    // The scripts go to this user's private folder: a fixed name in a shared one
    // could be swapped before the elevated script runs.
    auto folder = win::user_runtime_dir();
    if (!folder) return folder.error();
    return operation(system::ServiceTools{machine, runner, *folder});
  };
  try {
    Result<system::ServiceStatus> status = co_await call.app()->runtime.spawn_blocking(work);
    if (!status) co_return status.error();
    co_return CommandReply(status->to_json());
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

Result<system::ServiceStatus> query(const system::ServiceTools& tools) {
  return system::query_windows_service_status(tools);
}

}  // namespace

boost::asio::awaitable<Result<CommandReply>> get_windows_service_status(CommandCall& call) {
  co_return co_await run_on_pool(call, query);
}

boost::asio::awaitable<Result<CommandReply>> install_windows_service(CommandCall& call) {
  co_return co_await run_on_pool(call, system::install_windows_service);
}

boost::asio::awaitable<Result<CommandReply>> uninstall_windows_service(CommandCall& call) {
  co_return co_await run_on_pool(call, system::uninstall_windows_service);
}

}  // namespace pexolan::shell::system_commands
