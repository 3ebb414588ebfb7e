/*
 * Turns calls from the web page into calls on the log, screen capture, native video and audio
 * code, and binds command names to bodies, including bodies declared in other headers. An adapter
 * takes its arguments in a fixed order, then looks up the process-wide state it needs, and returns
 * the first error it meets, so the subsystem is reached only with a complete set of arguments. The
 * subsystem's result or error then becomes the command's reply. Session tables, route tables and
 * the machine are borrowed from the state registry, so they have to be registered before a command
 * that uses them can succeed. The coroutine bodies await route operations or move slow reads to
 * the blocking pool.
 */
#include "audio/audio_loopback.h"
#include "audio/audio_process_list.h"
#include "capture/screen_sources_encoder.h"
#include "common/runtime.h"
#include "platform/win/machine/clock.h"
#include "capture/screen_sources.h"
#include "capture/screen_sources_lists.h"
#include "native_video/native_rtc.h"
#include "shell/lib_commands.h"
#include "shell/lib_commands_files.h"
#include "shell/lib_commands_gamepad.h"
#include "shell/lib_commands_stream_pointer.h"
#include "shell/lib_commands_lan.h"
#include "shell/lib_commands_remote_control.h"
#include "shell/lib_commands_system.h"
#include "shell/lib_commands_tunnels.h"
#include "shell/lib_commands_update_package.h"
#include "shell/lib_commands_updater.h"
#include "shell/lib_commands_vault.h"
#include "shell/lib_dispatch.h"
#include "shell/lib_session_log.h"
#include "shell/privacy_screen.h"
#include "shell/protected_secrets.h"
#include "shell/window_placement.h"
#include "common/json_record.h"
#include "platform/win/machine/machine.h"

#include <nlohmann/json.hpp>

// The fixed table of the web page's commands, grouped by owning subsystem. Commands
// whose subsystem is not in this build answer through not_available.

