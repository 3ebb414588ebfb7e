// The chat file and file manager commands: arguments taken in order, then the
// bodies of src/files.
#include "shell/lib_commands_files.h"

#include "common/encoding.h"
#include "common/runtime.h"
#include "files/chat_file_direct.h"
#include "files/chat_files.h"
#include "files/chat_files_images.h"
#include "files/file_browser.h"
#include "lan/upnp.h"
#include "platform/win/machine/machine.h"
#include "platform/win/system/logical_drives.h"

#include <nlohmann/json.hpp>

namespace pexolan::shell::files_commands {

namespace asio = boost::asio;
using files::ChatFileState;

namespace {

// The common ending of commands that answer one file: an error passes through unchanged, and only
// a success is written as JSON.
Result<CommandReply> info_reply(Result<files::ChatFileInfo> info) {
  if (!info) return info.error();
  return CommandReply(files::write_chat_file_info(*info));
}

// Two layers are kept apart here: a failed Result becomes an error reply, while an empty optional
// is a success without a file and goes to the writer as such.
Result<CommandReply> optional_info_reply(Result<std::optional<files::ChatFileInfo>> info) {
  if (!info) return info.error();
  return CommandReply(files::write_optional_chat_file_info(*info));
}

// A number, text or boolean answered as JSON.
template <class T>
Result<CommandReply> json_reply(Result<T> result) {
  // The value is moved into the JSON, so a long text is not copied on its way out.
  if (!result) return result.error();
  return CommandReply(Json(std::move(*result)));
}

// For work that yields nothing but success or failure; success is answered as JSON null.
Result<CommandReply> null_reply(Result<void> result) {
  if (!result) return result.error();
  return CommandReply(Json(nullptr));
}

// "id", "offset" and the optional "length" of a ranged read.
asio::awaitable<Result<Bytes>> read_range(CommandCall& call, std::uint64_t limit) {
  // Arguments are checked one by one and the first bad one ends the call, so with both "id" and
  // "offset" missing the error is about "id". The state is looked up last, which means that bad
  // arguments are reported before a missing state.
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto offset = call.arg<std::uint64_t>("offset");
  if (!offset) co_return offset.error();
  // Leaving "length" out is no error: the Result then holds an empty optional, which is passed on
  // as it is. The check below catches only a length that could not be taken.
  auto length = call.optional_arg<std::uint64_t>("length");
  if (!length) co_return length.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // `limit` is the one thing that differs between the two commands using this helper: the text
  // form and the binary form each bring their own maximum. The id is moved because it is not
  // needed again, and the awaited result, error or bytes, goes back unchanged.
  co_return co_await files::read_source_range(call.app()->runtime, state->get(), std::move(*id), *offset, *length,
                                              limit);
}

}  // namespace

asio::awaitable<Result<CommandReply>> pick_chat_file(CommandCall& call) {
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // optional_info_reply is used because the picker can succeed without a file, which the page must
  // be able to tell from a failure.
  co_return optional_info_reply(co_await files::pick_chat_file(call.app()->runtime, state->get()));
}

asio::awaitable<Result<CommandReply>> import_chat_files(CommandCall& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  if (!paths) co_return paths.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // There is one Result for the whole list, so a failure replaces the list and no partial list is
  // answered with it.
  auto infos = co_await files::import_chat_files(call.app()->runtime, state->get(), std::move(*paths));
  if (!infos) co_return infos.error();
  co_return CommandReply(files::write_chat_file_info_list(*infos));
}

asio::awaitable<Result<CommandReply>> inspect_chat_file(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // An id the chat file state cannot resolve comes back as the error of the Result, which
  // info_reply hands on.
  co_return info_reply(co_await files::inspect_chat_file(call.app()->runtime, state->get(), std::move(*id)));
}

Result<CommandReply> discard_chat_file(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto state = call.state<ChatFileState>();
  if (!state) return state.error();
  // Runs within the call, without a coroutine. No outcome of the discard reaches the page: once
  // the arguments and the state are good, the answer is null.
  files::discard_chat_entry(state->get(), *id);
  return CommandReply(Json(nullptr));
}

asio::awaitable<Result<CommandReply>> read_chat_file_chunk(CommandCall& call) {
  // The limit counts bytes before encoding. Base64 makes 4 characters of every 3 bytes, so a chunk
  // of 3000 bytes travels as 4000 characters.
  auto bytes = co_await read_range(call, files::kMaxTextChunkBytes);
  if (!bytes) co_return bytes.error();
  co_return CommandReply(Json(base64_encode(std::span<const std::uint8_t>(*bytes))));
}

asio::awaitable<Result<CommandReply>> read_chat_file_bytes(CommandCall& call) {
  // The same read as read_chat_file_chunk under the binary limit. The bytes become the body of the
  // reply directly, with neither base64 nor JSON around them.
  auto bytes = co_await read_range(call, files::kMaxBinaryChunkBytes);
  if (!bytes) co_return bytes.error();
  co_return CommandReply(std::move(*bytes));
}

// Ties a source to the pair of room and message; restore_chat_file_source takes the same pair to
// get it back. All three ids are required, and none is tried against the state until all have been
// read.
asio::awaitable<Result<CommandReply>> remember_chat_file_source(CommandCall& call) {
  auto room = call.arg<std::string>("roomId");
  if (!room) co_return room.error();
  auto message = call.arg<std::string>("messageId");
  if (!message) co_return message.error();
  auto source = call.arg<std::string>("sourceId");
  if (!source) co_return source.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  co_return null_reply(co_await files::remember_chat_file_source(call.app()->runtime, state->get(), std::move(*room),
                                                                 std::move(*message), std::move(*source)));
}

asio::awaitable<Result<CommandReply>> restore_chat_file_source(CommandCall& call) {
  auto room = call.arg<std::string>("roomId");
  if (!room) co_return room.error();
  auto message = call.arg<std::string>("messageId");
  if (!message) co_return message.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // Finding no source for the pair can be a success with an empty optional, so the page gets an
  // answer it can act on instead of an error.
  co_return optional_info_reply(co_await files::restore_chat_file_source(call.app()->runtime, state->get(),
                                                                         std::move(*room), std::move(*message)));
}

asio::awaitable<Result<CommandReply>> paste_chat_files(CommandCall& call) {
  // Optional in the same way as the length in read_range: absent means an empty optional is passed
  // on, and only a value of the wrong kind ends the call.
  auto gif_source = call.optional_arg<std::string>("gifSource");
  if (!gif_source) co_return gif_source.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // Pasting needs two states, the chat files and the machine that register_app_states was given.
  // Either one missing ends the call before anything is pasted.
  auto machine = call.state<win::Machine>();
  if (!machine) co_return machine.error();
  auto infos = co_await files::paste_chat_files(call.app()->runtime, state->get(), machine->get(),
                                                std::move(*gif_source));
  if (!infos) co_return infos.error();
  co_return CommandReply(files::write_chat_file_info_list(*infos));
}

// Works on the machine alone and never asks for the chat file state. The picture is handed on
// still in base64, so faulty text shows up as an error of files::copy_chat_image.
asio::awaitable<Result<CommandReply>> copy_chat_image(CommandCall& call) {
  auto data = call.arg<std::string>("dataBase64");
  if (!data) co_return data.error();
  auto machine = call.state<win::Machine>();
  if (!machine) co_return machine.error();
  co_return null_reply(co_await files::copy_chat_image(call.app()->runtime, machine->get(), std::move(*data)));
}

asio::awaitable<Result<CommandReply>> read_chat_image_preview(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // The preview is a plain JSON value, not a file description, hence json_reply where
  // inspect_chat_file uses info_reply.
  co_return json_reply(co_await files::read_chat_image_preview(call.app()->runtime, state->get(), std::move(*id)));
}

asio::awaitable<Result<CommandReply>> choose_chat_download(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto name = call.arg<std::string>("name");
  if (!name) co_return name.error();
  // Taken as 64 bits, so sizes of 4 GiB and more fit, beyond the 4294967295 that 32 bits can hold.
  auto size = call.arg<std::uint64_t>("size");
  if (!size) co_return size.error();
  auto hash = call.arg<std::string>("hash");
  if (!hash) co_return hash.error();
  // Required, unlike the optional arguments elsewhere: a page that leaves "saveAs" out gets an
  // error, not a default of false.
  auto save_as = call.arg<bool>("saveAs");
  if (!save_as) co_return save_as.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  co_return json_reply(co_await files::choose_chat_download(call.app()->runtime, state->get(), std::move(*id),
                                                          std::move(*name), *size, std::move(*hash), *save_as));
}

// The text form of a download write: the chunk is one of the named arguments and is passed on as
// received. The call does not suspend, so the arguments are lent to the body and not moved.
Result<CommandReply> write_chat_download_chunk(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto offset = call.arg<std::uint64_t>("offset");
  if (!offset) return offset.error();
  auto data = call.arg<std::string>("data");
  if (!data) return data.error();
  auto state = call.state<ChatFileState>();
  if (!state) return state.error();
  return json_reply(files::write_chat_download_chunk(state->get(), *id, *offset, *data));
}

// The binary form of write_chat_download_chunk. It reads no named arguments; the headers and the
// raw body go to the file code together, which has to find there what the text form takes as "id"
// and "offset".
Result<CommandReply> write_chat_download_bytes(CommandCall& call) {
  auto state = call.state<ChatFileState>();
  if (!state) return state.error();
  return json_reply(files::write_chat_download_bytes(state->get(), call.headers(), call.raw_body()));
}

asio::awaitable<Result<CommandReply>> finish_chat_download(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  // Awaited, unlike the chunk writes, so other work on the runtime can go on while the download is
  // being finished.
  co_return json_reply(co_await files::finish_chat_download(call.app()->runtime, state->get(), std::move(*id)));
}

Result<CommandReply> cancel_chat_download(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto state = call.state<ChatFileState>();
  if (!state) return state.error();
  // Like discard_chat_file, this answers null without reporting what the cancel found.
  files::cancel_chat_download(state->get(), *id);
  return CommandReply(Json(nullptr));
}

Result<CommandReply> reveal_chat_download(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto state = call.state<ChatFileState>();
  if (!state) return state.error();
  // The launcher comes from the application handle, not from the state registry, so there is no
  // lookup of it that could fail.
  return null_reply(files::reveal_chat_download(state->get(), call.app()->launcher, *id));
}

asio::awaitable<Result<CommandReply>> offer_direct_chat_file(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto source = call.arg<std::string>("sourceId");
  if (!source) co_return source.error();
  auto address = call.arg<std::string>("address");
  if (!address) co_return address.error();
  auto size = call.arg<std::uint64_t>("size");
  if (!size) co_return size.error();
  // Two states take part: the chat files, for the source to send, and the direct transfers, in
  // which cancel_direct_chat_file later looks for the id.
  auto chat = call.state<ChatFileState>();
  if (!chat) co_return chat.error();
  auto direct = call.state<files::DirectFileState>();
  if (!direct) co_return direct.error();
  // try_get gives a pointer instead of an error, and it is passed on unchecked, so a missing UPnP
  // state does not fail the command here. The two states above are required.
  const lan::UpnpState* upnp = call.app()->states.try_get<lan::UpnpState>();
  auto offer = co_await files::offer_direct_chat_file(call.app()->runtime, chat->get(), direct->get(), upnp,
                                                      std::move(*id), std::move(*source), std::move(*address), *size,
                                                      files::kDirectFileLimits);
  if (!offer) co_return offer.error();
  co_return CommandReply(files::write_direct_file_offer(*offer));
}

asio::awaitable<Result<CommandReply>> receive_direct_chat_file(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto address = call.arg<std::string>("address");
  if (!address) co_return address.error();
  // The offer arrives as one structured argument and is converted as a whole; a malformed one ends
  // the call before the channel or a state is touched.
  auto offer = call.arg<files::DirectFileOffer>("offer");
  if (!offer) co_return offer.error();
  auto size = call.arg<std::uint64_t>("size");
  if (!size) co_return size.error();
  auto channel = call.channel("progress");
  if (!channel) co_return channel.error();
  auto chat = call.state<ChatFileState>();
  if (!chat) co_return chat.error();
  auto direct = call.state<files::DirectFileState>();
  if (!direct) co_return direct.error();
  // Each message is the bare number of bytes stored so far.
  files::DirectProgress progress = [channel = std::move(*channel)](std::uint64_t bytes) {
    // The result of send goes back to the transfer, which can thus react to a page that no longer
    // listens. After 65536 stored bytes the message is just 65536, a running total and not the
    // size of the last piece.
    return channel->send(Json(bytes));
  };
  // The progress function owns the channel and is moved into the transfer, so the channel does not
  // depend on the locals of this command. The limits are the same constant that
  // offer_direct_chat_file uses.
  auto result = co_await files::receive_direct_chat_file(call.app()->runtime, chat->get(), direct->get(),
                                                         std::move(*id), std::move(*address), std::move(*offer),
                                                         *size, std::move(progress), files::kDirectFileLimits);
  if (!result) co_return result.error();
  co_return CommandReply(files::write_direct_file_result(*result));
}

Result<CommandReply> cancel_direct_chat_file(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto direct = call.state<files::DirectFileState>();
  if (!direct) return direct.error();
  // Needs only the direct transfer state, since the id alone names what to stop. The answer is
  // null in any case.
  files::cancel_direct_chat_file(direct->get(), *id);
  return CommandReply(Json(nullptr));
}

Result<CommandReply> fm_list_drives(CommandCall& call) {
  // The one command here that goes on without its state: when none is registered, the system's own
  // drives are listed below instead of an error being returned.
  if (auto drives = call.state<win::LogicalDrives>()) {
    return CommandReply(files::write_drive_entries(files::fm_list_drives(drives->get())));
  }
  win::SystemLogicalDrives none;
  return CommandReply(files::write_drive_entries(files::fm_list_drives(none)));
}

asio::awaitable<Result<CommandReply>> fm_list_directory(CommandCall& call) {
  auto path = call.arg<std::string>("path");
  if (!path) co_return path.error();
  // Takes no state: the path alone decides the listing, and nothing is kept between two calls.
  auto listing = co_await files::fm_list_directory(call.app()->runtime, std::move(*path));
  if (!listing) co_return listing.error();
  co_return CommandReply(files::write_directory_listing(*listing));
}

asio::awaitable<Result<CommandReply>> fm_create_directory(CommandCall& call) {
  auto path = call.arg<std::string>("path");
  if (!path) co_return path.error();
  co_return null_reply(co_await files::fm_create_directory(call.app()->runtime, std::move(*path)));
}

// Both paths are taken before the file system is touched, so a missing "to" leaves the entry under
// its old name.
asio::awaitable<Result<CommandReply>> fm_rename_entry(CommandCall& call) {
  auto from = call.arg<std::string>("from");
  if (!from) co_return from.error();
  auto to = call.arg<std::string>("to");
  if (!to) co_return to.error();
  co_return null_reply(co_await files::fm_rename_entry(call.app()->runtime, std::move(*from), std::move(*to)));
}

asio::awaitable<Result<CommandReply>> fm_delete_entries(CommandCall& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  if (!paths) co_return paths.error();
  // Answers a value, where creating and renaming answer null, so the page learns more than that
  // the call succeeded.
  co_return json_reply(co_await files::fm_delete_entries(call.app()->runtime, std::move(*paths)));
}

// Leads from the file manager to the chat files: a plain path is registered in the same
// ChatFileState the chat commands use, and the reply has the form of inspect_chat_file's.
asio::awaitable<Result<CommandReply>> fm_register_file_source(CommandCall& call) {
  auto path = call.arg<std::string>("path");
  if (!path) co_return path.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  co_return info_reply(co_await files::fm_register_file_source(call.app()->runtime, state->get(), std::move(*path)));
}

// The counterpart of choose_chat_download with a given "directory" in place of "saveAs". It uses
// the same chat file state and takes id, name, size and hash in the same way.
asio::awaitable<Result<CommandReply>> fm_prepare_download_to_dir(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto directory = call.arg<std::string>("directory");
  if (!directory) co_return directory.error();
  auto name = call.arg<std::string>("name");
  if (!name) co_return name.error();
  auto size = call.arg<std::uint64_t>("size");
  if (!size) co_return size.error();
  auto hash = call.arg<std::string>("hash");
  if (!hash) co_return hash.error();
  auto state = call.state<ChatFileState>();
  if (!state) co_return state.error();
  co_return json_reply(co_await files::fm_prepare_download_to_dir(call.app()->runtime, state->get(), std::move(*id),
                                                                  std::move(*directory), std::move(*name), *size,
                                                                  std::move(*hash)));
}

asio::awaitable<Result<CommandReply>> expand_drop_paths(CommandCall& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  if (!paths) co_return paths.error();
  // The list has its own writer, as a dropped path is described differently from a chat file.
  auto drops = co_await files::expand_drop_paths(call.app()->runtime, std::move(*paths));
  if (!drops) co_return drops.error();
  co_return CommandReply(files::write_drop_path_list(*drops));
}

// Takes no arguments and has no error path: whatever the lookup resolves to is the answer.
Result<CommandReply> get_desktop_drop_dir(CommandCall&) {
  return CommandReply(Json(files::resolve_desktop_drop_dir()));
}

}  // namespace pexolan::shell::files_commands
