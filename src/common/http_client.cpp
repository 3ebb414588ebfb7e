/*
 * Fetches a URL with GET over libcurl as an Asio coroutine, following redirects itself so that
 * each new address can be checked before it is requested. The fetch loop gives each hop the time
 * left of one shared deadline and awaits a fresh transfer object, which feeds socket readiness and
 * timer expiries into curl's multi-socket interface. Curl answers through callbacks that adjust
 * the waits, inspect headers and collect or stream the body. Whatever ends a hop first, be it
 * completion, setup failure or cancellation, records the outcome, releases curl and only then
 * posts the result to the awaiting task. Small helpers parse schemes and protocol lists and turn
 * status codes into text.
 */
#include "common/ascii.h"
#include "common/http_client.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace pexolan::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Returns a view into the caller's buffer, so it lives no longer than `text`. Only the tail also
// loses CR and LF, because header lines arrive from curl with their line ending attached.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Expects `scheme` in lower case, as url_scheme returns it; only the list items are lowered here.
// For "https" in "http, HTTPS" the first item differs, then " HTTPS" is trimmed and lowered and
// matches. An empty scheme matches nothing, not even an empty item.
bool scheme_listed(std::string_view scheme, std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim_blanks(list.substr(0, comma));
    if (!scheme.empty() && ascii_lower(item) == scheme) return true;
    // The last item has no comma after it. Going on would compute npos + 1, which wraps to 0,
    // removes nothing and repeats forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The result of the one initialization is kept in a static, so every later hop sees the same
// failure instead of trying again.
Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return ok();
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one request/response exchange ended with.
struct HopOutcome {
  // An outcome is cancelled, or has an error, or carries a response; the fields from `status` on
  // are filled only in the last case.
  bool cancelled = false;
  std::optional<std::string> error;
  bool over_body_cap = false;  // the error is the body cap's
  long status = 0;
  std::string effective_url;
  std::string redirect_url;  // the resolved Location of a 3xx, when one was given
  std::string body;
  // Counts bytes received, including those handed to on_body or dropped, so it can be non-zero
  // while `body` is empty.
  std::size_t body_bytes = 0;
};

struct HopRequest {
  std::string url;
  std::string protocols;
  // What is left of the whole fetch's time, not a fresh allowance per hop.
  std::chrono::milliseconds timeout{0};
  // A 3xx with a Location is a hop to follow: its body is read and dropped.
  bool follow_redirects = false;
};

// One GET on a fresh easy handle in a multi handle of its own. Every curl call and
// callback runs on `strand_`; Asio waits on the sockets and curl's timer drive it.
// The pending waits own the hop and the hop owns the awaiting task's handler, so a
// runtime destroyed mid-transfer frees both (the cancellation slot holds it weakly).
class Hop : public std::enable_shared_from_this<Hop> {
 public:
  using Handler = asio::any_completion_handler<void(HopOutcome)>;

  Hop(const asio::any_io_executor& executor, const FetchOptions& options, HopRequest request)
      : strand_(asio::make_strand(executor)), timer_(strand_), options_(options), request_(std::move(request)) {}

  // Does real work when the hop is dropped before completing; after complete() everything is
  // already released and this changes nothing.
  ~Hop() { release_curl(); }

  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // Needs a hop owned by a shared_ptr, since both lambdas take their reference from it. The
  // handler is stored first because the cancellation slot is looked up on the stored copy.
  void start(Handler handler) {
    handler_.emplace(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      // A strong reference here would form a cycle: the hop owns the handler, and through it the
      // slot, which would then own the hop. The signal is only forwarded to the strand, because
      // abort() touches curl.
      slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->abort();
        });
      });
    }
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  struct Watch {
    Watch(const asio::strand<asio::any_io_executor>& strand, std::uint64_t id, bool owned)
        : descriptor(strand), id(id), owned(owned) {}
    asio::posix::stream_descriptor descriptor;
    // Tells apart two sockets that had the same descriptor number one after the other; see
    // ready().
    std::uint64_t id;
    bool owned;       // opened through our callback: we close it
    int wanted = 0;   // CURL_POLL_IN / OUT / INOUT, 0 when none
    // `reading` and `writing` are true while a wait for that direction is outstanding, which keeps
    // it to one wait per direction.
    bool reading = false;
    bool writing = false;
  };

  void begin() {
    // If abort() got onto the strand first, the handler has already been completed and no transfer
    // may start.
    if (done_) return;
    if (auto r = global_init(); !r) return finish_with(r.error().text());
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) return finish_with("Failed to initialize the HTTP client");
    for (const std::string& header : options_.headers) {
      // On failure curl_slist_append returns null and leaves the old list intact, still owned by
      // headers_. On success the result usually has the same head as before, so the old pointer
      // must be released, not deleted, before the new one is stored.
      curl_slist* grown = curl_slist_append(headers_.get(), header.c_str());
      if (grown == nullptr) return finish_with("Failed to initialize the HTTP client");
      headers_.release();
      headers_.reset(grown);
    }
    error_buffer_.fill('\0');
    CURL* e = easy_.get();
    // Curl reads a timeout of 0 as no timeout at all, so the value is kept at 1 ms or more.
    const long timeout_ms = std::max<long>(1, static_cast<long>(request_.timeout.count()));
    // The chain stops at the first option curl refuses, and the hop then fails rather than run
    // partly configured. Following redirects is off because fetch() checks each target's scheme
    // itself, and PROTOCOLS_STR limits what this hop's own URL may use.
    bool set = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_.data()) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str()) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request_.protocols.c_str()) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get()) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::on_header) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::on_write) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Hop::on_open_socket) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Hop::on_close_socket) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    // An explicitly set proxy option takes precedence over the proxy variables curl would
    // otherwise read from the environment.
    if (set && !options_.use_environment_proxy) set = curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
    if (set && !options_.ca_file.empty()) set = curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str()) == CURLE_OK;
    if (set && !options_.user_agent.empty()) {
      set = curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str()) == CURLE_OK;
    }
    CURLM* m = multi_.get();
    // The callbacks must be in place before the easy handle is added, since adding it already
    // calls on_timer.
    set = set && curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Hop::on_socket) == CURLM_OK &&
          curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
          curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Hop::on_timer) == CURLM_OK &&
          curl_multi_setopt(m, CURLMOPT_TIMERDATA, this) == CURLM_OK;
    if (!set) return finish_with(error_text(CURLE_FAILED_INIT));
    if (curl_multi_add_handle(m, e) != CURLM_OK) return finish_with("Failed to initialize the HTTP client");
    // From here act() may drive the transfer and release_curl() must detach the easy handle from
    // the multi handle.
    added_ = true;
    // Adding the handle set curl's timer; its expiry starts the transfer.
  }

  void abort() {
    if (done_) return;
    HopOutcome outcome;
    outcome.cancelled = true;
    complete(std::move(outcome));
  }

  // ---- curl callbacks (all on the strand, inside curl calls made here) ----

  static curl_socket_t on_open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Hop*>(self_ptr);
    // The socket is created here rather than by curl so that its watch exists from the start and
    // is marked as ours to close.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->forget_socket(fd);  // a stale foreign entry under a reused number
    auto watch = std::make_unique<Watch>(self->strand_, ++self->next_watch_id_, true);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    // Nothing owns the descriptor yet when registration fails, so it has to be closed here.
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    self->watches_.emplace(fd, std::move(watch));
    return fd;
  }

  static int on_close_socket(void* self_ptr, curl_socket_t fd) {
    auto* self = static_cast<Hop*>(self_ptr);
    // Asio must let go of the number before it is closed; otherwise the descriptor object would
    // later close it a second time, perhaps hitting an unrelated file that reuses the number.
    self->forget_socket(fd);
    return ::close(fd);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<Hop*>(self_ptr);
    auto found = self->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == self->watches_.end()) return 0;
      // Curl may stop watching a connection and still keep it open, so our own socket stays
      // registered with its waits cancelled until on_close_socket. A socket curl made itself is
      // closed without telling us, so its entry goes now.
      if (found->second->owned) {
        found->second->wanted = 0;
        boost::system::error_code ignored;
        found->second->descriptor.cancel(ignored);
      } else {
        self->forget_socket(fd);
      }
      return 0;
    }
    if (found == self->watches_.end()) {
      // A socket curl made itself (its resolver's wake-up pair): watched, never closed here.
      auto watch = std::make_unique<Watch>(self->strand_, ++self->next_watch_id_, false);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return -1;
      found = self->watches_.emplace(fd, std::move(watch)).first;
    }
    // Must be set before arm(), which reads it to decide which waits to start.
    found->second->wanted = what;
    self->arm(fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    // A negative timeout is curl's request to delete its timer.
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Setting a new expiry cancels the previous wait, whose handler then gets an error and does
    // nothing. Even a timeout of 0 goes through async_wait, so act() never runs inside this
    // callback, where curl does not allow being called again.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([hop = self->shared_from_this()](boost::system::error_code ec) {
      if (!ec) hop->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Curl calls this once per complete header line; returning anything but the number of bytes
  // given makes it abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // A status line opens a new header block, for example after an interim 1xx reply, so a
    // Location seen in an earlier block must not count for this one.
    if (line.starts_with("HTTP/")) {
      self->location_seen_ = false;
      return bytes;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    const std::string name = ascii_lower(trim_blanks(line.substr(0, colon)));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (name == "location" && !value.empty()) self->location_seen_ = true;
    // Refuses an oversized body before any of it is read. With a cap of 1000, "1000" passes and
    // "1001" is refused, as is a number too large for 64 bits. A value that does not parse is
    // ignored here, and on_write still enforces the cap on the bytes that arrive.
    if (name == "content-length") {
      long status = 0;
      curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      std::uint64_t declared = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), declared);
      const bool over = parsed.ec == std::errc::result_out_of_range ||
                        (parsed.ec == std::errc() && declared > self->options_.body_cap);
      if (status >= 200 && over) {
        self->capped_ = true;
        return 0;
      }
    }
    return bytes;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    const std::size_t bytes = size * count;
    // The min keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes
    // received, 10 remain: a chunk of 10 is accepted and one of 11 ends the transfer.
    if (bytes > self->options_.body_cap - std::min(self->body_bytes_, self->options_.body_cap)) {
      self->capped_ = true;
      return 0;
    }
    self->body_bytes_ += bytes;
    // Tested after the count, so a redirect's dropped body is still held to the cap, and before
    // on_body, so the sink sees nothing of a redirect that will be followed.
    if (self->dropping_body()) return bytes;
    if (self->options_.on_body) {
      if (auto r = self->options_.on_body(std::span<const char>(data, bytes)); !r) {
        // Returning 0 makes curl report a generic write error; the sink's own text is kept so
        // transfer_done() can return that instead.
        self->sink_error_ = r.error().text();
        return 0;
      }
      return bytes;
    }
    self->body_.append(data, bytes);
    return bytes;
  }

  // ---- driving ----

  bool dropping_body() const {
    // Needs the Location header as well as the status: a 3xx without one, such as 304, is a final
    // response whose body is kept.
    if (!request_.follow_redirects || !location_seen_) return false;
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status >= 300 && status < 400;
  }

  // Starts the waits the socket's wanted directions lack. A direction that is ready
  // already completes at once: Asio registers descriptors edge-triggered, and curl
  // may leave bytes unread between calls.
  void arm(curl_socket_t fd) {
    auto found = watches_.find(fd);
    // The socket may have been closed during the act() call that came just before.
    if (found == watches_.end()) return;
    Watch& w = *found->second;
    const bool want_read = (w.wanted & CURL_POLL_IN) != 0;
    const bool want_write = (w.wanted & CURL_POLL_OUT) != 0;
    if (want_read && !w.reading) {
      w.reading = true;
      wait_on(fd, w, true);
    }
    if (want_write && !w.writing) {
      w.writing = true;
      wait_on(fd, w, false);
    }
  }

  void wait_on(curl_socket_t fd, Watch& w, bool read) {
    // The lambda keeps the hop alive for as long as the wait is pending and carries the watch id,
    // so a late completion can be recognized.
    auto on_ready = [hop = shared_from_this(), fd, id = w.id, read](boost::system::error_code ec) {
      hop->ready(fd, id, read, ec);
    };
    pollfd probe{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    // A zero-timeout poll catches readiness that arose before the wait began, which an
    // edge-triggered wait could miss. The result is posted, not called directly, because arm() can
    // be running inside curl's socket callback. Error and hang-up also count as ready; curl finds
    // out which when it uses the socket.
    if (::poll(&probe, 1, 0) > 0) {
      asio::post(strand_, [on_ready] { on_ready({}); });
      return;
    }
    w.descriptor.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                            on_ready);
  }

  void ready(curl_socket_t fd, std::uint64_t id, bool read, boost::system::error_code ec) {
    auto found = watches_.find(fd);
    // Descriptor numbers are reused. If fd 7 was watched under id 3, closed, and opened again
    // under id 4, a completion carrying id 3 must not touch the new watch.
    if (found == watches_.end() || found->second->id != id) return;
    Watch& w = *found->second;
    (read ? w.reading : w.writing) = false;
    if (done_) return;
    const int direction = read ? CURL_POLL_IN : CURL_POLL_OUT;
    // Curl lost interest in this direction while the wait was pending. Its flag is already
    // cleared, so a later arm() can start a fresh wait.
    if ((w.wanted & direction) == 0) return;
    if (ec == asio::error::operation_aborted) {
      arm(fd);  // cancelled while curl changed its mind and wants it again
      return;
    }
    act(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    // Looks the watch up again by number instead of using `w`, because act() may have closed the
    // socket or ended the whole hop.
    arm(fd);
  }

  void act(curl_socket_t fd, int events) {
    // A timer expiry or socket wait can still be delivered after the hop has completed, when the
    // multi handle is gone.
    if (done_ || !added_) return;
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
        // Completing destroys the multi handle that owns `message`, so the result is passed by
        // value and the loop must not continue.
        transfer_done(message->data.result);
        return;
      }
    }
  }

  // Prefers the detailed text curl wrote for this transfer over the generic description of the
  // code, and returns a copy that outlives the buffer.
  std::string error_text(CURLcode code) const {
    if (error_buffer_[0] != '\0') return std::string(error_buffer_.data());
    return curl_easy_strerror(code);
  }

  void transfer_done(CURLcode code) {
    HopOutcome outcome;
    // Our own reasons are tested before curl's code: when a callback stops the transfer, curl
    // reports only that writing failed, which would hide the real cause.
    if (capped_) {
      outcome.error = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
      outcome.over_body_cap = true;
    } else if (sink_error_) {
      outcome.error = *sink_error_;
    } else if (code != CURLE_OK) {
      outcome.error = error_text(code);
    } else {
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
      // Both URLs belong to the easy handle, so they are copied before complete() frees it.
      const char* effective = nullptr;
      if (curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        outcome.effective_url = effective;
      }
      const char* redirect = nullptr;
      if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
        outcome.redirect_url = redirect;
      }
      outcome.body = std::move(body_);
      outcome.body_bytes = body_bytes_;
    }
    complete(std::move(outcome));
  }

  void finish_with(std::string error) {
    HopOutcome outcome;
    outcome.error = std::move(error);
    complete(std::move(outcome));
  }

  // The single exit of a hop. Later calls return at once, so the handler runs at most once even if
  // a cancellation and the end of the transfer come close together.
  void complete(HopOutcome outcome) {
    if (done_) return;
    done_ = true;
    release_curl();
    if (!handler_) return;
    // Moving the handler out ends the hop's ownership of the awaiting task, even if cancelled
    // waits keep the hop around a little longer.
    Handler handler = std::move(*handler_);
    handler_.reset();
    // Runs on the handler's own executor (the awaiting task's), never inline here.
    asio::post(strand_, asio::append(std::move(handler), std::move(outcome)));
  }

  void forget_socket(curl_socket_t fd) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    boost::system::error_code ignored;
    // Cancelled waits still complete later, and ready() discards them because the entry is gone.
    // release() detaches the number without closing it; closing is left to the caller or to curl.
    found->second->descriptor.cancel(ignored);
    found->second->descriptor.release();
    watches_.erase(found);
  }

  // Ends curl's part: closing the connections comes back through on_close_socket.
  void release_curl() {
    // The order matters: the easy handle leaves the multi handle before either is freed, the
    // header list outlives the easy handle that points to it, and watches_ is still usable while
    // curl closes its connections.
    timer_.cancel();
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    added_ = false;
    easy_.reset();
    multi_.reset();
    headers_.reset();
    // What remains was not closed through curl. Only sockets we opened are closed here.
    while (!watches_.empty()) {
      auto& [fd, watch] = *watches_.begin();
      const bool owned = watch->owned;
      // `fd` refers to the key inside the map node that forget_socket() erases, so the number is
      // copied first.
      const curl_socket_t number = fd;
      forget_socket(number);
      if (owned) ::close(number);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  // A reference, not a copy: it is read up to the last callback.
  const FetchOptions& options_;
  HopRequest request_;
  std::optional<Handler> handler_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t next_watch_id_ = 0;
  bool added_ = false;
  bool done_ = false;
  bool capped_ = false;
  bool location_seen_ = false;
  std::optional<std::string> sink_error_;
  std::string body_;
  std::size_t body_bytes_ = 0;
};

// `options` must outlive the hop: the awaiting fetch keeps it.
asio::awaitable<HopOutcome> run_hop(const FetchOptions& options, HopRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto hop = std::make_shared<Hop>(executor, options, std::move(request));
  // The initiation lives as long as the awaiting frame: it must not keep the hop.
  // Named before the co_await (g++ 12 destroys a lambda temporary of a co_await
  // expression twice).
  auto initiation = [hop = std::move(hop)](auto handler) mutable {
    // Moved into a local so that once start() returns, only the posted work and pending waits hold
    // the hop.
    const std::shared_ptr<Hop> started = std::move(hop);
    started->start(std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HopOutcome)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

}  // namespace

std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  const bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
  return plain ? ascii_lower(scheme) : std::string();
}

// Options are taken by value so they stay in this coroutine's frame, which every hop refers to.
// Ordinary failures come back as a Result; only cancellation is thrown.
asio::awaitable<Result<FetchResponse>> fetch(std::string url, FetchOptions options) {
  // One deadline covers all hops, so a chain of slow redirects cannot extend the total time.
  const Clock::time_point deadline = Clock::now() + options.total_timeout;
  bool seen_https = false;
  std::string current = std::move(url);
  for (int hop = 0;; ++hop) {
    const std::string scheme = url_scheme(current);
    // The first URL is not checked here; curl itself holds it to options.protocols.
    if (hop > 0) {
      if (!scheme_listed(scheme, options.redirect_protocols)) {
        co_return fail("Redirect to a protocol that is not allowed: " + scheme);
      }
      // seen_https stays set once any hop used https, so http to https and back to http is refused
      // at the third URL, while plain http to http passes.
      if (options.refuse_https_downgrade && seen_https && scheme == "http") {
        co_return fail("Redirect from https to http refused");
      }
    }
    if (scheme == "https") seen_https = true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    HopRequest request{current, hop == 0 ? options.protocols : options.redirect_protocols, left,
                       options.max_redirects > 0};
    auto exchange = run_hop(options, std::move(request));
    HopOutcome outcome = co_await std::move(exchange);
    if (outcome.cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    if (outcome.error) {
      co_return outcome.over_body_cap ? fail(ErrorKind::SizeLimitExceeded, std::move(*outcome.error))
                                      : fail(std::move(*outcome.error));
    }
    // A 3xx for which curl resolved no target is returned to the caller as an ordinary response.
    const bool redirect = outcome.status >= 300 && outcome.status < 400 && !outcome.redirect_url.empty();
    if (options.max_redirects > 0 && redirect) {
      // `hop` counts the redirects already followed. With max_redirects 2, those from hops 0 and 1
      // are followed and one from hop 2 fails, so at most three requests are sent.
      if (hop >= options.max_redirects) co_return fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      current = std::move(outcome.redirect_url);
      continue;
    }
    FetchResponse response;
    response.status = outcome.status;
    response.final_url = outcome.effective_url.empty() ? current : std::move(outcome.effective_url);
    response.body = std::move(outcome.body);
    response.body_bytes = outcome.body_bytes;
    co_return response;
  }
}

// Gives "404 Not Found" for 404 and "299 <unknown status code>" for a code that is not in the
// table.
std::string status_text(long code) {
  struct Phrase {
    long code;
    std::string_view text;
  };
  static constexpr std::array<Phrase, 63> kPhrases{{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}, {0, {}},
  }};
  for (const Phrase& p : kPhrases) {
    // The empty-text test keeps the closing {0, {}} entry from matching, so code 0 gives "000
    // <unknown status code>".
    if (p.code == code && !p.text.empty()) return fmt::format("{:03} {}", code, p.text);
  }
  return fmt::format("{:03} <unknown status code>", code);
}

}  // namespace pexolan::http
