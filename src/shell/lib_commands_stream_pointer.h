// Command bodies of the stream pointer overlay (module "stream_pointer").
#pragma once

#include "shell/lib_dispatch.h"

#include <boost/asio/awaitable.hpp>

namespace pexolan::shell::stream_pointer_commands {

boost::asio::awaitable<Result<CommandReply>> update_overlay(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> get_visuals(CommandCall& call);

}  // namespace pexolan::shell::stream_pointer_commands
