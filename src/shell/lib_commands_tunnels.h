// The tunnel commands of the web page: arguments read, then the tunnel core.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::tunnel_commands {

Result<CommandReply> configure(CommandCall& call);
Result<CommandReply> stop(CommandCall& call);
Result<CommandReply> status(CommandCall& call);
Result<CommandReply> connect(CommandCall& call);
Result<CommandReply> disconnect(CommandCall& call);
Result<CommandReply> receive(CommandCall& call);
Result<CommandReply> subscribe(CommandCall& call);
Result<CommandReply> unsubscribe(CommandCall& call);
Result<CommandReply> receive_payload(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> connect_native_peer(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> signal_native_peer(CommandCall& call);

}  // namespace pexolan::shell::tunnel_commands
