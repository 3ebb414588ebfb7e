// The device vault and room vault commands: arguments taken in order, then the
// vault's own command bodies.
#include "shell/lib_commands_vault.h"

#include "common/runtime.h"
#include "shell/lib_data_dir.h"
#include "vault/pexolan_host.h"
#include "vault/room_vault.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::vault_commands {

namespace asio = boost::asio;

namespace {

// The vault's files live in the application's data directory, looked up at each use.
vault::VaultEnv vault_env() { return vault::VaultEnv{[] { return app_data_dir(); }, {}}; }

}  // namespace

// Runs the vault's coroutine on the application's runtime. The environment is built for this one
// call, so a changed data directory is picked up by the next command.
asio::awaitable<Result<CommandReply>> load_device_vault(CommandCall& call) {
  co_return to_reply(co_await vault::load_device_vault(call.app()->runtime, vault_env()));
}

// Two stages can refuse the patch: a missing key fails in arg, and a value of the wrong shape
// fails in the decoder, whose reason is wrapped with the key name. The vault is touched after both
// have passed, with the decoded patch moved in.
asio::awaitable<Result<CommandReply>> update_device_vault(CommandCall& call) {
  auto patch = call.arg<JsonNode>("patch");
  if (!patch) co_return patch.error();
  auto decoded = vault::decode_vault_update_payload(*patch);
  if (!decoded) co_return call.invalid_args("patch", decoded.error().text());
  co_return to_reply(co_await vault::update_device_vault(call.app()->runtime, std::move(*decoded), vault_env()));
}

// The password is moved into the vault's coroutine, not copied, and this function places no demand
// on its length or content.
asio::awaitable<Result<CommandReply>> set_unattended_password(CommandCall& call) {
  auto password = call.arg<std::string>("password");
  if (!password) co_return password.error();
  co_return to_reply(
      co_await vault::set_unattended_password(call.app()->runtime, std::move(*password), vault_env()));
}

// Sends the candidate to the vault and lets to_reply translate the outcome; no comparison takes
// place here.
asio::awaitable<Result<CommandReply>> verify_unattended_password(CommandCall& call) {
  auto password = call.arg<std::string>("password");
  if (!password) co_return password.error();
  co_return to_reply(
      co_await vault::verify_unattended_password(call.app()->runtime, std::move(*password), vault_env()));
}

// First half of the exchange. The managed PasswordExchanges object is what connects it with
// finish_password_exchange, so both must find the same one. The state is fetched after the
// arguments, so a bad argument is reported ahead of a missing state.
asio::awaitable<Result<CommandReply>> start_password_exchange(CommandCall& call) {
  vault::PasswordExchangeStart request;
  auto context = call.arg<std::string>("context");
  if (!context) co_return context.error();
  auto prover_id = call.arg<std::string>("proverId");
  if (!prover_id) co_return prover_id.error();
  auto verifier_id = call.arg<std::string>("verifierId");
  if (!verifier_id) co_return verifier_id.error();
  auto share = call.arg<std::string>("share");
  if (!share) co_return share.error();
  auto exchanges = call.state<vault::PasswordExchanges>();
  if (!exchanges) co_return exchanges.error();
  // The request is filled once all four strings are there; the vault never sees a partly filled
  // one.
  request.context = std::move(*context);
  request.prover_id = std::move(*prover_id);
  request.verifier_id = std::move(*verifier_id);
  request.share = std::move(*share);
  co_return to_reply(
      co_await vault::start_password_exchange(call.app()->runtime, exchanges->get(), std::move(request),
                                              vault_env()));
}

// Second half, to be called after start_password_exchange with the id of a running exchange.
// Unlike the first half it passes no vault environment, so it has to work from what the shared
// PasswordExchanges object holds.
asio::awaitable<Result<CommandReply>> finish_password_exchange(CommandCall& call) {
  auto exchange_id = call.arg<std::string>("exchangeId");
  if (!exchange_id) co_return exchange_id.error();
  auto confirm = call.arg<std::string>("confirm");
  if (!confirm) co_return confirm.error();
  auto exchanges = call.state<vault::PasswordExchanges>();
  if (!exchanges) co_return exchanges.error();
  co_return to_reply(co_await vault::finish_password_exchange(call.app()->runtime, exchanges->get(),
                                                              std::move(*exchange_id), std::move(*confirm)));
}

// Takes no arguments; the records come from the vault's files through the environment.
asio::awaitable<Result<CommandReply>> list_room_records(CommandCall& call) {
  co_return to_reply(co_await vault::list_room_records(call.app()->runtime, vault_env()));
}

// The data is a plain string to this layer: it is neither parsed nor checked, and its format is a
// matter between the page and the vault.
asio::awaitable<Result<CommandReply>> save_room_record(CommandCall& call) {
  auto room_id = call.arg<std::string>("roomId");
  if (!room_id) co_return room_id.error();
  auto data = call.arg<std::string>("data");
  if (!data) co_return data.error();
  co_return to_reply(
      co_await vault::save_room_record(call.app()->runtime, std::move(*room_id), std::move(*data), vault_env()));
}

// The id is the sole key needed. What happens for an unknown room is decided by the vault, and its
// answer is passed on.
asio::awaitable<Result<CommandReply>> delete_room_record(CommandCall& call) {
  auto room_id = call.arg<std::string>("roomId");
  if (!room_id) co_return room_id.error();
  co_return to_reply(co_await vault::delete_room_record(call.app()->runtime, std::move(*room_id), vault_env()));
}

}  // namespace pexolan::shell::vault_commands
