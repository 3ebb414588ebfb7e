// The per-interface STUN responders and their reconciliation with the listing.
#include "lan/interface_stun.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

namespace pexolan::lan {

namespace ip = boost::asio::ip;
using boost::asio::ip::udp;

namespace {

// Answers STUN Binding Requests on one UDP socket per private or link-local IPv4 address, and
// keeps that set of sockets matched to the adapter listing. get_interface_stun_servers lists the
// addresses on the blocking pool and then, under the state's mutex, drops the responders whose
// address is gone and starts the missing ones. Each responder is a coroutine on its own strand
// that takes a datagram through validation, response building and sending. The map in
// InterfaceStunState owns the handles, so erasing an entry is what shuts its socket down.
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::array<std::uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kHeaderSize = 20;

// Big-endian, as STUN fields are on the wire. Nothing is bounds-checked, so the caller must have
// shown that at + 1 lies inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void write_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::string system_error_text(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Reads requests until the socket fails or is closed, answering the valid ones.
asio::awaitable<void> run_stun_responder(std::shared_ptr<udp::socket> socket, ip::address_v4 own) {
  std::array<std::uint8_t, kStunReceiveBuffer> buffer{};
  udp::endpoint sender;
  for (;;) {
    // The coroutine holds its own reference to the socket, which therefore stays valid here after
    // the responder's handle is gone; closing it completes this receive with an error.
    auto [ec, size] = co_await socket->async_receive_from(boost::asio::buffer(buffer), sender,
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    auto reply = answer_stun_datagram(std::span<const std::uint8_t>(buffer.data(), size), sender, own);
    if (!reply) continue;
    boost::system::error_code send_ec;
    socket->send_to(boost::asio::buffer(*reply), sender, 0, send_ec);  // a failed send is ignored
  }
}

}  // namespace

bool is_stun_binding_request(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return false;
  if (read_u16(datagram, 0) != kBindingRequest) return false;
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), datagram.begin() + 4)) return false;
  const std::size_t length = read_u16(datagram, 2);
  // The minimum-size check above keeps this subtraction from wrapping. A bare 20-byte header has
  // length 0, skips the loop and is accepted.
  if (length % 4 != 0 || length != datagram.size() - kHeaderSize) return false;
  std::size_t position = kHeaderSize;
  while (position < datagram.size()) {
    if (position + 4 > datagram.size()) return false;
    const std::size_t value_length = read_u16(datagram, position + 2);
    // Values are padded to four bytes while value_length holds the unpadded size: a 5-byte value
    // advances by 4 + 8 = 12.
    position += 4 + (value_length + 3) / 4 * 4;
    if (position > datagram.size()) return false;
  }
  return true;
}

// The request must already have passed is_stun_binding_request, because 16 bytes are copied from
// offset 4 unchecked, and the sender must be IPv4, because to_v4 throws otherwise.
std::array<std::uint8_t, kStunResponseSize> stun_binding_response(std::span<const std::uint8_t> request,
                                                                  const udp::endpoint& sender) {
  std::array<std::uint8_t, kStunResponseSize> out{};
  write_u16(out, 0, kBindingSuccess);
  // The length leaves out the 20-byte header: 4 bytes of attribute header plus 8 of value, which
  // fills the 32-byte response.
  write_u16(out, 2, 12);
  std::copy_n(request.begin() + 4, 16, out.begin() + 4);  // cookie and transaction id
  write_u16(out, 20, kXorMappedAddress);
  write_u16(out, 22, 8);
  out[24] = 0x00;
  out[25] = 0x01;
  // 0x2112 is the upper half of the magic cookie; port 50000 (0xC350) is sent as 0xE242.
  write_u16(out, 26, static_cast<std::uint16_t>(sender.port() ^ 0x2112));
  const auto address = sender.address().to_v4().to_bytes();
  for (std::size_t i = 0; i < 4; ++i) out[28 + i] = static_cast<std::uint8_t>(address[i] ^ kMagicCookie[i]);
  return out;
}

std::optional<std::array<std::uint8_t, kStunResponseSize>> answer_stun_datagram(
    std::span<const std::uint8_t> datagram, const udp::endpoint& sender, const ip::address_v4& own) {
  // The is_v4 test has to come first, since to_v4 throws on an IPv6 endpoint; it also meets the
  // precondition of stun_binding_response.
  if (!sender.address().is_v4() || sender.address().to_v4() != own) return std::nullopt;
  if (!is_stun_binding_request(datagram)) return std::nullopt;
  return stun_binding_response(datagram, sender);
}

