// The direct file link's transfer table and the three commands around its two
// tasks.
#include "files/chat_file_direct.h"

#include "common/blocking.h"
#include "common/encoding.h"
#include "common/file_replace.h"
#include "common/runtime.h"
#include "files/chat_file_direct_link.h"
#include "files/chat_files.h"
#include "files/chat_files_io.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

namespace pexolan::files {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Opens the registered source for serving: a regular file of exactly `size` bytes.
// Never waits on a FIFO, and a final link is not followed.
Result<UniqueFd> open_direct_source_path(const std::filesystem::path& path, std::uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // With O_NOFOLLOW, a symbolic link as the last path component makes open fail with ELOOP; it
    // is reported like a source that no longer matches its registration.
    if (errno == ELOOP) return fail("Source size changed");
    return last_os_error();
  }
  struct stat info {};
  // The checks read the open descriptor, not the path, so the file examined is the one handed back
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return last_os_error();
  if (size >= kExactSizeLimit) return fail("File size cannot be represented exactly");
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) return fail("Source size changed");
  // Non-blocking mode was wanted only for the open itself. Clearing that one bit and keeping the
  // other flags gives the caller a descriptor with ordinary blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  return fd;
}

// Copies the path out under the sources lock and lets the inner scope release it before the open
// goes to run_blocking, so the lock is not held across the co_await.
asio::awaitable<Result<UniqueFd>> open_direct_source(Runtime& runtime, ChatFileState& chat, const std::string& id,
                                                     std::uint64_t size) {
  std::filesystem::path path;
  {
    auto sources = lock_table(chat.sources);
    if (!sources) co_return sources.error();
    auto found = (*sources)->find(id);
    if (found == (*sources)->end()) co_return fail("Source unavailable");
    path = found->second;
  }
  auto open = [path = std::move(path), size] { return open_direct_source_path(path, size); };
  co_return co_await run_blocking(runtime, std::move(open));
}

// Accepts only a registered download that has nothing written yet and expects exactly `size`
// bytes; a partly written one is refused, not resumed.
Result<void> check_direct_download(ChatFileState& chat, const std::string& id, std::uint64_t size) {
  auto downloads = lock_table(chat.downloads);
  if (!downloads) return downloads.error();
  auto found = (*downloads)->find(id);
  if (found == (*downloads)->end()) return fail("Download unavailable");
  if (found->second.written != 0 || found->second.expected_size != size) return fail("Invalid direct download");
  return ok();
}

// A listener on (address, any free port).
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const asio::ip::address& address) {
  tcp::acceptor listener(executor);
  const tcp::endpoint endpoint(address, 0);
  boost::system::error_code ec;
  // Each step runs only if the one before left `ec` clear, so the error returned is that of the
  // first step that failed.
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return direct_transport_error(ec);
  return listener;
}

Result<std::string> new_direct_token() {
  auto first = random_hex_id();
  if (!first) return first.error();
  auto second = random_hex_id();
  if (!second) return second.error();
  return *first + *second;
}

// Under the table's lock: room for one more transfer under a free id.
Result<DirectFileState::Table::Guard> reserve_transfer(DirectFileState& direct, const std::string& id) {
  // The guard is returned still locked, so the caller inserts its handle under the same lock that
  // saw the free slot. Pruning comes before the count, so the entries it drops give up both their
  // slot and their id. An id already in use gets the same message as a full table.
  auto transfers = direct.transfers()->lock();
  if (!transfers) return fail(std::string(kPoisonedLock));
  prune_closed_transfers(*transfers);
  if ((**transfers).size() >= kMaxDirectTransfers || (**transfers).contains(id)) {
    return fail("Too many direct file transfers");
  }
  return std::move(*transfers);
}

// Erases the entry only while it still holds this very handle. If transfer "a" is cancelled and a
// new "a" registered before the first command wakes, the id matches but the pointer does not, and
// the newer entry stays.
void remove_transfer(DirectFileState::Table& table, const std::string& id, const DirectTransfer* handle) {
  auto transfers = table.lock();
  if (!transfers) return;
  auto found = (**transfers).find(id);
  if (found != (**transfers).end() && found->second.get() == handle) (**transfers).erase(found);
}

// What the awaiting receive command learns of its task.
struct ReceiveOutcome {
  std::optional<DirectFileResult> result;
  std::string failure;  // the task stopped or ended abnormally
};

// Rethrows to sort the exception by type; `error` must not be null. system_error derives from
// std::exception, so its handler has to come first for the plain error-code message to be used.
std::string describe_stopped_task(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return std::string("Direct file task failed: ") + e.what();
  } catch (...) {
    return "Direct file task failed";
  }
}

}  // namespace

DirectFileState::DirectFileState() : transfers_(std::make_shared<Table>()) {}

DirectFileState::~DirectFileState() {
  auto transfers = transfers_->lock();
  if (!transfers) return;
  // Transfers are stopped before the table lets go of their handles, since a running task's
  // completion handler holds its handle too and dropping the table's reference alone would not end
  // it.
  for (auto& entry : **transfers) entry.second->stop();
  (**transfers).clear();
}

