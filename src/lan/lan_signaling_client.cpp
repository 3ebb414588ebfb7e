/*
 * Opens one authenticated WebSocket connection to a room host, then runs it as a session until
 * either side ends it. connect_lan_room does the TCP connect, handshake and auth exchange and
 * hands socket and reader over in a LanRoomLink, which LanRoomSession::start consumes. The session
 * is three coroutines on the socket's strand: run() reads and tears down, write_loop() does the
 * writing while the session lives, and ping_loop() only raises a flag. Other threads reach them
 * through the queue, two atomic flags and posted work.
 */
#include "lan/lan_signaling_client.h"

#include "common/json_record.h"
#include "common/panic.h"
#include "lan/lan_signaling_async.h"
#include "lan/lan_signaling_protocol.h"
#include "lan/lan_signaling_websocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <source_location>
#include <vector>

namespace pexolan::lan {

namespace {

using tcp = asio::ip::tcp;
using TextQueue = BoundedQueue<std::string>;

constexpr std::string_view kConnectFailedText = "Could not connect to the LAN host; check the VPN and firewall";
constexpr std::string_view kConnectTimedOutText = "LAN host connection timed out; check the VPN and firewall";
constexpr std::string_view kAuthFailedText = "LAN authentication failed";
constexpr std::string_view kAuthTimedOutText = "LAN authentication timed out";

// The default argument is evaluated at the call, so an escaped exception is reported with the line
// that spawned the coroutine.
template <class Awaitable>
void spawn_reporting(const asio::any_io_executor& executor, Awaitable task,
                     std::source_location where = std::source_location::current()) {
  asio::co_spawn(executor, std::move(task), [where](std::exception_ptr error) {
    if (error) report_escaped_exception(error, where);
  });
}

}  // namespace

// The same reader serves the handshake, the auth reply and the session, so whatever it holds must
// travel with the socket.
struct LanRoomLink::Parts {
  tcp::socket socket;
  WsReader reader{false};
};

// These members are defined here because unique_ptr needs the complete Parts to destroy it, and
// the header only declares that type.
LanRoomLink::LanRoomLink() = default;
std::unique_ptr<LanRoomLink::Parts> LanRoomLink::release() { return std::move(parts_); }
LanRoomLink::LanRoomLink(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
LanRoomLink::LanRoomLink(LanRoomLink&&) noexcept = default;
LanRoomLink& LanRoomLink::operator=(LanRoomLink&&) noexcept = default;
LanRoomLink::~LanRoomLink() = default;

// Brackets keep the port's colon apart from those inside an IPv6 address.
std::string lan_host_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text.push_back(':');
  text.append(std::to_string(endpoint.port()));
  return text;
}

namespace {

asio::awaitable<Result<LanRoomLink>> connect_on_strand(asio::any_io_executor strand, LanRoomAddress address,
                                                       std::string auth, LanRoomClientConfig config) {
  // On the heap the socket keeps its address while the owning pointer moves into the link; both
  // deadlines hold a raw pointer to it.
  auto parts = std::make_unique<LanRoomLink::Parts>(LanRoomLink::Parts{tcp::socket(strand)});
  tcp::socket& socket = parts->socket;
  {
    // One deadline spans connect and handshake: with 8 s, a connect that takes 6 leaves 2 for the
    // handshake.
    Deadline deadline(strand, socket, config.connect_timeout);
    auto [connect_error] = co_await socket.async_connect(address.endpoint, kNoThrow);
    bool connected = !connect_error && !deadline.expired();
    if (connected) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    if (connected) connected = co_await ws_client_handshake(socket, address.host, parts->reader);
    // Tested before the general failure, because an expired deadline also leaves `connected` false
    // and would be reported with the wrong text.
    if (deadline.expired()) co_return fail(std::string(kConnectTimedOutText));
    if (!connected) co_return fail(std::string(kConnectFailedText));
  }

  MaskKeys keys;
  std::string frame;
  append_masked_ws_frame(frame, WsOpcode::Text, auth, keys.next());
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(frame), kNoThrow);
  (void)written;
  if (write_error) co_return fail(std::string(kAuthFailedText));

