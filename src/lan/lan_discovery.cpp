// The discovery thread: announce, listen for 600 ms, expire, tell the page. The
// listening phase has a fixed length whatever arrives, so neither a flood nor a
// steady trickle of datagrams can hold back the announcements and the expiry.
#include "lan/lan_discovery.h"

#include "common/panic.h"
#include "common/log.h"

#include <nlohmann/json.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>

namespace pexolan::lan {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;

// Runs LAN peer discovery on one background thread: it broadcasts this device's announcement,
// collects datagrams from others and hands changed peer lists to an event sink. The engine drives
// its socket and timer by running its own io_context on that thread, one wait at a time. Other
// threads reach it through the shared state, which takes the configuration and gives out the
// peers, through two atomics, and through a cancel posted into the io_context. Starting launches
// the thread once, and stopping interrupts its wait and joins it. The free functions at the end
// wrap either a process-wide instance or one passed in.
class LanDiscovery::Engine {
 public:
  Engine() : socket_(io_), timer_(io_) {}

  void request_stop() {
    // The flag is set before the post so that no stop is missed: a wait already past its flag
    // check still runs the posted cancel, and a later one sees the flag. Posting also keeps the
    // socket and timer on the discovery thread.
    stopping_.store(true);
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      timer_.cancel();
    });
  }

  std::optional<std::uint16_t> bound_port() const {
    // An int can hold all port numbers plus -1, which means that no bind has succeeded yet.
    const int port = bound_port_.load();
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }

  void run(LanDiscoveryShared& shared, const LanDiscoveryOptions& options, const LanEventSink& events) {
    if (!bind(options.port)) {
      options.log("WARN", "lan.discovery", "Could not bind LAN discovery UDP socket");
      return;
    }
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::broadcast(true), ignored);

    std::optional<win::MonotonicClock::time_point> last_announcement;
    std::vector<LanDiscoveredPeer> last_sent;
    while (!stopping_.load()) {
      // Read afresh each round, so a new configuration takes effect in the next round without
      // restarting the thread.
      std::optional<LanDiscoveryConfig> config = shared.config();
      if (!config) {
        wait_for(std::chrono::seconds(1));
        continue;
      }

      const auto now = options.clock->now();
      // Being disabled or having no device id stops only the announcements; listening and peer
      // updates go on. With no earlier announcement the first one goes out at once.
      if (config->enabled && !config->device_id.empty() &&
          (!last_announcement || now - *last_announcement >= kAnnounceInterval)) {
        // Set before sending, so the interval counts from the attempt and failed sends wait for
        // the next one too.
        last_announcement = now;
        announce(*config, options);
      }

      // Receive for 600 ms, or until a receive fails.
      const auto phase_end = std::chrono::steady_clock::now() + kReceiveTimeout;
      // Tests whether the optional holds a value, not the size, so a 0 for a dropped datagram does
      // not end the phase.
      while (auto size = receive_until(phase_end)) {
        const auto heard = options.clock->now();
        // Limits each source address before its datagram is parsed. to_v4 cannot throw here,
        // because receive_until yields a size only for IPv4 senders.
        if (!rate_.admit(sender_.address().to_v4().to_uint(), heard)) continue;
        // The view points into buffer_, which the next receive overwrites.
        shared.accept_datagram(std::string_view(buffer_.data(), *size), sender_.address().to_v4(),
                               config->device_id, heard, options.wall_clock());
        if (shared.take_table_full_notice()) options.log("WARN", "lan.discovery", kPeerTableFullText);
      }
      if (stopping_.load()) break;

      std::vector<LanDiscoveredPeer> list = shared.current_peers(options.clock->now());
      if (lan_peer_list_changed(last_sent, list)) {
        // Recorded before delivery, so a list whose event throws is not sent again until the peers
        // change once more.
        last_sent = list;
        try {
          if (events) events(kLanPeersEvent, to_json(list));
        } catch (...) {
          // An event that cannot be delivered is dropped.
        }
      }
    }
  }

 private:
  bool bind(std::uint16_t port) {
    // If the requested port cannot be bound, port 0 lets the system choose a free one; bound_port
    // then reports the port actually obtained.
    for (std::uint16_t candidate : {port, std::uint16_t{0}}) {
      boost::system::error_code ec;
      // A failed first attempt can leave the socket open, and opening an open socket is an error.
      if (socket_.is_open()) socket_.close(ec);
      socket_.open(udp::v4(), ec);
      if (!ec) socket_.bind(udp::endpoint(ip::address_v4::any(), candidate), ec);
      if (ec) continue;
      const auto local = socket_.local_endpoint(ec);
      if (ec) continue;
      bound_port_.store(local.port());
      return true;
    }
    return false;
  }

  void announce(const LanDiscoveryConfig& config, const LanDiscoveryOptions& options) {
    // Identity and targets are looked up for each announcement, so adapter changes are picked up
    // without a restart.
    const LocalNetworkIdentity identity = pick_local_network_identity(*options.adapters);
    const std::string datagram = write_lan_announcement(config, identity, options.os);
    for (const ip::address_v4& target : list_broadcast_targets(*options.adapters)) {
      boost::system::error_code ignored;  // a failed send does not stop the others
      // Goes to the configured port even when this socket had to bind to another one.
      socket_.send_to(asio::buffer(datagram), udp::endpoint(target, options.port), 0, ignored);
    }
  }

  // One datagram of at most kReceiveBufferSize bytes, or nothing when the receive
  // fails, `deadline` passes or it is stopped; 0 for a datagram longer than the buffer.
  std::optional<std::size_t> receive_until(std::chrono::steady_clock::time_point deadline) {
    // Checking the deadline up front ends the phase under constant traffic, where each receive
    // could complete before its timer fires.
    if (stopping_.load() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    boost::system::error_code result = asio::error::timed_out;
    std::size_t size = 0;
    // The handler may capture locals by reference because io_.run below returns only once both the
    // receive and the timer have completed.
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [&](const boost::system::error_code& ec, std::size_t bytes) {
                                 result = ec;
                                 size = bytes;
                                 // Without this, io_.run would go on waiting for the deadline
                                 // after a datagram had arrived.
                                 timer_.cancel();
                               });
    timer_.expires_at(deadline);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // A cancelled timer arrives with an error and is ignored; a real expiry cancels the receive,
      // which then completes with an error and ends the phase.
      if (!ec) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
      }
    });
    // A run that has finished its work leaves the context stopped, and the next run would return
    // at once without this restart.
    io_.restart();
    io_.run();
    if (result || stopping_.load() || !sender_.address().is_v4()) return std::nullopt;
    // An oversized datagram is dropped (as empty text, which no reader accepts);
    // the phase goes on.
    if (size > kReceiveBufferSize) return 0;
    return size;
  }

  void wait_for(std::chrono::milliseconds duration) {
    if (stopping_.load()) return;
    timer_.expires_after(duration);
    // The empty handler only gives io_.run work to wait for; expiry or the cancel from
    // request_stop ends it.
    timer_.async_wait([](const boost::system::error_code&) {});
    io_.restart();
    io_.run();
  }

  // Declared before the socket and timer, which are built on it and must be destroyed first.
  asio::io_context io_;
  udp::socket socket_;
  asio::steady_timer timer_;
  // One byte more than the buffer of the design, to tell an oversized datagram.
  std::array<char, kReceiveBufferSize + 1> buffer_{};
  // Describes the latest datagram only, so it must be read before the next receive.
  udp::endpoint sender_;
  LanSourceRateLimit rate_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> bound_port_{-1};
};

