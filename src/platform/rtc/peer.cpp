// The adapter's webrtcbin side. Stack callbacks come on the stack's own threads
// (the peer connection's thread, ICE, streaming threads); each copies what it needs
// and posts to the peer's strand. Stack actions are called from the caller's
// executor, never waited for inside a stack callback.
#include "platform/rtc/peer.h"

#include "common/broadcast.h"
#include "common/oneshot.h"
#include "common/runtime.h"
#include "common/token.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace pexolan::rtc {

namespace {

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A random non-zero value; a failed random source is an error, never a weaker value.
Result<std::uint32_t> random_nonzero_u32() {
  std::array<std::uint8_t, 4> bytes{};
  if (auto r = fill_random(bytes); !r) return r.error();
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v == 0 ? 1 : v;
}

// The nick of an enum value ("connected"), or "Unspecified".
std::string enum_nick(GType type, int value) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  std::string nick = "Unspecified";
  if (GEnumValue* v = g_enum_get_value(klass, value)) nick = v->value_nick;
  g_type_class_unref(klass);
  return nick;
}

// A GLib-allocated string, freed with g_free.
struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

struct StructureDeleter {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

// The reply of a stack promise: its structure or the stack's error text.
struct PromiseReply {
  StructurePtr reply;
  std::string error;
};

using ReplySender = oneshot::Sender<PromiseReply>;

GstPromise* promise_to(ReplySender tx) {
  auto holder = std::make_unique<ReplySender>(std::move(tx));
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto& sender = *static_cast<ReplySender*>(data);
        PromiseReply out;
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          out.error = "The WebRTC stack dropped the request";
        } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
          if (gst_structure_has_field(reply, "error")) {
            GError* err = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
            out.error = err && err->message ? err->message : "The WebRTC stack reported an error";
            g_clear_error(&err);
          } else {
            out.reply.reset(gst_structure_copy(reply));
          }
        }
        (void)sender.send(std::move(out));
      },
      holder.release(), [](gpointer data) { std::unique_ptr<ReplySender>(static_cast<ReplySender*>(data)); });
}

asio::awaitable<Result<PromiseReply>> await_reply(oneshot::Receiver<PromiseReply>& rx) {
  auto got = co_await async_recv(rx);
  if (!got) co_return fail("The WebRTC stack dropped the request");
  if (!got->error.empty()) co_return fail(got->error);
  co_return std::move(*got);
}

// Holders of a weak reference for GLib user data, released by GLib.
template <class T>
gpointer hold_weak(const std::shared_ptr<T>& target) {
  return std::make_unique<std::weak_ptr<T>>(target).release();
}

template <class T>
void release_weak(gpointer data, GClosure*) {
  std::unique_ptr<std::weak_ptr<T>>(static_cast<std::weak_ptr<T>*>(data));
}

template <class T>
void release_weak_notify(gpointer data) {
  std::unique_ptr<std::weak_ptr<T>>(static_cast<std::weak_ptr<T>*>(data));
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

template <class T, class F>
void connect(gpointer instance, const char* signal, F callback, const std::shared_ptr<T>& target) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), hold_weak(target), &release_weak<T>, GConnectFlags(0));
}

std::vector<boost::asio::ip::address> local_ipv4_addresses() {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    auto address = boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    bool seen = false;
    for (const auto& a : out) seen = seen || a == address;
    if (!seen) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

std::string network_name(std::string_view transport, std::string_view address) {
  const bool v6 = address.find(':') != std::string_view::npos;
  return fmt::format("{}{}", transport, v6 ? "6" : "4");
}

}  // namespace

// Sends and property changes on a channel versus the peer's teardown: once the
// pipeline stops, the stack's channels lose their transport, and a send then
// dereferences it. Sends hold the gate shared; teardown closes it exclusively first.
struct StackGate {
  std::shared_mutex mutex;
  bool closed = false;
};