  WsMessage reply;
  Deadline deadline(strand, socket, config.auth_timeout);
  const WsRead outcome = co_await read_ws_message(socket, parts->reader, reply);
  if (deadline.expired()) co_return fail(std::string(kAuthTimedOutText));
  // The payload is compared byte for byte, so even the same JSON with an added space is refused.
  if (outcome != WsRead::Message || reply.type != WsMessageType::Text || reply.payload != kLanReadyText) {
    co_return fail(std::string(kAuthFailedText));
  }
  co_return LanRoomLink(std::move(parts));
}

}  // namespace

asio::awaitable<Result<LanRoomLink>> connect_lan_room(asio::any_io_executor executor, LanRoomAddress address,
                                                      std::string room, std::string token,
                                                      LanRoomClientConfig config) {
  // The strand keeps the deadline's timer handler from running at the same time as the coroutine
  // using the socket.
  asio::any_io_executor strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(
      strand, connect_on_strand(strand, std::move(address), auth_frame_text(room, token), config),
      asio::use_awaitable);
}

// Each coroutine holds a shared pointer to the core, so it outlives the LanRoomSession until they
// have finished. Apart from the queue and the two atomics, its state belongs to the strand once
// run() is spawned.
struct LanRoomSession::Core : std::enable_shared_from_this<LanRoomSession::Core> {
  Core(LanRoomLink::Parts parts, std::string event_name_in, LanRoomEventSink sink_in, LanRoomClientConfig config_in)
      : socket(std::move(parts.socket)),
        reader(std::move(parts.reader)),
        event_name(std::move(event_name_in)),
        sink(std::move(sink_in)),
        config(config_in),
        ping_timer(socket.get_executor()),
        writer_wake(socket.get_executor()),
        writer_finished(socket.get_executor()) {}

  asio::any_io_executor executor() { return socket.get_executor(); }
  asio::awaitable<void> run();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> ping_loop();
  void emit(const Json& payload) {
    if (!sink) return;
    try {
      sink(event_name, payload);
    } catch (...) {
      // A failed emit is ignored.
    }
  }
  void emit_if_message(const std::string& text);
  // Runs on the strand. Closing fails pending reads and writes, but a parked writer has no socket
  // operation and the ping loop waits on a timer, so both are woken separately.
  void abort() {
    boost::system::error_code ignored;
    socket.close(ignored);
    ping_timer.cancel();
    writer_wake.notify();
  }

  // Declared before the timer and the signals, whose initialisers ask it for its executor.
  tcp::socket socket;
  WsReader reader;
  std::string event_name;
  LanRoomEventSink sink;
  LanRoomClientConfig config;
  asio::steady_timer ping_timer;
  // Set by start() after construction, since its wake callback needs a weak pointer to the
  // finished core.
  std::shared_ptr<TextQueue> queue;
  MaskKeys keys;
  StrandSignal writer_wake;
  StrandSignal writer_finished;
  std::optional<std::string> owed_pong;
  bool ping_due = true;  // the first tick comes at once
  bool writer_done = false;
  // Tells write_loop() that reading is over, and that it need not cancel the read itself.
  bool end_requested = false;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
};

// Text that does not parse, is not an object or has another kind is dropped, and the session goes
// on.
void LanRoomSession::Core::emit_if_message(const std::string& text) {
  auto document = parse_json_document(text);
  if (!document || document->if_object() == nullptr) return;
  const JsonNode* kind = document->find("kind");
  if (kind == nullptr || kind->if_string() == nullptr || *kind->if_string() != "message") return;
  emit(to_json(*document));
}