namespace {

// Fills in just what the caller left empty, so the engine can use the clocks, adapters and log
// without null checks.
LanDiscoveryOptions with_defaults(LanDiscoveryOptions options) {
  if (!options.clock) options.clock = std::make_shared<win::SystemClock>();
  if (!options.wall_clock) options.wall_clock = [] { return std::chrono::system_clock::now(); };
  if (!options.adapters) options.adapters = std::make_shared<win::SystemAdapterList>();
  if (!options.log) {
    options.log = [](std::string_view level, std::string_view target, std::string_view message) {
      log_line(level, target, message);
    };
  }
  return options;
}

}  // namespace

LanDiscovery::LanDiscovery(LanDiscoveryOptions options)
    : options_(with_defaults(std::move(options))), engine_(std::make_unique<Engine>()) {}

LanDiscovery::~LanDiscovery() { stop(); }

void LanDiscovery::start(LanEventSink events) {
  // Only the first call starts a thread; the sink given to a later call is dropped.
  if (started_.exchange(true)) return;
  thread_ = spawn_thread("lan-discovery", [this, events = std::move(events)] {
    engine_->run(shared_, options_, events);
  });
}

// Works before start too, as there is then no thread to join. It must not be called from the event
// sink, which runs on the very thread being joined. The stop flag is not cleared again, so
// stopping is final.
void LanDiscovery::stop() {
  engine_->request_stop();
  if (thread_.joinable()) thread_.join();
}

void LanDiscovery::configure(bool enabled, std::string device_id, std::string alias,
                             std::optional<std::string> lan_token) {
  shared_.configure(enabled, std::move(device_id), std::move(alias), std::move(lan_token));
}

void LanDiscovery::set_update_port(std::uint16_t port) { shared_.set_update_port(port); }

// Uses the same clock as the discovery thread, so peer ages are measured alike in both places.
std::vector<LanDiscoveredPeer> LanDiscovery::snapshot() { return shared_.current_peers(options_.clock->now()); }

std::optional<std::uint16_t> LanDiscovery::bound_port() const { return engine_->bound_port(); }

LanDiscovery& process_lan_discovery() {
  // Created on first use; its destructor at process exit stops and joins the thread.
  static LanDiscovery discovery;
  return discovery;
}

void start_lan_discovery(LanEventSink events) { process_lan_discovery().start(std::move(events)); }

std::vector<LanDiscoveredPeer> snapshot_lan_peers() { return process_lan_discovery().snapshot(); }

void set_lan_update_port(std::uint16_t port) { process_lan_discovery().set_update_port(port); }

Result<Json> configure_lan_discovery(LanDiscovery& discovery, LanEventSink events, bool enabled,
                                     std::string device_id, std::string alias,
                                     std::optional<std::string> lan_token) {
  // Repeated calls are fine: after the first, only the configuration below changes.
  discovery.start(std::move(events));
  discovery.configure(enabled, std::move(device_id), std::move(alias), std::move(lan_token));
  return Json(nullptr);
}

Result<OrderedJson> get_lan_discovered_peers(LanDiscovery& discovery) { return to_json(discovery.snapshot()); }

}  // namespace pexolan::lan