class ChannelImpl final : public DataChannel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  ChannelImpl(GstWebRTCDataChannel* channel, std::string label, ChannelHandlers handlers, bool inline_handlers,
              asio::strand<asio::any_io_executor> strand, std::shared_ptr<StackGate> gate)
      : channel_(channel),
        label_(std::move(label)),
        handlers_(std::move(handlers)),
        inline_(inline_handlers),
        strand_(std::move(strand)),
        gate_(std::move(gate)) {}
  ~ChannelImpl() override {
    if (channel_) gst_object_unref(channel_);
  }

  const std::string& label() const override { return label_; }
  bool is_open() const override { return open_.load(); }

  Result<void> send_text(std::string_view text) override {
    std::shared_lock gate(gate_->mutex);
    if (gate_->closed || !open_.load()) return fail("Data channel is not open");
    std::string copy(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &err)) return take_error(err);
    return ok();
  }

  Result<void> send_binary(std::span<const std::uint8_t> bytes) override {
    // The stack dereferences a missing transport when a channel that is not open sends.
    std::shared_lock gate(gate_->mutex);
    if (gate_->closed || !open_.load()) return fail("Data channel is not open");
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, data, &err);
    g_bytes_unref(data);
    if (!sent) return take_error(err);
    return ok();
  }

  std::uint64_t buffered_amount() const override {
    std::shared_lock gate(gate_->mutex);
    if (gate_->closed) return 0;
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  asio::awaitable<Result<void>> wait_buffered_below(std::uint64_t low) override {
    for (;;) {
      oneshot::Receiver<bool> rx = [&] {
        auto [tx, receiver] = oneshot::channel<bool>();
        std::lock_guard lock(low_mutex_);
        low_waiters_.push_back(std::move(tx));
        return std::move(receiver);
      }();
      // The threshold is set and the amount read after the waiter is in place, so a
      // drop below it in between still wakes us.
      std::uint64_t amount = 0;
      {
        std::shared_lock gate(gate_->mutex);
        if (gate_->closed || !open_.load() || ended_.load()) co_return fail("Data channel is not open");
        g_object_set(channel_, "buffered-amount-low-threshold", guint64{low}, nullptr);
        g_object_get(channel_, "buffered-amount", &amount, nullptr);
      }
      if (amount <= low) co_return ok();
      (void)co_await async_recv(rx);
    }
  }

  void attach() {
    auto self = shared_from_this();
    connect(channel_, "on-open", +[](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = lock_weak<ChannelImpl>(d)) c->opened();
    }, self);
    connect(channel_, "on-close", +[](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = lock_weak<ChannelImpl>(d)) c->closed();
    }, self);
    connect(channel_, "on-buffered-amount-low", +[](GstWebRTCDataChannel*, gpointer d) {
      if (auto c = lock_weak<ChannelImpl>(d)) c->wake_low_waiters();
    }, self);
    connect(channel_, "on-message-data", +[](GstWebRTCDataChannel*, GBytes* data, gpointer d) {
      auto c = lock_weak<ChannelImpl>(d);
      if (!c || !data) return;
      gsize size = 0;
      const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
      c->deliver(std::vector<std::uint8_t>(bytes, bytes + size), false);
    }, self);
    connect(channel_, "on-message-string", +[](GstWebRTCDataChannel*, gchar* text, gpointer d) {
      auto c = lock_weak<ChannelImpl>(d);
      if (!c || !text) return;
      std::string_view view(text);
      c->deliver(std::vector<std::uint8_t>(view.begin(), view.end()), true);
    }, self);
  }

  // The peer closes: no more sends; the close handler runs unless it ran already.
  void mark_closed() { closed(); }

 private:
  static Result<void> take_error(GError* err) {
    std::string text = err && err->message ? err->message : "Data channel send failed";
    g_clear_error(&err);
    return fail(text);
  }

  void opened() {
    if (ended_.load()) return;
    open_.store(true);
    run(
        [](ChannelImpl& c) {
          if (c.handlers_.on_open) c.handlers_.on_open();
        },
        false);
  }

  void closed() {
    open_.store(false);
    const bool first = !ended_.exchange(true);
    wake_low_waiters();
    if (!first) return;
    run(
        [](ChannelImpl& c) {
          if (c.handlers_.on_close) c.handlers_.on_close();
        },
        true);
  }

  void wake_low_waiters() {
    std::vector<oneshot::Sender<bool>> waiters;
    {
      std::lock_guard lock(low_mutex_);
      waiters.swap(low_waiters_);
    }
    for (auto& waiter : waiters) (void)waiter.send(true);
  }

  void deliver(std::vector<std::uint8_t> bytes, bool text) {
    if (!handlers_.on_message) return;
    run([bytes = std::move(bytes), text](ChannelImpl& c) mutable { c.handlers_.on_message(std::move(bytes), text); },
        false);
  }

  // On the stack's thread for inline channels (one at a time: the peer's close may
  // come from another thread), else on the strand; either way in the order they
  // came, and nothing after the close handler.
  template <class F>
  void run(F f, bool is_close) {
    auto invoke = [f = std::move(f), is_close](ChannelImpl& c) mutable {
      if (c.close_delivered_) return;
      if (is_close) c.close_delivered_ = true;
      f(c);
    };
    if (inline_) {
      std::lock_guard lock(handler_mutex_);
      invoke(*this);
      return;
    }
    asio::post(strand_, [self = shared_from_this(), invoke = std::move(invoke)]() mutable { invoke(*self); });
  }

  GstWebRTCDataChannel* channel_;
  std::string label_;
  ChannelHandlers handlers_;
  bool inline_ = false;
  asio::strand<asio::any_io_executor> strand_;
  std::atomic<bool> open_{false};
  std::atomic<bool> ended_{false};
  std::shared_ptr<StackGate> gate_;
  std::mutex handler_mutex_;     // inline handlers
  bool close_delivered_ = false;  // under handler_mutex_, or on the strand
  std::mutex low_mutex_;
  std::vector<oneshot::Sender<bool>> low_waiters_;
};

class Peer::Core : public std::enable_shared_from_this<Peer::Core> {
 public:
  Core(Runtime& runtime, asio::any_io_executor executor, PeerConfig config, PeerEvents events)
      : runtime_(runtime),
        strand_(asio::make_strand(executor)),
        config_(std::move(config)),
        events_(std::move(events)),
        timer_(strand_) {
    auto [tx, rx] = broadcast::channel<std::vector<RtcpPacket>>(64);
    rtcp_tx_.emplace(std::move(tx));
    rtcp_rx_.emplace(std::move(rx));
    if (config_.video) history_.resize(std::max<std::size_t>(config_.video->history_packets, 1));
  }

  ~Core() {
    // Nobody is left to tell: a peer that is closed on purpose has reported how it
    // closed already, and the pipeline is released below either way.
    (void)teardown();
    if (pipeline_) gst_object_unref(pipeline_);
  }

