// Command entries of the rooms and device vault.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::vault_commands {

// These coroutines hold the call by reference and start when awaited, so the caller must keep the
// call alive until the reply is there.
boost::asio::awaitable<Result<CommandReply>> load_device_vault(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> update_device_vault(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> set_unattended_password(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> verify_unattended_password(CommandCall& call);
// Comes before finish_password_exchange; the two share the PasswordExchanges state of the
// application, which must be managed beforehand.
boost::asio::awaitable<Result<CommandReply>> start_password_exchange(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> finish_password_exchange(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> list_room_records(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> save_room_record(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> delete_room_record(CommandCall& call);

}  // namespace pexolan::shell::vault_commands
