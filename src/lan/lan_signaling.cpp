/*
 * Carries out the commands by which the main window hosts one LAN room and joins rooms as a
 * client. LanSignalingState holds the hosted room and the map of client sessions, each behind its
 * own mutex. Starting a room fills the single slot and stopping it empties the slot; connecting
 * adds a session under an id, which sending and disconnecting then use to find it. Each command
 * checks the calling window before anything else. Slow steps such as listing adapters, connecting
 * or waiting for a listener to stop run with no mutex held.
 */
#include "lan/lan_signaling.h"

#include "lan/interface_stun.h"
#include "lan/lan_signaling_protocol.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace pexolan::lan {

namespace {

constexpr std::string_view kInvalidCapabilityText = "Invalid LAN room capability";
constexpr std::string_view kInterfaceGoneText = "Selected LAN interface is no longer available";
constexpr std::string_view kAnotherRoomText = "Another LAN room is still hosted by this app";
constexpr std::string_view kInvalidSessionText = "Invalid LAN session";
constexpr std::string_view kTooManySessionsText = "Too many LAN signaling sessions";
constexpr std::string_view kAlreadyConnectedText = "LAN session is already connected";
constexpr std::string_view kInvalidSignalText = "Invalid LAN signal";
constexpr std::string_view kDisconnectedText = "LAN session is disconnected";
constexpr std::string_view kQueueUnavailableText = "LAN signaling queue is unavailable";
constexpr std::string_view kEventPrefix = "lan-signaling-";

Error error(std::string_view text) { return fail(std::string(text)); }

bool is_main(std::string_view window) { return window == kMainWindow; }

// The authority of an endpoint that parse_lan_endpoint accepted: its canonical
// form is "ws://" authority "/".
std::string endpoint_authority(std::string_view endpoint) {
  constexpr std::string_view scheme = "ws://";
  return std::string(endpoint.substr(scheme.size(), endpoint.size() - scheme.size() - 1));
}

// Compares parsed addresses rather than their text, so two spellings of one address still match.
// An entry that does not parse is skipped and does not fail the search.
bool lists_address(const std::vector<LanInterface>& listing, const asio::ip::address& address) {
  return std::any_of(listing.begin(), listing.end(), [&](const LanInterface& entry) {
    boost::system::error_code ec;
    const auto listed = asio::ip::make_address(entry.address, ec);
    return !ec && listed == address;
  });
}

}  // namespace

LanSignalingState::LanSignalingState(Runtime& runtime, LanSignalingConfig config)
    : runtime_(runtime), config_(std::move(config)) {
  if (!config_.adapters) config_.adapters = std::make_shared<win::SystemAdapterList>();
}

LanSignalingState::~LanSignalingState() { end_page(); }

void LanSignalingState::end_page() {
  // The sessions are swapped out under the lock and cancelled after it is released, so cancelling
  // never runs with the mutex held. Sends that come in meanwhile find an empty map and report a
  // disconnected session.
  std::map<std::string, ClientSession> sessions;
  {
    std::lock_guard lock(clients_mutex_);
    sessions.swap(clients_);
  }
  for (auto& [id, session] : sessions) session.task->cancel();
  // Declared outside the block so that the record, and with it this reference to the listener, is
  // destroyed only after the mutex is free.
  std::optional<HostedRoom> hosted;
  {
    std::lock_guard lock(hosted_mutex_);
    hosted.swap(hosted_);
  }
}

// Null when no room is hosted. The shared pointer keeps the listener alive for the caller even if
// the room is taken out of the slot in the meantime.
std::shared_ptr<LanRoomServer> LanSignalingState::hosted_listener() const {
  std::lock_guard lock(hosted_mutex_);
  return hosted_ ? hosted_->listener : nullptr;
}

std::size_t LanSignalingState::client_sessions() const {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}