  Result<void> build() {
    ensure_gst();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return fail("The WebRTC stack is not installed (webrtcbin)");
    gst_object_ref_sink(pipeline_);
    if (config_.video) {
      // The SRTP stage must encrypt a packet again when it is resent from the
      // history, and keep the whole history inside its replay window; otherwise a
      // resend is refused with an error that stops the sender for good.
      g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer d) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "srtpenc") {
          g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", GPOINTER_TO_UINT(d), nullptr);
        }
      }), GUINT_TO_POINTER(srtp_window()));
    }
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 config_.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    set_ice_servers();
    if (auto r = set_up_ice_agent(); !r) return r;
    if (config_.video) {
      if (auto r = add_video_track(); !r) return r;
    }
    auto self = shared_from_this();
    connect(webrtc_, "on-ice-candidate", +[](GstElement*, guint, gchar* line, gpointer d) {
      auto c = lock_weak<Core>(d);
      if (c && line) c->on_local_candidate(line);
    }, self);
    for (const char* property : {"notify::connection-state", "notify::ice-connection-state", "notify::ice-gathering-state"}) {
      connect(webrtc_, property, +[](GstElement*, GParamSpec*, gpointer d) {
        if (auto c = lock_weak<Core>(d)) c->on_stack_state();
      }, self);
    }
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, +[](GstBus*, GstMessage* message, gpointer d) -> GstBusSyncReply {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (auto c = lock_weak<Core>(d)) c->on_stack_error();
      }
      gst_message_unref(message);  // a dropped message is ours to free
      return GST_BUS_DROP;
    }, hold_weak(self), &release_weak_notify<Core>);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail("The WebRTC stack could not start the peer connection");
    }
    last_inbound_->store(now_ns());
    schedule_watch();
    return ok();
  }

  Result<std::shared_ptr<DataChannel>> create_data_channel(const DataChannelInit& init, ChannelHandlers handlers) {
    if (closed_.load()) return fail("The peer connection is closed");
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
    if (init.max_retransmits) gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.max_retransmits, nullptr);
    if (init.negotiated_id) {
      gst_structure_set(options, "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, *init.negotiated_id, nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", init.label.c_str(), options, &channel);
    gst_structure_free(options);
    if (!channel) return fail(fmt::format("The WebRTC stack refused the data channel \"{}\"", init.label));
    auto impl =
        std::make_shared<ChannelImpl>(channel, init.label, std::move(handlers), init.inline_handlers, strand_, gate_);
    impl->attach();  // before the channel can deliver anything
    std::lock_guard lock(mutex_);
    channels_.push_back(impl);
    return std::shared_ptr<DataChannel>(impl);
  }

  asio::awaitable<Result<std::string>> create_offer() {
    auto made = co_await make_description("create-offer", "offer");
    if (!made) co_return made.error();
    std::string text = std::move(*made);
    if (config_.video) text = rewrite_offer_track_ids(text, config_.video->stream_id, config_.video->track_id);
    auto set = co_await set_description(text, GST_WEBRTC_SDP_TYPE_OFFER, "set-local-description");
    if (!set) co_return set.error();
    install_probes();
    co_return text;
  }

  asio::awaitable<Result<void>> set_remote_offer(std::string sdp) {
    if (closed_.load()) co_return fail("The peer connection is closed");
    if (auto checked = check_offer_media(sdp); !checked) co_return checked.error();
    {
      std::lock_guard lock(mutex_);
      sdp = drop_repeated_candidates(sdp, remote_candidates_);
    }
    co_return co_await set_description(sdp, GST_WEBRTC_SDP_TYPE_OFFER, "set-remote-description");
  }

  asio::awaitable<Result<std::string>> create_answer() {
    auto text = co_await make_description("create-answer", "answer");
    if (!text) co_return text.error();
    auto set = co_await set_description(*text, GST_WEBRTC_SDP_TYPE_ANSWER, "set-local-description");
    if (!set) co_return set.error();
    install_probes();
    co_return text;
  }

  // The stack's offer or answer ("create-offer" / "create-answer"), as text.
  asio::awaitable<Result<std::string>> make_description(const char* action, const char* field) {
    if (closed_.load()) co_return fail("The peer connection is closed");
    auto [tx, rx] = oneshot::channel<PromiseReply>();
    GstPromise* promise = promise_to(std::move(tx));
    g_signal_emit_by_name(webrtc_, action, nullptr, promise);
    gst_promise_unref(promise);
    auto reply = co_await await_reply(rx);
    if (!reply) co_return reply.error();
    GstWebRTCSessionDescription* description = nullptr;
    gst_structure_get(reply->reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (!description) co_return fail(fmt::format("The WebRTC stack made no {}", field));
    GString_ raw(gst_sdp_message_as_text(description->sdp));
    gst_webrtc_session_description_free(description);
    co_return std::string(raw.get());
  }

  std::optional<std::uint64_t> max_message_size() const {
    if (closed_.load()) return std::nullopt;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (!sctp) return std::nullopt;
    guint64 size = 0;
    g_object_get(sctp, "max-message-size", &size, nullptr);
    gst_object_unref(sctp);
    return size;
  }

  bool torn_down() {
    std::lock_guard lock(teardown_mutex_);
    return torn_down_;
  }

  // A peer let go without close: the stack's threads are joined on the blocking pool.
  void release_in_background() {
    closed_.store(true);
    auto self = shared_from_this();
    runtime_.spawn([](std::shared_ptr<Core> core) -> asio::awaitable<void> {
      auto down = [core] { return core->teardown(); };
      (void)co_await core->runtime_.spawn_blocking(down);
    }(std::move(self)));
  }

  asio::awaitable<Result<void>> set_remote_answer(std::string sdp) {
    if (closed_.load()) co_return fail("The peer connection is closed");
    if (auto checked = check_answer_media(sdp); !checked) co_return checked.error();
    {
      std::lock_guard lock(mutex_);
      sdp = drop_repeated_candidates(sdp, remote_candidates_);
    }
    auto set = co_await set_description(sdp, GST_WEBRTC_SDP_TYPE_ANSWER, "set-remote-description");
    if (!set) co_return set.error();
    hook_rtcp();
    co_return ok();
  }

  Result<void> add_remote_candidate(std::string_view line, std::optional<unsigned> mline) {
    if (line.empty() || line == "a=" ) return ok();  // end of candidates
    auto parsed = parse_candidate_line(line);
    if (!parsed) return parsed.error();
    if (closed_.load()) return fail("The peer connection is closed");
    std::string text(line.starts_with("a=") ? line.substr(2) : line);
    {
      // A second candidate at a transport address the far side already gave (a
      // server-reflexive one equal to its host address, when it has no NAT) makes the
      // ICE agent pair one local candidate twice with the same address; once both
      // checks succeed, libnice 0.1.21 aborts the process while nominating. The
      // duplicate leads nowhere new, so the first candidate at an address stands.
      std::lock_guard lock(mutex_);
      for (const CandidateLine& known : remote_candidates_) {
        if (same_transport_address(known, *parsed)) return ok();
      }
      remote_candidates_.push_back(*parsed);
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline.value_or(0), text.c_str());
    return ok();
  }

  ConnectionState connection_state() const {
    if (closed_.load() || remote_gone_.load()) return ConnectionState::Closed;
    const int watch = watch_.load();
    if (watch == 2) return ConnectionState::Failed;
    if (watch == 1) return ConnectionState::Disconnected;
    switch (stack_connection_.load()) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
      default: return ConnectionState::Unspecified;
    }
  }

  IceConnectionState ice_state() const {
    if (closed_.load() || remote_gone_.load()) return IceConnectionState::Closed;
    const int watch = watch_.load();
    if (watch == 2) return IceConnectionState::Failed;
    if (watch == 1) return IceConnectionState::Disconnected;
    switch (stack_ice_.load()) {
      case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
      case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
      case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
      case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
      default: return IceConnectionState::Unspecified;
    }
  }

  std::string gathering_state_name() const {
    return enum_nick(GST_TYPE_WEBRTC_ICE_GATHERING_STATE, stack_gathering_.load());
  }

  std::string dtls_state_name() const {
    if (closed_.load()) return "closed";
    GstWebRTCDTLSTransport* dtls = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (transceiver) {
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(transceiver, "sender", &sender, nullptr);
      if (sender) {
        g_object_get(sender, "transport", &dtls, nullptr);
        gst_object_unref(sender);
      }
      gst_object_unref(transceiver);
    }
    if (!dtls) {
      GstWebRTCSCTPTransport* sctp = nullptr;
      g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
      if (sctp) {
        g_object_get(sctp, "transport", &dtls, nullptr);
        gst_object_unref(sctp);
      }
    }
    if (!dtls) return "new";
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(dtls, "state", &state, nullptr);
    gst_object_unref(dtls);
    return enum_nick(GST_TYPE_WEBRTC_DTLS_TRANSPORT_STATE, state);
  }

  Result<void> write_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload) {
    if (!config_.video || !appsrc_) return fail("The peer connection has no video track");
    if (closed_.load()) return fail("The peer connection is closed");
    RtpHeader wire = header;
    wire.ssrc = ssrc_;
    wire.payload_type = config_.video->payload_type;
    const std::uint16_t transport_seq = transport_seq_.fetch_add(1);
    wire.extensions.insert(wire.extensions.begin(),
                           RtpExtension{kTransportCcExtensionId, {static_cast<std::uint8_t>(transport_seq >> 8),
                                                                  static_cast<std::uint8_t>(transport_seq)}});
    auto bytes = serialize_rtp(wire, payload);
    if (!bytes) return bytes.error();
    bool drop = false;
    {
      std::lock_guard lock(history_mutex_);
      Sent& slot = history_[wire.sequence % history_.size()];
      slot.used = true;
      slot.sequence = wire.sequence;
      slot.bytes = *bytes;
      newest_sequence_ = wire.sequence;
      drop = drop_ && drop_(wire);
    }
    if (drop) {
      dropped_.fetch_add(1);
      return ok();
    }
    if (auto pushed = push(*bytes); !pushed) return pushed;
    written_.fetch_add(1);
    return ok();
  }

  asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp() {
    for (;;) {
      if (!rtcp_rx_) co_return fail("The RTP sender is stopped");
      auto got = co_await async_recv(*rtcp_rx_);
      if (auto* message = std::get_if<broadcast::Message<std::vector<RtcpPacket>>>(&got)) co_return **message;
      if (std::holds_alternative<broadcast::Closed>(got)) co_return fail("The RTP sender is stopped");
    }
  }

  void set_outgoing_drop(std::function<bool(const RtpHeader&)> drop) {
    std::lock_guard lock(history_mutex_);
    drop_ = std::move(drop);
  }

  VideoTrackCounters counters() const {
    return {written_.load(), dropped_.load(), nacks_.load(), resent_.load()};
  }

  std::uint32_t ssrc() const { return ssrc_; }

  asio::awaitable<std::optional<StatsReport>> stats(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (closed_.load()) co_return snapshot_report(nullptr);
    auto [tx, rx] = oneshot::channel<PromiseReply>();
    GstPromise* promise = promise_to(std::move(tx));
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (await_reply(rx) || timer.async_wait(asio::use_awaitable));
    if (raced.index() != 0) co_return std::nullopt;
    auto& reply = std::get<0>(raced);
    co_return snapshot_report(reply ? reply->reply.get() : nullptr);
  }

  asio::awaitable<Result<void>> close() {
    if (closed_.exchange(true)) co_return ok();
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    {
      std::lock_guard lock(mutex_);
      channels = channels_;
    }
    for (auto& channel : channels) channel->mark_closed();  // handlers run outside the lock
    auto self = shared_from_this();
    auto down = [self] { return self->teardown(); };
    Result<void> result = co_await runtime_.spawn_blocking(down);
    asio::post(strand_, [self] { self->refresh(); });
    co_return result;
  }

  Result<void> teardown() {
    std::lock_guard lock(teardown_mutex_);
    if (torn_down_) return ok();
    torn_down_ = true;
    closed_.store(true);
    {
      std::unique_lock gate(gate_->mutex);  // waits for sends in flight
      gate_->closed = true;
    }
    Result<void> result = ok();
    release_waiting_channel_sends();
    if (pipeline_ && gst_element_set_state(pipeline_, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
      result = fail("The WebRTC stack failed to close the peer connection");
    }
    {
      std::lock_guard rtcp(rtcp_mutex_);
      rtcp_tx_.reset();
    }
    if (rtp_session_) {
      g_object_unref(rtp_session_);
      rtp_session_ = nullptr;
    }
    return result;
  }

 private:
  // A channel's message that the association has no room for waits inside the SCTP
  // encoder, holding its input's stream lock, until room comes; once the far side
  // is gone no room ever comes, and stopping the pipeline would wait for that lock
  // for good. A flush on every input of the encoder ends such waits first.
  void release_waiting_channel_sends() {
    if (!webrtc_) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "sctpenc") {
        GstIterator* pads = gst_element_iterate_sink_pads(element);
        GValue pad = G_VALUE_INIT;
        while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
          (void)gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
          g_value_reset(&pad);
        }
        g_value_unset(&pad);
        gst_iterator_free(pads);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  struct Sent {
    bool used = false;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> bytes;
  };

  void set_ice_servers() {
    bool stun_set = false;
    for (const IceServerEntry& server : config_.ice_servers) {
      for (const std::string& url : server.urls) {
        auto uri = stack_server_uri(url, server.username, server.credential);
        if (!uri) continue;
        if (uri->starts_with("stun://")) {
          if (stun_set) continue;  // the stack keeps one STUN server
          g_object_set(webrtc_, "stun-server", uri->c_str(), nullptr);
          stun_set = true;
        } else {
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", uri->c_str(), &added);
        }
      }
    }
  }

  Result<void> set_up_ice_agent() {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return fail("The WebRTC stack has no ICE agent");
    g_object_set(ice, "ice-tcp", TRUE, "ice-udp", TRUE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        // No UPnP port mappings (SSDP multicast) while gathering.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
      }
    }
    // Once any address is added, only added addresses gather host candidates.
    int accepted = 0;
    for (const auto& address : local_ipv4_addresses()) {
      if (config_.accept_address && !config_.accept_address(address)) continue;
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.to_string().c_str(), &added);
      if (added) ++accepted;
    }
    if (accepted == 0) g_object_set(ice, "ice-tcp", FALSE, "ice-udp", FALSE, nullptr);
    g_object_unref(ice);
    return ok();
  }

  Result<void> add_video_track() {
    const VideoSendConfig& video = *config_.video;
    auto ssrc = random_nonzero_u32();
    if (!ssrc) return ssrc.error();
    ssrc_ = *ssrc;
    appsrc_ = gst_element_factory_make("appsrc", nullptr);
    if (!appsrc_) return fail("The WebRTC stack is not installed (appsrc)");
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                        G_TYPE_STRING, "H264", "payload", G_TYPE_INT, int{video.payload_type},
                                        "clock-rate", G_TYPE_INT, static_cast<int>(video.clock_rate), nullptr);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    std::string_view fmtp = video.fmtp;
    while (!fmtp.empty()) {
      auto end = fmtp.find(';');
      std::string_view item = fmtp.substr(0, end);
      auto eq = item.find('=');
      if (eq != std::string_view::npos) {
        gst_structure_set(s, std::string(item.substr(0, eq)).c_str(), G_TYPE_STRING,
                          std::string(item.substr(eq + 1)).c_str(), nullptr);
      }
      if (end == std::string_view::npos) break;
      fmtp.remove_prefix(end + 1);
    }
    const std::string twcc = fmt::format("extmap-{}", kTransportCcExtensionId);
    const std::string playout = fmt::format("extmap-{}", kPlayoutDelayExtensionId);
    gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                      twcc.c_str(), G_TYPE_STRING, std::string(kTransportCcUri).c_str(), playout.c_str(),
                      G_TYPE_STRING, std::string(kPlayoutDelayUri).c_str(), "ssrc", G_TYPE_UINT, ssrc_, "a-mid",
                      G_TYPE_STRING, "0", nullptr);
    g_object_set(appsrc_, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "max-bytes", guint64{64} * 1024 * 1024, nullptr);
    gst_bin_add(GST_BIN(pipeline_), appsrc_);
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (!sink) {
      gst_caps_unref(caps);
      return fail("The WebRTC stack refused the video track");
    }
    g_object_set(sink, "msid", video.stream_id.c_str(), nullptr);
    GstPad* src = gst_element_get_static_pad(appsrc_, "src");
    const GstPadLinkReturn linked = gst_pad_link(src, sink);
    gst_object_unref(src);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      // The codec is fixed on the transceiver: an offer made before the caps have
      // flowed through the pad still carries the video section.
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                   nullptr);
      gst_object_unref(transceiver);
    }
    gst_object_unref(sink);
    gst_caps_unref(caps);
    if (linked != GST_PAD_LINK_OK) return fail("The WebRTC stack refused the video track");
    return ok();
  }

  asio::awaitable<Result<void>> set_description(const std::string& text, GstWebRTCSDPType type, const char* action) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     message) != GST_SDP_OK) {
      gst_sdp_message_free(message);
      co_return fail("The session description is not valid SDP");
    }
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, message);
    auto [tx, rx] = oneshot::channel<PromiseReply>();
    GstPromise* promise = promise_to(std::move(tx));
    g_signal_emit_by_name(webrtc_, action, description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
    auto reply = co_await await_reply(rx);
    if (!reply) co_return reply.error();
    co_return ok();
  }

  Result<void> push(const std::vector<std::uint8_t>& bytes) {
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    if (flow != GST_FLOW_OK) return fail(fmt::format("RTP write failed: {}", gst_flow_get_name(flow)));
    return ok();
  }

  void on_local_candidate(const char* line) {
    std::string text(line);
    if (auto parsed = parse_candidate_line(text)) {
      std::lock_guard lock(mutex_);
      local_candidates_.push_back(*parsed);
    }
    asio::post(strand_, [self = shared_from_this(), text = std::move(text)] {
      if (self->events_.local_candidate) self->events_.local_candidate(text);
    });
  }

  void on_stack_state() {
    GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &connection, "ice-connection-state", &ice, "ice-gathering-state",
                 &gathering, nullptr);
    if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !ever_connected_.exchange(true)) {
      last_inbound_->store(now_ns());
    }
    stack_connection_.store(connection);
    stack_ice_.store(ice);
    stack_gathering_.store(gathering);
    asio::post(strand_, [self = shared_from_this()] {
      if (self->ever_connected_.load()) {
        self->install_probes();
        self->hook_rtcp();
      }
      self->refresh();
    });
  }

  void on_stack_error() {
    // After a connection, an error inside the stack means the far side went away
    // (its association or DTLS session ended).
    if (ever_connected_.load()) remote_gone_.store(true);
    else watch_.store(2);
    asio::post(strand_, [self = shared_from_this()] { self->refresh(); });
  }

  // On the strand: hands state changes to the caller's handlers, once each.
  void refresh() {
    const ConnectionState connection = connection_state();
    if (connection != emitted_connection_) {
      emitted_connection_ = connection;
      if (events_.connection_state) events_.connection_state(connection);
    }
    const IceConnectionState ice = ice_state();
    if (ice != emitted_ice_) {
      emitted_ice_ = ice;
      if (events_.ice_state) events_.ice_state(ice);
    }
    if (!gathering_done_ && stack_gathering_.load() == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
      gathering_done_ = true;
      if (events_.local_candidate) events_.local_candidate(std::nullopt);
    }
  }

  void schedule_watch() {
    timer_.expires_after(std::chrono::milliseconds(250));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_.load()) return;
      self->check_liveness();
      self->schedule_watch();
    });
  }

  // On the strand: the one-byte 0 message on the keep-alive channel, once a period.
  void send_keepalive() {
    if (config_.keepalive_channel.empty()) return;
    const std::int64_t now = now_ns();
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.timeouts.keepalive).count();
    if (now - last_keepalive_ < period) return;
    std::shared_ptr<ChannelImpl> channel;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : channels_) {
        if (c->label() == config_.keepalive_channel) channel = c;
      }
    }
    if (!channel || !channel->is_open()) return;
    last_keepalive_ = now;
    static constexpr std::uint8_t kKeepalive[1] = {0};
    (void)channel->send_binary(kKeepalive);
  }

  void check_liveness() {
    send_keepalive();
    if (ever_connected_.load() && watch_.load() != 2 && !remote_gone_.load()) {
      const auto silence = std::chrono::nanoseconds(now_ns() - last_inbound_->load());
      if (silence >= config_.timeouts.failed) {
        watch_.store(2);
      } else if (silence >= config_.timeouts.disconnected) {
        watch_.store(1);
      } else {
        watch_.store(0);
      }
      if (probed_.empty()) install_probes();
    }
    refresh();
  }

  // A probe on every ICE source element: any incoming packet feeds the watchdog.
  void install_probes() {
    if (torn_down_) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "nicesrc" &&
          probed_.insert(element).second) {
        if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
          auto holder = std::make_unique<std::shared_ptr<std::atomic<std::int64_t>>>(last_inbound_);
          gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                            +[](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
                              (*static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(d))->store(now_ns());
                              return GST_PAD_PROBE_OK;
                            },
                            holder.release(), +[](gpointer d) {
                              std::unique_ptr<std::shared_ptr<std::atomic<std::int64_t>>>(
                                  static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(d));
                            });
          gst_object_unref(pad);
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  // The internal RTP session's receiving-RTCP hook, once the session exists.
  void hook_rtcp() {
    if (!config_.video || rtp_session_ || torn_down_) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return;
    rtp_session_ = session;
    connect(session, "on-receiving-rtcp", +[](GObject*, GstBuffer* buffer, gpointer d) {
      auto c = lock_weak<Core>(d);
      if (c && buffer) c->on_rtcp(buffer);
    }, shared_from_this());
  }

  void on_rtcp(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    auto parsed = parse_rtcp(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    if (!parsed) return;
    last_inbound_->store(now_ns());
    for (const RtcpPacket& packet : *parsed) {
      if (const auto* nack = std::get_if<GenericNack>(&packet); nack && nack->media_ssrc == ssrc_) resend(*nack);
    }
    std::lock_guard lock(rtcp_mutex_);
    if (rtcp_tx_) rtcp_tx_->send(std::move(*parsed));
  }

  // The stack keeps no packets for retransmission: resend from our own history,
  // each resend with a fresh transport-wide sequence number.
  void resend(const GenericNack& nack) {
    nacks_.fetch_add(1);
    for (std::uint16_t sequence : nack.lost) {
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lock(history_mutex_);
        const Sent& slot = history_[sequence % history_.size()];
        if (!slot.used || slot.sequence != sequence) continue;
        // The SRTP stage refuses a packet a replay window behind the newest one with an
        // error that stops the sender; such a packet is too old to help anyway (the
        // receiver's keyframe request brings the picture back).
        if (static_cast<std::uint16_t>(newest_sequence_ - sequence) >= srtp_window()) continue;
        bytes = slot.bytes;
      }
      if (auto at = rtp_extension_offset(bytes, kTransportCcExtensionId); at && *at + 2 <= bytes.size()) {
        const std::uint16_t transport_seq = transport_seq_.fetch_add(1);
        bytes[*at] = static_cast<std::uint8_t>(transport_seq >> 8);
        bytes[*at + 1] = static_cast<std::uint8_t>(transport_seq);
      }
      if (push(bytes)) resent_.fetch_add(1);
    }
  }

  std::optional<StatsReport> snapshot_report(const GstStructure* stack_stats) {
    StatsReport report;
    std::map<std::pair<std::string, unsigned>, std::string> ids;  // (address, port) -> our id
    {
      std::lock_guard lock(mutex_);
      auto add = [&](const CandidateLine& c, bool local, std::size_t n) {
        StatsCandidate out{fmt::format("{}-{}", local ? "local" : "remote", n), local, c.type,
                           network_name(c.transport, c.address), c.address};
        ids.emplace(std::make_pair(c.address, unsigned{c.port}), out.id);
        report.candidates.push_back(std::move(out));
      };
      for (std::size_t i = 0; i < local_candidates_.size(); ++i) add(local_candidates_[i], true, i);
      for (std::size_t i = 0; i < remote_candidates_.size(); ++i) add(remote_candidates_[i], false, i);
    }
    if (!stack_stats) return report;
    // The stack lists only the selected pair and its two candidates (sometimes with
    // local and remote swapped: the id tells which side a candidate is on).
    struct Entry {
      std::string address;
      unsigned port = 0;
      std::string type;
      std::string protocol;
      bool local = true;
    };
    std::map<std::string, Entry> candidates;
    std::vector<std::pair<std::string, std::string>> pairs;
    double rtt = 0.0;
    const int n = gst_structure_n_fields(stack_stats);
    for (int i = 0; i < n; ++i) {
      const GValue* value = gst_structure_get_value(stack_stats, gst_structure_nth_field_name(stack_stats, i));
      if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
      const GstStructure* entry = gst_value_get_structure(value);
      GstWebRTCStatsType type{};
      if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
      const char* id = gst_structure_get_string(entry, "id");
      if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE || type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) {
        Entry e;
        if (const char* a = gst_structure_get_string(entry, "address")) e.address = a;
        gst_structure_get_uint(entry, "port", &e.port);
        if (const char* t = gst_structure_get_string(entry, "candidate-type")) e.type = t;
        if (const char* p = gst_structure_get_string(entry, "protocol")) e.protocol = p;
        std::string_view sid = id ? id : "";
        e.local = sid.find("remote") == std::string_view::npos
                      ? (sid.find("local") != std::string_view::npos || type == GST_WEBRTC_STATS_LOCAL_CANDIDATE)
                      : false;
        if (id) candidates[id] = std::move(e);
      } else if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
        const char* l = gst_structure_get_string(entry, "local-candidate-id");
        const char* r = gst_structure_get_string(entry, "remote-candidate-id");
        if (l && r) pairs.emplace_back(l, r);
      } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
        gst_structure_get_double(entry, "round-trip-time", &rtt);
      }
    }
    auto our_id = [&](const std::string& stack_id, bool& local) -> std::string {
      auto found = candidates.find(stack_id);
      if (found == candidates.end()) return stack_id;
      local = found->second.local;
      auto known = ids.find({found->second.address, found->second.port});
      if (known != ids.end()) return known->second;
      // A candidate we never saw as a line (peer-reflexive): add it.
      StatsCandidate extra{stack_id, found->second.local, found->second.type.empty() ? "prflx" : found->second.type,
                           network_name(found->second.protocol.empty() ? "udp" : found->second.protocol,
                                        found->second.address),
                           found->second.address};
      ids.emplace(std::make_pair(found->second.address, found->second.port), stack_id);
      report.candidates.push_back(std::move(extra));
      return stack_id;
    };
    const bool connected = ice_state() == IceConnectionState::Connected || ice_state() == IceConnectionState::Completed;
    for (auto& [a, b] : pairs) {
      bool a_local = true, b_local = false;
      std::string first = our_id(a, a_local);
      std::string second = our_id(b, b_local);
      StatsCandidatePair pair;
      pair.local_id = a_local ? first : second;
      pair.remote_id = a_local ? second : first;
      pair.nominated = connected;
      pair.state = connected ? "succeeded" : "in-progress";
      pair.rtt_seconds = rtt;
      report.pairs.push_back(std::move(pair));
    }
    return report;
  }

  Runtime& runtime_;
  asio::strand<asio::any_io_executor> strand_;
  PeerConfig config_;
  PeerEvents events_;
  asio::steady_timer timer_;

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  GstElement* appsrc_ = nullptr;  // owned by the pipeline
  GObject* rtp_session_ = nullptr;

  std::atomic<int> stack_connection_{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};
  std::atomic<int> stack_ice_{GST_WEBRTC_ICE_CONNECTION_STATE_NEW};
  std::atomic<int> stack_gathering_{GST_WEBRTC_ICE_GATHERING_STATE_NEW};
  std::atomic<int> watch_{0};  // 0 alive, 1 disconnected, 2 failed (final)
  std::atomic<bool> closed_{false};
  std::atomic<bool> remote_gone_{false};
  std::atomic<bool> ever_connected_{false};
  std::shared_ptr<std::atomic<std::int64_t>> last_inbound_ = std::make_shared<std::atomic<std::int64_t>>(0);

  // Strand only.
  std::int64_t last_keepalive_ = 0;
  ConnectionState emitted_connection_ = ConnectionState::New;
  IceConnectionState emitted_ice_ = IceConnectionState::New;
  bool gathering_done_ = false;
  std::set<GstElement*> probed_;

  std::mutex teardown_mutex_;
  bool torn_down_ = false;

  std::uint32_t ssrc_ = 0;
  std::atomic<std::uint16_t> transport_seq_{1};
  std::mutex history_mutex_;
  std::vector<Sent> history_;
  std::uint16_t newest_sequence_ = 0;  // of the last packet written, under history_mutex_

  // The SRTP replay window: the history's length, within the stage's bounds.
  std::uint16_t srtp_window() const {
    return static_cast<std::uint16_t>(std::clamp<std::size_t>(history_.size(), 64, 32768));
  }
  std::function<bool(const RtpHeader&)> drop_;
  std::atomic<std::uint64_t> written_{0}, dropped_{0}, nacks_{0}, resent_{0};

  std::mutex rtcp_mutex_;
  std::optional<broadcast::Sender<std::vector<RtcpPacket>>> rtcp_tx_;
  std::optional<broadcast::Receiver<std::vector<RtcpPacket>>> rtcp_rx_;

  std::shared_ptr<StackGate> gate_ = std::make_shared<StackGate>();
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ChannelImpl>> channels_;  // the peer keeps its channels
  std::vector<CandidateLine> local_candidates_;
  std::vector<CandidateLine> remote_candidates_;
};