bool is_private_or_link_local(const ip::address_v4& address) {
  const auto b = address.to_bytes();
  // The mask keeps the upper four bits of the second octet, so 172.16 to 172.31 match: 20 & 0xF0
  // is 16, but 32 & 0xF0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

// ---- StunResponder -------------------------------------------------------------

struct StunResponder::Task {
  // The socket is created on this strand and the coroutine runs on it, so a close posted here
  // cannot overlap a receive or send.
  boost::asio::strand<Runtime::Executor> strand;
  std::shared_ptr<udp::socket> socket;
};

StunResponder::StunResponder(std::string url, std::uint16_t port, std::shared_ptr<Task> task)
    : url_(std::move(url)), port_(port), task_(std::move(task)) {}

StunResponder& StunResponder::operator=(StunResponder&& other) noexcept {
  if (this != &other) {
    // The current responder must be stopped before task_ is overwritten; otherwise its coroutine
    // would keep the socket open with no handle left to close it.
    stop();
    url_ = std::move(other.url_);
    port_ = other.port_;
    task_ = std::move(other.task_);
  }
  return *this;
}

StunResponder::~StunResponder() { stop(); }

void StunResponder::stop() noexcept {
  if (!task_) return;
  // Emptying task_ makes a second stop do nothing. The posted lambda keeps the task alive until
  // the close has run, which may be after this call returns.
  std::shared_ptr<Task> task = std::move(task_);
  // The socket belongs to the task's strand; closing it there ends the pending
  // receive, and with it the task.
  boost::asio::post(task->strand, [task] {
    boost::system::error_code ignored;
    task->socket->close(ignored);
  });
}

Result<StunResponder> start_stun_responder(Runtime& runtime, const ip::address_v4& address) {
  auto task = std::make_shared<StunResponder::Task>(StunResponder::Task{boost::asio::make_strand(runtime.executor()), nullptr});
  task->socket = std::make_shared<udp::socket>(task->strand);
  boost::system::error_code ec;
  task->socket->open(udp::v4(), ec);
  if (!ec) task->socket->bind(udp::endpoint(address, 0), ec);
  // With this set, the synchronous send_to in the responder fails with would_block instead of
  // holding up a runtime thread.
  if (!ec) task->socket->non_blocking(true, ec);
  udp::endpoint local;
  if (!ec) local = task->socket->local_endpoint(ec);
  if (ec) {
    // A separate code, so that closing cannot overwrite the error reported below.
    boost::system::error_code ignored;
    task->socket->close(ignored);
    return fail(system_error_text(ec));
  }
  boost::asio::co_spawn(task->strand, run_stun_responder(task->socket, address),
                        [](std::exception_ptr e) {
                          if (e) report_escaped_exception(e, std::source_location::current());
                        });
  const std::uint16_t port = local.port();
  return StunResponder(fmt::format("stun:{}:{}", address.to_string(), port), port, std::move(task));
}

// ---- InterfaceStunState and the command --------------------------------------------

std::vector<std::string> InterfaceStunState::urls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [address, responder] : responders_) out.push_back(responder.url());
  return out;
}

std::vector<ip::address_v4> stun_responder_addresses(const std::vector<LanInterface>& listing) {
  std::set<ip::address_v4> kept;
  std::size_t entries = 0;
  for (const LanInterface& entry : listing) {
    if (entries == kMaxStunResponders) break;
    boost::system::error_code ec;
    const ip::address_v4 address = ip::make_address_v4(entry.address, ec);
    if (ec || !is_private_or_link_local(address)) continue;
    // Counted before duplicates are merged: 16 matching entries that include one repeated address
    // give 15 responders. Skipped entries, such as IPv6 or public addresses, use up none of the
    // limit.
    ++entries;
    kept.insert(address);
  }
  // The set yields the addresses sorted, which the binary search in get_interface_stun_servers
  // depends on.
  return {kept.begin(), kept.end()};
}

asio::awaitable<Result<Json>> get_interface_stun_servers(Runtime& runtime, InterfaceStunState& state,
                                                        std::shared_ptr<const win::AdapterList> adapters,
                                                        std::string window) {
  if (window != kMainWindow) co_return fail(std::string(kIceInterfacesWindowError));
  std::vector<ip::address_v4> wanted;
  try {
    auto job = [adapters] { return stun_responder_addresses(collect_lan_interfaces(*adapters)); };
    wanted = co_await runtime.spawn_blocking(std::move(job));
  } catch (...) {
    // Returns before the state is touched, so a failed listing leaves the running responders as
    // they were.
    co_return fail(std::string(kBlockingJobFailed));
  }

  // Taken only after the co_await: nothing below suspends, so the mutex is released by the thread
  // that locked it.
  std::lock_guard lock(state.mutex_);
  auto& responders = state.responders_;
  for (auto it = responders.begin(); it != responders.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first)) {
      // A responder that stays keeps its socket and port, so its URL is the same from call to
      // call.
      ++it;
    } else {
      it = responders.erase(it);  // stops the responder
    }
  }
  for (const ip::address_v4& address : wanted) {
    if (responders.contains(address)) continue;
    auto started = start_stun_responder(runtime, address);
    if (started) responders.emplace(address, std::move(*started));  // failures: tried again next call
  }
  Json urls = Json::array();
  for (const auto& [address, responder] : responders) urls.push_back(responder.url());
  co_return urls;
}

}  // namespace pexolan::lan
