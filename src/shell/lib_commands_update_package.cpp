/*
 * Connects the update package commands to the system layer's update code. Each command builds a
 * fresh UpdateContext with context_for, which carries the steps that need the shell: launching the
 * update, giving up the single instance and ending the process. The commands then read their
 * arguments, call the system function and turn its result into a reply.
 */
#include "shell/lib_commands_update_package.h"

#include "shell/lib_commands_updater.h"
#include "shell/lib_data_dir.h"
#include "shell/lib_update_launch_hooks.h"
#include "shell/single_instance.h"
#include "system/update_launch.h"
#include "system/update_p2p.h"
#include "system/update_package.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace pexolan::shell::update_package_commands {

namespace {

// The update hands the machine over: the instance is given up and the process ends
// at once with code 0, without unwinding threads that are still running.
system::UpdateContext context_for(CommandCall& call) {
  // The portable check is passed as a function, so it is evaluated when the update code asks and
  // not when the context is built.
  system::UpdateContext context = system::process_update_context(call.app()->runtime, updater_commands::updater_places(),
                                                                 [] { return is_portable_mode(); });
  // The launch stops the application's remote control and capture through its states.
  context.launch = [app = call.app()](const std::filesystem::path& executable, const std::filesystem::path& package,
                                      bool is_installer) {
    // The lambda owns a copy of the application handle, which keeps the states reachable when the
    // launch happens after the command has suspended.
    return system::launch_update(executable, package, is_installer, app_update_launch_hooks(app->states));
  };
  context.release_instance = [] { release_single_instance_mutex(); };
  context.exit = [](int code) {
    // _Exit does not flush C streams, so buffered output such as log lines would be lost without
    // this.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return context;
}

// Keeps an error as it is and answers null for success.
Result<CommandReply> nothing_on_success(Result<void> result) {
  if (!result) return result.error();
  return CommandReply(Json());
}

}  // namespace

boost::asio::awaitable<Result<CommandReply>> apply_local_update(CommandCall& call) {
  auto task = system::apply_local_update(context_for(call));
  auto result = co_await std::move(task);
  co_return nothing_on_success(std::move(result));
}

// The page says whether the remote device is portable, and the system layer takes that into
// account when it picks the source.
Result<CommandReply> get_p2p_update_source(CommandCall& call) {
  auto remote_is_portable = call.arg<bool>("remoteIsPortable");
  if (!remote_is_portable) return remote_is_portable.error();
  auto source = system::get_p2p_update_source(context_for(call), *remote_is_portable);
  if (!source) return source.error();
  return CommandReply(system::to_json(*source));
}

// All four arguments are read before the update task is created, so a missing one fails the
// command with nothing started. The path and hash are passed on as given; this function does not
// compare them with the file.
boost::asio::awaitable<Result<CommandReply>> apply_p2p_update_file(CommandCall& call) {
  auto version = call.arg<std::string>("version");
  if (!version) co_return version.error();
  auto file_path = call.arg<std::string>("filePath");
  if (!file_path) co_return file_path.error();
  auto sha256 = call.arg<std::string>("sha256");
  if (!sha256) co_return sha256.error();
  auto is_installer = call.arg<bool>("isInstaller");
  if (!is_installer) co_return is_installer.error();
  auto task = system::apply_p2p_update_file(context_for(call), std::move(*version), std::move(*file_path),
                                            std::move(*sha256), *is_installer);
  auto result = co_await std::move(task);
  co_return nothing_on_success(std::move(result));
}

Result<CommandReply> get_temp_update_dir(CommandCall& call) {
  auto folder = system::get_temp_update_dir(context_for(call));
  if (!folder) return folder.error();
  return CommandReply(Json(*folder));
}

}  // namespace pexolan::shell::update_package_commands
