#include "shell/lib_commands_system.h"

#include "common/runtime.h"
#include "common/state_registry.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/launcher.h"
#include "platform/win/system/user_runtime_dir.h"
#include "shell/app.h"
#include "system/firewall.h"
#include "system/windows_service_install.h"
#include "system/windows_service_power.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace pexolan::shell::system_commands {

namespace {

using Operation = Result<system::ServiceStatus> (*)(const system::ServiceTools&);

// Whether an operation writes scripts, and so needs this user's private folder.
enum class Scripts { Written, None };

// Runs one service operation on the blocking pool (scripts, sc and the status polls
// all block) and answers with the status or the operation's error text.
boost::asio::awaitable<Result<CommandReply>> run_on_pool(CommandCall& call, Operation operation,
                                                         Scripts scripts = Scripts::Written) {
  auto machine = call.state<win::Machine>();
  if (!machine) co_return machine.error();
  auto runner = call.state<win::ProcessRunner>();
  if (!runner) co_return runner.error();
  auto work = [&machine = machine->get(), &runner = runner->get(), operation,
               scripts]() -> Result<system::ServiceStatus> {
    // The status only asks sc: it writes nothing, and an unusable folder must not
    // keep it from answering.
    if (scripts == Scripts::None) return operation(system::ServiceTools{machine, runner, {}});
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

// Runs blocking work on the pool and answers with its JSON form or its error text
// (the worker's failure text when the work itself fails). The work is the caller's
// local and is copied to the pool.
template <class Work>
boost::asio::awaitable<Result<CommandReply>> answer_from_pool(CommandCall& call, const Work& work) {
  try {
    auto result = co_await call.app()->runtime.spawn_blocking(work);
    if (!result) co_return result.error();
    co_return CommandReply(result->to_json());
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

// A JSON number as a 32-bit float; magnitudes beyond its range become infinite.
float to_float(double value) {
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// The firewall commands work on the running executable's path.
struct FirewallCall {
  std::reference_wrapper<win::ProcessRunner> runner;
  std::string exe_path;
};

Result<FirewallCall> firewall_call(CommandCall& call) {
  if (auto guard = call.require_window(); !guard) return guard.error();
  auto machine = call.state<win::Machine>();
  if (!machine) return machine.error();
  auto runner = call.state<win::ProcessRunner>();
  if (!runner) return runner.error();
  auto exe = system::current_exe_text(machine->get());
  if (!exe) return exe.error();
  return FirewallCall{runner->get(), std::move(*exe)};
}

}  // namespace

boost::asio::awaitable<Result<CommandReply>> get_windows_service_status(CommandCall& call) {
  co_return co_await run_on_pool(call, query, Scripts::None);
}

boost::asio::awaitable<Result<CommandReply>> install_windows_service(CommandCall& call) {
  co_return co_await run_on_pool(call, system::install_windows_service);
}

boost::asio::awaitable<Result<CommandReply>> uninstall_windows_service(CommandCall& call) {
  co_return co_await run_on_pool(call, system::uninstall_windows_service);
}

boost::asio::awaitable<Result<CommandReply>> schedule_system_power(CommandCall& call) {
  auto action = call.arg<std::string>("action");
  if (!action) co_return action.error();
  auto delay = call.optional_arg<std::uint32_t>("delaySeconds");
  if (!delay) co_return delay.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto runner = call.state<win::ProcessRunner>();
  if (!runner) co_return runner.error();
  auto record = call.state<system::ScheduledPowerAction>();
  if (!record) co_return record.error();
  auto work = [&runner = runner->get(), &record = record->get(), action = *action, delay = *delay] {
    return system::schedule_system_power(runner, record, action, delay);
  };
  co_return co_await answer_from_pool(call, work);
}

boost::asio::awaitable<Result<CommandReply>> system_volume_control(CommandCall& call) {
  auto action = call.arg<std::string>("action");
  if (!action) co_return action.error();
  auto level = call.optional_arg<double>("level");
  if (!level) co_return level.error();
  if (auto guard = call.require_window(); !guard) co_return guard.error();
  auto machine = call.state<win::Machine>();
  if (!machine) co_return machine.error();
  std::optional<float> percent;
  if (*level) percent = to_float(**level);
  auto work = [&machine = machine->get(), action = *action, percent]() -> Result<system::VolumeState> {
    return system::control_system_volume(machine, action, percent);
  };
  co_return co_await answer_from_pool(call, work);
}

boost::asio::awaitable<Result<CommandReply>> check_firewall_permissions(CommandCall& call) {
  auto target = firewall_call(call);
  if (!target) co_return target.error();
  auto query = [&target]() -> Result<system::FirewallStatus> {
    return system::query_firewall_status(target->runner.get(), target->exe_path);
  };
  co_return co_await answer_from_pool(call, query);
}

boost::asio::awaitable<Result<CommandReply>> request_firewall_permissions(CommandCall& call) {
  auto target = firewall_call(call);
  if (!target) co_return target.error();
  try {
    auto requested = co_await call.app()->runtime.spawn_blocking(
        [&target] { return system::request_firewall_rules(target->runner.get(), target->exe_path); });
    if (!requested) co_return requested.error();
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  auto query = [&target]() -> Result<system::FirewallStatus> {
    return system::query_firewall_status(target->runner.get(), target->exe_path);
  };
  co_return co_await answer_from_pool(call, query);
}

}  // namespace pexolan::shell::system_commands