// Opens the source, binds the listener and creates the identity and token before touching the
// table, so a failure in any of them leaves no entry behind. Once the table is locked there is no
// further suspension. The offer is returned at once while the serving task runs on by itself.
asio::awaitable<Result<DirectFileOffer>> offer_direct_chat_file(Runtime& runtime, ChatFileState& chat,
                                                                DirectFileState& direct, const lan::UpnpState* upnp,
                                                                std::string id, std::string source_id,
                                                                std::string address, std::uint64_t size,
                                                                DirectFileLimits limits) {
  if (id.empty() || id.size() > kMaxDirectTransferIdBytes) co_return fail("Invalid transfer ID");
  auto source = co_await open_direct_source(runtime, chat, source_id, size);
  if (!source) co_return source.error();
  auto ip = parse_direct_peer_address(address);
  if (!ip) co_return ip.error();
  auto listener = bind_listener(runtime.executor(), *ip);
  if (!listener) co_return listener.error();
  boost::system::error_code ec;
  // The listener was bound to port 0, so the port the system chose is known only from here on; it
  // goes into both the offer and the task's arguments.
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return direct_transport_error(ec);
  auto identity = create_direct_tls_identity();
  if (!identity) co_return identity.error();
  auto token = new_direct_token();
  if (!token) co_return token.error();

  DirectFileOffer offer;
  offer.address = local.address().to_string();
  offer.port = local.port();
  offer.certificate = base64_encode(std::span<const std::uint8_t>(identity->certificate_der));
  // The offer takes its own copy because the original token is moved into the task's arguments
  // below.
  offer.token = *token;

  auto transfers = reserve_transfer(direct, id);
  if (!transfers) co_return transfers.error();
  auto handle = std::make_shared<DirectTransfer>(runtime.executor());
  auto [start_tx, start_rx] = oneshot::channel<bool>();
  ServeArgs args{.runtime = &runtime,
                 .id = id,
                 .transfers = direct.transfers(),
                 .handle = handle,
                 .upnp = upnp ? std::optional<lan::UpnpState>(*upnp) : std::nullopt,
                 .listener = std::move(*listener),
                 .port = local.port(),
                 .server = std::move(identity->server),
                 .token = std::move(*token),
                 .source = std::move(*source),
                 .size = size,
                 .start = std::move(start_rx),
                 .limits = limits};
  // The completion handler keeps the handle alive until the task ends and marks it finished even
  // when the task ended by an exception, which is otherwise dropped here.
  asio::co_spawn(handle->strand(), serve_direct_file(std::move(args)),
                 asio::bind_cancellation_slot(handle->slot(), [handle](std::exception_ptr) { handle->mark_finished(); }));
  (**transfers)[id] = handle;
  // Sent only after the handle is in the table, so a task that waits for this signal goes on with
  // its entry already in place.
  start_tx.send(true);
  co_return offer;
}

// Validates the download, both addresses and the offer before reserving a slot, then spawns the
// task and stays suspended until that task reports its outcome. It removes its own table entry
// afterwards.
asio::awaitable<Result<DirectFileResult>> receive_direct_chat_file(Runtime& runtime, ChatFileState& chat,
                                                                   DirectFileState& direct, std::string id,
                                                                   std::string address, DirectFileOffer offer,
                                                                   std::uint64_t size, DirectProgress progress,
                                                                   DirectFileLimits limits) {
  if (auto checked = check_direct_download(chat, id, size); !checked) co_return checked.error();
  auto ip = parse_direct_peer_address(address);
  if (!ip) co_return ip.error();
  auto offered_ip = parse_direct_peer_address(offer.address);
  if (!offered_ip) co_return offered_ip.error();
  // Compares parsed addresses, so two spellings of the same address still match. The task is given
  // this address together with the offer's port.
  if (*ip != *offered_ip) co_return fail("Direct file endpoint mismatch");
  auto der = parse_direct_file_offer(offer);
  if (!der) co_return der.error();

  auto handle = std::make_shared<DirectTransfer>(runtime.executor());
  auto [done_tx, done_rx] = oneshot::channel<ReceiveOutcome>();
  {
    // The guard lives only in this block. Held across the wait below, it would keep other commands
    // out of the table, including the cancel meant for this transfer.
    auto transfers = reserve_transfer(direct, id);
    if (!transfers) co_return transfers.error();
    auto [start_tx, start_rx] = oneshot::channel<bool>();
    ReceiveArgs args{.runtime = &runtime,
                     .chat = &chat,
                     .id = id,
                     .ip = *ip,
                     .port = offer.port,
                     .certificate_der = std::move(*der),
                     .token = std::move(offer.token),
                     .size = size,
                     .progress = std::move(progress),
                     .start = std::move(start_rx),
                     .limits = limits};
    // Runs however the task ends: an exception becomes failure text, a normal end passes the
    // result on. The handle is marked finished before the send, so it is already so when the
    // waiting command resumes.
    auto finished = [handle, done = std::move(done_tx)](std::exception_ptr error, DirectFileResult result) mutable {
      handle->mark_finished();
      ReceiveOutcome outcome;
      if (error) {
        outcome.failure = describe_stopped_task(error);
      } else {
        outcome.result = std::move(result);
      }
      done.send(std::move(outcome));
    };
    asio::co_spawn(handle->strand(), receive_direct_file(std::move(args)),
                   asio::bind_cancellation_slot(handle->slot(), std::move(finished)));
    (**transfers)[id] = handle;
    start_tx.send(true);
  }
  auto outcome = co_await async_recv(done_rx);
  // After a cancel the entry is already gone and this does nothing.
  remove_transfer(*direct.transfers(), id, handle.get());
  if (!outcome) co_return fail("Direct file task ended without a result");
  if (!outcome->result) co_return fail(std::move(outcome->failure));
  co_return std::move(*outcome->result);
}

// An unknown id or a failed lock is silently ignored. `removed` is declared outside the locked
// scope, so if it holds the last reference, the transfer is destroyed after the table is unlocked.
void cancel_direct_chat_file(DirectFileState& direct, const std::string& id) {
  std::shared_ptr<DirectTransfer> removed;
  {
    auto transfers = direct.transfers()->lock();
    if (!transfers) return;
    auto found = (**transfers).find(id);
    if (found == (**transfers).end()) return;
    removed = std::move(found->second);
    (**transfers).erase(found);
    removed->stop();
  }
}

}  // namespace pexolan::files
