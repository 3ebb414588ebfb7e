// Command entries of chat files and the remote file manager.
#pragma once

#include "shell/lib_dispatch.h"

namespace pexolan::shell::files_commands {

// The commands that return an awaitable do nothing until it is awaited, and they hold `call` by
// reference, so the call must live until they finish. Those with a plain Result are done when they
// return.
boost::asio::awaitable<Result<CommandReply>> pick_chat_file(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> import_chat_files(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> inspect_chat_file(CommandCall& call);
Result<CommandReply> discard_chat_file(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> read_chat_file_chunk(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> read_chat_file_bytes(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> remember_chat_file_source(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> restore_chat_file_source(CommandCall& call);

// These two need the machine in the registry; the preview below needs only the chat files.
boost::asio::awaitable<Result<CommandReply>> paste_chat_files(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> copy_chat_image(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> read_chat_image_preview(CommandCall& call);

// The steps of one download share the ChatFileState and name it by the same id. Chunks can be
// written as text or as bytes, the latter without named arguments.
boost::asio::awaitable<Result<CommandReply>> choose_chat_download(CommandCall& call);
Result<CommandReply> write_chat_download_chunk(CommandCall& call);
Result<CommandReply> write_chat_download_bytes(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> finish_chat_download(CommandCall& call);
Result<CommandReply> cancel_chat_download(CommandCall& call);
Result<CommandReply> reveal_chat_download(CommandCall& call);

// Both directions share the direct transfer state, so one cancel command serves an offer and a
// receipt alike.
boost::asio::awaitable<Result<CommandReply>> offer_direct_chat_file(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> receive_direct_chat_file(CommandCall& call);
Result<CommandReply> cancel_direct_chat_file(CommandCall& call);

// Listing, creating, renaming and deleting work on paths alone; registering a source and preparing
// a download also need the chat file state.
Result<CommandReply> fm_list_drives(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> fm_list_directory(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> fm_create_directory(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> fm_rename_entry(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> fm_delete_entries(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> fm_register_file_source(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> fm_prepare_download_to_dir(CommandCall& call);
boost::asio::awaitable<Result<CommandReply>> expand_drop_paths(CommandCall& call);
Result<CommandReply> get_desktop_drop_dir(CommandCall& call);

}  // namespace pexolan::shell::files_commands
