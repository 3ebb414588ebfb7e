// The direct file link: one chat file sent straight from the offering machine to one
// peer over TCP and TLS. The offer listens on a local address with a certificate made
// for it alone and a 64-character token; the receiver trusts exactly that
// certificate, sends the token and writes the bytes into a prepared download.
//
// Commands (the dispatcher's table; JSON argument keys with their types):
// | command                  | kind  | arguments                                               |
// |--------------------------|-------|---------------------------------------------------------|
// | offer_direct_chat_file   | async | id, sourceId, address: string; size: u64                 |
// | receive_direct_chat_file | async | id, address: string; offer: DirectFileOffer; size: u64;  |
// |                          |       | progress: channel (bare JSON numbers, bytes stored)      |
// | cancel_direct_chat_file  | sync  | id: string                                              |
// The offer answers {"address", "port", "certificate", "token"}; the receive
// {"bytes", "error"}; the cancel null.
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/mutex.h"
#include "common/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pexolan {
class Runtime;
}
namespace pexolan::lan {
class UpnpState;
}

namespace pexolan::files {

class ChatFileState;

// The one name every offer's certificate is made for and every receiver checks.
inline constexpr std::string_view kDirectFileServerName = "direct-file.local";

inline constexpr std::size_t kMaxDirectTransfers = 8;
inline constexpr std::size_t kMaxDirectTransferIdBytes = 80;
inline constexpr std::size_t kMaxDirectPeerAddressBytes = 64;
inline constexpr std::size_t kMaxDirectCertificateTextBytes = 8192;
inline constexpr std::size_t kDirectTokenBytes = 64;
// The size of each side's buffers (the receiver's one, the sender's two), and the
// largest piece read, sent or stored at once.
inline constexpr std::size_t kDirectChunkBytes = 262'144;

// Time and attempt limits of the two tasks.
inline constexpr std::chrono::nanoseconds kDirectAcceptWindow = std::chrono::seconds(20);
inline constexpr std::chrono::nanoseconds kDirectAuthenticationLimit = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kDirectConnectLimit = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kDirectIoLimit = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kDirectProgressInterval = std::chrono::milliseconds(100);
inline constexpr int kDirectAuthenticationAttempts = 8;

struct DirectFileLimits {
  std::chrono::nanoseconds accept_window = kDirectAcceptWindow;
  std::chrono::nanoseconds authentication = kDirectAuthenticationLimit;
  std::chrono::nanoseconds connect = kDirectConnectLimit;
  // Each write of the serving side, its closing, and each read of the receiving side.
  std::chrono::nanoseconds io = kDirectIoLimit;
  std::chrono::nanoseconds progress_interval = kDirectProgressInterval;
  int authentication_attempts = kDirectAuthenticationAttempts;
};

// What the commands run with.
inline constexpr DirectFileLimits kDirectFileLimits{};

// What the page carries from the offering machine to the receiving one.
struct DirectFileOffer {
  std::string address;      // an IP address in text form
  std::uint16_t port = 0;
  std::string certificate;  // standard Base64 of the certificate's DER
  std::string token;        // 64 hex digits
  bool operator==(const DirectFileOffer&) const = default;
};

struct DirectFileResult {
  std::uint64_t bytes = 0;           // stored in the download
  std::optional<std::string> error;  // none on success
  bool operator==(const DirectFileResult&) const = default;
};

// {"address", "port", "certificate", "token"} in this order.
OrderedJson write_direct_file_offer(const DirectFileOffer& offer);
// {"bytes", "error"} in this order.
OrderedJson write_direct_file_result(const DirectFileResult& result);
// The record from the page's JSON (the JSON reader's texts for a bad one).
Result<DirectFileOffer> read_direct_file_offer(const JsonNode& node);
// For CommandCall::arg.
Result<void> decode_json(const JsonNode& node, DirectFileOffer& out, JsonErrorPosition where = {});

// An address a peer can be reached at: "Invalid direct peer address" for a text of
// more than 64 bytes or one that is not exactly an IPv4 (dotted decimal, no leading
// zeros) or IPv6 address (no brackets, zone or port); "Unusable direct peer address"
// for unspecified, loopback, multicast, broadcast and reserved IPv4 addresses and for
// IPv6 unspecified, loopback, multicast, link-local and IPv4-mapped ones.
Result<boost::asio::ip::address> parse_direct_peer_address(std::string_view text);
// The offer's checks in order (address, port, token, certificate length, Base64);
// the decoded certificate bytes, not examined further.
Result<std::vector<std::uint8_t>> parse_direct_file_offer(const DirectFileOffer& offer);

// The handle of one running transfer task: asks it to stop, tells whether it ended.
class DirectTransfer;

// The running transfers by id, at most eight, behind one lock.
class DirectFileState {
 public:
  using Table = Poisonable<std::unordered_map<std::string, std::shared_ptr<DirectTransfer>>>;

  DirectFileState();
  // Stops every transfer still in the table.
  ~DirectFileState();
  DirectFileState(const DirectFileState&) = delete;
  DirectFileState& operator=(const DirectFileState&) = delete;

  // Shared with the serving tasks, which remove their own entries at their end.
  const std::shared_ptr<Table>& transfers() const { return transfers_; }

 private:
  std::shared_ptr<Table> transfers_;
};

// Takes every number of bytes stored so far; its error ends the receive.
using DirectProgress = std::function<Result<void>(std::uint64_t bytes)>;

// Opens the source for serving from its first byte and starts the serving task; the
// task's end is reported to no one. `upnp`, when given, maps the listening port on
// the gateway while the offer lasts.
boost::asio::awaitable<Result<DirectFileOffer>> offer_direct_chat_file(
    Runtime& runtime, ChatFileState& chat, DirectFileState& direct, const lan::UpnpState* upnp, std::string id,
    std::string source_id, std::string address, std::uint64_t size, DirectFileLimits limits = kDirectFileLimits);

// Receives the offered file into the download `id` (registered, empty, of `size`
// bytes) and answers when the task ends; a cancelled task fails the command with the
// runtime's text for an aborted operation.
boost::asio::awaitable<Result<DirectFileResult>> receive_direct_chat_file(
    Runtime& runtime, ChatFileState& chat, DirectFileState& direct, std::string id, std::string address,
    DirectFileOffer offer, std::uint64_t size, DirectProgress progress, DirectFileLimits limits = kDirectFileLimits);

// Removes the transfer and stops its task where it waits; an unknown id (or a broken
// table) does nothing.
void cancel_direct_chat_file(DirectFileState& direct, const std::string& id);

}  // namespace pexolan::files
