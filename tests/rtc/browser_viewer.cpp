/*
 * Runs an HTTP server on one thread and a Chromium page that polls it, with state guarded by one
 * mutex between them. Test calls store an offer, candidates and commands, which the page fetches
 * in its loop; the page posts its answer, candidates and reports, which wake the waiting test
 * calls. The server never pushes, so whatever a test queues takes effect at a later poll. The
 * namespace must be entered before a viewer starts, because the browser is launched through the
 * shared network.
 */
#include "browser_viewer.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace pexolan::testing {

namespace {

// Holds the network that SetUp fills and TearDown empties. A null pointer here is what marks the
// namespace as unavailable.
std::unique_ptr<LanNetwork>& shared_network() {
  static std::unique_ptr<LanNetwork> network;
  return network;
}

std::optional<NamespaceScope>& shared_scope() {
  static std::optional<NamespaceScope> scope;
  return scope;
}

std::optional<std::string>& shared_failure() {
  static std::optional<std::string> failure;
  return failure;
}

// The page installs its track and channel handlers before applying the offer, so no early event is
// missed. It retries the offer every 100 ms until it gets status 200, and from then on loops: new
// candidates, new commands, stats, report, 150 ms pause. The counters nc and cc advance for each
// item before it is handled, so an item that fails or is skipped is not fetched again. An
// exception outside the candidate handling ends the loop with a last report that holds only error
// and log.
constexpr const char* kPage = R"html(<!doctype html>
<html><body><script>
const log = [];
let trackInfo = null;
const channels = {};
function post(path, body) { return fetch(path, {method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body)}); }
function record(rec, data) {
  if (typeof data === 'string') { rec.received.push({text: data}); return; }
  const u = new Uint8Array(data); let sum = 0; for (const b of u) sum = (sum * 31 + b) >>> 0;
  rec.received.push({binaryLength: u.length, checksum: sum});
}
(async () => {
  const cfg = await (await fetch('/config')).json();
  const pc = new RTCPeerConnection({iceServers: cfg.iceServers, iceTransportPolicy: cfg.relayOnly ? 'relay' : 'all'});
  pc.onicecandidate = e => { if (e.candidate) post('/candidate', e.candidate.toJSON()); };
  const watch = ch => {
    ch.binaryType = 'arraybuffer';
    const rec = {label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits, id: ch.id, state: ch.readyState, received: []};
    channels[ch.label] = {ch, rec};
    ch.onopen = () => {
      rec.state = 'open';
      if (cfg.greet) { ch.send('hello ' + ch.label); const b = new Uint8Array(300); for (let i = 0; i < 300; i++) b[i] = i & 255; ch.send(b); }
    };
    ch.onclose = () => { rec.state = 'closed'; };
    ch.onmessage = m => record(rec, m.data);
  };
  pc.ondatachannel = e => watch(e.channel);
  for (const c of cfg.negotiated) {
    const init = {negotiated: true, id: c.id, ordered: c.ordered};
    if (c.maxRetransmits !== undefined) init.maxRetransmits = c.maxRetransmits;
    watch(pc.createDataChannel(c.label, init));
  }
  pc.ontrack = e => {
    trackInfo = {id: e.track.id, streams: e.streams.map(s => s.id)};
    const v = document.createElement('video'); v.muted = true; v.autoplay = true;
    v.srcObject = e.streams[0] || new MediaStream([e.track]); document.body.appendChild(v); v.play().catch(() => {});
  };
  let offer = '';
  while (!offer) { const r = await fetch('/offer'); if (r.status === 200) offer = await r.text(); else await new Promise(ok => setTimeout(ok, 100)); }
  await pc.setRemoteDescription({type: 'offer', sdp: offer});
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  await post('/answer', pc.localDescription.sdp);
  let nc = 0, cc = 0;
  for (;;) {
    const cands = await (await fetch('/native-candidates?from=' + nc)).json();
    for (const c of cands) { nc++; try { await pc.addIceCandidate(c); } catch (err) { log.push('addIceCandidate: ' + err); } }
    const cmds = await (await fetch('/commands?from=' + cc)).json();
    for (const c of cmds) {
      cc++;
      if (c.close) { pc.close(); continue; }
      const x = channels[c.label];
      if (!x || x.ch.readyState !== 'open') continue;
      if (c.hex !== undefined) {
        const u = new Uint8Array(c.hex.length / 2);
        for (let i = 0; i < u.length; i++) u[i] = parseInt(c.hex.substr(2 * i, 2), 16);
        x.ch.send(u);
      } else {
        x.ch.send(c.binary ? new TextEncoder().encode(c.text) : c.text);
      }
    }
    let video = null, pair = null, selected = null, localType = null, remoteType = null;
    if (pc.signalingState !== 'closed') {
      const stats = await pc.getStats();
      stats.forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') video = {framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0,
          frameHeight: s.frameHeight || 0, pliCount: s.pliCount || 0, nackCount: s.nackCount || 0, firCount: s.firCount || 0,
          packetsLost: s.packetsLost || 0, packetsReceived: s.packetsReceived || 0, keyFramesDecoded: s.keyFramesDecoded || 0};
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && !pair) pair = s;
        if (s.type === 'transport' && s.selectedCandidatePairId) selected = s.selectedCandidatePairId;
      });
      if (selected && stats.get(selected)) pair = stats.get(selected);
      if (pair) { const l = stats.get(pair.localCandidateId), r = stats.get(pair.remoteCandidateId); localType = l && l.candidateType; remoteType = r && r.candidateType; }
    }
    await post('/report', {connectionState: pc.connectionState, iceConnectionState: pc.iceConnectionState, video, track: trackInfo,
      channels: Object.values(channels).map(x => x.rec), pair: {localType, remoteType}, log});
    await new Promise(ok => setTimeout(ok, 150));
  }
})().catch(e => post('/report', {error: String(e), log}));
</script></body></html>
)html";

