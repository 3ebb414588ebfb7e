// The device vault and room vault commands: arguments taken in order, then the
// vault's own command bodies.
#include "shell/lib_commands_vault.h"

#include "common/runtime.h"
#include "vault/pexolan_host.h"
#include "vault/room_vault.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::vault_commands {

namespace asio = boost::asio;

asio::awaitable<Result<CommandReply>> load_device_vault(CommandCall& call) {
  co_return to_reply(co_await vault::load_device_vault(call.app()->runtime));
}

asio::awaitable<Result<CommandReply>> update_device_vault(CommandCall& call) {
  auto patch = call.arg<JsonNode>("patch");
  if (!patch) co_return patch.error();
  auto decoded = vault::decode_vault_update_payload(*patch);
  if (!decoded) co_return call.invalid_args("patch", decoded.error().text());
  co_return to_reply(co_await vault::update_device_vault(call.app()->runtime, std::move(*decoded)));
}

asio::awaitable<Result<CommandReply>> set_unattended_password(CommandCall& call) {
  auto password = call.arg<std::string>("password");
  if (!password) co_return password.error();
  co_return to_reply(co_await vault::set_unattended_password(call.app()->runtime, std::move(*password)));
}

asio::awaitable<Result<CommandReply>> verify_unattended_password(CommandCall& call) {
  auto password = call.arg<std::string>("password");
  if (!password) co_return password.error();
  co_return to_reply(co_await vault::verify_unattended_password(call.app()->runtime, std::move(*password)));
}

asio::awaitable<Result<CommandReply>> list_room_records(CommandCall& call) {
  co_return to_reply(co_await vault::list_room_records(call.app()->runtime));
}

asio::awaitable<Result<CommandReply>> save_room_record(CommandCall& call) {
  auto room_id = call.arg<std::string>("roomId");
  if (!room_id) co_return room_id.error();
  auto data = call.arg<std::string>("data");
  if (!data) co_return data.error();
  co_return to_reply(co_await vault::save_room_record(call.app()->runtime, std::move(*room_id), std::move(*data)));
}

asio::awaitable<Result<CommandReply>> delete_room_record(CommandCall& call) {
  auto room_id = call.arg<std::string>("roomId");
  if (!room_id) co_return room_id.error();
  co_return to_reply(co_await vault::delete_room_record(call.app()->runtime, std::move(*room_id)));
}

}  // namespace pexolan::shell::vault_commands