Result<std::shared_ptr<Peer>> Peer::create(Runtime& runtime, asio::any_io_executor executor, PeerConfig config,
                                           PeerEvents events) {
  auto core = std::make_shared<Core>(runtime, std::move(executor), std::move(config), std::move(events));
  if (auto built = core->build(); !built) {
    // The build's error is what the caller hears; a failed close after it adds nothing.
    (void)core->teardown();
    return built.error();
  }
  return std::make_shared<Peer>(std::move(core));
}

Peer::Peer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Peer::~Peer() {
  if (!core_->torn_down()) core_->release_in_background();
}

Result<std::shared_ptr<DataChannel>> Peer::create_data_channel(const DataChannelInit& init, MessageHandler on_message) {
  return core_->create_data_channel(init, ChannelHandlers{std::move(on_message), {}, {}});
}
Result<std::shared_ptr<DataChannel>> Peer::create_data_channel(const DataChannelInit& init, ChannelHandlers handlers) {
  return core_->create_data_channel(init, std::move(handlers));
}
asio::awaitable<Result<void>> Peer::set_remote_offer(std::string sdp) { return core_->set_remote_offer(std::move(sdp)); }
asio::awaitable<Result<std::string>> Peer::create_answer() { return core_->create_answer(); }
std::optional<std::uint64_t> Peer::max_message_size() const { return core_->max_message_size(); }
asio::awaitable<Result<std::string>> Peer::create_offer() { return core_->create_offer(); }
asio::awaitable<Result<void>> Peer::set_remote_answer(std::string sdp) { return core_->set_remote_answer(std::move(sdp)); }
Result<void> Peer::add_remote_candidate(std::string_view candidate, std::optional<unsigned> mline_index) {
  return core_->add_remote_candidate(candidate, mline_index);
}
ConnectionState Peer::connection_state() const { return core_->connection_state(); }
IceConnectionState Peer::ice_state() const { return core_->ice_state(); }
std::string Peer::gathering_state_name() const { return core_->gathering_state_name(); }
std::string Peer::dtls_state_name() const { return core_->dtls_state_name(); }
Result<void> Peer::write_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload) {
  return core_->write_rtp(header, payload);
}
asio::awaitable<Result<std::vector<RtcpPacket>>> Peer::read_rtcp() { return core_->read_rtcp(); }
void Peer::set_outgoing_drop(std::function<bool(const RtpHeader&)> drop) { core_->set_outgoing_drop(std::move(drop)); }
VideoTrackCounters Peer::video_counters() const { return core_->counters(); }
std::uint32_t Peer::video_ssrc() const { return core_->ssrc(); }
asio::awaitable<std::optional<StatsReport>> Peer::stats(std::chrono::milliseconds limit) { return core_->stats(limit); }
asio::awaitable<Result<void>> Peer::close() { return core_->close(); }

}  // namespace pexolan::rtc