// Returns the text after "from=", so "/commands?from=12" gives "12". Without the parameter it
// gives "0", which selects the whole list.
std::string query_from(const std::string& path) {
  auto at = path.find("from=");
  return at == std::string::npos ? "0" : path.substr(at + 5);
}

}  // namespace

// A failure is stored instead of raised, so tests can ask unavailable() for the reason.
void ViewerNamespace::SetUp() {
  auto created = LanNetwork::create(LanNetworkOptions{1, 77});
  if (!created) {
    shared_failure() = created.error().text();
    return;
  }
  shared_network() = std::move(*created);
  auto scope = shared_network()->enter(0);
  if (!scope) {
    shared_failure() = scope.error().text();
    // Dropping the network makes unavailable() report the failure, since it looks at the network
    // first and the text second.
    shared_network().reset();
    return;
  }
  shared_scope().emplace(std::move(*scope));
}

// The scope was entered through the network, so it is released while the network still exists.
void ViewerNamespace::TearDown() {
  shared_scope().reset();
  shared_network().reset();
}

LanNetwork* ViewerNamespace::network() { return shared_network().get(); }
std::optional<std::string> ViewerNamespace::unavailable() {
  if (shared_network()) return std::nullopt;
  return shared_failure().value_or("no namespace");
}

// Each early return after the viewer is constructed runs its destructor, which stops whatever had
// been started by then. The listening socket is made on the calling thread and so belongs to the
// namespace that thread is in.
Result<std::unique_ptr<BrowserViewer>> BrowserViewer::start(ViewerOptions options) {
  if (::access("/usr/bin/chromium", X_OK) != 0) return fail("chromium is not installed");
  std::unique_ptr<BrowserViewer> viewer(new BrowserViewer());
  viewer->options_ = std::move(options);
  viewer->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one, so several viewers can run side by
  // side. The number is read back with getsockname below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  ::setsockopt(viewer->listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(viewer->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(viewer->listener_, 16) != 0) {
    return fail(fmt::format("viewer server: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(viewer->listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  viewer->port_ = ntohs(addr.sin_port);
  // The thread starts only once the socket listens and the port is known. It keeps a raw pointer,
  // which stays valid because the destructor joins the thread before the members go away.
  viewer->server_ = std::thread([v = viewer.get()] { v->serve(); });
  LanNetwork* net = ViewerNamespace::network();
  if (!net) return fail("no test namespace");
  // With the mDNS feature on, host candidates would carry .local names instead of addresses. The
  // autoplay switch lets the video play without a click, and the profile directory belongs to this
  // viewer alone.
  auto browser = net->start(0, {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--disable-quic", "--disable-features=WebRtcHideLocalIpsWithMdns",
                                "--autoplay-policy=no-user-gesture-required",
                                "--user-data-dir=" + viewer->profile_.path().string(),
                                fmt::format("http://127.0.0.1:{}/", viewer->port_)});
  if (!browser) return browser.error();
  viewer->browser_.emplace(std::move(*browser));
  return viewer;
}

// The browser goes first, while the server can still answer it. The listener is closed only after
// the join, because the thread polls that descriptor until it ends.
BrowserViewer::~BrowserViewer() {
  browser_.reset();
  stopping_.store(true);
  if (server_.joinable()) server_.join();
  if (listener_ >= 0) ::close(listener_);
}

// Handles one connection at a time and one request per connection, closing it after the reply.
void BrowserViewer::serve() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms timeout bounds how long an idle server takes to notice stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A connection that sends nothing for two seconds makes recv fail, so it cannot hold up the
    // other requests for good.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = request.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string lowered = request.substr(0, header_end);
          // Header names are case-insensitive, so the search runs on a lowered copy while the
          // request itself stays unchanged.
          for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          auto at = lowered.find("content-length:");
          // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
          // line end.
          if (at != std::string::npos) content_length = std::stoul(lowered.substr(at + 15));
        }
      }
      // The 4 is the blank-line separator: with headers ending at 200 and a body of 50 bytes,
      // reading stops at 254. Without a length header the body counts as empty.
      if (header_end != std::string::npos && request.size() >= header_end + 4 + content_length) break;
    }
    if (header_end == std::string::npos) {
      ::close(fd);
      continue;
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    const std::string method = request.substr(0, first_space);
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    const std::string body = request.substr(header_end + 4, content_length);
    std::string reply_body = handle(method, path, body);
    // A lone 0x01 byte is handle()'s sign for "nothing yet". It becomes status 204, on which the
    // page waits and asks for the offer again.
    const bool no_content = reply_body == "\x01";
    const char* type = path == "/" ? "text/html" : "application/json";
    std::string reply = no_content ? std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                                   : fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                                                 type, reply_body.size(), reply_body);
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