namespace pexolan::shell {

namespace log_commands {

// Takes no arguments, so the call is left unnamed; to_reply passes on an error from clearing the
// log with its text unchanged.
Result<CommandReply> clear(CommandCall&) { return to_reply(clear_log_file()); }

// The launcher comes from the application handle and not from the state registry, so this command
// has no "state not managed" answer.
Result<CommandReply> open_latest(CommandCall& call) { return to_reply(open_latest_log(call.app()->launcher)); }

// Same path as open_latest, with the folder as the target in place of a single log.
Result<CommandReply> open_folder(CommandCall& call) { return to_reply(open_log_folder(call.app()->launcher)); }

// There is no Result to check here: the value is wrapped straight into Json, so this command has
// no error answer of its own.
Result<CommandReply> path(CommandCall&) { return CommandReply(Json(get_log_file_path())); }

// Level and message are required, while a missing or null context reaches the log writer as an
// empty optional. The level is passed on as the page's own text; this adapter does not compare it
// with a list of known levels.
Result<CommandReply> frontend(CommandCall& call) {
  auto level = call.arg<std::string>("level");
  if (!level) return level.error();
  auto message = call.arg<std::string>("message");
  if (!message) return message.error();
  auto context = call.optional_arg<std::string>("context");
  if (!context) return context.error();
  return to_reply(write_frontend_log(*level, *message, *context));
}

}  // namespace log_commands

namespace capture_commands {

using capture::CaptureSessionTable;

// Differs from to_reply in naming Json explicitly. That settles which constructor of CommandReply
// is used, where a bare T would have to be matched against the Json, OrderedJson and Bytes ones.
// Use it for plain values; an object whose keys must keep their order has to be handed over as
// OrderedJson instead.
template <class T>
Result<CommandReply> json_reply(Result<T> result) {
  if (!result) return result.error();
  return CommandReply(Json(*result));
}

// Shared by both start commands. With with_session false, sessionId, feedbackToken and
// encoderPreference are not read at all, and their fields keep the values a fresh StartCaptureArgs
// has. The order of the reads decides which error the page sees: if sessionId is missing and
// sourceId has the wrong type, the answer names sessionId.
Result<capture::StartCaptureArgs> start_args(CommandCall& call, bool with_session) {
  capture::StartCaptureArgs args;
  // The session id is read ahead of the arguments common to both commands, so that it is also the
  // first one reported.
  if (with_session) {
    auto id = call.arg<std::string>("sessionId");
    if (!id) return id.error();
    args.session_id = std::move(*id);
  }
  auto source = call.arg<std::string>("sourceId");
  if (!source) return source.error();
  args.source_id = std::move(*source);
  // Two layers are unpacked for each optional argument. The outer Result says whether decoding
  // worked; the optional inside says whether the page sent a value. So !fps means a malformed
  // targetFps, not an absent one.
  auto fps = call.optional_arg<std::uint32_t>("targetFps");
  if (!fps) return fps.error();
  auto width = call.optional_arg<std::uint32_t>("targetWidth");
  if (!width) return width.error();
  auto height = call.optional_arg<std::uint32_t>("targetHeight");
  if (!height) return height.error();
  auto mouse = call.optional_arg<bool>("captureMouse");
  if (!mouse) return mouse.error();
  // Decoded into eight bits, so the accepted range ends at 255. A page that sends 300 gets an
  // "invalid args" answer for quality and not a wrapped-around number.
  auto quality = call.optional_arg<std::uint8_t>("quality");
  if (!quality) return quality.error();
  // These four fields take the optional itself, so the capture code can still tell "not given"
  // from a given value such as 0 or false.
  args.target_fps = *fps;
  args.target_width = *width;
  args.target_height = *height;
  args.capture_mouse = *mouse;
  // Only a quality that was sent replaces the one already in args; a missing or null quality
  // leaves the initial value of StartCaptureArgs in place. The first star opens the Result, the
  // second the optional.
  if (*quality) args.quality = **quality;
  // Read last, after the common arguments, so a bad targetFps is reported before a bad
  // feedbackToken. Both are optional here, whereas control_encoder, update_profile and report_load
  // require the token.
  if (with_session) {
    auto token = call.optional_arg<std::string>("feedbackToken");
    if (!token) return token.error();
    auto preference = call.optional_arg<std::string>("encoderPreference");
    if (!preference) return preference.error();
    args.feedback_token = std::move(*token);
    args.encoder_preference = std::move(*preference);
  }
  return args;
}

// Turns the registry's reference into a pointer, which is never null on success. The table stays
// owned by the registry. Callers write **table: one star for the Result, one for the pointer. The
// native video offer uses this lookup too.
Result<CaptureSessionTable*> table_of(CommandCall& call) {
  auto table = call.state<CaptureSessionTable>();
  if (!table) return table.error();
  return &table->get();
}

// All arguments are decoded before the table is looked up, so a malformed call is answered as such
// even when no capture table is registered. The reply carries whatever value the capture code
// returns for the started session.
Result<CommandReply> start_session(CommandCall& call) {
  auto args = start_args(call, true);
  if (!args) return args.error();
  auto table = table_of(call);
  if (!table) return table.error();
  // The arguments are moved out here; args must not be read after this call.
  return json_reply(capture::start_capture_session(**table, std::move(*args)));
}

// The id is required here: null or a missing key is refused before the table is touched, unlike in
// select_pointer, where it is a valid choice. The reply is the value returned by the stop call,
// not a fixed null.
Result<CommandReply> stop_session(CommandCall& call) {
  auto id = call.arg<std::string>("sessionId");
  if (!id) return id.error();
  auto table = table_of(call);
  if (!table) return table.error();
  return json_reply(capture::stop_capture_session(**table, *id));
}

// The variant without a session: a sessionId, feedbackToken or encoderPreference sent by the page
// is ignored without an error, because start_args does not look at those keys when its flag is
// false.
Result<CommandReply> start_native(CommandCall& call) {
  auto args = start_args(call, false);
  if (!args) return args.error();
  auto table = table_of(call);
  if (!table) return table.error();
  return json_reply(capture::start_native_screen_capture(**table, std::move(*args)));
}

// No id is taken, so what gets stopped is decided from the table alone. A call with extra
// arguments is still accepted, since nothing reads them.
Result<CommandReply> stop_native(CommandCall& call) {
  auto table = table_of(call);
  if (!table) return table.error();
  return json_reply(capture::stop_native_screen_capture(**table));
}

// A missing or null sessionId is passed on as an empty optional, so the page can make the call
// without naming a session. A sessionId of the wrong type is still an error and does not count as
// "none".
Result<CommandReply> select_pointer(CommandCall& call) {
  auto id = call.optional_arg<std::string>("sessionId");
  if (!id) return id.error();
  auto table = table_of(call);
  if (!table) return table.error();
  if (auto done = capture::select_pointer_capture(**table, *id); !done) return done.error();
  // The selection yields no value of its own, so success is reported as JSON null.
  return CommandReply(Json(nullptr));
}

// The flag is required on purpose of the call's meaning: leaving disable out is refused and is not
// read as false. The session id and the token travel together to the capture code; this adapter
// compares neither of them with anything.
Result<CommandReply> control_encoder(CommandCall& call) {
  auto id = call.arg<std::string>("sessionId");
  if (!id) return id.error();
  auto token = call.arg<std::string>("feedbackToken");
  if (!token) return token.error();
  auto disable = call.arg<bool>("disable");
  if (!disable) return disable.error();
  auto table = table_of(call);
  if (!table) return table.error();
  if (auto done = capture::control_capture_encoder(**table, *id, *token, *disable); !done) return done.error();
  return CommandReply(Json(nullptr));
}

// Reads a number from the table object, so the missing table is the only error this adapter can
// answer.
Result<CommandReply> video_ws_port(CommandCall& call) {
  auto table = table_of(call);
  if (!table) return table.error();
  return CommandReply(Json((*table)->video_ws_port()));
}

// Unlike the port, the token comes as a Result, so it has a second way to fail after the table was
// found. That error is passed on unchanged, and no empty token is sent in its place.
Result<CommandReply> video_ws_token(CommandCall& call) {
  auto table = table_of(call);
  if (!table) return table.error();
  auto token = (*table)->video_ws_token();
  if (!token) return token.error();
  return CommandReply(Json(std::move(*token)));
}

// All five arguments are required, although start_args treats the frame rate and the size as
// optional. An update therefore cannot change the frame rate alone: the page has to send width and
// height again with it.
Result<CommandReply> update_profile(CommandCall& call) {
  auto id = call.arg<std::string>("sessionId");
  if (!id) return id.error();
  auto token = call.arg<std::string>("feedbackToken");
  if (!token) return token.error();
  auto fps = call.arg<std::uint32_t>("targetFps");
  if (!fps) return fps.error();
  auto width = call.arg<std::uint32_t>("targetWidth");
  if (!width) return width.error();
  auto height = call.arg<std::uint32_t>("targetHeight");
  if (!height) return height.error();
  // Applies the guard from this command's table entry. It stands after the last argument and
  // before the table lookup and the update: a call from another window with a bad targetFps gets
  // the argument error, and one with good arguments gets the refusal, but neither changes a
  // profile. Moving it below the update would refuse the call after the change was made.
  if (auto allowed = call.require_window(); !allowed) return allowed.error();
  auto table = table_of(call);
  if (!table) return table.error();
  if (auto done = capture::update_capture_profile(**table, *id, *token, *fps, *width, *height); !done) {
    return done.error();
  }
  return CommandReply(Json(nullptr));
}

// The percentage is passed on as decoded, without clamping: 150 arrives as 150. The reply is the
// value the capture code returns for the report, so the page gets an answer it can act on and not
// a plain null.
Result<CommandReply> report_load(CommandCall& call) {
  auto id = call.arg<std::string>("sessionId");
  if (!id) return id.error();
  auto token = call.arg<std::string>("feedbackToken");
  if (!token) return token.error();
  auto pressure = call.arg<std::uint32_t>("pressurePercent");
  if (!pressure) return pressure.error();
  auto table = table_of(call);
  if (!table) return table.error();
  return json_reply(capture::report_capture_load(**table, *id, *token, *pressure));
}

// The machine is reached through the capture table and not through the state registry, so the
// enumeration uses the same machine object as the capture sessions. The command is registered as
// Sync, so the time this call takes is spent on the UI thread.
Result<CommandReply> monitors_fast(CommandCall& call) {
  auto table = table_of(call);
  if (!table) return table.error();
  return CommandReply(capture::collect_monitor_infos(*(*table)->machine()));
}

// Follows the same route to the machine as monitors_fast and also runs on the UI thread. The list
// goes into the reply directly, with no Result in between.
Result<CommandReply> screen_sources(CommandCall& call) {
  auto table = table_of(call);
  if (!table) return table.error();
  return CommandReply(capture::list_screen_sources(*(*table)->machine()));
}

// Works in two steps: the snapshot is read first, and only a successful one is turned into JSON.
// An error from reading it, under whatever id was given, reaches the page as the error text and
// not as an object with empty figures.
Result<CommandReply> metrics(CommandCall& call) {
  auto id = call.arg<std::string>("sessionId");
  if (!id) return id.error();
  auto table = table_of(call);
  if (!table) return table.error();
  auto snapshot = capture::read_capture_metrics(**table, *id);
  if (!snapshot) return snapshot.error();
  return CommandReply(capture::capture_metrics_json(*snapshot));
}

// The probe blocks (driver, device, trial session): it runs on the blocking pool.
boost::asio::awaitable<Result<CommandReply>> get_native_encoder_support(CommandCall& call) {
  // Takes the machine from the registry directly, so the probe works without a capture table being
  // registered.
  auto machine = call.state<win::Machine>();
  if (!machine) co_return machine.error();
  // Captures a reference to the registered machine, not a copy, so the machine has to outlive the
  // job. Inside the lambda the name machine means that reference and no longer the Result around
  // it. The clock is made inside, so it lives on the pool thread exactly as long as the probe that
  // uses it.
  auto work = [&machine = machine->get()] {
    win::SystemClock clock;
    return capture::run_native_encoder_probe(machine, clock);
  };
  // Covers both the hand-over to the pool and the conversion to JSON. An exception would otherwise
  // leave the coroutine instead of becoming an answer; here its text is sent to the page as the
  // error.
  try {
    // The coroutine is suspended here until the probe has finished, which leaves the runtime's
    // thread free for other tasks meanwhile.
    capture::NativeEncoderSupport support = co_await call.app()->runtime.spawn_blocking(work);
    co_return CommandReply(support.to_json());
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace capture_commands

namespace native_video_commands {

using boost::asio::awaitable;
namespace nv = native_video;

// Collects the arguments, both tables and the links before the single co_await, so a refused call
// never starts a route. The coroutine holds call by reference, and a Boost awaitable begins to run
// only when it is awaited, so the call object has to outlive the expression that creates the
// coroutine.
awaitable<Result<CommandReply>> create_offer(CommandCall& call) {
  nv::NativeVideoOfferArgs args;
  auto id = call.arg<std::string>("id");
  if (!id) co_return id.error();
  auto session = call.arg<std::string>("sessionId");
  if (!session) co_return session.error();
  auto token = call.arg<std::string>("feedbackToken");
  if (!token) co_return token.error();
  // The one optional argument of the offer: without a peerId, peer_id stays empty and the offer is
  // still made.
  auto peer = call.optional_arg<std::string>("peerId");
  if (!peer) co_return peer.error();
  auto stream = call.arg<std::string>("streamId");
  if (!stream) co_return stream.error();
  auto track = call.arg<std::string>("trackId");
  if (!track) co_return track.error();
  auto bitrate = call.arg<std::uint32_t>("bitrate");
  if (!bitrate) co_return bitrate.error();
  // Taken as raw nodes, because each entry is decoded by the native video code's own reader and
  // not by the general JSON decoder. An empty array is accepted and leaves ice_servers empty; a
  // missing key is refused.
  auto servers = call.arg<std::vector<JsonNode>>("iceServers");
  if (!servers) co_return servers.error();
  // Stops at the first entry that cannot be read. With three entries and a bad second one, the
  // first is already in args, but args is dropped with the error and no route is opened. The
  // reader's reason is put under the key iceServers, so the page sees the same form of message as
  // for other bad arguments.
  for (const JsonNode& node : *servers) {
    auto server = nv::read_ice_server(node);
    if (!server) co_return call.invalid_args("iceServers", server.error().text());
    args.ice_servers.push_back(std::move(*server));
  }
  auto relay = call.arg<bool>("relayOnly");
  if (!relay) co_return relay.error();
  auto table = call.state<nv::NativeRouteTable>();
  if (!table) co_return table.error();
  // The route needs the capture table as well as the route table, since the offer names a capture
  // session by sessionId and feedbackToken. Both tables are resolved before anything is moved or
  // opened.
  auto capture = capture_commands::table_of(call);
  if (!capture) co_return capture.error();
  // From here on no argument can fail, so the strings are moved out of their Results; those locals
  // must not be read again below.
  args.id = std::move(*id);
  args.session_id = std::move(*session);
  args.feedback_token = std::move(*token);
  args.peer_id = std::move(*peer);
  args.stream_id = std::move(*stream);
  args.track_id = std::move(*track);
  args.bitrate = *bitrate;
  args.relay_only = *relay;
  // Links are plain pointers to objects owned by the application, so they do not keep anything
  // alive themselves.
  nv::NativeRouteLinks links;
  if (const AppHandle& app = call.app()) {
    links.shell = &app->shell;
    // Uses try_get and not call.state, so an unregistered remote control gives a null link instead
    // of an error, and the offer goes ahead without it.
    links.remote_control = app->states.try_get<remote_control::RemoteControl>();
  }
  // The arguments are handed over by move, while both tables are passed by reference across the
  // suspension. They must therefore stay registered until the route has been opened or has failed.
  auto offer = co_await nv::open_native_route(table->get(), **capture, links, std::move(args));
  if (!offer) co_return offer.error();
  // The offer is wrapped in Json explicitly, for the same reason as in json_reply.
  co_return CommandReply(Json(std::move(*offer)));
}

// The route's id and token, read first by every route command.
struct RouteArgs {
  // Read from the key id; it is the route's own id, the one the page chose in create_offer, and
  // not the capture session's id.
  std::string id;
  // Read from the key feedbackToken and passed to the route code together with the id.
  std::string token;
};

// Gives the route commands one common order of errors: a missing id is reported before a missing
// token, and both before a command's own argument such as sdp or bitrate. It only decodes; whether
// the route exists is not looked at here.
Result<RouteArgs> route_args(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return id.error();
  auto token = call.arg<std::string>("feedbackToken");
  if (!token) return token.error();
  return RouteArgs{std::move(*id), std::move(*token)};
}

// Takes the finished Result<void>, so a coroutine can await its operation and build the reply in
// one expression. Success becomes JSON null and an error keeps its text.
Result<CommandReply> null_reply(Result<void> done) {
  if (!done) return done.error();
  return CommandReply(Json(nullptr));
}

// Passes the page's SDP answer on for the route that create_offer opened under the same id. The
// text is moved into the call without being parsed here, so a complaint about its contents would
// come from the route code and not as an "invalid args" answer.
awaitable<Result<CommandReply>> answer(CommandCall& call) {
  auto route = route_args(call);
  if (!route) co_return route.error();
  auto sdp = call.arg<std::string>("sdp");
  if (!sdp) co_return sdp.error();
  auto table = call.state<nv::NativeRouteTable>();
  if (!table) co_return table.error();
  co_return null_reply(co_await nv::answer_native_video(table->get(), route->id, route->token, std::move(*sdp)));
}

// The candidate is decoded in two steps: first as any JSON node, then by the native video reader.
// A candidate the reader rejects is reported under the key candidate before the route table is
// looked up, so it never reaches the route.
awaitable<Result<CommandReply>> add_ice(CommandCall& call) {
  auto route = route_args(call);
  if (!route) co_return route.error();
  auto node = call.arg<JsonNode>("candidate");
  if (!node) co_return node.error();
  auto candidate = nv::read_ice_candidate(*node);
  if (!candidate) co_return call.invalid_args("candidate", candidate.error().text());
  auto table = call.state<nv::NativeRouteTable>();
  if (!table) co_return table.error();
  co_return null_reply(co_await nv::add_native_video_ice(table->get(), route->id, route->token, std::move(*candidate)));
}

// The number is passed on as sent, with no scaling or clamping in this adapter. It has the same
// type as the bitrate in create_offer, so the accepted range of the argument is the same in both.
awaitable<Result<CommandReply>> set_bitrate(CommandCall& call) {
  auto route = route_args(call);
  if (!route) co_return route.error();
  auto bitrate = call.arg<std::uint32_t>("bitrate");
  if (!bitrate) co_return bitrate.error();
  auto table = call.state<nv::NativeRouteTable>();
  if (!table) co_return table.error();
  co_return null_reply(co_await nv::set_native_video_bitrate(table->get(), route->id, route->token, *bitrate));
}

// Unlike the other commands on an open route, this one answers with data, so it cannot end in
// null_reply. The figures are moved into the reply as they are, without the explicit Json wrapping
// that create_offer uses.
awaitable<Result<CommandReply>> stats(CommandCall& call) {
  auto route = route_args(call);
  if (!route) co_return route.error();
  auto table = call.state<nv::NativeRouteTable>();
  if (!table) co_return table.error();
  auto figures = co_await nv::get_native_video_stats(table->get(), route->id, route->token);
  if (!figures) co_return figures.error();
  co_return CommandReply(std::move(*figures));
}

// Needs the token as well as the id, like the other commands on an open route. The reply is sent
// only after the close operation has completed, so a page that waits for the null knows the call
// is over.
awaitable<Result<CommandReply>> close(CommandCall& call) {
  auto route = route_args(call);
  if (!route) co_return route.error();
  auto table = call.state<nv::NativeRouteTable>();
  if (!table) co_return table.error();
  co_return null_reply(co_await nv::close_native_video(table->get(), route->id, route->token));
}

}  // namespace native_video_commands

namespace audio_commands {

// Starts loopback capture with the page's settings or with none. The config is checked before the
// services are looked up, so a malformed one is refused without touching the audio code.
Result<CommandReply> start_capture(CommandCall& call) {
  auto node = call.optional_arg<JsonNode>("config");
  if (!node) return node.error();
  std::optional<audio::AudioConfig> config;
  // A missing or null config leaves the optional empty, and the capture call receives it that way.
  // A config that is present but unreadable is an error; it does not fall back to the empty case.
  if (*node) {
    auto read = audio::read_audio_config(**node);
    if (!read) return call.invalid_args("config", read.error().text());
    config = std::move(*read);
  }
  auto services = call.state<audio::AudioCaptureServices>();
  if (!services) return services.error();
  // The return value is wrapped in Json with no Result to check, so whatever the audio code
  // reports about the start is sent as a successful reply.
  return CommandReply(Json(audio::start_loopback_capture(services->get(), std::move(config))));
}

// Needs no registered services, unlike start_capture, so a stop request works without any state
// lookup.
Result<CommandReply> stop_capture(CommandCall&) { return CommandReply(Json(audio::stop_loopback_capture())); }

// Moves the slow reading to the blocking pool and answers when it is done, with the machine taken
// from the registry as in get_native_encoder_support.
boost::asio::awaitable<Result<CommandReply>> list_processes(CommandCall& call) {
  auto machine = call.state<win::Machine>();
  if (!machine) co_return machine.error();
  // A plain reference for the lambda below to capture. The job runs on another thread while this
  // coroutine waits, so the machine behind it has to stay alive until the job ends.
  win::Machine& on = machine->get();
  // The process table, the window list and the icons are read on the blocking pool.
  auto work = [&on] { return audio::process_list_json(audio::build_audio_process_list(on)); };
  // Result and failure text are kept outside the try block so that the reply is built in one place
  // afterwards. The list stays empty only when the job ended in an exception; a machine without
  // audio processes still yields a list value.
  std::optional<OrderedJson> list;
  std::string failure;
  try {
    list = co_await call.app()->runtime.spawn_blocking(work);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Adds the name of the job in front of the exception's text: an exception saying "timeout" is
  // answered as "the audio process list job failed: timeout".
  if (!list) co_return fail("the audio process list job failed: " + failure);
  co_return CommandReply(std::move(*list));
}

}  // namespace audio_commands

// The single place that ties a command's name to its kind, its guard and its body. The columns
// follow the fields of CommandSpec: name, kind, guard, sync body, async body. Each entry fills one
// body and leaves the other as {}, an empty std::function that must not be called. Names have to
// stay unique and spelled as the page sends them, because lookup is an exact match.
std::span<const CommandSpec> command_table() {
  // Built on the first call and constant afterwards; C++ makes that first initialization happen
  // once even if several threads arrive together. Kind and body column are separate choices:
  // write_chat_download_bytes is Async yet has a plain body, so it sits in the sync column, as do
  // the Ordered and Blocking entries. The two tunnel receive commands are Ordered so that their
  // data is handled in the order it arrived. A guard names the accepted windows and the text sent
  // to the others.
  static const std::vector<CommandSpec> table = {
    // Application shell
    {"quit_application", CommandKind::Sync, std::nullopt, quit_application, {}},
    {"show_main_window", CommandKind::Sync, std::nullopt, show_main_window, {}},
    {"hide_main_window", CommandKind::Sync, std::nullopt, hide_main_window, {}},
    {"show_window_menu", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window exposes the caption menu"}, show_window_menu, {}},
    {"disable_browser_shortcuts", CommandKind::Sync, std::nullopt, disable_browser_shortcuts, {}},
    {"get_app_startup_state", CommandKind::Sync, std::nullopt, get_app_startup_state, {}},
    {"get_autostart_enabled", CommandKind::Sync, std::nullopt, get_autostart_enabled, {}},
    {"set_autostart_enabled", CommandKind::Sync, std::nullopt, set_autostart_enabled, {}},
    {"open_folder_in_explorer", CommandKind::Sync, std::nullopt, open_folder_in_explorer, {}},
    {"lock_windows_workstation", CommandKind::Sync, std::nullopt, lock_windows_workstation, {}},
    {"write_media_diagnostics", CommandKind::Sync, std::nullopt, write_media_diagnostics, {}},
    {"media_diagnostics_enabled", CommandKind::Sync, std::nullopt, media_diagnostics_enabled, {}},
    {"clear_log_file", CommandKind::Sync, std::nullopt, log_commands::clear, {}},
    {"open_latest_log", CommandKind::Sync, std::nullopt, log_commands::open_latest, {}},
    {"open_log_folder", CommandKind::Sync, std::nullopt, log_commands::open_folder, {}},
    {"get_log_file_path", CommandKind::Sync, std::nullopt, log_commands::path, {}},
    {"write_frontend_log", CommandKind::Sync, std::nullopt, log_commands::frontend, {}},
    {"capture_window_placement", CommandKind::Async, WindowGuard{WindowGuard::Accepts::MainOrPip, "Only application windows can manage placement"}, {}, capture_window_placement},
    {"restore_window_placement", CommandKind::Async, WindowGuard{WindowGuard::Accepts::MainOrPip, "Only application windows can manage placement"}, {}, restore_window_placement},
    {"set_privacy_curtain", CommandKind::Async, std::nullopt, {}, set_privacy_curtain},
    {"is_privacy_curtain_active", CommandKind::Sync, std::nullopt, is_privacy_curtain_active, {}},
    // Screen capture and video encoding
    {"start_capture_session", CommandKind::Sync, std::nullopt, capture_commands::start_session, {}},
    {"stop_capture_session", CommandKind::Sync, std::nullopt, capture_commands::stop_session, {}},
    {"start_native_screen_capture", CommandKind::Sync, std::nullopt, capture_commands::start_native, {}},
    {"stop_native_screen_capture", CommandKind::Sync, std::nullopt, capture_commands::stop_native, {}},
    {"select_pointer_capture", CommandKind::Sync, std::nullopt, capture_commands::select_pointer, {}},
    {"control_capture_encoder", CommandKind::Sync, std::nullopt, capture_commands::control_encoder, {}},
    {"get_video_ws_port", CommandKind::Sync, std::nullopt, capture_commands::video_ws_port, {}},
    {"get_video_ws_token", CommandKind::Sync, std::nullopt, capture_commands::video_ws_token, {}},
    {"get_native_encoder_support", CommandKind::Async, std::nullopt, {}, capture_commands::get_native_encoder_support},
    {"update_capture_profile", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can update capture profiles"}, capture_commands::update_profile, {}},
    {"report_capture_load", CommandKind::Sync, std::nullopt, capture_commands::report_load, {}},
    {"get_capture_metrics", CommandKind::Sync, std::nullopt, capture_commands::metrics, {}},
    {"list_monitors_fast", CommandKind::Sync, std::nullopt, capture_commands::monitors_fast, {}},
    {"list_screen_sources", CommandKind::Sync, std::nullopt, capture_commands::screen_sources, {}},
    // Native video session
    {"create_native_video_offer", CommandKind::Async, std::nullopt, {}, native_video_commands::create_offer},
    {"answer_native_video", CommandKind::Async, std::nullopt, {}, native_video_commands::answer},
    {"add_native_video_ice", CommandKind::Async, std::nullopt, {}, native_video_commands::add_ice},
    {"set_native_video_bitrate", CommandKind::Async, std::nullopt, {}, native_video_commands::set_bitrate},
    {"get_native_video_stats", CommandKind::Async, std::nullopt, {}, native_video_commands::stats},
    {"close_native_video", CommandKind::Async, std::nullopt, {}, native_video_commands::close},
    // Remote control and input
    {"set_remote_control_active", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage host remote control"}, remote_control_commands::set_active, {}},
    {"apply_remote_control_input", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can apply remote control input"}, remote_control_commands::apply_input, {}},
    {"release_remote_control_inputs", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can release remote control inputs"}, remote_control_commands::release_inputs, {}},
    {"set_remote_control_native_peer", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage remote control peers"}, remote_control_commands::set_native_peer, {}},
    {"set_remote_control_host_priority_enabled", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage remote control priority"}, remote_control_commands::set_host_priority_enabled, {}},
    {"set_remote_control_immersive", CommandKind::Blocking, WindowGuard{WindowGuard::Accepts::MainOrPip, "Only application stream windows can enable immersive mode"}, remote_control_commands::set_immersive, {}},
    {"set_remote_control_mouse_lock", CommandKind::Blocking, WindowGuard{WindowGuard::Accepts::MainOrPip, "Only application stream windows can manage mouse lock"}, remote_control_commands::set_mouse_lock, {}},
    {"set_remote_control_cursor_clip", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::MainOrPip, "Only application stream windows can manage cursor clip"}, remote_control_commands::set_cursor_clip, {}},
    {"enable_remote_control_elevation", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can enable administrator remote control"}, {}, remote_control_commands::enable_elevation},
    {"is_remote_control_elevation_ready", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can inspect administrator remote control"}, remote_control_commands::is_elevation_ready, {}},
    {"set_remote_control_controller_elevation", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage administrator remote control"}, remote_control_commands::set_controller_elevation, {}},
    {"get_remote_control_gamepads", CommandKind::Blocking, std::nullopt, gamepad_commands::get_gamepads, {}},
    {"reorder_remote_control_gamepads", CommandKind::Blocking, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can reorder virtual gamepads"}, gamepad_commands::reorder_gamepads, {}},
    {"disconnect_remote_control_gamepad", CommandKind::Blocking, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can disconnect virtual gamepads"}, gamepad_commands::disconnect_gamepad, {}},
    {"install_remote_control_gamepad_driver", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can install the ViGEmBus driver"}, {}, gamepad_commands::install_driver},
    {"recheck_remote_control_gamepad_driver", CommandKind::Blocking, std::nullopt, gamepad_commands::recheck_driver, {}},
    {"get_stream_pointer_visuals", CommandKind::Async, WindowGuard{WindowGuard::Accepts::StreamPointer, "Only pointer overlays can request native pointer visuals"}, {}, stream_pointer_commands::get_visuals},
    {"update_stream_pointer_overlay", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can publish stream pointers"}, {}, stream_pointer_commands::update_overlay},
    {"read_local_clipboard_text", CommandKind::Blocking, std::nullopt, remote_control_commands::read_local_clipboard_text, {}},
    {"write_remote_clipboard_text", CommandKind::Blocking, std::nullopt, remote_control_commands::write_remote_clipboard_text, {}},
    {"set_clipboard_watch_enabled", CommandKind::Blocking, std::nullopt, remote_control_commands::set_clipboard_watch_enabled, {}},
    // Audio capture
    {"start_audio_capture", CommandKind::Sync, std::nullopt, audio_commands::start_capture, {}},
    {"stop_audio_capture", CommandKind::Sync, std::nullopt, audio_commands::stop_capture, {}},
    {"list_audio_processes", CommandKind::Async, std::nullopt, {}, audio_commands::list_processes},
    // Chat and file transfer
    {"import_chat_files", CommandKind::Async, std::nullopt, {}, files_commands::import_chat_files},
    {"paste_chat_files", CommandKind::Async, std::nullopt, {}, files_commands::paste_chat_files},
    {"pick_chat_file", CommandKind::Async, std::nullopt, {}, files_commands::pick_chat_file},
    {"inspect_chat_file", CommandKind::Async, std::nullopt, {}, files_commands::inspect_chat_file},
    {"discard_chat_file", CommandKind::Sync, std::nullopt, files_commands::discard_chat_file, {}},
    {"copy_chat_image", CommandKind::Async, std::nullopt, {}, files_commands::copy_chat_image},
    {"read_chat_image_preview", CommandKind::Async, std::nullopt, {}, files_commands::read_chat_image_preview},
    {"read_chat_file_bytes", CommandKind::Async, std::nullopt, {}, files_commands::read_chat_file_bytes},
    {"read_chat_file_chunk", CommandKind::Async, std::nullopt, {}, files_commands::read_chat_file_chunk},
    {"remember_chat_file_source", CommandKind::Async, std::nullopt, {}, files_commands::remember_chat_file_source},
    {"restore_chat_file_source", CommandKind::Async, std::nullopt, {}, files_commands::restore_chat_file_source},
    {"choose_chat_download", CommandKind::Async, std::nullopt, {}, files_commands::choose_chat_download},
    {"write_chat_download_bytes", CommandKind::Async, std::nullopt, files_commands::write_chat_download_bytes, {}},
    {"write_chat_download_chunk", CommandKind::Async, std::nullopt, files_commands::write_chat_download_chunk, {}},
    {"finish_chat_download", CommandKind::Async, std::nullopt, {}, files_commands::finish_chat_download},
    {"cancel_chat_download", CommandKind::Sync, std::nullopt, files_commands::cancel_chat_download, {}},
    {"reveal_chat_download", CommandKind::Sync, std::nullopt, files_commands::reveal_chat_download, {}},
    {"offer_direct_chat_file", CommandKind::Async, std::nullopt, {}, files_commands::offer_direct_chat_file},
    {"receive_direct_chat_file", CommandKind::Async, std::nullopt, {}, files_commands::receive_direct_chat_file},
    {"cancel_direct_chat_file", CommandKind::Sync, std::nullopt, files_commands::cancel_direct_chat_file, {}},
    {"fm_list_drives", CommandKind::Sync, std::nullopt, files_commands::fm_list_drives, {}},
    {"fm_list_directory", CommandKind::Async, std::nullopt, {}, files_commands::fm_list_directory},
    {"fm_create_directory", CommandKind::Async, std::nullopt, {}, files_commands::fm_create_directory},
    {"fm_rename_entry", CommandKind::Async, std::nullopt, {}, files_commands::fm_rename_entry},
    {"fm_delete_entries", CommandKind::Async, std::nullopt, {}, files_commands::fm_delete_entries},
    {"fm_register_file_source", CommandKind::Async, std::nullopt, {}, files_commands::fm_register_file_source},
    {"fm_prepare_download_to_dir", CommandKind::Async, std::nullopt, {}, files_commands::fm_prepare_download_to_dir},
    {"expand_drop_paths", CommandKind::Async, std::nullopt, {}, files_commands::expand_drop_paths},
    // Tunnels
    {"configure_port_tunnels", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::configure, {}},
    {"connect_port_tunnel", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::connect, {}},
    {"receive_port_tunnel", CommandKind::Ordered, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::receive, {}},
    {"disconnect_port_tunnel", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::disconnect, {}},
    {"get_port_tunnel_status", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::status, {}},
    {"stop_port_tunnels", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::stop, {}},
    {"connect_native_tunnel_peer", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, {}, tunnel_commands::connect_native_peer},
    {"signal_native_tunnel_peer", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, {}, tunnel_commands::signal_native_peer},
    {"subscribe_tunnel_payloads", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Invalid tunnel subscriber"}, tunnel_commands::subscribe, {}},
    {"unsubscribe_tunnel_payloads", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::unsubscribe, {}},
    {"receive_tunnel_payload", CommandKind::Ordered, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can operate tunnels"}, tunnel_commands::receive_payload, {}},
    // LAN networking
    {"start_lan_signaling", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage LAN rooms"}, {}, lan_commands::start_lan_signaling},
    {"stop_lan_signaling", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage LAN rooms"}, {}, lan_commands::stop_lan_signaling},
    {"connect_lan_signaling", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage LAN rooms"}, {}, lan_commands::connect_lan_signaling},
    {"disconnect_lan_signaling", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage LAN rooms"}, lan_commands::disconnect_lan_signaling, {}},
    {"send_lan_signaling", CommandKind::Sync, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage LAN rooms"}, lan_commands::send_lan_signaling, {}},
    {"list_lan_interfaces", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage LAN rooms"}, {}, lan_commands::list_lan_interfaces},
    {"configure_lan_discovery", CommandKind::Sync, std::nullopt, lan_commands::configure_lan_discovery, {}},
    {"get_lan_discovered_peers", CommandKind::Sync, std::nullopt, lan_commands::get_lan_discovered_peers, {}},
    {"get_local_network_identity", CommandKind::Sync, std::nullopt, lan_commands::get_local_network_identity, {}},
    {"get_interface_stun_servers", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can discover ICE interfaces"}, {}, lan_commands::get_interface_stun_servers},
    {"get_upnp_status", CommandKind::Async, std::nullopt, {}, lan_commands::get_upnp_status},
    {"request_upnp_port", CommandKind::Async, std::nullopt, {}, lan_commands::request_upnp_port},
    {"send_wol_packet", CommandKind::Async, std::nullopt, {}, lan_commands::send_wol_packet},
    // Rooms and device vault
    {"load_device_vault", CommandKind::Async, std::nullopt, {}, vault_commands::load_device_vault},
    {"update_device_vault", CommandKind::Async, std::nullopt, {}, vault_commands::update_device_vault},
    {"set_unattended_password", CommandKind::Async, std::nullopt, {}, vault_commands::set_unattended_password},
    {"verify_unattended_password", CommandKind::Async, std::nullopt, {}, vault_commands::verify_unattended_password},
    {"start_password_exchange", CommandKind::Async, std::nullopt, {}, vault_commands::start_password_exchange},
    {"finish_password_exchange", CommandKind::Async, std::nullopt, {}, vault_commands::finish_password_exchange},
    {"save_protected_secret", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage protected secrets"}, {}, secret_commands::save},
    {"load_protected_secret", CommandKind::Async, WindowGuard{WindowGuard::Accepts::Main, "Only the main window can manage protected secrets"}, {}, secret_commands::load},
    {"list_room_records", CommandKind::Async, std::nullopt, {}, vault_commands::list_room_records},
    {"save_room_record", CommandKind::Async, std::nullopt, {}, vault_commands::save_room_record},
    {"delete_room_record", CommandKind::Async, std::nullopt, {}, vault_commands::delete_room_record},
    // System integration and updates
    {"get_windows_service_status", CommandKind::Async, std::nullopt, {}, system_commands::get_windows_service_status},
    {"install_windows_service", CommandKind::Async, std::nullopt, {}, system_commands::install_windows_service},
    {"uninstall_windows_service", CommandKind::Async, std::nullopt, {}, system_commands::uninstall_windows_service},
    {"check_firewall_permissions", CommandKind::Async, std::nullopt, {}, system_commands::check_firewall_permissions},
    {"request_firewall_permissions", CommandKind::Async, std::nullopt, {}, system_commands::request_firewall_permissions},
    {"schedule_system_power", CommandKind::Async, std::nullopt, {}, system_commands::schedule_system_power},
    {"system_volume_control", CommandKind::Async, std::nullopt, {}, system_commands::system_volume_control},
    {"get_updater_config", CommandKind::Sync, std::nullopt, updater_commands::get_updater_config, {}},
    {"set_updater_config", CommandKind::Sync, std::nullopt, updater_commands::set_updater_config, {}},
    {"check_local_updates", CommandKind::Async, std::nullopt, {}, updater_commands::check_local_updates},
    {"apply_local_update", CommandKind::Async, std::nullopt, {}, update_package_commands::apply_local_update},
    {"get_p2p_update_source", CommandKind::Sync, std::nullopt, update_package_commands::get_p2p_update_source, {}},
    {"apply_p2p_update_file", CommandKind::Async, std::nullopt, {}, update_package_commands::apply_p2p_update_file},
    {"get_temp_update_dir", CommandKind::Sync, std::nullopt, update_package_commands::get_temp_update_dir, {}},
    {"get_desktop_drop_dir", CommandKind::Sync, std::nullopt, files_commands::get_desktop_drop_dir, {}},
  };
  // Returned as a span, which does not own the entries. It stays valid after the return only
  // because the vector is static; a local vector would leave the caller with dangling entries.
  return table;
}

}  // namespace pexolan::shell