asio::awaitable<Result<Json>> start_lan_signaling(LanSignalingState& state, std::string window, std::string room,
                                                  std::string endpoint, std::string token) {
  if (!is_main(window)) co_return error(kLanRoomsWindowError);
  if (!is_valid_room_id(room) || !is_valid_token(token)) co_return error(kInvalidCapabilityText);
  const Result<asio::ip::tcp::endpoint> parsed = parse_lan_endpoint(endpoint);
  if (!parsed) co_return parsed.error();

  std::optional<std::vector<LanInterface>> listing;
  try {
    auto adapters = state.config_.adapters;
    // The job captures its own shared pointer to the adapter list and so does not depend on
    // `state` while it runs on another thread. Any exception from it ends as the blocking-job
    // error below.
    auto collect = [adapters] { return collect_lan_interfaces(*adapters); };
    listing = co_await state.runtime_.spawn_blocking(collect);
  } catch (...) {
    listing.reset();
  }
  if (!listing) co_return error(kBlockingJobFailed);
  // The chosen interface may have vanished since the endpoint was made up, so the address is
  // checked against a fresh listing before anything is bound to it.
  if (!lists_address(*listing, parsed->address())) co_return error(kInterfaceGoneText);

  // Taken after the last co_await: a std::mutex must be unlocked by the thread that locked it, and
  // a suspended coroutine may resume on another. Holding it from the check to the assignment keeps
  // two concurrent starts from both filling the slot.
  std::lock_guard lock(state.hosted_mutex_);
  auto& hosted = state.hosted_;
  // A listener that ended by itself serves nobody: its record no longer blocks the slot.
  if (hosted && hosted->listener->serving()) {
    // Repeating a start with the same three values succeeds without touching the running listener;
    // a difference in any of them counts as another room.
    if (hosted->room == room && hosted->endpoint == endpoint && hosted->token == token) co_return Json(nullptr);
    co_return error(kAnotherRoomText);
  }
  auto listener =
      LanRoomServer::start(state.room_loop_.executor(), *parsed, room, token, state.config_.server);
  if (!listener) co_return listener.error();
  // Reached only once the listener has started, so a failed start leaves the slot as it was. The
  // strings are moved here because `start` above still needed them.
  hosted = LanSignalingState::HostedRoom{std::move(room), std::move(endpoint), std::move(token), *listener};
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> stop_lan_signaling(LanSignalingState& state, std::string window, std::string room) {
  if (!is_main(window)) co_return error(kLanRoomsWindowError);
  // The listener is taken out under the lock and awaited after it, as the wait suspends. A room
  // that is not the hosted one changes nothing and still answers null.
  std::shared_ptr<LanRoomServer> taken;
  {
    std::lock_guard lock(state.hosted_mutex_);
    if (state.hosted_ && state.hosted_->room == room) {
      taken = std::move(state.hosted_->listener);
      state.hosted_.reset();
    }
  }
  if (taken) co_await taken->stop();
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> connect_lan_signaling(LanSignalingState& state, std::string window, std::string id,
                                                    std::string room, std::string endpoint, std::string token) {
  if (!is_main(window)) co_return error(kLanRoomsWindowError);
  if (!is_lower_hex(id, kLanSessionIdLength) || !is_valid_room_id(room) || !is_valid_token(token)) {
    co_return error(kInvalidSessionText);
  }
  const Result<asio::ip::tcp::endpoint> parsed = parse_lan_endpoint(endpoint);
  if (!parsed) co_return parsed.error();
  {
    std::lock_guard lock(state.clients_mutex_);
    // Refuses before any network work is done. The lock ends with this block because connecting
    // suspends the coroutine.
    if (state.clients_.size() >= kLanMaxClientSessions) co_return error(kTooManySessionsText);
  }

  LanRoomAddress address{*parsed, endpoint_authority(endpoint)};
  Result<LanRoomLink> link =
      co_await connect_lan_room(state.runtime_.executor(), std::move(address), room, token, state.config_.client);
  if (!link) co_return link.error();

  // Built before `id` is moved into the map below.
  std::string event = std::string(kEventPrefix) + id;
  std::lock_guard lock(state.clients_mutex_);
  // Looked up only now because another connect with the same id may have finished during the wait.
  // The earlier session stays and the new link is dropped.
  if (state.clients_.contains(id)) co_return error(kAlreadyConnectedText);
  auto session = LanRoomSession::start(std::move(*link), std::move(event), state.config_.events, state.config_.client);
  state.clients_.emplace(std::move(id), LanSignalingState::ClientSession{std::move(session)});
  co_return Json(nullptr);
}

Result<Json> send_lan_signaling(LanSignalingState& state, std::string_view window, std::string_view id,
                                std::string data) {
  if (!is_main(window)) return error(kLanRoomsWindowError);
  // The size is checked first, so an oversized text is never parsed.
  if (data.size() > kLanMaxMessageBytes) return error(kInvalidSignalText);
  const std::optional<Frame> frame = read_frame(data);
  // An Auth frame is refused even when it is well formed; the token is supplied through
  // connect_lan_signaling instead.
  if (!frame || frame->kind == FrameKind::Auth) return error(kInvalidSignalText);
  std::lock_guard lock(state.clients_mutex_);
  const auto found = state.clients_.find(std::string(id));
  if (found == state.clients_.end()) return error(kDisconnectedText);
  // `data` is moved only here, after the last use of the frame read from it. A failed send leaves
  // the session in the map until it is disconnected.
  if (!found->second.task->try_send(std::move(data))) return error(kQueueUnavailableText);
  return Json(nullptr);
}

// An unknown id also answers null, so disconnecting twice does no harm. The session leaves the map
// under the lock, which stops further sends from finding it, and is cancelled once the lock is
// released.
Result<Json> disconnect_lan_signaling(LanSignalingState& state, std::string_view window, std::string_view id) {
  if (!is_main(window)) return error(kLanRoomsWindowError);
  std::shared_ptr<LanRoomSession> removed;
  {
    std::lock_guard lock(state.clients_mutex_);
    const auto found = state.clients_.find(std::string(id));
    if (found != state.clients_.end()) {
      removed = std::move(found->second.task);
      state.clients_.erase(found);
    }
  }
  if (removed) removed->cancel();
  return Json(nullptr);
}

}  // namespace pexolan::lan