// Runs on the server thread with the mutex held throughout, so each reply shows one consistent
// state. Requests that match no branch also get "{}".
std::string BrowserViewer::handle(const std::string& method, const std::string& path, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (path == "/") return kPage;
  if (path == "/config") {
    return json{{"iceServers", options_.ice_servers}, {"relayOnly", options_.relay_only},
                {"greet", options_.greet_on_channels}, {"negotiated", options_.negotiated_channels}}
        .dump();
  }
  if (path == "/offer") return offer_ ? *offer_ : std::string("\x01");
  if (path.starts_with("/native-candidates")) {
    json out = json::array();
    // The page passes the number of items it has already taken: with 5 stored and from=3, it gets
    // items 3 and 4. This works because the list only grows; an index at or past the end gives an
    // empty array.
    for (std::size_t i = std::stoul(query_from(path)); i < native_candidates_.size(); ++i) out.push_back(native_candidates_[i]);
    return out.dump();
  }
  if (path.starts_with("/commands")) {
    json out = json::array();
    for (std::size_t i = std::stoul(query_from(path)); i < commands_.size(); ++i) out.push_back(commands_[i]);
    return out.dump();
  }
  if (method == "POST" && path == "/answer") {
    answer_ = body;
  } else if (method == "POST" && path == "/candidate") {
    // With exceptions turned off, malformed JSON yields a discarded value. A throw here would
    // leave the server thread and end the process.
    page_candidates_.push_back(json::parse(body, nullptr, false));
  } else if (method == "POST" && path == "/report") {
    // Only the newest report is kept, so a state that lasts less than one page loop may never be
    // seen.
    report_ = json::parse(body, nullptr, false);
  }
  changed_.notify_all();
  return "{}";
}

// No notification is needed, since the page polls for the offer. It stops asking after the first
// non-empty one, so a later call does not reach it.
void BrowserViewer::offer(std::string sdp) {
  std::lock_guard lock(mutex_);
  offer_ = std::move(sdp);
}

// On timeout the result is empty. The answer stays stored, so calling again after success returns
// at once.
std::optional<std::string> BrowserViewer::wait_answer(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return answer_.has_value(); });
  return answer_;
}

std::vector<json> BrowserViewer::page_candidates(std::size_t from) {
  std::lock_guard lock(mutex_);
  // Checked first because an iterator past the end would be undefined behaviour.
  if (from >= page_candidates_.size()) return {};
  return {page_candidates_.begin() + static_cast<std::ptrdiff_t>(from), page_candidates_.end()};
}

// May be called before the offer; the page starts reading this list after it has posted its
// answer.
void BrowserViewer::add_candidate(json candidate) {
  std::lock_guard lock(mutex_);
  native_candidates_.push_back(std::move(candidate));
}

// The predicate runs with the mutex held, so it must not call viewer methods that lock it. It must
// also cope with absent fields, as an error report has no channels or video.
std::optional<json> BrowserViewer::wait_report(const std::function<bool(const json&)>& accept,
                                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const bool met = changed_.wait_for(lock, limit, [&] { return !report_.is_null() && accept(report_); });
  if (!met) return std::nullopt;
  return report_;
}

// Null until the first report arrives.
json BrowserViewer::last_report() {
  std::lock_guard lock(mutex_);
  return report_;
}

// The page drops a command whose channel is unknown or not open, without retrying, so wait for a
// report showing the channel as open first.
void BrowserViewer::send_on_channel(const std::string& label, const std::string& text, bool binary) {
  std::lock_guard lock(mutex_);
  commands_.push_back(json{{"label", label}, {"text", text}, {"binary", binary}});
}

// JSON strings cannot carry arbitrary bytes, so each byte travels as two hex digits, high half
// first: 0xA5 becomes "a5".
void BrowserViewer::send_bytes_on_channel(const std::string& label, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  std::lock_guard lock(mutex_);
  commands_.push_back(json{{"label", label}, {"hex", hex}});
}

// Unsigned overflow wraps at 32 bits, matching the ">>> 0" in the page's record(). Bytes 1, 2, 3
// give 1, then 33, then 1026.
std::uint32_t BrowserViewer::page_checksum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum = sum * 31 + b;
  return sum;
}

// Queued behind earlier commands. The page keeps reporting afterwards, but with null video and
// pair figures.
void BrowserViewer::close_peer() {
  std::lock_guard lock(mutex_);
  commands_.push_back(json{{"close", true}});
}

std::string BrowserViewer::browser_output() const { return browser_ ? browser_->output() : std::string(); }

}  // namespace pexolan::testing
