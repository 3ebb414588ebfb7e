// The connection pieces of the direct file link and its two tasks: the offer's TLS
// identity, the receiver's trust in exactly that certificate, the per-connection
// bodies of both ends, the task handle, and the serving and receiving tasks.
//
// Wire format of one connection: TCP (no-delay at both ends), a TLS handshake in
// which the receiver is the client and names kDirectFileServerName, the 64 token
// characters from the receiver, then the file's raw bytes from the offer, which ends
// with the TLS close notification.
#pragma once

#include "common/oneshot.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "files/chat_file_direct.h"
#include "lan/upnp.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexolan::files {

using DirectTlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A system error as "<text> (os error N)", the TLS layer's and the runtime's in
// their own words.
Error direct_transport_error(const boost::system::error_code& ec);

struct DirectTlsIdentity {
  std::vector<std::uint8_t> certificate_der;
  // Shared by every connection attempt of the offer.
  std::shared_ptr<boost::asio::ssl::context> server;
};

// A new P-256 key and a self-signed certificate for kDirectFileServerName, valid
// from 1970 to 9999, with the server configuration built from them (TLS 1.2 at
// least, no client certificate).
Result<DirectTlsIdentity> create_direct_tls_identity();

// A client configuration that trusts only `certificate_der` and checks the name
// kDirectFileServerName on each connection; the TLS library's text when the bytes are
// not a certificate.
Result<std::shared_ptr<boost::asio::ssl::context>> direct_client_trust(std::span<const std::uint8_t> certificate_der);

// The server handshake on `connection`, then exactly 64 bytes compared with
// `expected` in constant time: the stream positioned after them, "Invalid file
// capability" for other bytes, or the transport's text. No time limit of its own.
boost::asio::awaitable<Result<std::unique_ptr<DirectTlsStream>>> authenticate_direct_connection(
    boost::asio::ssl::context& server, boost::asio::ip::tcp::socket connection, std::string expected);

// TCP to (ip, port) with no-delay, then the client handshake for
// kDirectFileServerName. No time limit of its own.
boost::asio::awaitable<Result<std::unique_ptr<DirectTlsStream>>> connect_direct_peer(
    boost::asio::ip::address ip, std::uint16_t port, boost::asio::ssl::context& trust);

// The handle of one task: its strand, the signal that stops it and whether it ended.
class DirectTransfer : public std::enable_shared_from_this<DirectTransfer> {
 public:
  explicit DirectTransfer(const boost::asio::any_io_executor& executor);

  boost::asio::strand<boost::asio::any_io_executor>& strand() { return strand_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Stops the task at its current wait; no later step runs. Any thread.
  void stop();
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal signal_;  // emitted on the strand only
  std::atomic<bool> finished_{false};
};

// Removes the entries whose task has ended.
void prune_closed_transfers(DirectFileState::Table::Guard& transfers);

struct ServeArgs {
  Runtime* runtime = nullptr;
  std::string id;
  std::shared_ptr<DirectFileState::Table> transfers;
  std::shared_ptr<DirectTransfer> handle;
  std::optional<lan::UpnpState> upnp;
  boost::asio::ip::tcp::acceptor listener;
  std::uint16_t port = 0;
  std::shared_ptr<boost::asio::ssl::context> server;
  std::string token;
  UniqueFd source;
  std::uint64_t size = 0;
  oneshot::Receiver<bool> start;
  DirectFileLimits limits;
};

// Waits for the start, maps the port when a gateway is known, accepts until the
// window closes or the attempts are used up, serves the first authenticated
// connection, then removes the mapping and its own entry. A stopped task skips the
// entry removal; a mapping it was granted is still removed, in a task of its own.
boost::asio::awaitable<void> serve_direct_file(ServeArgs args);

struct ReceiveArgs {
  Runtime* runtime = nullptr;
  ChatFileState* chat = nullptr;
  std::string id;  // the download's
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> certificate_der;
  std::string token;
  std::uint64_t size = 0;
  DirectProgress progress;
  oneshot::Receiver<bool> start;
  DirectFileLimits limits;
};

// Connects, sends the token and stores `size` bytes into the download, reporting
// progress; every failure ends up in the result's error.
boost::asio::awaitable<DirectFileResult> receive_direct_file(ReceiveArgs args);

}  // namespace pexolan::files