asio::awaitable<void> LanRoomSession::Core::run() {
  auto self = shared_from_this();
  spawn_reporting(executor(), write_loop());
  spawn_reporting(executor(), ping_loop());
  WsMessage message;
  for (bool reading = true; reading;) {
    if (co_await read_ws_message(socket, reader, message) != WsRead::Message) break;
    switch (message.type) {
      case WsMessageType::Text:
        emit_if_message(message.payload);
        break;
      case WsMessageType::Ping:
        // At most one Pong is owed: a later Ping's replaces one not yet written.
        owed_pong = std::move(message.payload);
        writer_wake.notify();
        break;
      case WsMessageType::Pong:
        break;
      case WsMessageType::Binary:
      case WsMessageType::Close:
        reading = false;
        break;
    }
  }
  // Set before the ping timer is cancelled, so a tick that has already fired still ends
  // ping_loop().
  ended = true;
  queue->close_receiver();
  ping_timer.cancel();
  end_requested = true;
  writer_wake.notify();
  // A write in progress must finish first, or the Close frame could land inside another frame.
  if (!writer_done) co_await writer_finished.wait();
  if (!cancelled) {
    // Emitted before the Close frame is written, so a stalled host cannot delay the event by
    // write_timeout.
    emit(Json{{"kind", kLanClosedKind}});
    std::string close;
    append_masked_ws_frame(close, WsOpcode::Close, {}, keys.next());
    Deadline deadline(executor(), socket, config.write_timeout);
    co_await asio::async_write(socket, asio::buffer(close), kNoThrow);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Gathers all that is due into one buffer and writes it at once: a first pass with two queued
// texts sends Ping, Text, Text. Flags are cleared before the write, so one raised meanwhile is
// seen on the next pass.
asio::awaitable<void> LanRoomSession::Core::write_loop() {
  auto self = shared_from_this();
  std::vector<std::string> batch;
  std::string out;
  for (;;) {
    if (end_requested || cancelled) break;
    out.clear();
    batch.clear();
    if (std::exchange(ping_due, false)) append_masked_ws_frame(out, WsOpcode::Ping, {}, keys.next());
    if (owed_pong) append_masked_ws_frame(out, WsOpcode::Pong, *std::exchange(owed_pong, std::nullopt), keys.next());
    // An empty result also arms the queue's wake, so this must come before the wait. A push in
    // between is not lost, because the signal remembers a notify.
    const auto take = queue->take_all(batch);
    for (const std::string& text : batch) append_masked_ws_frame(out, WsOpcode::Text, text, keys.next());
    if (out.empty()) {
      if (take == TextQueue::Take::Finished) break;  // every sending end is gone
      co_await writer_wake.wait();
      continue;
    }
    // A host that takes nothing for config.write_timeout is left as a slow reader.
    Deadline deadline(executor(), socket, config.write_timeout);
    auto [ec, count] = co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
    (void)count;
    if (ec || deadline.expired()) break;
  }
  writer_done = true;
  writer_finished.notify();
  // The writer stopped first, so run() may still be parked in a read; cancelling it makes run() go
  // on to the teardown.
  if (!end_requested) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
}

// Never writes itself, so frames cannot interleave. With a 15 s period the flag is raised at about
// 15, 30 and 45 s, after the initial ping; ticks during a slow write merge into one.
asio::awaitable<void> LanRoomSession::Core::ping_loop() {
  auto self = shared_from_this();
  for (;;) {
    ping_timer.expires_after(config.ping_period);
    auto [ec] = co_await ping_timer.async_wait(kNoThrow);
    if (ec || ended || cancelled) break;
    ping_due = true;
    writer_wake.notify();
  }
}

std::shared_ptr<LanRoomSession> LanRoomSession::start(LanRoomLink link, std::string event_name, LanRoomEventSink sink,
                                                      LanRoomClientConfig config) {
  // The link must still own its parts: they are dereferenced next, and release() leaves it empty.
  std::unique_ptr<LanRoomLink::Parts> parts = link.release();
  auto core = std::make_shared<Core>(std::move(*parts), std::move(event_name), std::move(sink), config);
  // The wake runs on the pushing thread, so it posts to the strand where the signal lives. A
  // strong pointer here would form a cycle, as the core owns the queue.
  core->queue = std::make_shared<TextQueue>(kLanQueueCapacity, [weak = std::weak_ptr<Core>(core), ex = core->executor()] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->writer_wake.notify();
    });
  });
  spawn_reporting(core->executor(), core->run());
  return std::shared_ptr<LanRoomSession>(new LanRoomSession(std::move(core)));
}

LanRoomSession::LanRoomSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

LanRoomSession::~LanRoomSession() { cancel(); }

// A full queue and an ended session both give false; running() tells them apart.
bool LanRoomSession::try_send(std::string text) {
  return core_->queue->try_push(std::move(text)) == TextQueue::Push::Queued;
}

void LanRoomSession::cancel() {
  // Only the first call acts, so the destructor after an explicit cancel does nothing more.
  if (core_->cancelled.exchange(true)) return;
  // Done on the calling thread, so later sends fail at once, before the posted abort has run.
  core_->queue->close_receiver();
  asio::post(core_->executor(), [core = core_] { core->abort(); });
}

bool LanRoomSession::running() const { return !core_->ended && !core_->cancelled; }

}  // namespace pexolan::lan
